#pragma once

// The real engine that services above the engine interface are tested against. Each such test
// runs once per engine in enginesUnderTest() (a data row named after the engine), so a test
// written once checks the services over every engine the application has.

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/EngineRouter.h"
#include "engine/VMInstanceController.h"
#include "engine/VMEngineProtocol.h"
#include "engine/qemu/QEMUEngine.h"
#include "support/UnavailableQEMUEngine.h"
#include "engine/qemu/VZQEMUBackend.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "models/HalvaneVMConfig.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZMachineBackend.h"
#include "platform/virtualization/VZSimulation.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "support/QEMUEngineFixture.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QFile>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>

namespace halvane::test {

// `qemu` (the Windows engine on real QEMU) is not among the rows every case gets: a case
// that needs a real guest asks for it with addEngineRowsWithQEMUEngine().
enum class EngineParameter { virtualization, virtualizationOnQEMU, qemu };

// A router over one real engine, on a ManualClock, with the few controls a test needs to make
// the engine or the guest misbehave.
class EngineUnderTest
{
public:
    // restore: the next restore of a saved state finds it unusable, so the engine boots fresh.
    enum class Fault { launch, pause, resume, stop, save, restore };

    virtual ~EngineUnderTest() = default;

    virtual QString name() const = 0;
    // The engine the services hold.
    virtual VMEngineProtocol &engine() = 0;
    virtual ManualClock &clock() = 0;
    // A folder for bundles and host files, removed with the engine.
    virtual QString folder() const = 0;
    // A configuration this engine runs, for a record whose guest type is `os`. An engine that
    // cannot run that guest type gives one of a type it runs: the lifecycle services read the
    // guest type from the record, and the configuration only for the settings they look at.
    virtual HalvaneVMConfig configFor(VMOSType os) const = 0;
    // A bundle at `path` (created) with `config` and a system disk this engine boots.
    virtual VMBundle makeBundle(const QString &path, const HalvaneVMConfig &config) = 0;

    // Moves time on by one step and lets the work it woke run.
    virtual void step() = 0;
    // Lets queued work run without moving time.
    virtual void settle() = 0;

    // The next `fault` operation of the VM fails; for launch, the next VM the engine makes
    // fails to start.
    virtual void injectFault(const QUuid &id, Fault fault) = 0;
    // The guest powers off by itself.
    virtual void guestPowersOff(const QUuid &id) = 0;
    // The guest fails with `message`.
    virtual void guestFails(const QUuid &id, const QString &message) = 0;
    // The running guest no longer shuts down when asked (its power button is ignored).
    virtual void guestIgnoresShutdownRequests(const QUuid &id)
    {
        Q_UNUSED(id);
        QTest::qFail("this engine's guests always honour shutdown requests", __FILE__, __LINE__);
    }
    // The host's session is locked: the engine cannot save states.
    virtual void setHostLocked(bool locked) = 0;
    // Why this engine's operations cannot be made to fail on cue (its guests are real ones);
    // empty when they can. A case that needs injectFault() skips then.
    virtual QString realGuestLimit() const { return {}; }

    // Steps until the task is done and gives its result (or rethrows); TaskTimeout when
    // stepUntil() gives up after 100000 steps.
    template<typename T>
    T drive(Task<T> &task)
    {
        if (!stepUntil([&] { return task.isDone(); }, [this] { step(); }, 100000)) {
            task.cancel();
            settle();
            throw TaskTimeout();
        }
        return task.result();
    }
    template<typename T>
    T drive(Task<T> &&task)
    {
        return drive(task);
    }

    // Steps until `condition` holds; false when stepUntil() gives up.
    bool driveUntil(const std::function<bool()> &condition, int maximumSteps = 100000)
    {
        return stepUntil(condition, [this] { step(); }, maximumSteps);
    }
};

// The Virtualization-framework engine over simulated machines. It runs macOS and Linux
// guests; Windows records get a Linux configuration (with their Windows settings kept).
class VZEngineUnderTest final : public EngineUnderTest
{
public:
    VZEngineUnderTest()
        : m_hooks(hookedSettings()), m_router(m_fixture.engine.get(), nullptr)
    {
    }

