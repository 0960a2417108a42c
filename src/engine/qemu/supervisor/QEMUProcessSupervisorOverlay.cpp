// The live system-disk overlay: a new qcow2 image becomes the top of the disk QEMU runs on,
// without stopping the guest.

#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"

#include "core/files/FileIO.h"
#include "engine/qemu/QEMURuntimeDirectory.h"
#include "models/HalvaneError.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace halvane {

namespace {

// Puts a new qcow2 image on top of the running system disk ("sysdisk"). The image is added as a
// block node with no backing, the previous top's recorded backing path is optionally rewritten,
// and blockdev-snapshot then makes the new node the disk's top. When a runtime directory exists,
// QEMU is given numbered symlinks (sys-N.qcow2) rather than the real path, and the old link is
// repointed to where the previous layer was moved. A failed add or switch undoes the links; a
// failed switch also reverts the rewrite and deletes the added node, and m_systemDiskTopNode and
// m_systemDiskLinkIndex change only on success.
const QString overlayDiskDevice = QStringLiteral("sysdisk");

QString overlayNodeName()
{
    // "snap" plus the first 8 hex digits of a random UUID, lowercased, e.g. "snap3f9a0c12"; only
    // the random part keeps names apart.
    return QStringLiteral("snap")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower();
}

QString overlayLinkPath(const QString &runtime, int index)
{
    // E.g. index 3 gives "<runtime>/sys-3.qcow2".
    return QDir(runtime).filePath(QStringLiteral("sys-%1.qcow2").arg(index));
}

void makeOverlayLink(const QString &link, const QString &target)
{
    // symlink fails on an existing path, which is why the caller unlinks first; the failure
    // becomes a write-failure FileError carrying errno.
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) != 0)
        throw FileError::fromErrno(errno, link, FileError::Kind::WriteFailed);
}

} // namespace

