// The bookkeeping of host USB devices passed through to a Windows VM's run, over the fake QMP
// peer: QEMU cannot take a host device on a machine without USB, so the peer answers the
// hand-off as QEMU does when it can (device_add accepted; device_del followed by its
// DEVICE_DELETED event). The real QEMU's side is tested with the popover over the engine.

#include "core/logging/Logger.h"
#include "engine/qemu/QEMUUSBPassthrough.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "support/SupervisorDriving.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

// init creates the device nodes 001/005 and 002/006, which line up with these two pairs.
const quint64 WinUSBKeyboard = UsbAccessory::makeRegistryID(1, 5); // "Acme Keyboard", 1-1.2
const quint64 WinUSBDisk9 = UsbAccessory::makeRegistryID(2, 6);    // "Disk 9", 2-3

// One run of a Windows VM whose "QEMU" is the fake peer.
struct WinUSBRun
{
    // The clock is declared before the supervisor, so it is already constructed when the
    // supervisor takes it.
    explicit WinUSBRun(const QString &folder)
        : supervisor(QUuid::createUuid(), config(), VMBundle(folder), 600, clock)
    {
    }
    // Stops a process that is still running and drives the manual clock until it has gone, so no
    // fake peer outlives the test.
    ~WinUSBRun()
    {
        if (!supervisor.isTerminated() && supervisor.processID() != 0) {
            Task<void> stopping = supervisor.stop(true, 0);
            drive(clock, [&] { return stopping.isDone(); });
        }
        drive(clock, [&] { return supervisor.processID() == 0 || supervisor.isTerminated(); });
    }
    static HalvaneVMConfig config()
    {
        HalvaneVMConfig config;
        config.os = VMOSType::windows;
        return config;
    }
    // Advances the manual clock until the task ends and returns its outcome text: "ok" or the
    // error message.
    QString run(Task<void> task) { return driven(clock, std::move(task)); }

    ManualClock clock;
    QEMUProcessSupervisor supervisor;
};

// A missing log reads as no lines; empty lines are skipped.
QStringList winUSBLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

QList<quint64> winUSBIDs(const QList<USBAccessoryInfo> &list)
{
    QList<quint64> ids;
    for (const USBAccessoryInfo &info : list)
        ids.append(info.id);
    return ids;
}

} // namespace

