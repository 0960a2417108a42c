#pragma once

// A Virtualization-framework engine over simulated machines on a ManualClock, with bundles
// made on disk the way the creation service makes them.

#include "core/async/Clock.h"
#include "core/host/HostCapabilities.h"
#include "core/host/HostSystem.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "engine/VZEngine.h"
#include "engine/qemu/VZQEMUHostAccess.h"
#include "models/HalvaneVMConfig.h"
#include "platform/VZTestMachines.h"
#include "platform/virtualization/VZHostSupport.h"
#include "platform/virtualization/VZPlatformIdentity.h"
#include "platform/virtualization/VZSimulation.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>

namespace halvane::test {

inline const QString EngineTestMac = QStringLiteral("52:54:00:12:34:56");

inline HostSystem::Facts engineTestHost(int platformMajor)
{
    HostSystem::Facts facts = vzTestHost();
    facts.platformVersion = QVersionNumber(platformMajor, 0);
    return facts;
}

// A Linux guest's configuration as the creation service writes it.
inline HalvaneVMConfig engineLinuxConfig(const QString &mac = EngineTestMac)
{
    HalvaneVMConfig config;
    config.os = VMOSType::linux;
    config.cpuCount = 2;
    config.memoryBytes = 2048ull * 1024 * 1024;
    config.diskSizeBytes = 1024 * 1024;
    config.macAddress = mac;
    config.display = {1280, 800, 144};
    config.linuxPlatform = LinuxPlatformIdentity{
        VZGenericMachineIdentifier(QUuid::fromString(QStringLiteral("{0d6f3f1e-8b7c-4f4e-9a11-5b2f6c3d7e80}")))
            .dataRepresentation()};
    return config;
}

// A bundle folder with "config.json" and a small raw system disk.
inline VMBundle makeEngineBundle(const QString &folder, const HalvaneVMConfig &config)
{
    QDir().mkpath(folder);
    VMBundle bundle(folder);
    config.write(bundle.filePath(VMBundle::configFileName));
    if (!QFile::exists(bundle.filePath(VMBundle::rawDiskFileName)))
        makeFile(bundle.filePath(VMBundle::rawDiskFileName), 1024 * 1024);
    return bundle;
}

// Everything an engine test needs: the clock, the simulation, the host, settings, a keychain
// for provisioning, a lock switch, and the engine itself.
class EngineFixture
{
public:
    explicit EngineFixture(int platformMajor = 27, VZSimulationTimings timings = {})
        : m_host(engineTestHost(platformMajor)),
          m_hostSupport(hostSupportFacts()),
          m_simulation(simulationSettings(&clock, timings)),
          m_hostAccess(hostAccess()),
          defaults(dir.filePath(QStringLiteral("defaults.json"))),
          keychain(backend),
          provisioning(keychain)
    {
        makeEngine(true);
    }

    // Makes the engine again, asking the desktop session's lock as the application does
    // (logind, through HostCapabilities) instead of `locked`.
    void useHostSessionLock() { makeEngine(false); }

    ~EngineFixture()
    {
        engine.reset();
        drainEvents();
    }

    VMBundle bundle(const QString &name, const HalvaneVMConfig &config = engineLinuxConfig())
    {
        return makeEngineBundle(dir.filePath(name), config);
    }

    // Moves simulated time on in small steps until the task is done, then gives its result;
    // TaskTimeout when stepUntil() gives up after 200000 steps.
    template<typename T>
    T drive(Task<T> &task, std::chrono::milliseconds step = std::chrono::milliseconds(10))
    {
        return driveTask(task, clock, step, 200000);
    }
    template<typename T>
    T drive(Task<T> &&task, std::chrono::milliseconds step = std::chrono::milliseconds(10))
    {
        return drive(task, step);
    }

    // Lets queued state changes and woken coroutines run, without moving the clock.
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            drainEvents();
    }

    QTemporaryDir dir;
    ManualClock clock;

private:
    void makeEngine(bool lockSwitch)
    {
        engine.reset();
        VZEngine::Environment environment;
        environment.clock = &clock;
        environment.defaults = &defaults;
        if (lockSwitch)
            environment.isHostSessionLocked = [this] { return locked.load(); };
        environment.addressSources.arpTablePath = dir.filePath(QStringLiteral("arp"));
        environment.addressSources.leasesPaths = {dir.filePath(QStringLiteral("dhcpd_leases"))};
        environment.hostSubnets = [] { return QList<GuestAgentAddressQuery::HostSubnet>(); };
        engine = std::make_unique<VZEngine>(provisioning, environment);
    }

    static VZSimulation::Settings simulationSettings(Clock *clock, const VZSimulationTimings &timings)
    {
        VZSimulation::Settings settings;
        settings.clock = clock;
        settings.timings = timings;
        // The simulated machines stand for machines whose emulator takes host USB devices.
        settings.simulatesUSBPassthrough = true;
        return settings;
    }
    static HostCapabilities::Sources macHostSources()
    {
        HostCapabilities::Sources sources;
        sources.macOSGuests = true;
        return sources;
    }
    static VZHostSupport::Facts hostSupportFacts()
    {
        VZHostSupport::Facts facts;
        facts.nestedVirtualizationSupported = false;
        facts.bridgedInterfaces = QList<VZBridgedNetworkInterfaceInfo>{{QStringLiteral("eth0"), QStringLiteral("Ethernet")}};
        return facts;
    }

    // A host whose administrator set up the host-only bridge for QEMU's bridge helper.
    static VZQEMUHostAccess hostAccess()
    {
        VZQEMUHostAccess access;
        access.bridgeHelper = VZQEMUHostAccess::defaultBridgeHelper;
        access.bridgeACL.allowed = {VZQEMUHostAccess::hostOnlyBridge};
        access.bridgeOfInterface.insert(VZQEMUHostAccess::hostOnlyBridge, VZQEMUHostAccess::hostOnlyBridge);
        return access;
    }

    HostSystem::Override m_host;
    // The simulated host runs macOS guests, as a Mac would.
    HostCapabilities::Override m_capabilities{macHostSources()};
    VZHostSupport::Override m_hostSupport;
    VZSimulation::Override m_simulation;
    VZQEMUHostAccess::Override m_hostAccess;

public:
    UserDefaults defaults;
    InMemoryKeychain backend;
    KeychainHelper keychain;
    GuestProvisioningStore provisioning;
    std::atomic<bool> locked{false};
    std::unique_ptr<VZEngine> engine;
};

} // namespace halvane::test
