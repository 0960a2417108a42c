#pragma once

// A VM service built the way the application builds it, over the engine under test (through
// a decorator the tests can make misbehave), a real library store on disk, real setup stores
// over an in-memory keychain, a fake guest command runner and a disposer that records its
// calls.

#include "core/async/Completion.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/lifecycle/HostFramebufferCapturing.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "services/lifecycle/VMService.h"
#include "services/provisioning/FileManagerDirectoryDisposer.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "services/provisioning/LinuxCloudSetupStore.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/EngineDecorator.h"
#include "support/EngineUnderTest.h"
#include "support/FakeGuestCommandRunner.h"
#include "support/LibraryStoreFaults.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QHash>

#include <functional>
#include <memory>

namespace halvane::test {

// The engine under test with the answers a test needs to differ.
class ServiceEngine final : public EngineDecorator
{
public:
    using EngineDecorator::EngineDecorator;

    Task<void> launch(QUuid id, VMBundle bundle, VMAttachments attachments) override
    {
        ++launches;
        if (launchHold)
            return heldLaunch(*launchHold, inner(), id, std::move(bundle), std::move(attachments));
        return EngineDecorator::launch(id, std::move(bundle), std::move(attachments));
    }

    Task<void> stop(QUuid id, bool force) override
    {
        if (force) {
            ++forcedStops;
            if (failForcedStop)
                return failed(HalvaneError::vmStopFailed(QStringLiteral("The machine would not stop (injected).")));
        } else {
            ++gracefulStops;
            if (ignoreGracefulStop)
                return nothing(); // the guest keeps running
        }
        return EngineDecorator::stop(id, force);
    }

    std::optional<VMStatus> status(const QUuid &id) override
    {
        ++statusReads;
        if (reportedStatus.contains(id))
            return reportedStatus.value(id);
        return EngineDecorator::status(id);
    }

    std::optional<QString> macAddress(const QUuid &id) override
    {
        ++addressCalls;
        if (macAddresses.contains(id))
            return macAddresses.value(id);
        return EngineDecorator::macAddress(id);
    }

    std::optional<QString> agentReportedAddress(const QUuid &id) override
    {
        ++addressCalls;
        if (agentAddresses.contains(id))
            return agentAddresses.value(id);
        return std::nullopt;
    }

    Task<void> refreshAgentReportedAddress(QUuid id) override
    {
        ++addressCalls;
        ++refreshes;
        if (agentAddressHold)
            return heldRefresh(*agentAddressHold, this, id);
        if (nextAgentAddresses.contains(id))
            agentAddresses.insert(id, nextAgentAddresses.value(id));
        return nothing();
    }

    std::optional<int> guestSSHForwardPort(const QUuid &id) override
    {
        if (sshForwardPorts.contains(id))
            return sshForwardPorts.value(id);
        return EngineDecorator::guestSSHForwardPort(id);
    }

    std::optional<GuestDisplayHandle> displayHandle(const QUuid &id) override
    {
        if (displayHandles.contains(id))
            return displayHandles.value(id);
        return EngineDecorator::displayHandle(id);
    }

    Task<void> saveState(QUuid id, QString path) override
    {
        if (failingSaves.contains(id))
            return failed(HalvaneError::vmSnapshotFailed(failingSaves.value(id)));
        if (saveHold)
            return heldSave(*saveHold, inner(), id, std::move(path));
        if (saveStateTakes.count() > 0 && clock)
            return slowSave(this, *clock, saveStateTakes, std::move(id), std::move(path));
        return EngineDecorator::saveState(id, std::move(path));
    }

    std::optional<QString> saveStateBlocker(const QUuid &id) override
    {
        if (saveStateBlockers.contains(id))
            return saveStateBlockers.value(id);
        return EngineDecorator::saveStateBlocker(id);
    }