    ~VZEngineUnderTest() override { m_fixture.settle(); }

    QString name() const override { return QStringLiteral("VZEngine"); }
    VMEngineProtocol &engine() override { return m_router; }
    ManualClock &clock() override { return m_fixture.clock; }
    QString folder() const override { return m_fixture.dir.path(); }

    HalvaneVMConfig configFor(VMOSType) const override { return engineLinuxConfig(); }
    VMBundle makeBundle(const QString &path, const HalvaneVMConfig &config) override
    {
        return makeEngineBundle(path, config);
    }

    void step() override
    {
        m_fixture.clock.advance(std::chrono::milliseconds(10));
        drainEvents();
    }
    void settle() override { m_fixture.settle(); }

    void injectFault(const QUuid &id, Fault fault) override
    {
        if (fault == Fault::launch) {
            ++m_failingLaunches;
            return;
        }
        if (fault == Fault::restore) {
            ++m_failingRestores;
            return;
        }
        if (VZVirtualMachine *machine = machineOf(id))
            machine->injectFailure(operationOf(fault), injectedError());
        else
            QTest::qFail("the engine does not run the VM", __FILE__, __LINE__);
    }
    void guestPowersOff(const QUuid &id) override
    {
        if (VZVirtualMachine *machine = machineOf(id))
            machine->simulateGuestShutdown();
    }
    void guestFails(const QUuid &id, const QString &message) override
    {
        if (VZVirtualMachine *machine = machineOf(id))
            machine->simulateGuestError(PlatformError(QStringLiteral("VZErrorDomain"), 1, message));
    }
    void guestIgnoresShutdownRequests(const QUuid &id) override
    {
        if (VZVirtualMachine *machine = machineOf(id))
            machine->setGuestHonoursStopRequests(false);
    }
    void setHostLocked(bool locked) override { m_fixture.locked = locked; }

    // Where the guest side of the running VM's agent port listens (each run has its own);
    // empty without a socket device.
    QString guestAgentSocket(const QUuid &id) const
    {
        VZVirtualMachine *machine = machineOf(id);
        auto *device = machine ? qobject_cast<VZVirtioSocketDevice *>(machine->socketDevices().value(0)) : nullptr;
        return device ? device->socketPath(VZEngine::guestAgentPort) : QString();
    }

    static PlatformError injectedError()
    {
        return PlatformError(QStringLiteral("VZErrorDomain"), 1, QStringLiteral("The operation failed (injected)."));
    }

private:
    static VZSimulatedOperation operationOf(Fault fault)
    {
        switch (fault) {
        case Fault::launch:
            return VZSimulatedOperation::start;
        case Fault::pause:
            return VZSimulatedOperation::pause;
        case Fault::resume:
            return VZSimulatedOperation::resume;
        case Fault::stop:
            return VZSimulatedOperation::stop;
        case Fault::save:
            return VZSimulatedOperation::save;
        case Fault::restore:
            return VZSimulatedOperation::restore;
        }
        return VZSimulatedOperation::start;
    }

    VZVirtualMachine *machineOf(const QUuid &id) const
    {
        const VMInstanceController *controller = m_fixture.engine->controller(id);
        return controller ? controller->virtualMachine().get() : nullptr;
    }

    // The fixture's settings, plus a look at every machine the engine makes.
    VZSimulation::Settings hookedSettings()
    {
        VZSimulation::Settings settings = VZSimulation::current();
        settings.onMachineCreated = [this](VZVirtualMachine *machine) {
            if (m_failingLaunches > 0) {
                --m_failingLaunches;
                machine->injectFailure(VZSimulatedOperation::start, injectedError());
            }
            if (m_failingRestores > 0) {
                --m_failingRestores;
                machine->injectFailure(VZSimulatedOperation::restore,
                                       PlatformError(vzError::Domain, vzError::restore,
                                                     QStringLiteral("The saved state is unusable (injected).")));
            }
        };
        return settings;
    }

