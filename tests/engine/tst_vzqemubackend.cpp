/*
 * Exercises the QEMU backend of the virtual machine engine on Linux in two ways. Pure checks call
 * the command-line builder, the migration-blocker wording, the bridge ACL parser and the host
 * probe with hand-made inputs. Live checks launch qemu-system-aarch64 on a tiny guest and drive
 * start, pause, save, restore, stop, a killed emulator and the sockets the host reaches.
 * initTestCase installs the backend and keeps a simulation override alive, so the machines made
 * here get the QEMU backend, as several tests confirm with a cast. Tests that need other host
 * facts hold their own scoped Override objects. The helpers below write the guest and its
 * configuration, turn a task's end into a comparable string, and read /proc to see whether the
 * emulator lives and runs.
 */
#include "engine/VZEngine.h"
#include "engine/qemu/VZQEMUBackend.h"
#include "engine/qemu/QEMUMigrationBlockers.h"
#include "engine/qemu/VZQEMUCommandLine.h"
#include "engine/qemu/VZQEMUHostAccess.h"
#include "engine/qemu/VZQEMUSharedFolders.h"
#include "platform/VZTestMachines.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZSavedMachineState.h"
#include "platform/usb/UsbAccessory.h"
#include "platform/virtualization/VZSimulation.h"
#include "platform/virtualization/VZUSBController.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "platform/virtualization/VZHostSupport.h"
#include "platform/virtualization/VZPlatformConfiguration.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLocalSocket>
#include <QLocale>
#include <QTcpServer>
#include <QTcpSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <unistd.h>

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

using State = VZVirtualMachine::State;

// A guest of a few instructions as the "kernel" of a machine with 256 MiB and one CPU.
VZVirtualMachineConfiguration vzQemuTinyConfig(const QString &folder, TinyGuest guest, quint64 cpuCount = 1)
{
    // The image's file name carries the guest kind's number, so guests of different kinds can
    // share one folder. Calling this twice with the same kind, as refusedStates does, rewrites the
    // same file.
    const QString kernel = QDir(folder).filePath(QStringLiteral("guest-%1.bin").arg(int(guest)));
    QFile file(kernel);
    // A failed open or write ends the whole process through qFatal, because no live test can run
    // without a guest. Only a negative result counts as failure; a short write is not checked
    // here.
    if (!file.open(QIODevice::WriteOnly) || file.write(tinyGuestImage(guest)) < 0)
        qFatal("cannot write the tiny guest");
    file.close();
    VZVirtualMachineConfiguration config;
    config.setCpuCount(cpuCount);
    // 256 × 1024 × 1024 = 268435456 bytes.
    config.setMemorySize(256ull * 1024 * 1024);
    config.setBootLoader(std::make_shared<VZLinuxBootLoader>(kernel));
    config.setPlatform(std::make_shared<VZGenericPlatformConfiguration>());
    // The console log is opened for appending, so a second configuration in the same folder adds
    // to earlier output instead of wiping it. The shared_ptr keeps the file open for as long as
    // the attachment holds it.
    auto log = std::make_shared<QFile>(QDir(folder).filePath(QStringLiteral("console.log")));
    if (!log->open(QIODevice::WriteOnly | QIODevice::Append))
        qFatal("cannot open the console log");
    auto port = std::make_shared<VZVirtioConsoleDeviceSerialPortConfiguration>();
    // The attachment gets a null handle and the log file; the guest's serial output ends up in
    // console.log.
    port->setAttachment(std::make_shared<VZFileHandleSerialPortAttachment>(nullptr, log));
    config.setSerialPorts({port});
    return config;
}

// Records delegate callbacks in the order they arrive, so tests can compare the exact list. A
// guest-initiated stop adds "guestDidStop"; a failure adds "error: " followed by its description.
struct VZQemuDelegateLog final : VZVirtualMachineDelegate
{
    void guestDidStop(VZVirtualMachine *) override { calls << QStringLiteral("guestDidStop"); }
    void virtualMachineDidStopWithError(VZVirtualMachine *, const PlatformError &error) override
    {
        calls << QStringLiteral("error: ") + error.description();
    }
    QStringList calls;
};

// "ok", or the error's domain and code.
QString vzQemuOutcome(Task<void> &&task, std::chrono::milliseconds timeout = 120s)
{
    // The task is taken by rvalue reference, so a call such as machine.start() can be passed
    // straight in. A PlatformError becomes "domain code", for example "VZErrorDomain 12". Any
    // other std::exception becomes its message text, so a failed comparison shows what happened.
    try {
        runTask(task, timeout);
        return QStringLiteral("ok");
    } catch (const PlatformError &error) {
        return QStringLiteral("%1 %2").arg(error.domain()).arg(error.code());
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

// Whether any thread of the process is runnable ("R" in its stat line).
bool vzQemuHasRunnableThread(qint64 pid)
{
    // /proc/<pid>/task holds one directory per thread of the process.
    const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &thread : threads) {
        QFile stat(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(thread));
        // A thread can exit between the listing and the open; it is then skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // A stat line reads "pid (name) state ...", and the name may itself contain spaces or
        // parentheses, so the last ')' is searched for. The state letter sits two bytes past it,
        // after one space. For "812 (qemu-system-aar) R 1 ...", close points at ')', close + 1 at
        // the space, and close + 2 at 'R'.
        const qsizetype close = text.lastIndexOf(')');
        if (close > 0 && text.size() > close + 2 && text.at(close + 2) == 'R')
            return true;
    }
    return false;
}

// In how many of 20 looks, 50 ms apart, the process had a runnable thread. A guest that
// runs keeps its processor thread runnable even when the host is busy; a paused one
// sleeps.
int vzQemuRunnableLooks(qint64 pid)
{
    // Twenty looks at 50 ms each take at least one second. Callers expect at least 14 runnable
    // looks for a running guest and at most 6 for a paused one, so an occasional stray look does
    // not decide the result.
    int runnable = 0;
    for (int look = 0; look < 20; ++look) {
        if (vzQemuHasRunnableThread(pid))
            ++runnable;
        QTest::qWait(50);
    }
    qInfo("QEMU was runnable in %d of 20 looks", runnable);
    return runnable;
}

// Succeeds only when every byte was written; Truncate replaces old contents. With an empty array,
// write returns 0, which equals the size, so the call just creates or empties the file.
bool vzQemuWriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A pid of 0 or below is dead without touching /proc. The QFile is only constructed before the
// check and not opened, so /proc/0/stat is never read.
bool vzQemuIsAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    // A zombie ('Z') has exited but not yet been reaped, so it counts as dead. So does a process
    // whose /proc entry is gone.
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

// Gives 0 when the machine's backend is not the QEMU one. Tests compare against 0 to confirm that
// no emulator was launched.
qint64 vzQemuPid(const VZVirtualMachine &machine)
{
    const auto *backend = dynamic_cast<const VZQEMUBackend *>(machine.backend());
    return backend ? backend->processID() : 0;
}

} // namespace

// Each slot with a _data partner is data-driven: QTest runs it once per row, and QFETCH reads that
// row's columns.
class TestVZQemuBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void nestedVirtualization();
    void processor_data();
    void processor();
    void virtioFSCommandLine();
    void migrationBlockersInUserWords_data();
    void migrationBlockersInUserWords();
    void hostAccess_data();
    void hostAccess();
    void bridgeACL_data();
    void bridgeACL();
    void hostProbe();
    void unavailableNetwork_data();
    void unavailableNetwork();
    void portForwardsNeedNAT();
    void lifecycleAndSavedState();
    void endings_data();
    void endings();
    void refusedStates_data();
    void refusedStates();
    void missingFirmware();
    void hostEnds();

private:
    // Root folder for the live tests. Each test works in its own subfolder so their guests, logs
    // and saved states do not collide.
    QTemporaryDir m_dir;
    // The overrides are optional so they can be emplaced only after the emulator check passes.
    // They stay alive for the whole test case, so every test function sees them.
    std::optional<VZSimulation::Override> m_onQemu;
    std::optional<VZQEMUSharedFolders::Override> m_shares;
};

void TestVZQemuBackend::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // QSKIP in initTestCase skips every test function of the class.
    if (qemuSystemProgram().isEmpty())
        QSKIP("qemu-system-aarch64 is not installed");
    VZQEMUBackend::install();
    VZSimulation::Settings settings;
    settings.backend = VZMachineBackendChoice::qemu;
    // Keeping the override in the member keeps the QEMU choice in force until the object is
    // destroyed.
    m_onQemu.emplace(settings);
    // The machines here save and restore their state, which a virtiofs device does not allow;
    // the virtiofs road has its own test with a running guest.
    m_shares.emplace(VZQEMUSharedFolders::Road::ninePFallback);
}

