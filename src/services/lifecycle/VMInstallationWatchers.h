#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "services/lifecycle/VMInstallationWatching.h"
#include "services/lifecycle/VMRunSession.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <memory>

namespace halvane {

class GuestAgentServiceProtocol;
class GuestCommandServiceProtocol;
class LinuxCloudSetupStoring;
class VMEngineProtocol;
class VMRecordStore;

// The installation watchers of the VM service. Each watcher runs as the run session's
// watcher of its role: it polls the running guest (or its disk) until its one-time setup
// shows as finished, records that, and ends. It also ends when the VM leaves the statuses it
// tolerates, when the session closes or a newer watcher of its role replaces it, and when
// this object is destroyed. Nothing of a watcher is stored: one that ends early leaves its
// setup pending, so the next start watches again. No watcher reports an error to anyone.
//
// The polling watchers probe first one interval after their start:
//   Windows setup       20 s   while starting or running   "HALVANE_SETUP_DONE" over SSH, exit 0
//   cloud setup         10 s   while starting or running   the guest agent answers a ping
//   Linux installation  20 s   while running or paused     the system disk holds a boot loader
// The identity reset watcher runs GuestIdentityReset::perform once.
//
// Lives on the GUI thread; the watchers resume there, the disk inspection alone runs on a
// worker thread.
class VMInstallationWatchers final : public QObject, public VMInstallationWatching
{
    Q_OBJECT

public:
    using WindowsSetupFinished = std::function<Task<void>(std::shared_ptr<VMRecord>)>;

    static inline const QString WindowsSetupCommand =
        QStringLiteral("if exist \"C:\\ProgramData\\Halvane\\setup-complete.txt\" (echo HALVANE_SETUP_DONE)");
    static inline const QString WindowsSetupDoneText = QStringLiteral("HALVANE_SETUP_DONE");
    static constexpr Milliseconds windowsSetupPollInterval = std::chrono::seconds(20);
    static constexpr double windowsSetupCommandTimeoutSeconds = 20;

    // `engine`, `store`, `cloudSetupStore` and `clock` must outlive the watchers object.
    // Without `guestAgent` a GuestAgentService over `engine` is made on first use. `clock`
    // paces the polls.
    VMInstallationWatchers(VMEngineProtocol &engine, VMRecordStore &store,
                           std::shared_ptr<GuestCommandServiceProtocol> guestCommandRunner,
                           LinuxCloudSetupStoring &cloudSetupStore,
                           std::shared_ptr<GuestAgentServiceProtocol> guestAgent = nullptr,
                           Logger logger = Logger(QStringLiteral("VMService")), Clock &clock = Clock::system(),
                           QObject *parent = nullptr);
    ~VMInstallationWatchers() override;

    VMEngineProtocol &engine() const { return *m_engine; }
    VMRecordStore &store() const { return *m_store; }
    const Logger &logger() const { return m_logger; }
    // The override given at construction, else the one made on first use and kept.
    std::shared_ptr<GuestAgentServiceProtocol> guestAgent();

    // Awaited once the unattended Windows setup finished; does nothing until set.
    void setOnWindowsSetupFinished(WindowsSetupFinished handler) { m_onWindowsSetupFinished = std::move(handler); }
    const WindowsSetupFinished &onWindowsSetupFinished() const { return m_onWindowsSetupFinished; }

    // Read by each watcher whenever it needs them.
    Milliseconds cloudSetupPollInterval = std::chrono::seconds(10);
    Milliseconds guestIdentityResetPollInterval = std::chrono::seconds(3);
    int guestIdentityResetAttempts = 100;
    Milliseconds linuxInstallPollInterval = std::chrono::seconds(20);

    void watchWindowsSetupCompletion(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session) override;
    void watchCloudSetupCompletion(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session) override;
    void watchLinuxInstallation(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session) override;
    void watchGuestIdentityReset(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session) override;

    // The running Linux guests other than `excluded` whose configuration reads with the guest
    // agent on, in the record store's order; empty when the store cannot be read.
    QList<std::shared_ptr<VMRecord>> runningLinuxGuestsWithAgent(const QUuid &excluded);

private:
    using Self = QPointer<VMInstallationWatchers>;
    using WeakSession = std::weak_ptr<VMRunSession>;
    using Ticket = VMRunSession::Ticket;

    static Task<void> runWindowsSetupWatch(Self self, WeakSession session, std::shared_ptr<VMRecord> vm,
                                           Ticket ticket);
    static Task<void> runCloudSetupWatch(Self self, WeakSession session, std::shared_ptr<VMRecord> vm,
                                         Ticket ticket);
    static Task<void> runLinuxInstallationWatch(Self self, WeakSession session, std::shared_ptr<VMRecord> vm,
                                                QString diskPath, Ticket ticket);
    static Task<void> runGuestIdentityReset(Self self, WeakSession session, std::shared_ptr<VMRecord> vm,
                                            VMBundle bundle, Ticket ticket);
    // One pause of a polling watcher; false when the watcher must stop (cancelled, or this
    // object is gone).
    // While the watchers and the session exist, the ticket is current and the engine reports
    // the VM starting or running. Made outside the coroutine: GCC 12 mishandles capturing
    // lambdas made inside one.
    static std::function<bool()> resetMayContinue(Self self, WeakSession session, Ticket ticket, QUuid id);
    static Task<bool> pause(Self self, Clock *clock, Milliseconds interval);
    static void finish(const WeakSession &session, const Ticket &ticket);

    VMEngineProtocol *m_engine;
    VMRecordStore *m_store;
    std::shared_ptr<GuestCommandServiceProtocol> m_guestCommandRunner;
    LinuxCloudSetupStoring *m_cloudSetupStore;
    std::shared_ptr<GuestAgentServiceProtocol> m_guestAgentOverride;
    std::shared_ptr<GuestAgentServiceProtocol> m_guestAgent;
    Logger m_logger;
    Clock *m_clock;
    WindowsSetupFinished m_onWindowsSetupFinished;
};

} // namespace halvane
