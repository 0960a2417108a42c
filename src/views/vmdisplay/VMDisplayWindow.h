#pragma once

#include "core/async/Task.h"
#include "engine/GuestDisplayHandle.h"
#include "models/RecordValueTypes.h"
#include "viewmodels/VMCommandActions.h"
#include "viewmodels/VMMenuCommands.h"
#include "views/HelpMenu.h"

#include <QMainWindow>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QMenu;
class QStackedWidget;
class QTimer;
class QToolBar;
class QVBoxLayout;

namespace halvane {

class AppDialogs;
class Clock;
class FirmwareBootNoticeView;
class USBPassthroughButton;
class UserDefaults;
class VMActivityRegistry;
class VMEngineProtocol;
class VMOperationGate;
class VMRecord;
class VMServiceProtocol;
class VNCDisplayView;
enum class VMPowerAction;

// One VM's own window: its screen while the guest runs (the simulated machine's framebuffer
// or a QEMU guest's display), a placeholder otherwise (which offers to resume a suspended VM
// where the main window does), a toolbar with screenshots (Windows guests) and power, and the
// VM's commands for the window's Virtual Machine menu. It finds
// the display by itself: it asks the engine for the handle and the status stream once per
// second while there is none, so it may be opened before the VM starts and outlives stops
// and restarts. Closing it never stops the VM.
class VMDisplayWindow final : public QMainWindow
{
    Q_OBJECT

public:
    static inline const QString AutosavePrefix = QStringLiteral("halvane-display-");
    static constexpr int pollMilliseconds = 1000;

    struct Dependencies
    {
        VMServiceProtocol *vmService = nullptr;
        VMEngineProtocol *engine = nullptr;
        UserDefaults *defaults = nullptr;
        AppDialogs *dialogs = nullptr;
        Clock *clock = nullptr; // the system clock when null
        // The shared gate when null: whether the VM is busy.
        VMOperationGate *operationGate = nullptr;
        // The shared registry when null: the power actions, suspends and stops under way,
        // whichever window or road began them.
        VMActivityRegistry *activityRegistry = nullptr;
        // Asks where to save a screenshot (proposed file name given); nothing when cancelled.
        std::function<std::optional<QString>(QWidget *parent, const QString &proposedName)> chooseSaveFile;
        // Opens the Settings window on a tab: the Help menu's items. No Help menu when empty.
        OpenSettingsTab openSettingsTab;
    };

    VMDisplayWindow(std::optional<QUuid> vmID, Dependencies dependencies, QWidget *parent = nullptr);
    ~VMDisplayWindow() override;

    const std::optional<QUuid> &vmID() const { return m_vmID; }
    bool isGuestActive() const { return m_isGuestActive; }
    const std::optional<GuestDisplayHandle> &handle() const { return m_handle; }
    // The guest's screen while shown; null while the placeholder shows.
    QWidget *displayWidget() const { return m_display; }
    // The notice of a firmware that gave up booting the guest; null while there is none.
    FirmwareBootNoticeView *firmwareBootNotice() const { return m_firmwareNotice; }
    VNCDisplayView *vncDisplayView() const;
    VMMenuCommands &menuCommands() { return m_menuCommands; }
    QToolBar *toolBar() const { return m_toolBar; }
    QMenu *powerMenu() const { return m_powerMenu; }
    QAction *screenshotAction() const { return m_screenshotAction; }
    QAction *powerAction() const { return m_powerAction; }
    // The USB button, shown while the guest is active; null otherwise.
    USBPassthroughButton *usbButton() const;
    // The record shown, when it is still in the library.
    std::shared_ptr<VMRecord> vm() const;
    QString titleText() const;

    static QString autosaveKey(const QUuid &vmID);
    // The VM's display window while it is shown, else null: where news of the VM's run belongs
    // when the user has it open.
    static VMDisplayWindow *shownFor(const QUuid &vmID);
    static QString screenshotTimestamp(const QDateTime &localTime);

    void captureScreenshot();

Q_SIGNALS:
    void displayChanged();

protected:
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static Task<void> observeVM(QPointer<VMDisplayWindow> self);
    static Task<void> runPower(QPointer<VMDisplayWindow> self, std::shared_ptr<VMRecord> vm, int which);
    static Task<void> runRequest(QPointer<VMDisplayWindow> self, std::shared_ptr<VMRecord> vm, VMPowerAction action);
    static Task<void> runScreenshot(QPointer<VMDisplayWindow> self, std::shared_ptr<VMRecord> vm);

    void setActive(bool active);
    void rebuildDisplay();
    void refresh();
    void refreshPlaceholder(const VMRecord *record, bool busy);
    void refreshStopWait();
    void requestPower(VMPowerAction action);
    void report(const QString &message, const QString &title);
    void saveFrame();

    std::optional<QUuid> m_vmID;
    Dependencies m_dependencies;
    std::optional<GuestDisplayHandle> m_handle;
    bool m_isGuestActive = false;
    std::optional<QString> m_lastName;
    QVBoxLayout *m_centralLayout = nullptr;
    FirmwareBootNoticeView *m_firmwareNotice = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_placeholder = nullptr;
    QLabel *m_stopWait = nullptr;
    QTimer *m_stopWaitTimer = nullptr;
    QWidget *m_display = nullptr;
    QToolBar *m_toolBar = nullptr;
    QAction *m_screenshotAction = nullptr;
    QAction *m_powerAction = nullptr;
    QMenu *m_powerMenu = nullptr;
    // The power menu was open when the VM changed; it is redrawn when it closes.
    bool m_powerMenuStale = false;
    QList<QAction *> m_displayActions;
    QAction *m_usbAction = nullptr;
    VMMenuCommands m_menuCommands;
    Task<void> m_watch;
    bool m_restoringFrame = false;
};

} // namespace halvane