// Each row is a fragment that must appear verbatim in the joined command line. Rows marked
// hostEnds build with port forwards, an agent socket and an extra one-folder share; the other rows
// build without them.
void TestVZQemuBackend::commandLine_data()
{
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("hostEnds");
    // The devices the engine's Linux configuration asks for, as QEMU's options name them.
    QTest::newRow("machine") << QStringLiteral("-M virt-7.2 -accel tcg -cpu max -smp 2 -m 2048M") << false;
    QTest::newRow("firmware") << QStringLiteral("-drive if=pflash,format=raw,unit=0,readonly=on,file=/fw/CODE.fd") << false;
    // The comma in the variable store path "/run/vars,x.fd" appears doubled. QEMU reads a doubled
    // comma inside an option value as a literal comma rather than as a separator.
    QTest::newRow("variables") << QStringLiteral("-drive if=pflash,format=raw,unit=1,file=/run/vars,,x.fd") << false;
    QTest::newRow("disk format") << QStringLiteral("-blockdev driver=raw,node-name=disk0,file=disk0-file,read-only=off") << false;
    QTest::newRow("disk device") << QStringLiteral("-device virtio-blk-pci,drive=disk0") << false;
    QTest::newRow("network") << QStringLiteral("-netdev user,id=net0 -device virtio-net-pci,netdev=net0,mac=52:54:00:12:34:56,romfile=") << false;
    // The configuration's shared folders become 9p devices numbered fs0 and fs1, each with a
    // numbered mount tag. The second share is read-only, which gives the readonly=on flag.
    QTest::newRow("first shared folder") << QStringLiteral("-device virtio-9p-pci,fsdev=fs0,mount_tag=halvane0") << false;
    QTest::newRow("read-only shared folder") << QStringLiteral("security_model=none,readonly=on -device virtio-9p-pci,fsdev=fs1,mount_tag=halvane1") << false;
    QTest::newRow("screen") << QStringLiteral("-device virtio-gpu-pci,xres=64,yres=48 -vnc unix:/run/m/v.sock") << false;
    QTest::newRow("input") << QStringLiteral("-device virtio-keyboard-pci -device virtio-tablet-pci") << false;
    QTest::newRow("others") << QStringLiteral("-device virtio-rng-pci -device virtio-balloon-pci") << false;
    QTest::newRow("console") << QStringLiteral("-chardev socket,id=console0,path=/run/m/c.sock -serial chardev:console0") << false;
    // Without a sound server on the host the card is there and its sound goes nowhere.
    QTest::newRow("sound") << QStringLiteral("-audiodev none,id=sound0 -device intel-hda,id=sound0hda "
                                             "-device hda-output,bus=sound0hda.0,audiodev=sound0") << false;
    QTest::newRow("clipboard") << QStringLiteral("-device virtio-serial-pci,id=spiceserial -chardev socket,id=spice0,"
                                                 "path=/run/m/s.sock,server=on,wait=off -device virtserialport,"
                                                 "bus=spiceserial.0,chardev=spice0,name=com.redhat.spice.0") << false;
    // With port forwards and the guest agent's host-side socket.
    QTest::newRow("port forwards") << QStringLiteral("-netdev user,id=net0,hostfwd=tcp:127.0.0.1:2222-:22,"
                                                     "hostfwd=tcp:127.0.0.1:8080-:80 -device virtio-net-pci,netdev=net0") << true;
    QTest::newRow("guest agent port")
        << QStringLiteral("-device virtio-serial-pci,id=agentserial -chardev socket,id=agent0,path=/run/m/vsock-59801,"
                          "server=on,wait=off -device virtserialport,bus=agentserial.0,chardev=agent0,"
                          "name=com.halvane.guest-agent.0") << true;
    // The agent's share comes after the two configured ones, so it becomes fs2, and its tag is the
    // share's own name rather than a numbered one.
    QTest::newRow("share of one folder") << QStringLiteral("-device virtio-9p-pci,fsdev=fs2,mount_tag=halvane-agent") << true;
    // server=on,wait=off lets QEMU start without waiting for a client on the control socket.
    QTest::newRow("control") << QStringLiteral("-qmp unix:/run/m/q.sock,server=on,wait=off") << false;
}

void TestVZQemuBackend::commandLine()
{
    QFETCH(QString, expected);
    QFETCH(bool, hostEnds);
    QTemporaryDir folder;
    LinuxMachineOptions options;
    options.serialConsole = true;
    // serialConsole makes linuxConfiguration add the console whose socket the "console" row
    // expects.
    VZVirtualMachineConfiguration config = linuxConfiguration(folder.path(), options);
    if (hostEnds) {
        // A share of one folder, as the guest agent's staging folder is offered.
        VZMultipleDirectoryShare::Directories directories;
        directories.insert_or_assign(QStringLiteral("halvane-agent"), VZSharedDirectory(folder.path(), true));
        auto agentShare = std::make_shared<VZVirtioFileSystemDeviceConfiguration>(QStringLiteral("halvane-agent"));
        agentShare->setShare(std::make_shared<VZMultipleDirectoryShare>(std::move(directories)));
        auto shares = config.directorySharingDevices();
        shares.append(agentShare);
        config.setDirectorySharingDevices(shares);
    }
    QEMUHostProfile profile;
    profile.machineTypes = {QStringLiteral("virt-7.1"), QStringLiteral("virt-7.2"), QStringLiteral("virt")};
    VZQEMULaunch launch;
    launch.runtimeDirectory = QStringLiteral("/run/m");
    launch.firmwareCode = QStringLiteral("/fw/CODE.fd");
    // The comma in this path is what produces the doubled comma in the "variables" row.
    launch.variableFlash = QStringLiteral("/run/vars,x.fd");
    if (hostEnds) {
        launch.portForwards = {{2222, 22}, {8080, 80}};
        launch.agentSocket = QStringLiteral("/run/m/vsock-59801");
    }
    // The arguments are joined with spaces so that fragments spanning several arguments can be
    // matched as plain substrings.
    const QString line = VZQEMUCommandLine::build(config, profile, launch).join(QLatin1Char(' '));
    QVERIFY2(line.contains(expected), qPrintable(line));
    // No launch here carries saved state, so the QEMU option for receiving an incoming state must
    // never appear.
    QVERIFY(!line.contains(QStringLiteral("-incoming")));
    // Port forwards and the agent's serial port appear only when the launch asks for them.
    if (!hostEnds)
        QVERIFY(!line.contains(QStringLiteral("hostfwd")) && !line.contains(QStringLiteral("agentserial")));
}

// The saved column holds "-" when the launch has no recorded processor, an empty string when a
// state was saved without one, and otherwise the processor it recorded.
void TestVZQemuBackend::processor_data()
{
    QTest::addColumn<QString>("accelerator");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("cheapPointerAuth");
    QTest::addColumn<QString>("saved"); // "-" for a new start
    QTest::addColumn<QString>("expected");
    // Under tcg on a host with cheap pointer authentication, a new start appends pauth-impdef=on
    // to the model.
    QTest::newRow("emulated, new start") << "tcg" << "max" << true << "-" << "max,pauth-impdef=on";
    QTest::newRow("emulator without it") << "tcg" << "max" << false << "-" << "max";
    QTest::newRow("kvm") << "kvm" << "host" << true << "-" << "host";
    // An empty recorded processor falls back to the bare model, never adding the option, even when
    // the host could.
    QTest::newRow("state saved before it was recorded") << "tcg" << "max" << true << "" << "max";
    QTest::newRow("kvm state saved before it was recorded") << "kvm" << "host" << true << "" << "host";
    // A recorded processor is used verbatim, even when this host's profile lacks the feature.
    QTest::newRow("state saved with it") << "tcg" << "max" << false << "max,pauth-impdef=on" << "max,pauth-impdef=on";
    QTest::newRow("state saved without it") << "tcg" << "max" << true << "max" << "max";
}

