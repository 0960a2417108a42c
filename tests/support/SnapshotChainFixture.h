#pragma once

#include "engine/qemu/QCOW2ChainToolProtocol.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "services/snapshots/SnapshotChainStore.h"

#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace halvane::test {

// The real tool with one injected failure: the `failOnCall`-th call of `failOperation`.
class ScriptedChainTool final : public QCOW2ChainToolProtocol
{
public:
    ScriptedChainTool();

    QString failOperation;
    int failOnCall = 1;
    mutable QStringList calls;

    // Counts from now on.
    void failAt(const QString &operation, int call = 1)
    {
        calls.clear();
        failOperation = operation;
        failOnCall = call;
    }

    std::optional<QString> backingPath(const QString &image) const override
    {
        step("backingPath");
        return m_real.backingPath(image);
    }
    quint64 virtualSize(const QString &image) const override
    {
        step("virtualSize");
        return m_real.virtualSize(image);
    }
    void createOverlay(const QString &overlay, const QString &backing) const override
    {
        step("createOverlay");
        m_real.createOverlay(overlay, backing);
    }
    void createOverlayWithoutOpeningBacking(const QString &overlay, const QString &backing, quint64 size) const override
    {
        step("createOverlayWithoutOpeningBacking");
        m_real.createOverlayWithoutOpeningBacking(overlay, backing, size);
    }
    void retargetBackingUnsafe(const QString &image, const std::optional<QString> &backing) const override
    {
        step("retargetBackingUnsafe");
        m_real.retargetBackingUnsafe(image, backing);
    }
    void rebase(const QString &image, const std::optional<QString> &backing) const override
    {
        step("rebase");
        m_real.rebase(image, backing);
    }
    void commit(const QString &overlay) const override
    {
        step("commit");
        m_real.commit(overlay);
    }
    void resize(const QString &image, quint64 size) const override
    {
        step("resize");
        m_real.resize(image, size);
    }

private:
    // Records the call and throws vmSnapshotFailed "injected" when it is the one to fail.
    void step(const char *operation) const;

    QEMUImageChainTool m_real;
};

// Fixed identifiers, in folder-name order, named by one letter in the tables: R, A, B, C, N.
QUuid idOf(QChar letter);
QString idText(QChar letter);
// "live" or a snapshot letter.
SnapshotChainStore::Node nodeOf(const QString &name);
// "B:-,C:R" → map.
SnapshotChainStore::ParentMap parentMap(const QString &text);
// Every entry below `root`, relative, sorted, folders marked with a trailing "/".
QStringList listing(const QString &root);

// Bundles with real qcow2 chains for the chain store's tests; content is checked with qemu-img.
class ChainFixture
{
protected:
    QTemporaryDir m_dir;
    int m_bundles = 0;
    int m_copies = 0;
    std::shared_ptr<ScriptedChainTool> m_tool;
    std::optional<SnapshotChainStore> m_store;

    // A fresh bundle with a standalone live disk holding a first pattern, and a fresh tool.
    VMBundle newBundle();
    // A change of the live disk's content, different for every call.
    void touchLive(const VMBundle &bundle);
    // Captures with the stopped-VM path, then writes into the new live disk.
    void captureAndWrite(const VMBundle &bundle, QChar letter);
    std::optional<QString> headerOf(const VMBundle &bundle, const QString &node);
    // Flattened copies of the named images, to compare with after a change.
    QMap<QString, QString> snapshotContent(const VMBundle &bundle, const QStringList &nodes);
    // Each image shows its copy's content and qemu-img check finds nothing.
    bool contentKept(const VMBundle &bundle, const QMap<QString, QString> &copies);
    // Builds a chain named by a shape: "X<Y" is Y on X; ", live on A" restores A; a second
    // branch after ", " is captured after restoring its shared snapshot.
    VMBundle buildShape(const QString &shape);
};

} // namespace halvane::test
