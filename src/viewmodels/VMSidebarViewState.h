#pragma once

#include "core/async/Task.h"
#include "viewmodels/SidebarSheet.h"
#include "viewmodels/SidebarSortOrder.h"
#include "viewmodels/VMPowerActionCoordinator.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class Clock;
class EphemeralSandboxServicing;
class FileRevealing;
class ModelContext;
class PlainTextClipboard;
class UserDefaults;
class VMRecord;
class VMSidebarViewModel;

// One entry of a VM's context menu: a command with its title, whether it can be chosen and
// what it does, a divider, or a sub-menu of commands. Actions read the VM's state again
// when chosen, so a menu left open while the VM changed does not act on stale answers.
struct SidebarMenuItem
{
    enum class Kind { action, divider, submenu };

    Kind kind = Kind::action;
    QString title;
    bool enabled = true;
    std::function<void()> action;
    QList<SidebarMenuItem> items; // of a sub-menu

    static SidebarMenuItem divider() { return {Kind::divider, {}, false, {}, {}}; }
};

// Everything the VM library sidebar decides, apart from drawing: the selection and how it
// follows the list, the search text, tag and sort order, what a row's button, a double click,
// Return and Delete do, each VM's context menu, the open sheet with its fields, the pending
// installation-completion confirmation, and the actions behind all of them. The sidebar
// widget renders this state and forwards the user's input here.
//
// Lives on the GUI thread. Actions that wait run as tasks the caller may drop; they stop
// touching this object once it is gone.
class VMSidebarViewState final : public QObject
{
    Q_OBJECT

public:
    // A sandbox made from the sidebar lives a day; "Extend Sandbox by 24 Hours" adds one.
    static constexpr double sandboxLifetimeSeconds = 86400;
    static inline const QString SortOrderKey = QStringLiteral("HalvaneSidebarSortOrder");
    static inline const QString OpensDisplayOnStartKey = QStringLiteral("HalvaneOpensDisplayOnStart");

    using OpenDisplay = std::function<void(const QUuid &vmID)>;
    // The sandbox service once the application has one; null before.
    using SandboxServiceSource = std::function<EphemeralSandboxServicing *()>;

    // What the sidebar reaches outside itself. Pointers must outlive the state; a missing
    // clipboard, revealer or opener makes its commands do nothing.
    struct Environment
    {
        ModelContext *modelContext = nullptr;
        UserDefaults *userDefaults = nullptr; // required: sort order and display-on-start
        OpenDisplay openDisplay;
        SandboxServiceSource sandboxService;
        PlainTextClipboard *clipboard = nullptr;
        FileRevealing *revealer = nullptr;
        Clock *clock = nullptr; // the system clock when null
    };

    // `viewModel` must outlive the state.
    VMSidebarViewState(VMSidebarViewModel &viewModel, Environment environment, QObject *parent = nullptr);
    ~VMSidebarViewState() override;

    VMSidebarViewModel &viewModel() const { return *m_viewModel; }
    ModelContext *modelContext() const { return m_env.modelContext; }

    // --- Selection ---------------------------------------------------------------------
    const std::shared_ptr<VMRecord> &selectedVM() const { return m_selectedVM; }
    void setSelectedVM(std::shared_ptr<VMRecord> vm);
    // The list's selection: the selected VM's id while it is still in the library store.
    std::optional<QUuid> selectedVMID() const;
    // Nothing clears the selection; an id selects the listed record with it, or keeps the
    // selection when no record has it.
    void selectVMID(const std::optional<QUuid> &id);

    // --- Refresh token -----------------------------------------------------------------
    // Every token after the first asks for a quiet rescan of the library.
    void setRefreshTrigger(const QUuid &token);

    // --- Listing -------------------------------------------------------------------------
    const QString &searchText() const { return m_searchText; }
    void setSearchText(const QString &text);
    const std::optional<QString> &selectedTag() const { return m_selectedTag; }
    void setSelectedTag(const std::optional<QString> &tag);
    QString sortOrderRaw() const;
    void setSortOrderRaw(const QString &raw);
    bool opensDisplayOnStart() const;
    // The view model's records with this state's sort order, tag and search text.
    SidebarListing listing() const;

    // --- Rows, double click and keys ---------------------------------------------------
    // Start (stopped) or a stop request (running); nothing for any other status.
    std::function<void()> primaryAction(const std::shared_ptr<VMRecord> &vm);
    std::optional<QString> primaryActionIcon(const VMRecord &vm) const;
    bool isBusy(const VMRecord &vm) const;
    // Opens a running or paused VM's display.
    void doubleClicked(const std::shared_ptr<VMRecord> &vm);
    // True when Return was used (the selected VM runs or is paused); false lets it travel on.
    bool returnPressed();
    // Opens the delete sheet for a selected VM that is stopped or failed.
    void deleteCommand();

