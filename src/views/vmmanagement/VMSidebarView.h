#pragma once

#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;

namespace halvane {

class EphemeralSandboxServicing;
class FileRevealing;
class ModelContext;
class PlainTextClipboard;
class ReviewPromptRecording;
class SettingsService;
class SidebarActivityIndicator;
class UserDefaults;
class VMActivityRegistry;
class VMOperationGate;
class VMPowerConfirmationDialog;
class VMRecord;
class VMServiceProtocol;
class VMSidebarViewModel;
class VMSidebarViewState;
struct SidebarMenuItem;

// The main window's left column: the VM library under "Favorites" and "Virtual Machines",
// with the search field, the tag filter and sort menus, the footer with the VM count, each
// row's button, double click and context menu, Return and Delete, and the sidebar's alerts,
// confirmations and sheets. The host hands it the selection and a refresh token and follows
// selectedVMChanged(). It owns its view model and the state behind it.
class VMSidebarView final : public QWidget
{
    Q_OBJECT

public:
    // Pointers must outlive the view; a null registry, gate or recorder means the shared one.
    // Without a clipboard or revealer the desktop's are used.
    struct Dependencies
    {
        SettingsService *settingsService = nullptr;      // required
        UserDefaults *userDefaults = nullptr;            // required: sort order, display on start
        ModelContext *modelContext = nullptr;            // the library store's main context
        // The application's shared VM service; connected each time the view is shown.
        std::function<VMServiceProtocol *()> vmService;
        std::function<void(const QUuid &vmID)> openDisplay;
        std::function<EphemeralSandboxServicing *()> sandboxService;
        VMActivityRegistry *activityRegistry = nullptr;
        VMOperationGate *operationGate = nullptr;
        ReviewPromptRecording *reviewPromptRecorder = nullptr;
        PlainTextClipboard *clipboard = nullptr;
        FileRevealing *revealer = nullptr;
    };

    explicit VMSidebarView(Dependencies dependencies, QWidget *parent = nullptr);
    ~VMSidebarView() override;

    const std::shared_ptr<VMRecord> &selectedVM() const;
    void setSelectedVM(std::shared_ptr<VMRecord> vm);
    // Each new token after the first asks for a library refresh.
    void setRefreshTrigger(const QUuid &token);

    VMSidebarViewModel &viewModel() const { return *m_viewModel; }
    VMSidebarViewState &state() const { return *m_state; }

    // The platform's delete command (the Delete key, or the Edit menu's Delete).
    void deleteCommand();
    // The context menu of a row, as shown (tests, and the Virtual Machine menu's host).
    QMenu *buildContextMenu(const std::shared_ptr<VMRecord> &vm, QWidget *parent);

    QListWidget *list() const { return m_list; }
    QDialog *activeSheetDialog() const { return m_sheet.data(); }
    QMessageBox *alert() const { return m_alert.data(); }
    // Shown while the guest is asked for the address Copy IP Address copies.
    QProgressDialog *addressLookup() const { return m_addressLookup.data(); }
    QMessageBox *completeInstallDialog() const { return m_completeInstall.data(); }
    VMPowerConfirmationDialog *powerConfirmation() const { return m_powerConfirmation; }

Q_SIGNALS:
    void selectedVMChanged();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // What the "Virtual Machines" header shows besides its title.
    struct HeaderState
    {
        QStringList tags;
        std::optional<QString> selectedTag;
        QString sortOrderRaw;
        bool operator==(const HeaderState &) const = default;
    };

    void scheduleRebuild();
    // Brings the list in line with the listing, keeping the rows of VMs still listed.
    void rebuild();
    QWidget *makeHeader(const QString &title, bool withMenus, const QStringList &tags);
    // The listed VM's item, made when it has none; its busy state and button are brought up to
    // date.
    QListWidgetItem *rowItem(const std::shared_ptr<VMRecord> &vm);
    void watchRecords();
    void syncListSelection();
    void listSelectionChanged();
    // Tells each row whether it stands on the selection's highlight.
    void markSelectedRows();
    void showContextMenu(const QPoint &position);
    void fillMenu(QMenu *menu, const QList<SidebarMenuItem> &items);
    void syncAlerts();
    void syncCompleteInstall();
    void syncAddressLookup();
    void syncSheet();
    void syncFooter();
    std::shared_ptr<VMRecord> recordAt(QListWidgetItem *item) const;

    Dependencies m_deps;
    std::unique_ptr<PlainTextClipboard> m_ownClipboard;
    std::unique_ptr<FileRevealing> m_ownRevealer;
    std::unique_ptr<VMSidebarViewModel> m_viewModel;
    std::unique_ptr<VMSidebarViewState> m_state;

    QLineEdit *m_search;
    QListWidget *m_list;
    QLabel *m_count;
    SidebarActivityIndicator *m_loading;
    VMPowerConfirmationDialog *m_powerConfirmation;
    QPointer<QMessageBox> m_alert;
    QPointer<QProgressDialog> m_addressLookup;
    // What the open alert shows.
    enum class AlertKind { actionFailed, forcedStop, freshStart };
    AlertKind m_alertKind = AlertKind::actionFailed;
    QPointer<QMessageBox> m_completeInstall;
    QPointer<QDialog> m_sheet;
    QString m_sheetID;
    QListWidgetItem *m_favoritesHeader = nullptr;
    QListWidgetItem *m_vmsHeader = nullptr;
    std::optional<HeaderState> m_vmsHeaderState;
    QHash<QUuid, QListWidgetItem *> m_rowItems;
    // Owns the connections to the view model's records.
    std::unique_ptr<QObject> m_recordWatch = std::make_unique<QObject>();
    QHash<const VMRecord *, QPointer<VMRecord>> m_watchedRecords;
    bool m_rebuildScheduled = false;
    bool m_rebuilding = false;
};

} // namespace halvane
