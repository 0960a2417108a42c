#include "services/app/AppState.h"

#include "core/async/Clock.h"
#include "core/errors/Error.h"
#include "engine/EngineRouter.h"
#include "models/VMRecord.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/guest/GuestAgentService.h"
#include "services/guest/GuestChannelRouter.h"
#include "services/guest/GuestCommandService.h"
#include "services/guest/GuestInputService.h"
#include "services/guest/GuestTaskManager.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/VMInventoryReconciler.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/lifecycle/VMService.h"
#include "services/power/BatteryGuardService.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString appStateLaunchServerVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("0") : version;
}

} // namespace

AppState::LaunchCompletion AppState::runLaunchAssemblyIfNeeded(ModelContainer &container)
{
    // The test and the store below have no suspension point between them, so two triggers
    // can never both start the assembly.
    if (m_launchAssemblyTask)
        return *m_launchAssemblyTask;
    LaunchCompletion completion;
    m_launchAssemblyTask = completion;
    m_launchAssemblyRun.emplace(performLaunchAssembly(QPointer<AppState>(this), &container, completion));
    return completion;
}

Task<void> AppState::performLaunchAssembly(QPointer<AppState> self, ModelContainer *container,
                                           LaunchCompletion completion)
{
    // Settles the completion on every way out, so no window waits for ever.
    struct Settle
    {
        LaunchCompletion completion;
        ~Settle() { completion.resolve(std::monostate{}); }
    } settle{completion};

    // Runs as a task of its own once the trigger has returned, not inside the caller's turn.
    co_await yieldToEventLoop();
    if (!self)
        co_return;
    try {
        self->m_sweepOrphanedInstances(*container);
    } catch (...) {
        // The next run sweeps again; the application starts either way.
    }
    self->configureMCPServer(*container);
    try {
        co_await self->configureBatteryGuard(*container);
    } catch (...) {
    }
    if (!self)
        co_return;
    self->startSandboxReaper();
    co_await self->startVMsMarkedForLaunch(*container);
}

void AppState::configureMCPServer(ModelContainer &container)
{
    if (m_isMCPServerConfigured)
        return;
    m_isMCPServerConfigured = true;

    ModelContext &context = container.mainContext();
    m_mcpModelContext = &context;
    VMService &vmService = sharedVMService(context);
    m_mcpSnapshotService = m_makeSnapshotService();
    observeSharedVMListMembership(vmService);
    m_sandboxService = std::make_shared<EphemeralSandboxService>(vmService, *m_clock);

    VMEngineProtocol &engine = m_engine ? *m_engine : EngineRouter::shared();
    m_guestCommandService = std::make_unique<GuestCommandService>();
    m_guestAgentService = std::make_unique<GuestAgentService>(&engine);
    m_guestChannelRouter = std::make_unique<GuestChannelRouter>(*m_guestAgentService, *m_guestCommandService);
    m_guestTaskManager = std::make_unique<GuestTaskManager>();
    m_guestInputService = std::make_unique<GuestInputService>(engine,
                                                              Logger(GuestInputService::LogCategory));

    MCPRequestHandler::Dependencies d;
    d.vmService = &vmService;
    d.snapshotService = m_mcpSnapshotService.get();
    d.guestChannelRouter = m_guestChannelRouter.get();
    d.modelContext = &context;
    // Holds the server weakly: once it is gone there is no token to give out.
    std::weak_ptr<MCPServerService> server = m_mcpServerService;
    d.tokenProvider = [server]() -> std::optional<QString> {
        if (std::shared_ptr<MCPServerService> alive = server.lock())
            return alive->endpointToken();
        return std::nullopt;
    };
    d.sandboxService = m_sandboxService.get();
    d.settingsService = m_settingsService;
    d.activityLog = m_activityLog ? m_activityLog : &AgentActivityLog::shared();
    d.taskManager = m_guestTaskManager.get();
    d.inputService = m_guestInputService.get();
    d.serverVersion = appStateLaunchServerVersion();
    m_mcpRequestHandler = std::make_unique<MCPRequestHandler>(std::move(d));

    // Attaching starts the server when "mcpServerEnabled" is on and stops it otherwise.
    if (m_mcpServerService)
        m_mcpServerService->attach(m_mcpRequestHandler.get());
}

Task<void> AppState::configureBatteryGuard(ModelContainer &container)
{
    if (m_isBatteryGuardConfigured)
        co_return;
    m_isBatteryGuardConfigured = true;
    sharedVMService(container.mainContext());
    co_await m_batteryGuardService->configure(std::weak_ptr<BatteryProtectableVMs>(m_sharedVMService));
}

void AppState::startSandboxReaper()
{
    if (m_sandboxReaperTask)
        return;
    if (!m_sandboxService || !m_mcpModelContext)
        return;
    m_sandboxReaperTask.emplace(runSandboxReaper(QPointer<AppState>(this), m_sandboxService, m_sharedVMService,
                                                 m_mcpModelContext, m_clock));
}

void AppState::cancelSandboxReaper() const
{
    if (m_sandboxReaperTask)
        m_sandboxReaperTask->cancel();
}

Task<void> AppState::runSandboxReaper(QPointer<AppState> self, std::shared_ptr<EphemeralSandboxService> service,
                                      std::shared_ptr<VMService> vmService, ModelContext *context, Clock *clock)
{
    Q_UNUSED(vmService); // kept alive for the service, which deletes through it
    try {
        for (;;) {
            // The service logs what it deleted; a sandbox it could not delete is met next time.
            (void)co_await service->reap(clock->now(), context);
            co_await clock->sleep(std::chrono::duration_cast<Milliseconds>(SandboxReaperInterval));
            if (!self)
                co_return;
        }
    } catch (const CancelledError &) {
    }
}

Task<void> AppState::startVMsMarkedForLaunch(ModelContainer &container)
{
    if (m_didStartLaunchVMs)
        return []() -> Task<void> { co_return; }();
    m_didStartLaunchVMs = true;
    sharedVMService(container.mainContext());
    return startMarkedVMs(QPointer<AppState>(this), m_sharedVMService);
}

Task<void> AppState::startMarkedVMs(QPointer<AppState> self, std::shared_ptr<VMService> service)
{
    Q_UNUSED(self);
    const Logger logger(LaunchVMsLogCategory);
    try {
        co_await service->inventory().refreshVMList();
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // The records already in the store are started as they are.
    }
    const VMServiceProtocol::VMList vms = service->vms();
    for (const std::shared_ptr<VMRecord> &vm : vms) {
        // Read when its turn comes: a VM the user started meanwhile is left alone.
        if (vm->startsWithHalvane() != true || vm->status() != VMStatus::stopped || vm->ephemeral())
            continue;
        try {
            co_await service->power().startVM(vm);
            logger.info(QStringLiteral("Started %1 because it is set to start with Halvane").arg(vm->name()));
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            const QString description = ErrorInfo::from(std::current_exception()).description;
            logger.error(QStringLiteral("Could not start %1 at launch: %2").arg(vm->name(), description));
        }
    }
}

} // namespace halvane