    // --- Context menu and its actions ----------------------------------------------------
    QList<SidebarMenuItem> contextMenu(const std::shared_ptr<VMRecord> &vm);
    // Starts the VM and opens its display when the setting asks for it and the VM then runs
    // or is starting.
    Task<void> startAndShowDisplay(std::shared_ptr<VMRecord> vm);
    void requestCompleteInstallConfirmation(const std::shared_ptr<VMRecord> &vm);
    // Selects the new sandbox once the list has been refreshed.
    Task<void> createSandbox(std::shared_ptr<VMRecord> vm, bool isolatesNetwork);
    // Copies what is known at once; while the guest is asked, addressLookup() names the VM.
    Task<void> copyAddress(std::shared_ptr<VMRecord> vm);
    // The text saying whose address is being looked up, while the guest is asked.
    const std::optional<QString> &addressLookup() const { return m_addressLookup; }
    // The user stopped waiting: nothing is copied and nothing is said when the answer comes.
    void cancelAddressLookup();
    void toggleFavorite(VMRecord &vm);
    void reveal(const VMRecord &vm);
    void keepSandbox(VMRecord &vm);
    void extendSandbox(VMRecord &vm);
    // Stop, force stop and restart go to the confirmation; never for a detached or busy VM.
    void requestPowerAction(VMPowerAction action, const std::shared_ptr<VMRecord> &vm);
    // Runs a confirmed request; display windows open through the environment's opener.
    Task<void> performConfirmed(VMPowerActionRequest request);

    // --- Installation-completion confirmation ----------------------------------------------
    bool showingCompleteInstallConfirmation() const { return m_showingCompleteInstall; }
    const std::shared_ptr<VMRecord> &vmToCompleteInstall() const { return m_vmToCompleteInstall; }
    void cancelCompleteInstall();
    Task<void> confirmCompleteInstall();

    // --- Sheets ------------------------------------------------------------------------
    const std::optional<SidebarSheet> &activeSheet() const { return m_activeSheet; }
    bool deletesPermanently() const { return m_deletesPermanently; }
    void setDeletesPermanently(bool permanently);
    const QString &cloneName() const { return m_cloneName; }
    void setCloneName(const QString &name);
    const QString &renameText() const { return m_renameText; }
    void setRenameText(const QString &text);
    void openRenameSheet(const std::shared_ptr<VMRecord> &vm);
    void openCloneSheet(const std::shared_ptr<VMRecord> &vm);
    void openDeleteSheet(const std::shared_ptr<VMRecord> &vm);
    // Closes the sheet however the user dismissed it; the sheet's error goes with it.
    void dismissSheet();
    // Closes the sheet, clears a selection of the same VM, then deletes.
    Task<void> confirmDelete();
    // Closes the sheet only when the rename worked; the text goes as typed.
    Task<void> confirmRename();
    // Trims the name; on success selects the clone and closes the sheet.
    Task<void> confirmClone();
    // Whether the rename and clone sheets' confirm buttons are enabled.
    static bool canSubmitName(const QString &name, bool isBusy);

Q_SIGNALS:
    void selectedVMChanged();
    // Search text, tag or sort order changed.
    void listingChanged();
    void activeSheetChanged();
    void sheetFieldsChanged();
    void completeInstallConfirmationChanged();
    void addressLookupChanged();

private:
    void keepSelectionValid();
    void setActiveSheet(std::optional<SidebarSheet> sheet);
    void openDisplay(const QUuid &id) const;
    QList<SidebarMenuItem> stateGroup(const std::shared_ptr<VMRecord> &vm, bool busy);
    EphemeralSandboxServicing *sandboxService() const;
    QDateTime now() const;

    VMSidebarViewModel *m_viewModel;
    Environment m_env;
    std::shared_ptr<VMRecord> m_selectedVM;
    std::optional<QUuid> m_refreshTrigger;
    QString m_searchText;
    std::optional<QString> m_selectedTag;
    bool m_showingCompleteInstall = false;
    std::shared_ptr<VMRecord> m_vmToCompleteInstall;
    std::optional<QString> m_addressLookup;
    quint64 m_addressLookupNumber = 0; // of the lookup shown, or the last one
    std::optional<SidebarSheet> m_activeSheet;
    bool m_deletesPermanently = false;
    QString m_cloneName;
    QString m_renameText;
};

} // namespace halvane