// A saved state loads only into the processor it was made on; a new start gets the cheaper one.
void TestVZQemuBackend::processor()
{
    QFETCH(QString, accelerator);
    QFETCH(QString, model);
    QFETCH(bool, cheapPointerAuth);
    QFETCH(QString, saved);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    QEMUHostProfile profile;
    profile.accelerator = accelerator;
    profile.cpuModel = model;
    profile.hasCheapPointerAuth = cheapPointerAuth;
    profile.machineTypes = {QStringLiteral("virt")};
    VZQEMULaunch launch;
    launch.runtimeDirectory = QStringLiteral("/run/m");
    launch.firmwareCode = QStringLiteral("/fw/CODE.fd");
    launch.variableFlash = QStringLiteral("/run/vars.fd");
    // Only a real recorded value reaches launch.processor; "-" leaves it unset, as for a new
    // start.
    if (saved != QStringLiteral("-"))
        launch.processor = saved;
    const QStringList line = VZQEMUCommandLine::build(linuxConfiguration(folder.path()), profile, launch);
    // The model is the argument right after -cpu; the bounds are checked before at(at + 1) reads
    // it.
    const qsizetype at = line.indexOf(QStringLiteral("-cpu"));
    QVERIFY(at >= 0 && at + 1 < line.size());
    QCOMPARE(line.at(at + 1), expected);
}

// A guest that runs virtual machines of its own gets the processor's EL2, and the real QEMU
// accepts the machine so asked for under emulation.
void TestVZQemuBackend::nestedVirtualization()
{
    // The host-facts override makes the builder believe nested virtualization is supported,
    // whatever machine runs the test, for as long as nestedHost lives.
    QTemporaryDir folder;
    VZHostSupport::Facts facts;
    facts.nestedVirtualizationSupported = true;
    VZHostSupport::Override nestedHost(facts);
    VZVirtualMachineConfiguration config = linuxConfiguration(folder.path());
    std::static_pointer_cast<VZGenericPlatformConfiguration>(config.platform())->setNestedVirtualizationEnabled(true);
    QEMUHostProfile profile;
    profile.machineTypes = {QStringLiteral("virt-7.2"), QStringLiteral("virt")};
    VZQEMULaunch launch;
    launch.runtimeDirectory = QStringLiteral("/run/m");
    launch.firmwareCode = QStringLiteral("/fw/CODE.fd");
    launch.variableFlash = QStringLiteral("/run/vars.fd");
    const QStringList arguments = VZQEMUCommandLine::build(config, profile, launch);
    const qsizetype machine = arguments.indexOf(QStringLiteral("-M"));
    QVERIFY(machine >= 0);
    // virtualization=on is appended to the chosen machine type rather than replacing it.
    QCOMPARE(arguments.at(machine + 1), QStringLiteral("virt-7.2,virtualization=on"));
    // Without it the machine is the plain one.
    std::static_pointer_cast<VZGenericPlatformConfiguration>(config.platform())->setNestedVirtualizationEnabled(false);
    QVERIFY(VZQEMUCommandLine::build(config, profile, launch).contains(QStringLiteral("virt-7.2")));

    // A real QEMU starts stopped (-S), with no default devices and no display, and is controlled
    // over QMP on stdio.
    QProcess qemu;
    qemu.start(qemuSystemProgram(), {QStringLiteral("-M"), QStringLiteral("virt,virtualization=on"), QStringLiteral("-accel"),
                                     QStringLiteral("tcg"), QStringLiteral("-cpu"), QStringLiteral("max"),
                                     QStringLiteral("-nodefaults"), QStringLiteral("-display"), QStringLiteral("none"),
                                     QStringLiteral("-S"), QStringLiteral("-qmp"), QStringLiteral("stdio")});
    QVERIFY(qemu.waitForStarted(10000));
    // QMP requires the qmp_capabilities handshake before it accepts other commands; "quit" then
    // ends QEMU cleanly.
    qemu.write("{\"execute\":\"qmp_capabilities\"}\n{\"execute\":\"quit\"}\n");
    QVERIFY(qemu.waitForFinished(60000));
    QCOMPARE(qemu.exitCode(), 0);
    // An exit code of 0 together with no mention of virtualization on stderr means QEMU accepted
    // the machine option.
    QVERIFY2(!qemu.readAllStandardError().contains("virtualization"), "QEMU refused the machine");
}

// A share that virtiofsd serves: one device under its tag, and the guest's memory in a shared
// memory file under the machine's own RAM name; the share without a daemon stays on 9p.
void TestVZQemuBackend::virtioFSCommandLine()
{
    // The configuration's own share is given a virtiofsd socket under its tag; the added agent
    // share gets none.
    QTemporaryDir folder;
    VZVirtualMachineConfiguration config = linuxConfiguration(folder.path());
    VZMultipleDirectoryShare::Directories directories;
    directories.insert_or_assign(QStringLiteral("halvane-agent"), VZSharedDirectory(folder.path(), true));
    auto agentShare = std::make_shared<VZVirtioFileSystemDeviceConfiguration>(QStringLiteral("halvane-agent"));
    agentShare->setShare(std::make_shared<VZMultipleDirectoryShare>(std::move(directories)));
    auto shares = config.directorySharingDevices();
    shares.append(agentShare);
    config.setDirectorySharingDevices(shares);
    QEMUHostProfile profile;
    profile.machineTypes = {QStringLiteral("virt-7.2")};
    VZQEMULaunch launch;
    launch.runtimeDirectory = QStringLiteral("/run/m");
    launch.firmwareCode = QStringLiteral("/fw/CODE.fd");
    launch.variableFlash = QStringLiteral("/run/vars.fd");
    // The socket path contains a comma, so the expected chardev path shows it doubled.
    launch.virtioFSSockets.insert(QStringLiteral("halvane"), QStringLiteral("/run/m/fs0,x.sock"));
    const QString line = VZQEMUCommandLine::build(config, profile, launch).join(QLatin1Char(' '));
    // A vhost-user daemon must map the guest's memory, so RAM moves to a shared memfd backend
    // whose id is the virt machine's own RAM name. The machine option then points at that backend.
    QVERIFY2(line.contains(QStringLiteral("-m 2048M -object memory-backend-memfd,id=mach-virt.ram,size=2048M,share=on "
                                          "-machine memory-backend=mach-virt.ram")),
             qPrintable(line));
    QVERIFY2(line.contains(QStringLiteral("-chardev socket,id=vfs0,path=/run/m/fs0,,x.sock "
                                          "-device vhost-user-fs-pci,chardev=vfs0,tag=halvane")),
             qPrintable(line));
    // The share served by virtiofsd becomes exactly one vhost-user-fs device.
    QCOMPARE(line.count(QStringLiteral("vhost-user-fs-pci")), 1);
    // That share no longer appears as a 9p device under its numbered tag.
    QVERIFY(!line.contains(QStringLiteral("mount_tag=halvane0")));
    // With the virtiofs share removed from 9p, the agent share is the first 9p device and takes
    // fs0.
    QVERIFY(line.contains(QStringLiteral("-device virtio-9p-pci,fsdev=fs0,mount_tag=halvane-agent")));
}

// QEMU 7.2's reasons, as it gave them for the devices named (query-migrate's
// "blocked-reasons", and the refusal of a migration), in the words the user reads.
void TestVZQemuBackend::migrationBlockersInUserWords_data()
{
    // The device is read from the last path segment of a QEMU reason, and each known device gets
    // its own clause. An unknown device is named in parentheses, and a reason without a device is
    // quoted whole.
    QTest::addColumn<QStringList>("reasons");
    QTest::addColumn<QString>("expected");
    const QString share = QStringLiteral("a shared folder is attached");
    // Both QEMU phrasings for the vhost-user-fs device lead to the same clause.
    QTest::newRow("vhost-user-fs") << QStringList{"non-migratable device: 0000:00:02.0:00.0/vhost-user-fs"} << share;
    QTest::newRow("migration refused for vhost-user-fs")
        << QStringList{"State blocked by non-migratable device '0000:00:04.0/vhost-user-fs'"} << share;
    QTest::newRow("9p share mounted")
        << QStringList{"Migration is disabled when VirtFS export path '/home/me/Projects' is mounted in the guest "
                       "using mount_tag 'halvane0'"}
        << QStringLiteral("the guest has a shared folder mounted");
    // The agent share's mount tag gets its own clause, which includes the unmount command for the
    // guest.
    QTest::newRow("agent share mounted")
        << QStringList{"Migration is disabled when VirtFS export path '/home/me/.local/share/Halvane/GuestAgent/X' is "
                       "mounted in the guest using mount_tag 'halvane-agent'"}
        << QStringLiteral("the guest has the guest agent's folder mounted (unmount it with \u201csudo umount "
                          "/mnt/halvane-agent\u201d)");
    QTest::newRow("NVMe system disk") << QStringList{"non-migratable device: 0000:00:01.0/nvme"}
                                      << QStringLiteral("its system disk is an NVMe drive, which QEMU cannot save");
    QTest::newRow("host USB device") << QStringList{"non-migratable device: 0000:00:01.0/1/usb-host"}
                                     << QStringLiteral("a USB device is connected");
    QTest::newRow("another device") << QStringList{"non-migratable device: 0000:00:01.0/2/usb-uas"}
                                    << QStringLiteral("a device QEMU cannot save is attached (usb-uas)");
    QTest::newRow("a reason without a device")
        << QStringList{"Migration disabled: vhost-user backend lacks VHOST_USER_PROTOCOL_F_LOG_SHMFD feature."}
        << QStringLiteral("QEMU cannot save it (Migration disabled: vhost-user backend lacks "
                          "VHOST_USER_PROTOCOL_F_LOG_SHMFD feature.)");
    // The second vhost-user-fs reason repeats the first clause and is dropped. The remaining
    // clauses keep the order in which they first appeared and are joined with "and".
    QTest::newRow("each told once, in order")
        << QStringList{"non-migratable device: 0000:00:02.0:00.0/vhost-user-fs", "non-migratable device: 0000:00:01.0/nvme",
                       "non-migratable device: 0000:00:03.0:00.0/vhost-user-fs"}
        << QStringLiteral("a shared folder is attached and its system disk is an NVMe drive, which QEMU cannot save");
    // An empty list gives no value at all, which the test checks separately from the text.
    QTest::newRow("none") << QStringList{} << QString();
}

