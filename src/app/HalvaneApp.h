#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "services/storage/PersistenceStore.h"
#include "views/MessageBoxDialogs.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>

class QSessionManager;

namespace halvane {

class AppState;
class HalvaneAppDelegate;
class MainWindow;
class MenuBarVMMenu;
class SettingsService;
class SettingsWindow;
class SingleInstance;
class TrayAvailabilityWatch;
class VMDisplayWindow;

// The running application: the library store, the settings, the one application state, the
// delegate's quit decisions and the main window, wired together once per process.
class HalvaneApp final : public QObject
{
    Q_OBJECT

public:
    static inline const QString ShowsMenuBarExtraKey = QStringLiteral("HalvaneShowsMenuBarExtra");
    static inline const QString LogCategory = QStringLiteral("HalvaneApp");

    // Builds the state and the main window. The library store opens when first needed: here
    // when the library shows at once, after the window's first frame when onboarding shows
    // (a damaged store is set aside, an unusable one replaced by an in-memory store). Throws
    // only when not even an in-memory store can be made. `instance` must outlive the
    // application.
    explicit HalvaneApp(SingleInstance &instance, QObject *parent = nullptr);
    ~HalvaneApp() override;

    // Tells on standard error that the library store could not be opened, not even in memory;
    // the application then ends with status 1.
    static void reportStoreFailure(const std::exception &error);

    // Shows the main window and carries out `arguments` (links) as a later start's would be.
    void start(const QStringList &arguments);

    // Opens a VM's display window. The display windows' router installs itself here; until
    // then the main window comes forward.
    std::function<void(const QUuid &vmID)> openDisplayWindow;

private:
    void handleArguments(const QStringList &arguments);
    static Task<void> openLink(QPointer<HalvaneApp> self, QString url);
    static Task<void> presentStoreRecoveryNoticeAfterLaunch(QPointer<HalvaneApp> self);
    void requestQuit();
    // The quit path without the prompt, for a termination signal and the session's end.
    void quitWithoutPrompt(const QString &reason);
    // Records what the engines say of each VM that does not read stopped, then quits.
    static Task<void> recordStatusesThenQuit(QPointer<HalvaneApp> self);
    bool mayCloseLastWindow();
    void commitData(QSessionManager &manager);
    void bringMainWindowForward();
    // Shows the Settings window (built on first use); it opens on the pending tab, if any.
    void openSettings();
    void updateMenuBarExtra();
    // The library store, opened on first use; throws as the constructor describes.
    ModelContainer &store();
    ModelContext &modelContext();

    PersistenceStore::OpenResult m_store;
    std::unique_ptr<SettingsService> m_settings;
    MessageBoxDialogs m_dialogs;
    // The tray menu's alerts: over the window the user is in, else over the main window,
    // which they then bring forward first.
    MessageBoxDialogs m_trayDialogs{nullptr, MessageBoxDialogs::Anchor::frontWindow};
    std::unique_ptr<AppState> m_appState;
    std::unique_ptr<HalvaneAppDelegate> m_delegate;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<SettingsWindow> m_settingsWindow;
    QHash<QUuid, QPointer<VMDisplayWindow>> m_displayWindows;
    bool m_showsMenuBarExtra = true;
    std::unique_ptr<MenuBarVMMenu> m_menuBarExtra;
    // Runs while the tray icon is wanted but the desktop has no tray yet.
    std::unique_ptr<TrayAvailabilityWatch> m_trayWatch;
    bool m_quitting = false;
    bool m_recordingStatuses = false;
    Logger m_logger{LogCategory};
};

} // namespace halvane
