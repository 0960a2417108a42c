/*
 * Presents the Shared Folders tab of one VM record. It derives the rows, the guest-specific
 * explanation, the empty-state text and whether editing is allowed from the record and the detail
 * view model, and it hands add and remove to the detail view model. The constructor routes the
 * record's changes and destruction, its store's contents changes and the view model's saving flag
 * into the single changed() signal, after which a view reads every getter again. The static
 * overloads do the derivations over plain values, and the instance getters feed them from the
 * record.
 */
#include "viewmodels/VMSharedFoldersTabPresenter.h"

#include "engine/VMConfigurationBuilder.h"
#include "models/VMRecord.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>
#include <QUrl>

namespace halvane {

namespace {

// All of the tab's texts share the one translation context "VMSharedFoldersTab".
QString trSharedFoldersTab(const char *text)
{
    return QCoreApplication::translate("VMSharedFoldersTab", text);
}

} // namespace

VMSharedFoldersTabPresenter::VMSharedFoldersTabPresenter(std::shared_ptr<VMRecord> vm, VMDetailViewModel *viewModel,
                                                         Dependencies dependencies, QObject *parent)
    : QObject(parent), m_vm(std::move(vm)), m_viewModel(viewModel), m_dependencies(std::move(dependencies))
{
    // The default is installed only when the caller left makeBookmark empty, so an injected maker
    // replaces the bookmark store entirely.
    if (!m_dependencies.makeBookmark)
        m_dependencies.makeBookmark = [](const QString &path) {
            return SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(path));
        };
    if (m_vm) {
        connect(m_vm.get(), &VMRecord::changed, this, &VMSharedFoldersTabPresenter::changed);
        // Destruction of the record also emits changed(), so a view reads the getters again
        // instead of keeping stale rows.
        connect(m_vm.get(), &QObject::destroyed, this, &VMSharedFoldersTabPresenter::changed);
        // Deleting the record from the library tells only its store.
        if (auto *store = qobject_cast<ModelContext *>(m_vm->modelContext()))
            connect(store, &ModelContext::contentsChanged, this, &VMSharedFoldersTabPresenter::changed);
    }
    if (m_viewModel)
        connect(m_viewModel, &VMDetailViewModel::isSavingConfigurationChanged, this,
                &VMSharedFoldersTabPresenter::changed);
}

bool VMSharedFoldersTabPresenter::isShown() const
{
    // Without a record, or with one detached from its store, nothing is shown and rows() and
    // canEdit() both fall back to empty and false.
    return m_vm && !m_vm->isDetachedFromStore();
}

QList<VMSharedFoldersTabPresenter::Row> VMSharedFoldersTabPresenter::rows() const
{
    QList<Row> result;
    if (!isShown())
        return result;
    // Rows follow the record's folder order. A Windows folder with mount point "Docs" gets "→
    // Z:\Docs", and the other guests get "→ " and the mount point unchanged.
    for (const SharedFolder &folder : m_vm->sharedFolders())
        result << Row{folder.id, folder.localPath,
                      trSharedFoldersTab("\u2192 %1").arg(guestLocation(m_vm->osType(), folder.mountPoint)),
                      folder.readOnly};
    return result;
}

bool VMSharedFoldersTabPresenter::isEmpty() const
{
    // Without a record the tab also counts as empty.
    return !m_vm || m_vm->sharedFolders().isEmpty();
}

bool VMSharedFoldersTabPresenter::showsStatusCard() const
{
    // The status card is offered only for Windows guests of a shown record.
    return isShown() && m_vm->osType() == VMOSType::windows;
}

QString VMSharedFoldersTabPresenter::explanation() const
{
    if (!m_vm)
        return {};
    // Only the Linux text depends on how folders reach the guest, so the other systems use the
    // default road and no names.
    if (m_vm->osType() != VMOSType::linux)
        return explanation(m_vm->osType());
    // The names come from the configuration builder, so the listed 9p tags are the ones derived
    // from the same names the VM's configuration uses.
    return explanation(m_vm->osType(), VZQEMUSharedFolders::road(),
                       VMConfigurationBuilder::shareDirectoryNames(m_vm->sharedFolders()));
}

QString VMSharedFoldersTabPresenter::emptyDescription() const
{
    return emptyDescription(m_vm && m_vm->isShutDownForEditing());
}

bool VMSharedFoldersTabPresenter::canEdit() const
{
    // Editing needs a shown record that is shut down for editing, with no save running. A missing
    // view model counts as not saving.
    return isShown() && canEdit(m_vm->isShutDownForEditing(), m_viewModel && m_viewModel->isSavingConfiguration());
}

QString VMSharedFoldersTabPresenter::addHelp() const
{
    if (m_vm && m_vm->isShutDownForEditing())
        return {};
    return trSharedFoldersTab("Shut down the VM to change its configuration.");
}