void TestVZQemuBackend::migrationBlockersInUserWords()
{
    QFETCH(QStringList, reasons);
    QFETCH(QString, expected);
    // As under LANG=C.UTF-8, whose own list pattern is bare commas: English clauses still
    // join with "and".
    QLocale::setDefault(QLocale::c());
    const std::optional<QString> told = QEMUMigrationBlockers::userReasons(reasons);
    QLocale::setDefault(QLocale::system());
    QCOMPARE(told.value_or(QString()), expected);
    // An empty result must come only from an empty list, never from reasons that produced no text.
    QCOMPARE(told.has_value(), !reasons.isEmpty());
}

void TestVZQemuBackend::hostAccess_data()
{
    // Each entry makes one network device, in order, so the first becomes net0 and the second
    // net1.
    QTest::addColumn<QStringList>("networks"); // "nat", "host-only" or a host interface's name
    QTest::addColumn<bool>("helper");
    QTest::addColumn<QByteArray>("acl");
    QTest::addColumn<QString>("audioDriver"); // the host profile's; "pa" plays on PULSE below
    QTest::addColumn<QStringList>("inputOutput"); // the sound device's streams
    QTest::addColumn<QString>("expected");        // a piece of the command line, or "error: " and its text

    const QStringList nat{QStringLiteral("nat")};
    const QStringList out{QStringLiteral("output")};
    // The pattern ends with a comma because the device's MAC address follows in the real line.
    const QString tap = QStringLiteral("-netdev bridge,id=net0,br=%1,helper=/usr/lib/qemu/qemu-bridge-helper "
                                       "-device virtio-net-pci,netdev=net0,");
    const QString noBridging = QStringLiteral("error: Bridged networking is not available in this build of Halvane. "
                                              "Switch this VM to shared (NAT) networking to start it.");
    // eth0 is a port of br0 on the host described in hostAccess, and the ACL allows br0, so the
    // device is tapped onto br0 through the bridge helper.
    QTest::newRow("bridged to a port of an allowed bridge")
        << QStringList{QStringLiteral("eth0")} << true << QByteArray("allow br0\n") << QString() << out << tap.arg(QStringLiteral("br0"));
    QTest::newRow("bridged to the bridge itself, every bridge allowed")
        << QStringList{QStringLiteral("br0")} << true << QByteArray("allow all\n") << QString() << out << tap.arg(QStringLiteral("br0"));
    // A deny for the bridge outweighs "allow all".
    QTest::newRow("bridged, the bridge denied")
        << QStringList{QStringLiteral("eth0")} << true << QByteArray("allow all\ndeny br0\n") << QString() << out
        << QStringLiteral("error: Bridged network interface eth0 is unavailable.");
    // wlan0 belongs to no bridge in the host description, so there is nothing to tap onto.
    QTest::newRow("bridged, the interface on no bridge")
        << QStringList{QStringLiteral("wlan0")} << true << QByteArray("allow all\n") << QString() << out
        << QStringLiteral("error: Bridged network interface wlan0 is unavailable.");
    // An empty ACL allows no bridge.
    QTest::newRow("bridged, no ACL file") << QStringList{QStringLiteral("eth0")} << true << QByteArray() << QString() << out
                                          << QStringLiteral("error: Bridged network interface eth0 is unavailable.");
    // Without a bridge helper the refusal changes from the interface-specific message to one about
    // the whole build.
    QTest::newRow("bridged, no helper")
        << QStringList{QStringLiteral("eth0")} << false << QByteArray("allow all\n") << QString() << out << noBridging;
    // Host-only networking uses a bridge of its own, halvane0, which must be both present and
    // allowed.
    QTest::newRow("host-only, allowed")
        << QStringList{QStringLiteral("host-only")} << true << QByteArray("allow halvane0\n") << QString() << out
        << tap.arg(QStringLiteral("halvane0"));
    QTest::newRow("host-only, its bridge not allowed")
        << QStringList{QStringLiteral("host-only")} << true << QByteArray("allow br0\n") << QString() << out
        << QStringLiteral("error: Host-only networking needs the bridge “halvane0” on this computer, allowed for "
                          "QEMU’s bridge helper in /etc/qemu/bridge.conf.");
    QTest::newRow("host-only, no helper")
        << QStringList{QStringLiteral("host-only")} << false << QByteArray("allow all\n") << QString() << out
        << QStringLiteral("error: Host-only networking needs QEMU’s bridge helper (/usr/lib/qemu/qemu-bridge-helper) "
                          "installed setuid root on this computer.");
    // Port forwards stay on the NAT network when a bridged one comes first.
    QTest::newRow("forwards on the first NAT network")
        << QStringList{QStringLiteral("eth0"), QStringLiteral("nat")} << true << QByteArray("allow br0\n") << QString() << out
        << QStringLiteral("-netdev user,id=net1,hostfwd=tcp:127.0.0.1:2222-:22 -device virtio-net-pci,netdev=net1,");
    // The first network could be built, but the unusable second one makes the whole build throw.
    QTest::newRow("an unusable second network fails the whole line")
        << QStringList{QStringLiteral("nat"), QStringLiteral("eth0")} << false << QByteArray("allow all\n") << QString() << out
        << noBridging;

    // The server is named: QEMU 7.2 finds no PipeWire server by itself.
    QTest::newRow("sound out on the user's sound server")
        << nat << false << QByteArray() << QStringLiteral("pa") << out
        << QStringLiteral("-audiodev pa,id=sound0,server=unix:/run/user/1000/pulse,,1/native "
                          "-device intel-hda,id=sound0hda -device hda-output,bus=sound0hda.0,audiodev=sound0");
    // With an input stream the card is hda-duplex; with output alone it is hda-output.
    QTest::newRow("sound in and out")
        << nat << false << QByteArray() << QStringLiteral("pa") << QStringList{QStringLiteral("output"), QStringLiteral("input")}
        << QStringLiteral("-audiodev pa,id=sound0,server=unix:/run/user/1000/pulse,,1/native "
                          "-device intel-hda,id=sound0hda -device hda-duplex,bus=sound0hda.0,audiodev=sound0");
    // An input stream alone still gets a duplex card; with no sound server the audio backend is
    // "none".
    QTest::newRow("sound in only, no sound server")
        << nat << false << QByteArray() << QString() << QStringList{QStringLiteral("input")}
        << QStringLiteral("-audiodev none,id=sound0 -device intel-hda,id=sound0hda "
                          "-device hda-duplex,bus=sound0hda.0,audiodev=sound0");
    // With no streams neither an audio backend nor an HDA card may appear; see the empty-expected
    // branch below.
    QTest::newRow("no streams, no card") << nat << false << QByteArray() << QString() << QStringList() << QString();
}