    int launches = 0;
    int gracefulStops = 0;
    int forcedStops = 0;
    int statusReads = 0;
    int addressCalls = 0;
    int refreshes = 0;
    bool ignoreGracefulStop = false;
    bool failForcedStop = false;
    QHash<QUuid, VMStatus> reportedStatus;
    QHash<QUuid, QString> macAddresses;
    QHash<QUuid, QString> agentAddresses;
    // What the guest agent reports at the next refresh.
    QHash<QUuid, QString> nextAgentAddresses;
    // The host port forwarded to the guest's SSH server.
    QHash<QUuid, int> sshForwardPorts;
    QHash<QUuid, GuestDisplayHandle> displayHandles;
    // What the engine says keeps a VM's state from being saved (QEMU's migration blockers).
    QHash<QUuid, QString> saveStateBlockers;
    // VMs whose state cannot be written, with the engine's reason.
    QHash<QUuid, QString> failingSaves;
    // How long writing a state takes on `clock` before the engine writes it.
    Milliseconds saveStateTakes{0};
    Clock *clock = nullptr;
    // When set, a save of state starts only once it is resolved: a suspend stays under way,
    // its VM paused, for as long as a test looks.
    std::optional<Completion<std::monostate>> saveHold;
    // When set, the guest agent answers a query for its address only once it is resolved.
    std::optional<Completion<std::monostate>> agentAddressHold;
    // When set, a launch reaches the engine only once it is resolved: the start stays under
    // way before the engine knows the VM, as while a launch's discs are being made.
    std::optional<Completion<std::monostate>> launchHold;

private:
    static Task<void> heldLaunch(Completion<std::monostate> hold, VMEngineProtocol &engine, QUuid id, VMBundle bundle,
                                 VMAttachments attachments)
    {
        co_await hold;
        Task<void> launching = engine.launch(id, std::move(bundle), std::move(attachments));
        co_await launching;
    }
    static Task<void> heldSave(Completion<std::monostate> hold, VMEngineProtocol &engine, QUuid id, QString path)
    {
        co_await hold;
        Task<void> saving = engine.saveState(id, std::move(path));
        co_await saving;
    }
    static Task<void> heldRefresh(Completion<std::monostate> hold, ServiceEngine *self, QUuid id)
    {
        co_await hold;
        if (self->nextAgentAddresses.contains(id))
            self->agentAddresses.insert(id, self->nextAgentAddresses.value(id));
    }
    static Task<void> nothing() { co_return; }
    static Task<void> failed(HalvaneError error) { throw error; co_return; }
    static Task<void> slowSave(ServiceEngine *self, Clock &clock, Milliseconds takes, QUuid id, QString path)
    {
        co_await clock.sleep(takes);
        Task<void> saving = self->EngineDecorator::saveState(id, std::move(path));
        co_await saving;
    }
};

// Erases for real; a move to the Trash erases too and reports a made-up place in the Trash.
class RecordingDisposer final : public VMDirectoryDisposing
{
public:
    struct Call
    {
        QString directory;
        bool permanently = false;
    };

    std::optional<QString> dispose(const QString &directory, bool permanently) override
    {
        calls.append({directory, permanently});
        if (failure)
            throw *failure;
        FileManagerDirectoryDisposer().dispose(directory, true);
        if (permanently)
            return std::nullopt;
        return trashFolder + u'/' + QDir(directory).dirName();
    }

    QList<Call> calls;
    std::optional<HalvaneError> failure;
    QString trashFolder = QStringLiteral("/home/user/.local/share/Trash/files");
};

class RecordingCapture final : public HostFramebufferCapturing
{
public:
    Task<QByteArray> capturePNG(GuestDisplayChannel channel, double timeoutSeconds) override
    {
        channels.append(channel);
        timeouts.append(timeoutSeconds);
        return answer(failure, png);
    }

    QList<GuestDisplayChannel> channels;
    QList<double> timeouts;
    std::optional<HalvaneError> failure;
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8);

private:
    static Task<QByteArray> answer(std::optional<HalvaneError> failure, QByteArray png)
    {
        if (failure)
            throw *failure;
        co_return png;
    }
};

struct VMServiceFixtureOptions
{
    bool withLibraryStore = true;
    bool withCapture = true;
    // The macOS installation the service runs; the real one when null.
    MacOSInstallServiceProtocol *macOSInstaller = nullptr;
    // The engine the service runs its VMs on.
    EngineParameter engine = EngineParameter::virtualization;
};

class VMServiceFixture
{
public:
    using Options = VMServiceFixtureOptions;