QString VMSharedFoldersTabPresenter::removeHelp() const
{
    if (m_vm && m_vm->isShutDownForEditing())
        return trSharedFoldersTab("Remove from This VM");
    return trSharedFoldersTab("Shut down the VM to change its configuration.");
}

void VMSharedFoldersTabPresenter::addFolder()
{
    // Without a picker dependency the add button does nothing.
    if (!canEdit() || !m_dependencies.pickFolder)
        return;
    const std::optional<QString> path = m_dependencies.pickFolder();
    // A cancelled picker or an empty path ends here, before any bookmark is made.
    if (!path || path->isEmpty() || !m_viewModel)
        return;
    // A folder without a bookmark is still shared; it may only be unreachable after a restart.
    const std::optional<QByteArray> bookmark = m_dependencies.makeBookmark(*path);
    // The save is started and not awaited. The tab hears of its progress only through the signals
    // connected in the constructor.
    Task<bool> adding = m_viewModel->addSharedFolder(*path, bookmark);
}

void VMSharedFoldersTabPresenter::removeFolder(const QUuid &id)
{
    if (!canEdit() || !m_viewModel)
        return;
    // As with adding, the removal is started and not awaited.
    Task<bool> removing = m_viewModel->removeSharedFolder(id);
}

QString VMSharedFoldersTabPresenter::explanation(VMOSType os, VZQEMUSharedFolders::Road road, const QStringList &names)
{
    // The 9p explanation applies only to Linux guests on the ninePFallback road. Every other case
    // goes to the switch below.
    if (os == VMOSType::linux && road == VZQEMUSharedFolders::Road::ninePFallback) {
        const QList<std::pair<QString, QString>> tags = VZQEMUSharedFolders::ninePTags(QStringLiteral("halvane"), names);
        // Zero or one tag gets the fixed single-folder text with the 'halvane' tag.
        if (tags.size() <= 1)
            return trSharedFoldersTab("Halvane shares this folder with the guest when the VM starts, over 9p because this "
                                      "computer cannot run virtiofsd. Mount it inside the guest with the 'halvane' 9p tag "
                                      "(sudo mount -t 9p -o trans=virtio,version=9p2000.L halvane /mnt/halvane); the "
                                      "folder itself is there.");
        QStringList each;
        for (const auto &[tag, name] : tags)
            each.append(trSharedFoldersTab("'%1' for %2").arg(tag, name));
        // With two tags this reads, for example, "'t1' for A, 't2' for B", and the mount example
        // uses the first tag for both placeholders.
        return trSharedFoldersTab("Halvane shares these folders with the guest when the VM starts, over 9p because this "
                                  "computer cannot run virtiofsd, one 9p tag per folder: %1. Mount each inside the guest "
                                  "(sudo mount -t 9p -o trans=virtio,version=9p2000.L %2 /mnt/%2).")
            .arg(each.join(QStringLiteral(", ")), tags.first().first);
    }
    // The switch covers macOS, Linux and Windows. Any other value falls through to the empty
    // string.
    switch (os) {
    case VMOSType::macOS:
        return trSharedFoldersTab("Halvane shares these folders with the guest when the VM starts. macOS guests mount "
                                  "them automatically under /Volumes/My Shared Files.");
    case VMOSType::linux:
        return trSharedFoldersTab("Halvane shares these folders with the guest when the VM starts. Mount them inside "
                                  "the guest with the 'halvane' VirtioFS tag (sudo mount -t virtiofs halvane "
                                  "/mnt/halvane); each folder is there under its name.");
    case VMOSType::windows:
        return trSharedFoldersTab("Halvane publishes these folders to Windows as a network drive while the VM is "
                                  "running, once its installation is completed. Run Connect-Halvane-Shares from the "
                                  "HALVANE drive inside Windows after each sign-in to connect them.");
    }
    return {};
}

QString VMSharedFoldersTabPresenter::guestLocation(VMOSType os, const QString &mountPoint)
{
    return os == VMOSType::windows ? QStringLiteral("Z:\\") + mountPoint : mountPoint;
}

QString VMSharedFoldersTabPresenter::emptyDescription(bool isShutDownForEditing)
{
    // The wording follows only whether the VM is shut down for editing, not whether a save runs.
    return isShutDownForEditing
               ? trSharedFoldersTab("Add a folder and Halvane shares it with the guest the next time this VM starts.")
               : trSharedFoldersTab("Folders can only be added while the VM is shut down, so stop this one first.");
}

bool VMSharedFoldersTabPresenter::canEdit(bool isShutDownForEditing, bool isSaving)
{
    // A save already in progress blocks editing even while the VM is shut down.
    return isShutDownForEditing && !isSaving;
}

} // namespace halvane