void TestVZQemuBackend::hostAccess()
{
    QFETCH(QStringList, networks);
    QFETCH(bool, helper);
    QFETCH(QByteArray, acl);
    QFETCH(QString, audioDriver);
    QFETCH(QStringList, inputOutput);
    QFETCH(QString, expected);

    QTemporaryDir folder;
    VZVirtualMachineConfiguration config = linuxConfiguration(folder.path());
    QList<std::shared_ptr<VZNetworkDeviceConfiguration>> devices;
    for (const QString &network : networks) {
        auto device = std::make_shared<VZVirtioNetworkDeviceConfiguration>();
        if (network == QStringLiteral("nat")) {
            device->setAttachment(std::make_shared<VZNATNetworkDeviceAttachment>());
        } else if (network == QStringLiteral("host-only")) {
            // This attachment is what the command line treats as host-only networking.
            device->setAttachment(std::make_shared<VZVmnetNetworkDeviceAttachment>(QStringLiteral("shared"), nullptr));
        } else {
            VZBridgedNetworkInterfaceInfo info;
            info.identifier = network;
            device->setAttachment(std::make_shared<VZBridgedNetworkDeviceAttachment>(VZBridgedNetworkInterface(info)));
        }
        devices.append(device);
    }
    config.setNetworkDevices(devices);
    VZVirtioSoundDeviceConfiguration::Streams streams;
    if (inputOutput.contains(QStringLiteral("output")))
        streams.append(std::make_shared<VZVirtioSoundDeviceOutputStreamConfiguration>());
    if (inputOutput.contains(QStringLiteral("input")))
        streams.append(std::make_shared<VZVirtioSoundDeviceInputStreamConfiguration>());
    auto sound = std::make_shared<VZVirtioSoundDeviceConfiguration>();
    sound->setStreams(streams);
    config.setAudioDevices({sound});

    VZQEMULaunch launch;
    launch.runtimeDirectory = QStringLiteral("/run/m");
    launch.firmwareCode = QStringLiteral("/fw/CODE.fd");
    launch.variableFlash = QStringLiteral("/run/vars.fd");
    launch.portForwards = {{2222, 22}};
    // The host: eth0 is a port of br0, halvane0 a bridge of its own, wlan0 on no bridge.
    if (helper)
        launch.host.bridgeHelper = VZQEMUHostAccess::defaultBridgeHelper;
    // The include reader is empty, so any include in these ACLs cannot be read.
    launch.host.bridgeACL = VZQEMUBridgeACL::parse(acl, {});
    // Bridges map to themselves; a port maps to its bridge.
    launch.host.bridgeOfInterface = {{QStringLiteral("eth0"), QStringLiteral("br0")},
                                     {QStringLiteral("br0"), QStringLiteral("br0")},
                                     {QStringLiteral("halvane0"), QStringLiteral("halvane0")}};

    QString outcome;
    try {
        QEMUHostProfile profile;
        // An empty driver column means the profile has no audio, and the server is set only when a
        // driver is named.
        profile.audioDriver = audioDriver.isEmpty() ? QEMUHostProfile::NoAudio : audioDriver;
        if (!audioDriver.isEmpty())
            profile.audioServer = QStringLiteral("unix:/run/user/1000/pulse,1/native");
        outcome = VZQEMUCommandLine::build(config, profile, launch).join(QLatin1Char(' '));
    } catch (const PlatformError &error) {
        QCOMPARE(error.domain(), vzError::Domain);
        QCOMPARE(error.code(), int(vzError::invalidVirtualMachineConfiguration));
        outcome = QStringLiteral("error: ") + error.description();
    }
    // An "error: " row must match exactly, an empty row must carry no sound parts, and any other
    // row must contain its fragment.
    if (expected.startsWith(QStringLiteral("error: ")))
        QCOMPARE(outcome, expected);
    else if (expected.isEmpty())
        QVERIFY2(!outcome.contains(QStringLiteral("-audiodev")) && !outcome.contains(QStringLiteral("hda")), qPrintable(outcome));
    else
        QVERIFY2(outcome.contains(expected), qPrintable(outcome));
}

void TestVZQemuBackend::bridgeACL_data()
{
    QTest::addColumn<QByteArray>("text");
    // Each row lists, in this order, which of the three bridges the parsed ACL allows.
    QTest::addColumn<QStringList>("allowed"); // which of br0, br1 and virbr7 the helper may use

    const QStringList none;
    QTest::newRow("no file") << QByteArray() << none;
    QTest::newRow("one bridge") << QByteArray("allow br0\n") << QStringList{QStringLiteral("br0")};
    // '#' starts a comment. Blank lines are skipped, and spaces, tabs and a trailing CR around the
    // command and name are trimmed.
    QTest::newRow("comments, tabs and blank lines")
        << QByteArray("# bridges for guests\n\n  allow\tbr1  \r\n#allow br0\n") << QStringList{QStringLiteral("br1")};
    QTest::newRow("every bridge") << QByteArray("allow all")
                                  << QStringList{QStringLiteral("br0"), QStringLiteral("br1"), QStringLiteral("virbr7")};
    QTest::newRow("a deny wins over an earlier allow") << QByteArray("allow all\ndeny br1\n")
                                                       << QStringList{QStringLiteral("br0"), QStringLiteral("virbr7")};
    // A deny wins whatever its position relative to an allow for the same bridge.
    QTest::newRow("a deny wins over a later allow") << QByteArray("deny br0\nallow br0\nallow br1\n")
                                                    << QStringList{QStringLiteral("br1")};
    QTest::newRow("deny all") << QByteArray("allow br0\ndeny all\n") << none;
    // The included file allows br0, so its rules join those of the including file.
    QTest::newRow("an include") << QByteArray("include /etc/qemu/alice.conf\nallow br1\n")
                                << QStringList{QStringLiteral("br0"), QStringLiteral("br1")};
    // Lines the helper cannot take make it refuse every bridge.
    QTest::newRow("an unreadable include") << QByteArray("allow br0\ninclude /etc/qemu/missing.conf\n") << none;
    QTest::newRow("an include loop") << QByteArray("allow br0\ninclude /etc/qemu/loop.conf\n") << none;
    QTest::newRow("an unknown command") << QByteArray("allow br0\npermit br1\n") << none;
    QTest::newRow("a command without its name") << QByteArray("allow br0\nallow\n") << none;
    // Linux limits interface names to 15 bytes, so a 16-byte name is a bad line, while a 15-byte
    // one passes and leaves br0 allowed.
    QTest::newRow("a name of 16 bytes") << QByteArray("allow br0\nallow abcdefghijklmnop\n") << none;
    QTest::newRow("a name of 15 bytes") << QByteArray("allow br0\nallow abcdefghijklmno\n") << QStringList{QStringLiteral("br0")};
}

void TestVZQemuBackend::bridgeACL()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, allowed);
    // The reader answers two include paths: one file allows br0, and the other includes itself.
    // Any other path reads as missing.
    const VZQEMUBridgeACL acl = VZQEMUBridgeACL::parse(text, [](const QString &path) -> std::optional<QByteArray> {
        if (path == QStringLiteral("/etc/qemu/alice.conf"))
            return QByteArray("allow br0\n");
        if (path == QStringLiteral("/etc/qemu/loop.conf"))
            return QByteArray("include /etc/qemu/loop.conf\n");
        return std::nullopt;
    });
    QStringList seen;
    // The bridges are checked in a fixed order, so the result can be compared as a list.
    for (const QString &bridge : {QStringLiteral("br0"), QStringLiteral("br1"), QStringLiteral("virbr7")}) {
        if (acl.allows(bridge))
            seen.append(bridge);
    }
    QCOMPARE(seen, allowed);
}