    EngineFixture m_fixture;
    int m_failingLaunches = 0;
    int m_failingRestores = 0;
    VZSimulation::Override m_hooks;
    EngineRouter m_router;
};

// The same engine with its Linux guests run by QEMU: in place of UEFI firmware each machine
// boots a guest of a few instructions that powers off when its power button is pressed
// (QEMU's ACPI event device, as the "virt" machine has it when it boots from flash). Time on
// the ManualClock moves with real time, so the engine's deadlines mean what they say.
class VZEngineOnQEMUUnderTest final : public EngineUnderTest
{
public:
    VZEngineOnQEMUUnderTest()
        : m_firmwareVariable(vzEngineOnQEMUVariable()), m_hooks(vzEngineOnQEMUSettings(&m_fixture.clock)),
          m_router(m_fixture.engine.get(), nullptr)
    {
        VZQEMUBackend::install();
        const QString firmware = m_fixture.dir.filePath(QStringLiteral("tiny-firmware.fd"));
        QFile file(firmware);
        // The flash is 64 MiB, as the machine wants it.
        const QByteArray code = tinyFlashGuestImage(FlashGuest::powersOffAfterAMoment);
        if (!file.open(QIODevice::WriteOnly) || file.write(code) != code.size() || !file.resize(64 * 1024 * 1024))
            qFatal("cannot write the tiny firmware");
        file.close();
        qputenv("HALVANE_QEMU_FIRMWARE", QFile::encodeName(firmware));
    }

    ~VZEngineOnQEMUUnderTest() override
    {
        Task<void> ending = m_fixture.engine->shutdownAll(0);
        QDeadlineTimer limit(30000);
        while (!ending.isDone() && !limit.hasExpired())
            step();
        m_fixture.settle();
        if (m_firmwareVariable)
            qputenv("HALVANE_QEMU_FIRMWARE", *m_firmwareVariable);
        else
            qunsetenv("HALVANE_QEMU_FIRMWARE");
    }