// Returns the node name inserted in the "sysdisk" device, or nullopt when the run is gone, the
// query fails, or the reply lacks the device or its node. Only cancellation propagates, so a
// cancelled caller is not told "unknown".
Task<std::optional<QString>> QEMUProcessSupervisor::querySystemDiskTopNode()
{
    if (!m_connection || m_isTerminated)
        co_return std::nullopt;
    QMPObject reply;
    try {
        Task<QMPObject> querying = runCommand(m_connection.get(), QStringLiteral("query-block"),
                                              std::nullopt, queryBlockTimeout);
        reply = co_await querying;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    const QMPValue *items = findMember(reply, QStringLiteral("_items"));
    const QMPArray *devices = items ? items->arrayValue() : nullptr;
    if (!devices)
        co_return std::nullopt;
    for (const QMPValue &device : *devices) {
        if (!device.objectValue())
            continue;
        const QMPValue *name = device.find(QStringLiteral("device"));
        if (!name || name->stringValue() != overlayDiskDevice)
            continue;
        const QMPValue *inserted = device.find(QStringLiteral("inserted"));
        const QMPValue *node = inserted ? inserted->find(QStringLiteral("node-name")) : nullptr;
        // The first "sysdisk" entry decides; one without an inserted medium or node name gives
        // nullopt without looking further.
        co_return node ? node->stringValue() : std::nullopt;
    }
    co_return std::nullopt;
}

Task<void> QEMUProcessSupervisor::attachSystemDiskOverlay(QString overlay, QString movedPreviousLayerTo,
                                                          std::optional<ParentRewrite> parentRewrite)
{
    if (!m_connection || m_isTerminated)
        throw HalvaneError::vmNotRunning(m_name);
    // The QPointer turns null if the supervisor is destroyed while suspended, and it is checked
    // after the awaits before members are used.
    QPointer<QEMUProcessSupervisor> self(this);
    QMPConnection *connection = m_connection.get();
    const QString nodeName = overlayNodeName();
    // Captured before any await, so the rewrite and its revert both target the top that was
    // current when the call began.
    const QString previousTop = m_systemDiskTopNode;
    QString pathForQEMU = overlay;
    bool repointedOldLink = false;
    bool madeNewLink = false;
    QString oldLink;
    QString newLink;

    // Points the old link back at `overlay` and removes the new link. A repoint error is swallowed
    // so the caller's original error is the one reported, and each flag limits the undo to the
    // steps that took effect.
    auto undoLinks = [&] {
        if (repointedOldLink) {
            try {
                QEMURuntimeDirectory::repointLink(oldLink, overlay);
            } catch (const std::exception &) {
            }
        }
        if (madeNewLink)
            QFile::remove(newLink);
    };

    if (m_runtimeDirectory) {
        oldLink = overlayLinkPath(*m_runtimeDirectory, m_systemDiskLinkIndex);
        newLink = overlayLinkPath(*m_runtimeDirectory, m_systemDiskLinkIndex + 1);
        try {
            // The old link is repointed before the new one is made; each flag is set only after
            // its step succeeds, so a throw undoes exactly what was done.
            QEMURuntimeDirectory::repointLink(oldLink, movedPreviousLayerTo);
            repointedOldLink = true;
            ::unlink(QFile::encodeName(newLink).constData());
            makeOverlayLink(newLink, overlay);
            madeNewLink = true;
            // With a runtime directory QEMU opens the overlay through the new link; without one it
            // gets `overlay` itself.
            pathForQEMU = newLink;
        } catch (const std::exception &error) {
            undoLinks();
            throw HalvaneError::vmSnapshotFailed(ErrorInfo::from(error).description);
        }
    }

    JsonObject file{{QStringLiteral("driver"), QStringLiteral("file")},
                    {QStringLiteral("filename"), pathForQEMU}};
    JsonObject node{{QStringLiteral("driver"), QStringLiteral("qcow2")},
                    {QStringLiteral("node-name"), nodeName},
                    {QStringLiteral("file"), std::move(file)},
                    {QStringLiteral("backing"), JsonValue(nullptr)}};
    std::exception_ptr addError;
    try {
        Task<QMPObject> adding =
            runCommand(connection, QStringLiteral("blockdev-add"), std::move(node), blockCommandTimeout);
        (void)co_await adding;
    } catch (const std::exception &) {
        addError = std::current_exception();
    }
    if (addError) {
        undoLinks();
        throw HalvaneError::vmSnapshotFailed(ErrorInfo::from(addError).description);
    }
    if (!self)
        throw HalvaneError::vmNotRunning(QString());

    std::exception_ptr switchError;
    bool rewriteApplied = false;
    // change-backing-file rewrites the backing path recorded in the previous top's image; a
    // failure skips the switch and is handled like a switch error.
    if (parentRewrite) {
        try {
            JsonObject arguments{{QStringLiteral("device"), overlayDiskDevice},
                                 {QStringLiteral("image-node-name"), previousTop},
                                 {QStringLiteral("backing-file"), parentRewrite->newBacking}};
            Task<QMPObject> rewriting = runCommand(connection, QStringLiteral("change-backing-file"),
                                                   std::move(arguments), blockCommandTimeout);
            (void)co_await rewriting;
        } catch (const std::exception &) {
            switchError = std::current_exception();
        }
    }
    if (!switchError) {
        // Set only after the rewrite succeeded, so the revert below runs only for a rewrite that
        // took effect.
        rewriteApplied = parentRewrite.has_value();
        try {
            JsonObject arguments{{QStringLiteral("node"), overlayDiskDevice},
                                 {QStringLiteral("overlay"), nodeName}};
            Task<QMPObject> switching = runCommand(connection, QStringLiteral("blockdev-snapshot"),
                                                   std::move(arguments), blockCommandTimeout);
            (void)co_await switching;
        } catch (const std::exception &) {
            switchError = std::current_exception();
        }
    }
    if (!self)
        throw HalvaneError::vmNotRunning(QString());

    // Commits the new top and, if a link was made, advances the index, e.g. index 2 uses sys-2 and
    // sys-3 and becomes 3.
    auto finish = [&] {
        m_systemDiskTopNode = nodeName;
        if (madeNewLink)
            ++m_systemDiskLinkIndex;
    };
    if (!switchError) {
        finish();
        co_return;
    }

    const QString switchText = ErrorInfo::from(switchError).description;
    // An error reply does not prove the switch failed, e.g. a reply that timed out; the disk's
    // actual top decides.
    Task<std::optional<QString>> checking = querySystemDiskTopNode();
    const std::optional<QString> top = co_await checking;
    if (!self)
        throw HalvaneError::vmSnapshotFailed(switchText);
    // A failed query gives nullopt, which counts as not switched.
    if (top == nodeName) {
        m_logger.error(QStringLiteral("blockdev-snapshot reported an error but the disk switch took "
                                      "effect; treating it as success: %1")
                           .arg(switchText));
        finish();
        co_return;
    }

    // A revert failure is only logged, so the switch error stays the one thrown.
    if (rewriteApplied) {
        try {
            JsonObject arguments{{QStringLiteral("device"), overlayDiskDevice},
                                 {QStringLiteral("image-node-name"), previousTop},
                                 {QStringLiteral("backing-file"), parentRewrite->originalBacking}};
            Task<QMPObject> reverting = runCommand(connection, QStringLiteral("change-backing-file"),
                                                   std::move(arguments), blockCommandTimeout);
            (void)co_await reverting;
        } catch (const std::exception &error) {
            if (self)
                m_logger.error(QStringLiteral("After the failed disk switch the old image's backing "
                                              "path could not be restored; leaving it to chain "
                                              "repair: %1")
                                   .arg(ErrorInfo::from(error).description));
        }
    }
    // Deleting the unused node is best effort and its errors are ignored.
    try {
        Task<QMPObject> removing =
            runCommand(connection, QStringLiteral("blockdev-del"),
                       JsonObject{{QStringLiteral("node-name"), nodeName}}, blockCommandTimeout);
        (void)co_await removing;
    } catch (const std::exception &) {
    }
    undoLinks();
    throw HalvaneError::vmSnapshotFailed(switchText);
}

} // namespace halvane