// The host as the probe reads it: the bridges of a sysfs-like tree, the helper's permission
// bits and its ACL file with an include.
void TestVZQemuBackend::hostProbe()
{
    QTemporaryDir root;
    const QDir dir(root.path());
    // In this tree a directory with a bridge subdirectory is a bridge, and a master link marks the
    // interface it belongs to as a port.
    for (const char *path : {"net/br0/bridge", "net/eth0", "net/eth1", "net/wlan0", "net/docker0/bridge", "etc"})
        QVERIFY(dir.mkpath(QString::fromLatin1(path)));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("net/br0")), dir.filePath(QStringLiteral("net/eth0/master"))));
    // A port of a bond, not of a bridge.
    QVERIFY(dir.mkpath(QStringLiteral("net/bond0")));
    // bond0 has no bridge subdirectory, so eth1, whose master is bond0, is not a bridge port.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("net/bond0")), dir.filePath(QStringLiteral("net/eth1/master"))));
    const QString included = dir.filePath(QStringLiteral("etc/user.conf"));
    QVERIFY(vzQemuWriteFile(included, "allow docker0\n"));
    // The include is given as an absolute path, so the probe follows it and docker0 also becomes
    // allowed.
    QVERIFY(vzQemuWriteFile(dir.filePath(QStringLiteral("etc/bridge.conf")), "allow br0\ninclude " + included.toUtf8() + "\n"));
    const QString helper = dir.filePath(QStringLiteral("helper"));
    // The helper is first written without execute bits.
    QVERIFY(vzQemuWriteFile(helper, "#!/bin/sh\n"));

    const auto probe = [&] {
        return VZQEMUHostAccess::probe(helper, dir.filePath(QStringLiteral("etc/bridge.conf")), dir.filePath(QStringLiteral("net")));
    };
    const VZQEMUHostAccess plain = probe();
    // Only bridges and their ports appear in the map; eth1, wlan0 and bond0 are left out.
    QCOMPARE(plain.bridgeOfInterface, (QHash<QString, QString>{{QStringLiteral("br0"), QStringLiteral("br0")},
                                                               {QStringLiteral("eth0"), QStringLiteral("br0")},
                                                               {QStringLiteral("docker0"), QStringLiteral("docker0")}}));
    QVERIFY(plain.bridgeACL.allows(QStringLiteral("br0")) && plain.bridgeACL.allows(QStringLiteral("docker0")));
    QVERIFY(!plain.bridgeACL.allows(QStringLiteral("eth1")));
    // A helper that cannot be run makes no taps, whoever runs the application.
    QVERIFY(plain.bridgeHelper.isEmpty());
    QVERIFY(plain.usableBridge(QStringLiteral("eth0")).isEmpty());

    // Runnable: it makes taps when it runs as root (setuid root, or the application is root).
    QVERIFY(QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
                                              | QFile::ExeOther));
    const VZQEMUHostAccess runnable = probe();
    // A non-root process cannot make the helper setuid root, so the probe still rejects it; the
    // rest needs root.
    if (::geteuid() != 0) {
        QVERIFY(runnable.bridgeHelper.isEmpty());
        QSKIP("a setuid-root helper needs root to be made");
    }
    QCOMPARE(runnable.bridgeHelper, helper);
    // As root the helper is accepted, and eth0 resolves to br0, which the ACL allows.
    QCOMPARE(runnable.usableBridge(QStringLiteral("eth0")), QStringLiteral("br0"));
    // eth1 is a bond port and wlan0 belongs to no bridge, so neither gets a bridge.
    QVERIFY(runnable.usableBridge(QStringLiteral("eth1")).isEmpty());
    QVERIFY(runnable.usableBridge(QStringLiteral("wlan0")).isEmpty());
}

// A network the host cannot give fails the machine's start with its reason, and no emulator
// is launched for it.
void TestVZQemuBackend::unavailableNetwork_data()
{
    // false asks for a bridged network on eth0; true asks for host-only networking.
    QTest::addColumn<bool>("hostOnly");
    QTest::addColumn<QString>("reason");
    QTest::newRow("bridged") << false << QStringLiteral("Bridged network interface eth0 is unavailable.");
    QTest::newRow("host-only") << true
                               << QStringLiteral("Host-only networking needs the bridge “halvane0” on this computer, "
                                                 "allowed for QEMU’s bridge helper in /etc/qemu/bridge.conf.");
}

void TestVZQemuBackend::unavailableNetwork()
{
    QFETCH(bool, hostOnly);
    QFETCH(QString, reason);
    // arg(bool) gives "unavailable-0" or "unavailable-1", one folder per row.
    const QString folder = m_dir.filePath(QStringLiteral("unavailable-%1").arg(hostOnly));
    QDir().mkpath(folder);
    VZVirtualMachineConfiguration config = vzQemuTinyConfig(folder, TinyGuest::idles);
    auto network = std::make_shared<VZVirtioNetworkDeviceConfiguration>();
    if (hostOnly) {
        network->setAttachment(std::make_shared<VZVmnetNetworkDeviceAttachment>(QStringLiteral("shared"), nullptr));
    } else {
        VZBridgedNetworkInterfaceInfo info;
        info.identifier = QStringLiteral("eth0");
        network->setAttachment(std::make_shared<VZBridgedNetworkDeviceAttachment>(VZBridgedNetworkInterface(info)));
    }
    config.setNetworkDevices({network});
    VZQEMUHostAccess host;
    host.bridgeHelper = VZQEMUHostAccess::defaultBridgeHelper;
    // Only br1 is allowed, so neither eth0's bridge br0 nor the host-only bridge halvane0 is
    // usable.
    host.bridgeACL = VZQEMUBridgeACL::parse("allow br1\n", {});
    host.bridgeOfInterface = {{QStringLiteral("eth0"), QStringLiteral("br0")},
                              {QStringLiteral("halvane0"), QStringLiteral("halvane0")}};
    // The replacement host facts stay in force until this function returns, covering the start
    // below.
    const VZQEMUHostAccess::Override replaced(host);

    VZVirtualMachine machine(config);
    QVERIFY(dynamic_cast<VZQEMUBackend *>(machine.backend()));
    Task<void> starting = machine.start();
    try {
        runTask(starting, 30s);
        QFAIL("the machine started on a network the host does not give");
    } catch (const PlatformError &error) {
        QCOMPARE(error.domain(), vzError::Domain);
        QCOMPARE(error.code(), int(vzError::invalidVirtualMachineConfiguration));
        QCOMPARE(error.description(), reason);
    }
    // The failure leaves no emulator behind, and the machine can be started again.
    QCOMPARE(machine.state(), State::stopped);
    QCOMPARE(vzQemuPid(machine), 0);
    QVERIFY(machine.canStart());
}

// The emulator forwards ports only over its NAT network; for a guest on a bridge alone the
// caller keeps forwarding itself.
void TestVZQemuBackend::portForwardsNeedNAT()
{
    QTemporaryDir folder;
    VZVirtualMachineConfiguration config = linuxConfiguration(folder.path());
    // The default configuration's network is NAT, so forwards are accepted.
    VZQEMUBackend withNAT(config, folder.path());
    QVERIFY(withNAT.setPortForwards({{2222, 22}}));

    auto bridged = std::make_shared<VZVirtioNetworkDeviceConfiguration>();
    VZBridgedNetworkInterfaceInfo info;
    info.identifier = QStringLiteral("eth0");
    bridged->setAttachment(std::make_shared<VZBridgedNetworkDeviceAttachment>(VZBridgedNetworkInterface(info)));
    config.setNetworkDevices({bridged});
    VZQEMUBackend bridgedOnly(config, folder.path());
    // With only a bridged network, the backend refuses the forwards and returns false.
    QVERIFY(!bridgedOnly.setPortForwards({{2222, 22}}));
}

