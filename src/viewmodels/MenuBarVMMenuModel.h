#pragma once

#include "core/async/Task.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QHash>
#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>

namespace halvane {

class AppDialogs;
class AppState;
class UserDefaults;
class VMActivityRegistry;
class VMOperationGate;
class VMRecord;
class VMServiceProtocol;
struct VMPowerActionRequest;

// One entry of the tray icon's menu, described without widgets so the menu's content and its
// actions can be checked as plain values.
struct MenuBarMenuItem
{
    enum class Kind {
        text,    // a line that cannot be chosen
        divider,
        submenu, // `title` opens `children`
        button,  // runs `action` when chosen
    };

    Kind kind = Kind::text;
    QString title;
    bool enabled = true;
    // The VM a submenu stands for; null for every other item.
    QUuid vmID;
    enum class Shortcut { none, quit };
    Shortcut shortcut = Shortcut::none;
    QList<MenuBarMenuItem> children;
    std::function<void()> action;
};

// The icon of the tray entry: whether any VM of the library runs.
struct MenuBarStatusLabel
{
    static inline const QString runningSymbol = QStringLiteral("square.stack.3d.up.fill");
    static inline const QString idleSymbol = QStringLiteral("square.stack.3d.up");
    static inline const QString accessibilityLabel = QStringLiteral("Halvane");

    // The filled symbol when a VM still in the library is running or paused.
    static QString symbolName(const QList<std::shared_ptr<VMRecord>> &vms);
};

// The tray icon's menu: every VM of the library with the power actions its status allows, the
// number of running VMs, and the ways back to the main window and out of the application. It
// keeps no state of its own: items() derives everything from the service and the activity
// registry each time, and changed() says when a redraw would show something else. Start,
// resume, pause, copy and shut down go through the same services as the main window's.
//
// Lives on the GUI thread. The flows it starts run to their end after the menu has closed.
class MenuBarVMMenuModel final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        // Observed for redraws; may be null.
        AppState *appState = nullptr;
        // Required; must outlive the model and every flow it started.
        VMServiceProtocol *vmService = nullptr;
        // The shared registry when null.
        VMActivityRegistry *activity = nullptr;
        // The lifecycle core's operation gate, shared when null.
        VMOperationGate *operationGate = nullptr;
        // Required: the alerts of failed actions and the shut-down confirmation.
        AppDialogs *dialogs = nullptr;
        // Where "HalvaneOpensDisplayOnStart" is read; required.
        UserDefaults *defaults = nullptr;
        // Opens the main window and brings the application to the front.
        std::function<void()> openMainWindow;
        // Brings forward the window the menu's alerts open over: the application's window the
        // user is in (a display window in front stays in front), else the main window.
        std::function<void()> bringAlertWindowForward;
        // Opens a VM's display window and brings the application to the front.
        std::function<void(const QUuid &)> openDisplay;
        // Asks the application to quit; its quit flow decides about running VMs.
        std::function<void()> quit;
        // Replaces the clipboard's whole content with plain text.
        std::function<void(const QString &)> copyText;
        // Asks whether to go ahead with a stop; the coordinator's modal alert when empty.
        std::function<bool(const VMPowerActionRequest &)> confirm;
    };

    explicit MenuBarVMMenuModel(Dependencies dependencies, QObject *parent = nullptr);
    ~MenuBarVMMenuModel() override;

    // The service's VMs still held by the library store, in the service's order.
    QList<std::shared_ptr<VMRecord>> listedVMs() const;
    // Listed VMs running or paused.
    int runningCount() const;
    QString statusSymbolName() const;

    // The whole menu, top to bottom.
    QList<MenuBarMenuItem> items() const;
    // The submenu of one VM.
    QList<MenuBarMenuItem> vmActions(const std::shared_ptr<VMRecord> &vm) const;

    // The flows behind the menu's buttons, awaitable for callers that want the outcome.
    Task<void> startFlow(std::shared_ptr<VMRecord> vm);
    Task<void> resumeFlow(std::shared_ptr<VMRecord> vm);
    Task<void> pauseFlow(std::shared_ptr<VMRecord> vm);
    Task<void> copyAddressFlow(std::shared_ptr<VMRecord> vm);
    Task<void> shutDownFlow(std::shared_ptr<VMRecord> vm);

Q_SIGNALS:
    // The menu or the icon would read differently now.
    void changed();

private:
    static Task<void> runExclusive(QPointer<MenuBarVMMenuModel> self, std::shared_ptr<VMRecord> vm, bool resume);
    static Task<void> runPause(QPointer<MenuBarVMMenuModel> self, std::shared_ptr<VMRecord> vm);
    static Task<void> runCopy(QPointer<MenuBarVMMenuModel> self, std::shared_ptr<VMRecord> vm);
    static Task<void> runShutDown(QPointer<MenuBarVMMenuModel> self, std::shared_ptr<VMRecord> vm);

    void report(std::exception_ptr error, const VMRecord &vm);
    void alert(const QString &messageText, const QString &informativeText);
    void followRecords();
    bool opensDisplayOnStart() const;

    Dependencies m_dependencies;
    VMActivityRegistry *m_activity;
    // VMs whose guest is being asked for its address, with a window saying so: the lookup's
    // number.
    QHash<QUuid, quint64> m_addressLookups;
    quint64 m_lastAddressLookup = 0;
    VMOperationGate *m_gate;
    QList<QMetaObject::Connection> m_recordConnections;
};

} // namespace halvane