class TestQEMUUSBPassthrough : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_sysfs;
    QString m_commands;
    std::unique_ptr<WinUSBRun> m_run;
    std::unique_ptr<UsbAccessoryManager> m_manager;
    std::unique_ptr<USBAccessoryBrowser> m_browser;
    // Refers to m_browser, so cleanup resets it before the browser.
    std::unique_ptr<USBAccessoryBrowser::Override> m_sharedBrowser;
    // The token returned by start, which cleanup needs to stop observing.
    QUuid m_listening;

    USBAccessoryBrowser::Entry entry(quint64 registryID) const
    {
        const auto found = m_browser->accessory(registryID);
        // Aborts the whole run, because without the device no later check can mean anything.
        if (!found)
            qFatal("the browser does not list the device");
        return *found;
    }

    QString attach(QEMUUSBPassthrough &usb, quint64 registryID)
    {
        const USBAccessoryBrowser::Entry device = entry(registryID);
        return m_run->run(usb.attach(device.accessory, device.info));
    }

    // The commands the peer received after the capabilities.
    QStringList commands() const { return winUSBLines(m_commands).mid(1); }

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // One folder per test function, so logs and the sysfs copy never mix between tests.
        const QString folder = m_dir.filePath(QStringLiteral("run-%1").arg(QTest::currentTestFunction()));
        QVERIFY(QDir().mkpath(folder));
        m_sysfs = QDir(folder).filePath(QStringLiteral("sysfs"));
        // The fixture tree is copied because deviceUnpluggedFromTheHost deletes part of it.
        QVERIFY(copyTree(QStringLiteral(HALVANE_TEST_DATA_DIR "/usb-sysfs"), m_sysfs));
        // Device nodes this user may open.
        const QString nodes = QDir(folder).filePath(QStringLiteral("dev-bus-usb"));
        // Empty files stand in for the device nodes, so the manager finds nodes it can open.
        for (const char *node : {"001/005", "002/006"}) {
            const QString path = QDir(nodes).filePath(QString::fromLatin1(node));
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        m_commands = QDir(folder).filePath(QStringLiteral("commands.log"));
        // Set before the peer starts so it inherits them: the log path, and a script that follows
        // each device_del with a DEVICE_DELETED event carrying the id that device_del received.
        qputenv("FAKE_QMP_LOG", m_commands.toUtf8());
        qputenv("FAKE_QMP_SCRIPT", R"({"device_del": {"after": [{"event": "DEVICE_DELETED",
                                       "data": {"device": "$device_del.id"}}]}})");
        m_run = std::make_unique<WinUSBRun>(folder);
        QEMURuntimePaths paths;
        paths.executable = helperProgram(QStringLiteral("fake_qmp_peer"));
        paths.qmpSocket = QDir(folder).filePath(QStringLiteral("q.sock"));
        QCOMPARE(m_run->run(m_run->supervisor.start({paths.qmpSocket}, paths)), QStringLiteral("ok"));
        QCOMPARE(m_run->supervisor.status(), VMStatus::running);

        m_manager = std::make_unique<UsbAccessoryManager>(UsbDeviceTree(m_sysfs, nodes), &m_run->clock);
        m_browser = std::make_unique<USBAccessoryBrowser>(*m_manager);
        m_sharedBrowser = std::make_unique<USBAccessoryBrowser::Override>(*m_browser);
        m_listening = m_browser->start([](const QList<USBAccessoryInfo> &) {});
        // Lets the first listing arrive before any test looks up an entry.
        drainEvents();
    }

    void cleanup()
    {
        // The run is reset before the browser and manager, so the supervisor stops while they
        // still exist; the variables are unset for the next init.
        m_browser->stopObserving(m_listening);
        m_run.reset();
        m_sharedBrowser.reset();
        m_browser.reset();
        m_manager.reset();
        qunsetenv("FAKE_QMP_LOG");
        qunsetenv("FAKE_QMP_SCRIPT");
    }

    // A device goes to one VM, which holds it against every other VM until it gives it back.
    void attachHoldAndDetach()
    {
        const QUuid vm = QUuid::createUuid();
        // The third argument says whether the emulator has usb-host; both objects share one
        // supervisor but have different VM ids, so the claim is held per VM id.
        QEMUUSBPassthrough usb(vm, &m_run->supervisor, true, m_run->clock);
        QEMUUSBPassthrough other(QUuid::createUuid(), &m_run->supervisor, true, m_run->clock);
        QCOMPARE(usb.availability(), USBPassthroughAvailability::available);
        int changes = 0;
        usb.addChangeObserver([&changes] { ++changes; });
        LogCapture capture;

        QCOMPARE(attach(usb, WinUSBKeyboard), QStringLiteral("ok"));
        QCOMPARE(commands(), QStringList{QStringLiteral("device_add")});
        QCOMPARE(winUSBIDs(usb.accessories()), QList<quint64>{WinUSBKeyboard});
        // The claim's owner is the VM id without braces.
        QCOMPARE(m_manager->claimOf(WinUSBKeyboard)->owner, vm.toString(QUuid::WithoutBraces));
        QCOMPARE(m_browser->heldAccessoryIDs(), QSet<quint64>{WinUSBKeyboard});
        QCOMPARE(changes, 1);
        // Asking again while it is attached changes nothing and asks QEMU nothing.
        QCOMPARE(attach(usb, WinUSBKeyboard), QStringLiteral("ok"));
        QCOMPARE(commands().size(), 1);

        // The refused VM gets a message naming the device, and QEMU is sent nothing.
        QCOMPARE(attach(other, WinUSBKeyboard),
                 QStringLiteral("The USB device \"Acme Keyboard\" is in use by another virtual machine."));
        QVERIFY(other.accessories().isEmpty());
        QCOMPARE(commands().size(), 1);

        QCOMPARE(m_run->run(usb.detach(WinUSBKeyboard)), QStringLiteral("ok"));
        QCOMPARE(commands(), (QStringList{QStringLiteral("device_add"), QStringLiteral("device_del")}));
        QVERIFY(usb.accessories().isEmpty());
        QVERIFY(m_manager->claims().isEmpty());
        QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
        // The observer sees one change for the attach and one for the detach.
        QCOMPARE(changes, 2);
        QCOMPARE(attach(other, WinUSBKeyboard), QStringLiteral("ok"));
        QCOMPARE(m_run->run(other.detach(WinUSBKeyboard)), QStringLiteral("ok"));
        // The release is logged under the QEMUEngine category with the supervisor's name and the
        // registry id.
        QVERIFY(capture.messages(QStringLiteral("QEMUEngine")).contains(
            QStringLiteral("VM %1 released USB device %2").arg(m_run->supervisor.name()).arg(WinUSBKeyboard)));
    }

    // Unplugged from the host: QEMU is told to let go, and the device is no longer the VM's.
    void deviceUnpluggedFromTheHost()
    {
        QEMUUSBPassthrough usb(QUuid::createUuid(), &m_run->supervisor, true, m_run->clock);
        QCOMPARE(attach(usb, WinUSBKeyboard), QStringLiteral("ok"));
        QCOMPARE(attach(usb, WinUSBDisk9), QStringLiteral("ok"));
        int changes = 0;
        // The observer is added after both attaches, so only the unplug is counted.
        usb.addChangeObserver([&changes] { ++changes; });

        // Deleting the 2-3 entry unplugs Disk 9; pollNow rescans, and the clock is driven until a
        // third command (two device_add, then device_del) has reached the peer.
        QVERIFY(QDir(m_sysfs + QStringLiteral("/2-3")).removeRecursively());
        m_manager->pollNow();
        QVERIFY(drive(m_run->clock, [&] { return commands().size() == 3; }));
        QCOMPARE(commands().last(), QStringLiteral("device_del"));
        QCOMPARE(winUSBIDs(usb.accessories()), QList<quint64>{WinUSBKeyboard});
        QCOMPARE(m_browser->heldAccessoryIDs(), QSet<quint64>{WinUSBKeyboard});
        QVERIFY(!m_manager->claimOf(WinUSBDisk9));
        QCOMPARE(changes, 1);
    }

    // What is attached when the run ends is forgotten: nothing carries over to the next run.
    void endOfTheRunGivesDevicesBack()
    {
        QEMUUSBPassthrough usb(QUuid::createUuid(), &m_run->supervisor, true, m_run->clock);
        QCOMPARE(attach(usb, WinUSBKeyboard), QStringLiteral("ok"));
        int changes = 0;
        usb.addChangeObserver([&changes] { ++changes; });

        // Stopping the run makes the passthrough terminate and give back every claim, with a
        // single change notification.
        QCOMPARE(m_run->run(m_run->supervisor.stop(true, 0)), QStringLiteral("ok"));
        QVERIFY(drive(m_run->clock, [&] { return usb.isTerminated(); }));
        QVERIFY(usb.accessories().isEmpty());
        QVERIFY(m_manager->claims().isEmpty());
        QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
        QCOMPARE(changes, 1);
        QCOMPARE(usb.availability(), USBPassthroughAvailability::unsupported);
        const USBAccessoryBrowser::Entry keyboard = entry(WinUSBKeyboard);
        try {
            // After the run has ended, attach throws vmNotRunning instead of returning a message.
            runTask(usb.attach(keyboard.accessory, keyboard.info));
            QFAIL("attached to an ended run");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmNotRunning);
        }
    }

    // An emulator without "usb-host" takes nothing and says so.
    void emulatorWithoutUSBHost()
    {
        // False means the emulator lacks usb-host: attach answers with a message and sends nothing
        // to QEMU.
        QEMUUSBPassthrough usb(QUuid::createUuid(), &m_run->supervisor, false, m_run->clock);
        QCOMPARE(usb.availability(), USBPassthroughAvailability::unsupported);
        QCOMPARE(attach(usb, WinUSBKeyboard),
                 QStringLiteral("USB passthrough needs QEMU with its USB host device (usb-host) on this computer."));
        QVERIFY(commands().isEmpty());
        QVERIFY(m_manager->claims().isEmpty());
    }
};

HALVANE_TEST_MAIN(TestQEMUUSBPassthrough)
#include "tst_qemuusbpassthrough.moc"