// One guest through every operation, and a second machine that continues it from its saved
// state: the two runs share what the guest was doing.
void TestVZQemuBackend::lifecycleAndSavedState()
{
    const QString folder = m_dir.filePath(QStringLiteral("lifecycle"));
    QDir().mkpath(folder);
    // This guest polls its power button, so it keeps a processor busy and shuts down when asked.
    const VZVirtualMachineConfiguration config = vzQemuTinyConfig(folder, TinyGuest::pollsPowerdown);
    const QString statePath = QDir(folder).filePath(QStringLiteral("state.vzvmsave"));

    {
        VZVirtualMachine machine(config);
        QVERIFY(machine.backend());
        VZQemuDelegateLog delegate;
        machine.setDelegate(&delegate);
        QList<State> seen;
        // Every state change is recorded in order; the full sequence is compared at the end of the
        // block.
        connect(&machine, &VZVirtualMachine::stateChanged, this, [&seen](State state) { seen << state; });

        QCOMPARE(vzQemuOutcome(machine.start()), QStringLiteral("ok"));
        QCOMPARE(machine.state(), State::running);
        const qint64 pid = vzQemuPid(machine);
        QVERIFY(vzQemuIsAlive(pid));
        // The guest polls its power button: a running guest keeps a processor busy, a paused
        // one leaves it (nearly) idle.
        QVERIFY(vzQemuRunnableLooks(pid) >= 14);

        QCOMPARE(vzQemuOutcome(machine.pause()), QStringLiteral("ok"));
        QCOMPARE(machine.state(), State::paused);
        // Waiting 300 ms lets the processor thread settle after the pause before the samples are
        // taken.
        QTest::qWait(300);
        QVERIFY(vzQemuRunnableLooks(pid) <= 6);

        QCOMPARE(vzQemuOutcome(machine.saveMachineStateTo(statePath)), QStringLiteral("ok"));
        QCOMPARE(machine.state(), State::paused);
        // The saved file must hold real content, not just a few header bytes.
        QVERIFY(QFileInfo(statePath).size() > 4096);
        // The guest's memory is readable by its owner alone.
        QCOMPARE(QFileInfo(statePath).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        // A second save to the same file is refused and leaves the first one.
        const qint64 size = QFileInfo(statePath).size();
        // The refused save still passes through the saving state and back to paused, which is why
        // saving appears twice in the recorded sequence.
        QCOMPARE(vzQemuOutcome(machine.saveMachineStateTo(statePath)), QStringLiteral("NSCocoaErrorDomain 516"));
        QCOMPARE(QFileInfo(statePath).size(), size);

        QCOMPARE(vzQemuOutcome(machine.resume()), QStringLiteral("ok"));
        QCOMPARE(machine.state(), State::running);
        QCOMPARE(vzQemuOutcome(machine.stop()), QStringLiteral("ok"));
        QCOMPARE(machine.state(), State::stopped);
        // After stop the emulator process must exit, or become a zombie, within 10 seconds.
        QVERIFY(QTest::qWaitFor([&] { return !vzQemuIsAlive(pid); }, 10000));
        // A stop asked for by the host raises no delegate callbacks.
        QVERIFY(delegate.calls.isEmpty());
        // This host's QEMU 7.2 emulates the cheap pointer authentication; the state says so.
        QVERIFY2(static_cast<VZQEMUBackend *>(machine.backend())->lastArguments().join(u' ').contains(QStringLiteral("-cpu max,pauth-impdef=on")),
                 qPrintable(static_cast<VZQEMUBackend *>(machine.backend())->lastArguments().join(u' ')));
        // The sequence runs start, pause, one successful save, one refused save, resume and stop.
        QCOMPARE(seen, (QList<State>{State::starting, State::running, State::pausing, State::paused, State::saving,
                                     State::paused, State::saving, State::paused, State::resuming, State::running,
                                     State::stopping, State::stopped}));
    }

    // The same state with a record that names another processor: QEMU gives the guest that
    // processor, which cannot take the state, and the restore fails with the machine stopped.
    QFile stateFile(statePath);
    QVERIFY(stateFile.open(QIODevice::ReadOnly));
    // readLeading consumes the record, so the readAll below gives only the bytes after it.
    VZSavedMachineState record = VZSavedMachineState::readLeading(stateFile, statePath);
    QCOMPARE(record.processor, QStringLiteral("max,pauth-impdef=on"));
    record.processor = QStringLiteral("max");
    const QString otherPath = QDir(folder).filePath(QStringLiteral("other.vzvmsave"));
    {
        QFile other(otherPath);
        QVERIFY(other.open(QIODevice::WriteOnly));
        // The altered record is followed by the original remaining bytes unchanged.
        QVERIFY(other.write(record.encode() + stateFile.readAll()) > 4096);
    }
    {
        VZVirtualMachine elsewhere(config);
        // The restore launches QEMU with -cpu max taken from the record. That processor cannot
        // load the state, so the machine ends stopped.
        QCOMPARE(vzQemuOutcome(elsewhere.restoreMachineStateFrom(otherPath)), QStringLiteral("VZErrorDomain 12"));
        QCOMPARE(elsewhere.state(), State::stopped);
        QVERIFY(static_cast<VZQEMUBackend *>(elsewhere.backend())->lastArguments().join(u' ').contains(QStringLiteral("-cpu max -smp")));
    }

    VZVirtualMachine restored(config);
    VZQemuDelegateLog delegate;
    restored.setDelegate(&delegate);
    // The untouched state restores into a paused machine, whose low runnable count shows it really
    // is paused.
    QCOMPARE(vzQemuOutcome(restored.restoreMachineStateFrom(statePath)), QStringLiteral("ok"));
    QCOMPARE(restored.state(), State::paused);
    const qint64 pid = vzQemuPid(restored);
    QVERIFY(vzQemuIsAlive(pid));
    QTest::qWait(300);
    QVERIFY(vzQemuRunnableLooks(pid) <= 6);
    QCOMPARE(vzQemuOutcome(restored.resume()), QStringLiteral("ok"));
    QCOMPARE(restored.state(), State::running);
    QVERIFY(vzQemuRunnableLooks(pid) >= 14);
    // The restored guest is the saved one: it still answers its power button.
    restored.requestStop();
    QVERIFY(QTest::qWaitFor([&] { return restored.state() == State::stopped; }, 60000));
    QCOMPARE(delegate.calls, QStringList{QStringLiteral("guestDidStop")});
    QVERIFY(QTest::qWaitFor([&] { return !vzQemuIsAlive(pid); }, 10000));
}

void TestVZQemuBackend::endings_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("stop pulls the plug") << false;
    QTest::newRow("the emulator dies") << true;
}

// The idles guest never answers its power button, so only stop or the emulator's death ends it.
void TestVZQemuBackend::endings()
{
    QFETCH(bool, killed);
    // arg(bool) gives "endings-0" or "endings-1", so each row has its own guest and log.
    const QString folder = m_dir.filePath(QStringLiteral("endings-%1").arg(killed));
    QDir().mkpath(folder);
    VZVirtualMachine machine(vzQemuTinyConfig(folder, TinyGuest::idles));
    VZQemuDelegateLog delegate;
    machine.setDelegate(&delegate);
    QCOMPARE(vzQemuOutcome(machine.start()), QStringLiteral("ok"));
    const qint64 pid = vzQemuPid(machine);
    QVERIFY(vzQemuIsAlive(pid));
    // A guest that ignores the power button keeps running after a stop request.
    machine.requestStop();
    QTest::qWait(1000);
    QCOMPARE(machine.state(), State::running);
    if (killed) {
        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(QTest::qWaitFor([&] { return machine.state() == State::error; }, 30000));
        QCOMPARE(delegate.calls.size(), 1);
        QVERIFY2(delegate.calls.first().startsWith(QStringLiteral("error: ")), qPrintable(delegate.calls.first()));
        // A failed machine starts again.
        QVERIFY(machine.canStart());
    } else {
        // A hard stop reaches the stopped state with no delegate callbacks.
        QCOMPARE(vzQemuOutcome(machine.stop()), QStringLiteral("ok"));
        QCOMPARE(machine.state(), State::stopped);
        QVERIFY(delegate.calls.isEmpty());
    }
    // Either way, the process must be gone within 10 seconds.
    QVERIFY(QTest::qWaitFor([&] { return !vzQemuIsAlive(pid); }, 10000));
}

void TestVZQemuBackend::refusedStates_data()
{
    // 0 is a record of another configuration, 1 is a record alone, 2 is an altered record, 3 is no
    // file, and 4 is a record with an unusable processor.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("another configuration") << 0 << QStringLiteral("VZErrorDomain 2");
    QTest::newRow("a simulated machine's state") << 1 << QStringLiteral("VZErrorDomain 12");
    QTest::newRow("an altered record") << 2 << QStringLiteral("NSCocoaErrorDomain 259");
    QTest::newRow("no file") << 3 << QStringLiteral("NSCocoaErrorDomain 260");
    QTest::newRow("a processor never offered") << 4 << QStringLiteral("VZErrorDomain 12");
}

void TestVZQemuBackend::refusedStates()
{
    QFETCH(int, kind);
    QFETCH(QString, outcome);
    const QString folder = m_dir.filePath(QStringLiteral("refused-%1").arg(kind));
    QDir().mkpath(folder);
    const VZVirtualMachineConfiguration config = vzQemuTinyConfig(folder, TinyGuest::idles);
    VZSavedMachineState record;
    // Kind 0 records the fingerprint of a 2-CPU configuration, which cannot match this 1-CPU one.
    record.configurationFingerprint =
        kind == 0 ? vzQemuTinyConfig(folder, TinyGuest::idles, 2).hardwareFingerprint() : config.hardwareFingerprint();
    // A fixed time keeps the encoded record the same from run to run.
    record.savedAt = QDateTime::fromSecsSinceEpoch(1765000000, Qt::UTC);
    if (kind == 4)
        record.processor = QStringLiteral("max -monitor stdio");
    const QString path = QDir(folder).filePath(QStringLiteral("state"));
    if (kind != 3) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray bytes = record.encode();
        if (kind == 2)
            bytes[bytes.size() - 2] = bytes.at(bytes.size() - 2) ^ 0x20;
        if (kind != 1)
            bytes += QByteArray(64, 'Q');
        file.write(bytes);
    }
    VZVirtualMachine machine(config);
    // Every refusal leaves the machine stopped with no emulator launched.
    QCOMPARE(vzQemuOutcome(machine.restoreMachineStateFrom(path)), outcome);
    QCOMPARE(machine.state(), State::stopped);
    QCOMPARE(vzQemuPid(machine), 0);
}