    // `directoryDisposer`, when given, replaces the recording disposer (which erases and only
    // pretends to use the Trash).
    explicit VMServiceFixture(Options options = {}, std::shared_ptr<VMDirectoryDisposing> directoryDisposer = nullptr)
        : under(makeEngineUnderTest(options.engine)),
          defaults(under->folder() + QStringLiteral("/defaults.json")),
          settings(defaults),
          container(ModelContainer::open(under->folder() + QStringLiteral("/Halvane.store"))),
          engine(under->engine()),
          disposer(std::make_shared<RecordingDisposer>()),
          capture(std::make_shared<RecordingCapture>()),
          commands(std::make_shared<FakeGuestCommandRunner>())
    {
        commands->clock = &under->clock();
        engine.clock = &under->clock();
        QDir().mkpath(seedRoot());
        QDir().mkpath(storage());
        settings.setStoragePath(storage());
        VMService::Dependencies d;
        d.engine = &engine;
        d.settingsService = &settings;
        d.modelContext = options.withLibraryStore ? &container->mainContext() : nullptr;
        d.directoryDisposer = directoryDisposer ? directoryDisposer : std::shared_ptr<VMDirectoryDisposing>(disposer);
        d.qemuResources = [this] { return resources; };
        d.guestCommandRunner = commands;
        d.provisioningStore = &provisioningStore;
        d.windowsSetupStore = &windowsStore;
        d.cloudSetupStore = &cloudStore;
        if (options.withCapture)
            d.framebufferCapture = capture;
        d.availableCapacity = [this](const QString &) { return availableCapacity; };
        d.addressSources.arpTablePath = under->folder() + QStringLiteral("/arp");
        d.addressSources.leasesPaths = {under->folder() + QStringLiteral("/dhcpd_leases")};
        d.wirelessInterfaceNames = [this] { return wirelessNames; };
        d.seedRoot = seedRoot();
        applicationLog = under->folder() + QStringLiteral("/halvane-today.log");
        d.applicationLogFile = [this]() -> QString { return applicationLog; };
        d.clock = &under->clock();
        d.gate = &gate;
        d.powerProgress = &powerProgress;
        d.macOSInstaller = options.macOSInstaller;
        service = std::make_unique<VMService>(std::move(d));

        QEMURuntimeResources located;
        located.imageTool = QStringLiteral("/usr/bin/qemu-img");
        resources = located;
    }

    ~VMServiceFixture()
    {
        service.reset();
        under->settle();
    }

    ModelContext &context() { return container->mainContext(); }
    QString storage() const { return under->folder() + QStringLiteral("/VMs"); }
    QString seedRoot() const { return under->folder() + QStringLiteral("/cache"); }
    QString logFile() const { return applicationLog; }

    // A stopped VM with a bundle the engine runs, saved in the store and published.
    // With `listed` false the record is only saved in the library store, as a restore or an
    // import leaves it: the service lists it from its next sync on.
    std::shared_ptr<VMRecord> addVM(const QString &name, VMOSType os = VMOSType::linux,
                                    const std::function<void(HalvaneVMConfig &)> &edit = {}, bool listed = true)
    {
        HalvaneVMConfig config = under->configFor(os);
        if (edit)
            edit(config);
        const QString path = storage() + u'/' + name + QStringLiteral(".halvane");
        under->makeBundle(path, config);

        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = os;
        fields.vmPath = path;
        fields.memoryMB = 2048;
        fields.cpuCount = 2;
        fields.createdAt = QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);
        fields.updatedAt = fields.createdAt;
        auto record = std::make_shared<VMRecord>(fields);
        if (service->store().modelContext()) {
            context().insert(record);
            context().save();
            if (listed)
                service->store().sync();
        } else {
            VMServiceProtocol::VMList list = service->vms();
            list.append(record);
            service->setVms(list);
        }
        return record;
    }

    std::shared_ptr<VMRecord> runningVM(const QString &name, VMOSType os = VMOSType::linux)
    {
        auto vm = addVM(name, os);
        under->drive(service->startVM(vm));
        under->settle();
        return vm;
    }

    // Suspends the running `vm`, then gives it one more processor behind its saved state's
    // back: its next start cannot resume the state and boots afresh.
    void suspendOutOfStep(const std::shared_ptr<VMRecord> &vm)
    {
        under->drive(service->suspendVM(vm));
        const VMBundle bundle(vm->vmPath());
        HalvaneVMConfig config = bundle.readConfig();
        config.cpuCount = config.cpuCount + 1;
        config.write(bundle.filePath(VMBundle::configFileName));
    }

    void failSaves(bool fail) { failLibrarySaves(container->storePath(), fail); }

    std::unique_ptr<EngineUnderTest> under;
    UserDefaults defaults;
    SettingsService settings;
    std::unique_ptr<ModelContainer> container;
    ServiceEngine engine;
    InMemoryKeychain items;
    KeychainHelper keychain{items};
    GuestProvisioningStore provisioningStore{keychain};
    WindowsSetupStore windowsStore{keychain};
    LinuxCloudSetupStore cloudStore{keychain};
    std::shared_ptr<RecordingDisposer> disposer;
    std::shared_ptr<RecordingCapture> capture;
    std::shared_ptr<FakeGuestCommandRunner> commands;
    VMOperationGate gate;
    VMPowerProgress powerProgress;
    std::optional<QEMURuntimeResources> resources;
    std::optional<qint64> availableCapacity = qint64(1) << 50;
    QSet<QString> wirelessNames;
    // The application log file the service's Logs tab reads.
    QString applicationLog;
    std::unique_ptr<VMService> service;
};

} // namespace halvane::test
