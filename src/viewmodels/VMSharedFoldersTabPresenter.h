#pragma once

#include "engine/qemu/VZQEMUSharedFolders.h"
#include "models/RecordValueTypes.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class VMDetailViewModel;
class VMRecord;

// What the Shared Folders tab shows of one VM and what its buttons do: the folders with their
// guest-side locations, the explanation for the guest system, the empty state, and the add and
// remove actions, which go through the detail view model's configuration save. Changes are
// offered only while the VM is shut down and no other save runs. Lives on the GUI thread.
class VMSharedFoldersTabPresenter final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        // Runs the folder picker; none when it was cancelled or gave no folder.
        std::function<std::optional<QString>()> pickFolder;
        // Makes the folder's security-scoped bookmark; null: the bookmark store's.
        std::function<std::optional<QByteArray>(const QString &path)> makeBookmark;
    };

    struct Row
    {
        QUuid id;
        QString localPath;
        QString guestLocation; // "→ " and where the guest finds the folder
        bool readOnly = false;
        bool operator==(const Row &) const = default;
    };

    VMSharedFoldersTabPresenter(std::shared_ptr<VMRecord> vm, VMDetailViewModel *viewModel, Dependencies dependencies,
                                QObject *parent = nullptr);

    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }
    // False once the record has left the library store: the tab then shows nothing.
    bool isShown() const;
    QList<Row> rows() const;
    bool isEmpty() const;
    bool showsStatusCard() const;
    QString explanation() const;
    QString emptyDescription() const;
    // The add button, every remove button and the rows' menu item.
    bool canEdit() const;
    QString addHelp() const;
    QString removeHelp() const;

    // Runs the picker and, for a chosen folder, starts the save; the tab does not wait for it.
    void addFolder();
    void removeFolder(const QUuid &id);

    // The derivations, over plain values.
    // A Linux guest's text names the tags the guest gets on `road` for folders of `names`.
    static QString explanation(VMOSType os, VZQEMUSharedFolders::Road road = VZQEMUSharedFolders::Road::virtiofs,
                               const QStringList &names = {});
    static QString guestLocation(VMOSType os, const QString &mountPoint);
    static QString emptyDescription(bool isShutDownForEditing);
    static bool canEdit(bool isShutDownForEditing, bool isSaving);

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<VMRecord> m_vm;
    VMDetailViewModel *m_viewModel;
    Dependencies m_dependencies;
};

} // namespace halvane