void TestVZQemuBackend::missingFirmware()
{
    const QString folder = m_dir.filePath(QStringLiteral("firmware"));
    QDir().mkpath(folder);
    VZVirtualMachineConfiguration config = vzQemuTinyConfig(folder, TinyGuest::idles);
    auto bootLoader = std::make_shared<VZEFIBootLoader>();
    // With an EFI boot loader the machine needs firmware code, whose path the environment variable
    // below sets.
    bootLoader->setVariableStore(VZEFIVariableStore::create(QDir(folder).filePath(QStringLiteral("efi_vars.fd"))));
    config.setBootLoader(bootLoader);
    qputenv("HALVANE_QEMU_FIRMWARE", QFile::encodeName(QDir(folder).filePath(QStringLiteral("missing.fd"))));
    VZVirtualMachine machine(config);
    const QString outcome = vzQemuOutcome(machine.start());
    // The variable is removed right after the start and before any comparison, so a failed
    // QCOMPARE cannot leave it set for later tests.
    qunsetenv("HALVANE_QEMU_FIRMWARE");
    // A missing firmware file gives the same outcome as a missing state file in refusedStates.
    QCOMPARE(outcome, QStringLiteral("NSCocoaErrorDomain 260"));
    QCOMPARE(machine.state(), State::stopped);
    QCOMPARE(vzQemuPid(machine), 0);
}

// What the host reaches of a running guest: a forwarded port of 127.0.0.1, the guest agent's
// port through the machine's socket device, the clipboard's SPICE agent port and the
// screen's RFB server; the guest also has a sound card.
void TestVZQemuBackend::hostEnds()
{
    const QString folder = m_dir.filePath(QStringLiteral("host-ends"));
    QDir().mkpath(folder);
    VZVirtualMachineConfiguration config = vzQemuTinyConfig(folder, TinyGuest::idles);
    auto network = std::make_shared<VZVirtioNetworkDeviceConfiguration>();
    network->setAttachment(std::make_shared<VZNATNetworkDeviceAttachment>());
    config.setNetworkDevices({network});
    // A socket device gives the host a way to reach the guest agent's port.
    config.setSocketDevices({std::make_shared<VZVirtioSocketDeviceConfiguration>()});
    auto graphics = std::make_shared<VZVirtioGraphicsDeviceConfiguration>();
    // A single 64 × 48 scanout is enough for the screen's socket to exist.
    graphics->setScanouts({VZVirtioGraphicsScanoutConfiguration(64, 48)});
    config.setGraphicsDevices({graphics});
    // A sound card with both streams and the clipboard's SPICE agent port: QEMU takes them
    // on whatever sound server this host has.
    auto output = std::make_shared<VZVirtioSoundDeviceOutputStreamConfiguration>();
    output->setSink(std::make_shared<VZHostAudioOutputStreamSink>());
    auto input = std::make_shared<VZVirtioSoundDeviceInputStreamConfiguration>();
    input->setSource(std::make_shared<VZHostAudioInputStreamSource>());
    auto sound = std::make_shared<VZVirtioSoundDeviceConfiguration>();
    sound->setStreams({output, input});
    config.setAudioDevices({sound});
    auto spicePort = std::make_shared<VZVirtioConsolePortConfiguration>();
    spicePort->setName(VZSpiceAgentPortAttachment::spiceAgentPortName());
    spicePort->setAttachment(std::make_shared<VZSpiceAgentPortAttachment>());
    auto console = std::make_shared<VZVirtioConsoleDeviceConfiguration>();
    console->setPort(0, spicePort);
    config.setConsoleDevices({console});
    config.setUsbControllers({std::make_shared<VZXHCIControllerConfiguration>()});

    // Listening on port 0 lets the system pick a free port. The probe server is then closed so
    // QEMU can take that port later.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 hostPort = probe.serverPort();
    probe.close();

    VZVirtualMachine machine(config);
    auto *backend = dynamic_cast<VZQEMUBackend *>(machine.backend());
    QVERIFY(backend);
    // The display and clipboard socket paths exist only while the machine runs.
    QVERIFY(backend->displaySocketPath().isEmpty());
    QVERIFY(backend->clipboardSocketPath().isEmpty());
    // Another program took the chosen port before QEMU could listen on it: without a new port
    // the start fails; with one, the start moves that forward and succeeds.
    QTcpServer otherProgram;
    QVERIFY(otherProgram.listen(QHostAddress::LocalHost));
    const quint16 taken = otherProgram.serverPort();
    QList<quint16> refused;
    // The forward asks for the port the other server holds, so QEMU cannot listen on it.
    QVERIFY(backend->setPortForwards({{taken, 22}}));
    // The relocator is asked for a new port when the chosen one is taken; returning nullopt
    // refuses.
    backend->setPortRelocator([&refused](quint16 port) -> std::optional<quint16> {
        refused << port;
        return std::nullopt;
    });
    QCOMPARE(vzQemuOutcome(machine.start()), QStringLiteral("VZErrorDomain 1"));
    QCOMPARE(machine.state(), State::stopped);
    // This relocator hands out the free port found above, and the start then succeeds.
    backend->setPortRelocator([&refused, hostPort](quint16 port) -> std::optional<quint16> {
        refused << port;
        return hostPort;
    });
    QCOMPARE(vzQemuOutcome(machine.start()), QStringLiteral("ok"));
    // The taken port is asked about once per start attempt, so twice over the two starts.
    QCOMPARE(refused, (QList<quint16>{taken, taken}));
    QVERIFY(backend->lastArguments().join(QLatin1Char(' ')).contains(
        QStringLiteral("hostfwd=tcp:127.0.0.1:%1-:22").arg(hostPort)));
    // A sound card with both streams becomes hda-duplex.
    QVERIFY2(backend->lastArguments().contains(QStringLiteral("hda-duplex,bus=sound0hda.0,audiodev=sound0")),
             qPrintable(backend->lastArguments().join(QLatin1Char(' '))));

    // The display's agent channel reaches the guest's SPICE agent port here.
    QLocalSocket clipboard;
    // Connecting to the clipboard socket proves QEMU is serving the guest's SPICE agent port.
    clipboard.connectToServer(backend->clipboardSocketPath());
    QVERIFY2(clipboard.waitForConnected(10000), qPrintable(clipboard.errorString()));
    clipboard.abort();

    QTcpSocket forwarded;
    // The forward now listens on the relocated port of 127.0.0.1.
    forwarded.connectToHost(QHostAddress::LocalHost, hostPort);
    QVERIFY2(forwarded.waitForConnected(10000), qPrintable(forwarded.errorString()));
    forwarded.abort();

    auto *device = qobject_cast<VZVirtioSocketDevice *>(machine.socketDevices().value(0));
    QVERIFY(device);
    // The agent connection must come with a valid file descriptor.
    const std::unique_ptr<VZVirtioSocketConnection> agent = runTask(device->connectToPort(VZEngine::guestAgentPort), 10s);
    QVERIFY(agent && agent->fileDescriptor() >= 0);

    QLocalSocket screen;
    screen.connectToServer(backend->displaySocketPath());
    QVERIFY2(screen.waitForConnected(10000), qPrintable(screen.errorString()));
    QVERIFY(QTest::qWaitFor([&] { return screen.bytesAvailable() >= 4; }, 10000));
    // An RFB server speaks first, and its greeting starts with "RFB ".
    QCOMPARE(screen.read(4), QByteArray("RFB "));
    screen.abort();

    // Host USB devices reach QEMU on the machine's xHCI controller: one this host does not have
    // is refused in QEMU's own words (which also says the bus was found), and nothing stays.
    QVERIFY(machine.supportsUSBPassthrough());
    const QString node = QDir(folder).filePath(QStringLiteral("usb-node"));
    QVERIFY(vzQemuWriteFile(node, QByteArray()));
    // The device node is an empty file, so no real USB device lies behind it.
    const VZUSBHostDevice absent{UsbAccessory::makeRegistryID(240, 121), 0xabcd, 0x0001, QStringLiteral("Absent"),
                                 240, 121, node};
    VZUSBController *usb = machine.usbControllers().value(0);
    QVERIFY(usb);
    QString refusal;
    try {
        runTask(usb->attach(std::make_shared<VZUSBPassthroughDevice>(VZUSBPassthroughDeviceConfiguration(absent))),
                30s);
    } catch (const PlatformError &error) {
        refusal = error.description();
    }
    // The refusal carries QEMU's own message for bus 240 and address 121.
    QCOMPARE(refusal, QStringLiteral("failed to find host usb device 240:121"));
    // The failed attach leaves no device on the controller.
    QVERIFY(usb->usbDevices().isEmpty());

    QCOMPARE(vzQemuOutcome(machine.stop()), QStringLiteral("ok"));
    // After stop the socket paths are cleared again, and USB passthrough is no longer offered.
    QVERIFY(backend->displaySocketPath().isEmpty());
    QVERIFY(backend->clipboardSocketPath().isEmpty());
    QVERIFY(!machine.supportsUSBPassthrough());
}

HALVANE_TEST_MAIN(TestVZQemuBackend)
#include "tst_vzqemubackend.moc"