    static bool available() { return !qemuSystemProgram().isEmpty() && QFile::exists(QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.fd")); }

    QString name() const override { return QStringLiteral("VZEngine on QEMU"); }
    VMEngineProtocol &engine() override { return m_router; }
    ManualClock &clock() override { return m_fixture.clock; }
    QString folder() const override { return m_fixture.dir.path(); }

    // Every suspend and restore moves the guest's whole RAM through a file, and QEMU pages in
    // what it restores: the tiny guest needs neither 2 GB nor a second processor.
    HalvaneVMConfig configFor(VMOSType) const override
    {
        HalvaneVMConfig config = engineLinuxConfig();
        config.cpuCount = 1;
        config.memoryBytes = 256ull << 20;
        return config;
    }
    VMBundle makeBundle(const QString &path, const HalvaneVMConfig &config) override
    {
        return makeEngineBundle(path, config);
    }

    // Moves the clock by 10 ms (at the pace ManualClockPacer allows) and lets as much real time
    // pass with the event loop running.
    void step() override
    {
        if (m_pacer.mayAdvance(std::chrono::milliseconds(10)))
            m_fixture.clock.advance(std::chrono::milliseconds(10));
        QTest::qWait(10);
        // What the real events woke runs to its end at this time, as a simulated step's work does.
        m_fixture.settle();
    }
    void settle() override { m_fixture.settle(); }

    void injectFault(const QUuid &, Fault) override { QTest::qFail("no faults on cue for real guests", __FILE__, __LINE__); }
    // The power button: the guest shuts down on its own, unasked by the machine.
    void guestPowersOff(const QUuid &id) override
    {
        if (VZMachineBackend *backend = backendOf(id)) {
            Task<void> pressing = backend->requestStop();
            (void)pressing;
        }
    }
    // The emulator dies under the guest.
    void guestFails(const QUuid &id, const QString &) override
    {
        if (auto *backend = dynamic_cast<VZQEMUBackend *>(backendOf(id)); backend && backend->processID() > 0)
            ::kill(pid_t(backend->processID()), SIGKILL);
    }
    void setHostLocked(bool locked) override { m_fixture.locked = locked; }
    QString realGuestLimit() const override
    {
        return QStringLiteral("QEMU runs a real guest: its operations cannot be made to fail on cue");
    }
    // The running VM's QEMU; null when it does not run.
    VZQEMUBackend *qemuBackend(const QUuid &id) const { return dynamic_cast<VZQEMUBackend *>(backendOf(id)); }

private:
    static std::optional<QByteArray> vzEngineOnQEMUVariable()
    {
        if (!qEnvironmentVariableIsSet("HALVANE_QEMU_FIRMWARE"))
            return std::nullopt;
        return qgetenv("HALVANE_QEMU_FIRMWARE");
    }
    static VZSimulation::Settings vzEngineOnQEMUSettings(ManualClock *clock)
    {
        VZSimulation::Settings settings = VZSimulation::current();
        settings.clock = clock;
        settings.backend = VZMachineBackendChoice::qemu;
        return settings;
    }
    VZMachineBackend *backendOf(const QUuid &id) const
    {
        const VMInstanceController *controller = m_fixture.engine->controller(id);
        return controller ? controller->virtualMachine()->backend() : nullptr;
    }

    EngineFixture m_fixture;
    ManualClockPacer m_pacer;
    std::optional<QByteArray> m_firmwareVariable;
    VZSimulation::Override m_hooks;
    EngineRouter m_router;
};

// The Windows engine on real QEMU, qemu-img and swtpm (QEMUEngineFixture's tiny guest as the
// firmware, which powers off at once when its power button is pressed). Each VM it runs is a
// Windows guest whatever the record says; the router sends those to QEMUEngine. Time on the
// ManualClock moves with real time, as for "VZEngine on QEMU".
class QEMUEngineUnderTest final : public EngineUnderTest
{
public:
    QEMUEngineUnderTest()
        : m_runtimeVariable(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") ? std::optional<QByteArray>(qgetenv("XDG_RUNTIME_DIR"))
                                                                        : std::nullopt),
          m_setUpError(m_qemu.setUp()),
          m_router(&UnavailableQEMUEngine::shared(), m_qemu.engine.get())
    {
        if (!m_setUpError.isEmpty())
            qFatal("the QEMU engine cannot be set up: %s", qPrintable(m_setUpError));
    }

    ~QEMUEngineUnderTest() override
    {
        m_qemu.shutDown();
        settle();
        if (m_runtimeVariable)
            qputenv("XDG_RUNTIME_DIR", *m_runtimeVariable);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

    static bool available() { return test::QEMUEngineFixture::missingPrograms().isEmpty(); }

    QString name() const override { return QStringLiteral("QEMUEngine"); }
    VMEngineProtocol &engine() override { return m_router; }
    ManualClock &clock() override { return m_qemu.clock; }
    QString folder() const override { return m_qemu.dir.path(); }

    HalvaneVMConfig configFor(VMOSType) const override { return test::QEMUEngineFixture::windowsConfig(); }
    VMBundle makeBundle(const QString &path, const HalvaneVMConfig &config) override
    {
        if (!QDir().mkpath(path))
            qFatal("cannot make the bundle folder %s", qPrintable(path));
        QProcess tool;
        tool.start(m_qemu.resources.imageTool, {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                                QStringLiteral("qcow2"), path + QStringLiteral("/disk.qcow2"),
                                                QStringLiteral("64M")});
        if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
            qFatal("cannot make the bundle %s", qPrintable(path));
        config.write(path + QStringLiteral("/config.json"));
        return VMBundle(path);
    }

    // Moves the clock by 10 ms at the pace ManualClockPacer allows.
    void step() override
    {
        if (m_pacer.mayAdvance(std::chrono::milliseconds(10)))
            m_qemu.clock.advance(std::chrono::milliseconds(10));
        QTest::qWait(10);
        settle();
    }
    void settle() override
    {
        for (int i = 0; i < 5; ++i)
            drainEvents();
    }

    void injectFault(const QUuid &, Fault) override { QTest::qFail("no faults on cue for real guests", __FILE__, __LINE__); }
    // The power button; the tiny guest powers off at once.
    void guestPowersOff(const QUuid &id) override
    {
        Task<void> pressing = m_qemu.engine->requestShutdown(id);
        (void)pressing;
    }
    // QEMU dies under the guest; the reason is the engine's own account of that.
    void guestFails(const QUuid &id, const QString &) override
    {
        if (QEMUProcessSupervisor *supervisor = m_qemu.engine->supervisor(id); supervisor && supervisor->processID() > 0)
            ::kill(pid_t(supervisor->processID()), SIGKILL);
    }
    // The engine does not look at the host's session.
    void setHostLocked(bool) override {}
    QString realGuestLimit() const override
    {
        return QStringLiteral("QEMU runs a real guest: its operations cannot be made to fail on cue");
    }

private:
    std::optional<QByteArray> m_runtimeVariable;
    test::QEMUEngineFixture m_qemu;
    ManualClockPacer m_pacer;
    QString m_setUpError;
    EngineRouter m_router;
};

inline QList<EngineParameter> enginesUnderTest()
{
    QList<EngineParameter> engines{EngineParameter::virtualization};
    if (VZEngineOnQEMUUnderTest::available())
        engines.append(EngineParameter::virtualizationOnQEMU);
    return engines;
}

inline QString engineName(EngineParameter parameter)
{
    switch (parameter) {
    case EngineParameter::virtualization:
        return QStringLiteral("VZEngine");
    case EngineParameter::virtualizationOnQEMU:
        return QStringLiteral("VZEngine on QEMU");
    case EngineParameter::qemu:
        return QStringLiteral("QEMUEngine");
    }
    return {};
}

inline std::unique_ptr<EngineUnderTest> makeEngineUnderTest(EngineParameter parameter)
{
    switch (parameter) {
    case EngineParameter::virtualization:
        return std::make_unique<VZEngineUnderTest>();
    case EngineParameter::virtualizationOnQEMU:
        return std::make_unique<VZEngineOnQEMUUnderTest>();
    case EngineParameter::qemu:
        return std::make_unique<QEMUEngineUnderTest>();
    }
    return nullptr;
}

// In a test's _data function: a column "engine" and one row per engine.
inline void addEngineRows()
{
    QTest::addColumn<EngineParameter>("engine");
    for (const EngineParameter parameter : enginesUnderTest())
        QTest::newRow(qPrintable(engineName(parameter))) << parameter;
}

// The same plus a row "QEMUEngine" where this host has QEMU, qemu-img and swtpm: for the few
// cases that need a real guest of the Windows engine (each row starts QEMU).
inline void addEngineRowsWithQEMUEngine()
{
    addEngineRows();
    if (QEMUEngineUnderTest::available())
        QTest::newRow(qPrintable(engineName(EngineParameter::qemu))) << EngineParameter::qemu;
}

// The same with a column "index" for a table of cases: one row per engine and case, named
// "<engine>: <case>".
template<typename Cases>
void addEngineRows(const Cases &cases)
{
    QTest::addColumn<EngineParameter>("engine");
    QTest::addColumn<int>("index");
    for (const EngineParameter parameter : enginesUnderTest()) {
        int index = 0;
        for (const auto &c : cases) {
            const QString row = engineName(parameter) + QStringLiteral(": ") + QString::fromUtf8(c.name);
            QTest::newRow(qPrintable(row)) << parameter << index++;
        }
    }
}

// Skips the current case when the engine under test runs real guests (see realGuestLimit()).
#define HALVANE_SKIP_WITH_REAL_GUESTS(under)                                                   \
    do {                                                                                       \
        if (const QString limit = (under).realGuestLimit(); !limit.isEmpty())                  \
            QSKIP(qPrintable(limit));                                                          \
    } while (false)

} // namespace halvane::test

Q_DECLARE_METATYPE(halvane::test::EngineParameter)
