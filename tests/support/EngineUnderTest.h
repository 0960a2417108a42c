#pragma once

// The real engine that services above the engine interface are tested against. Each such test
// runs once per engine in enginesUnderTest() (a data row named after the engine), so a test
// written once checks the services over every engine the application has.

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/EngineRouter.h"
#include "engine/VMInstanceController.h"
#include "engine/VMEngineProtocol.h"
#include "models/HalvaneVMConfig.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZSimulation.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDeadlineTimer>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>
#include <QUuid>

#include <functional>
#include <memory>

namespace halvane::test {

enum class EngineParameter { virtualization };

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
    // The host's session is locked: the engine cannot save states.
    virtual void setHostLocked(bool locked) = 0;

    // Steps until the task is done and gives its result (or rethrows); TaskTimeout after a
    // long simulated time, but never before 30 s of real time: real work the task waits for
    // (a child process, a worker thread) can take that long on a loaded machine.
    template<typename T>
    T drive(Task<T> &task)
    {
        QDeadlineTimer realTime(30000);
        for (int i = 0; !task.isDone() && (i < 100000 || !realTime.hasExpired()); ++i) {
            step();
            if (i >= 100000)
                QThread::msleep(1);
        }
        if (!task.isDone()) {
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

    // Steps until `condition` holds; false when it never does.
    bool driveUntil(const std::function<bool()> &condition, int maximumSteps = 100000)
    {
        for (int i = 0; i < maximumSteps; ++i) {
            if (condition())
                return true;
            step();
        }
        return condition();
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
    void setHostLocked(bool locked) override { m_fixture.locked = locked; }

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

inline QList<EngineParameter> enginesUnderTest()
{
    return {EngineParameter::virtualization};
}

inline QString engineName(EngineParameter parameter)
{
    switch (parameter) {
    case EngineParameter::virtualization:
        return QStringLiteral("VZEngine");
    }
    return {};
}

inline std::unique_ptr<EngineUnderTest> makeEngineUnderTest(EngineParameter parameter)
{
    switch (parameter) {
    case EngineParameter::virtualization:
        return std::make_unique<VZEngineUnderTest>();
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

} // namespace halvane::test

Q_DECLARE_METATYPE(halvane::test::EngineParameter)
