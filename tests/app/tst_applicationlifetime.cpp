// The real application and the guests it runs end together: a killed application takes its
// Linux guests' emulators along, the next start cleans up what an earlier run left in the
// runtime folder, and SIGTERM stops (or suspends) the guests before a clean exit.

#include "core/files/FileIO.h"
#include "core/process/ProcessTable.h"
#include "engine/VMBundle.h"
#include "engine/qemu/VZQEMUSharedFolders.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace halvane;

namespace {

QString lifetimeHalvaneBinary()
{
    return QDir::cleanPath(QStringLiteral(HALVANE_TEST_HELPER_DIR "/../src/halvane"));
}

std::optional<ProcessStatus> lifetimeStatusOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parseProcessStat(stat.readAll());
}

// Gone: no such process, or ended and waiting to be collected (then collected here: the test
// program adopts orphans as a subreaper).
bool lifetimeIsGone(qint64 pid)
{
    const std::optional<ProcessStatus> status = lifetimeStatusOf(pid);
    if (status && status->isAlive())
        return false;
    (void)::waitpid(pid_t(pid), nullptr, WNOHANG);
    return true;
}

QString lifetimeProcessName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : QString();
}

// The emulators the process `parent` started.
QList<qint64> lifetimeEmulatorsOf(qint64 parent)
{
    QList<qint64> found;
    for (const ProcessStatus &status : listProcesses()) {
        if (status.parent == parent && status.isAlive()
            && lifetimeProcessName(status.pid).startsWith(QStringLiteral("qemu-system")))
            found.append(status.pid);
    }
    return found;
}

// A socket file nobody listens on.
void lifetimeStaleSocket(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        qFatal("bind failed");
    ::close(fd);
}

// The application in a sandbox: every folder it uses under one root, the offscreen platform,
// no session bus, its log lines on standard error, and the tiny guest as every VM's firmware.
class LifetimeApp
{
public:
    LifetimeApp(const QString &root, const QString &firmware)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), root);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/Config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/AppData"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/Caches"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/Runtime"));
        env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/Temp"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("com.halvane.*=true"));
        // Each line led by its level, so a test can tell an error from an ordinary line.
        env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{type} %{category}: %{message}"));
        env.insert(QStringLiteral("HALVANE_QEMU_FIRMWARE"), firmware);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(lifetimeHalvaneBinary(), {});
    }

    ~LifetimeApp()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    QProcess &process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }

    // Waits until the application has logged `text`.
    bool waitForLog(const QString &text, int timeoutMs = 120000)
    {
        return QTest::qWaitFor([&] { return log().contains(text); }, timeoutMs);
    }

    QString log()
    {
        m_log += QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_log;
    }

private:
    QProcess m_process;
    QString m_log;
};

// QEMU started by the test itself, as an earlier application run would have started it.
class LifetimeOrphan final : public test::ChildPeer
{
public:
    bool start(const QStringList &arguments) { return startProcess(test::qemuSystemProgram(), arguments); }
};

} // namespace

class TestApplicationLifetime : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_firmware;
    QString m_bundle;
    QUuid m_vmID;
    QUuid m_sharedVMID; // a VM with a shared folder, added for the last test

    QString root(const QString &relative = {}) const
    {
        return relative.isEmpty() ? m_root.path() : m_root.filePath(relative);
    }
    QString vzFolder() const { return root(QStringLiteral("Runtime/halvane/vz")); }

    std::shared_ptr<VMRecord> storedRecord(std::optional<QUuid> id = std::nullopt)
    {
        const auto container = ModelContainer::open(root(QStringLiteral("AppData/Halvane/")) + PersistenceStore::storeFileName);
        const std::shared_ptr<VMRecord> record = container->mainContext().vmRecord(id.value_or(m_vmID));
        return record ? std::make_shared<VMRecord>(record->fields()) : nullptr;
    }

    // A VM like Tiny (the guest agent on, as the wizard makes it) with `shared` as its shared
    // folder, set to start with Halvane.
    void addSharedVM(const QString &shared)
    {
        HalvaneVMConfig config = test::engineLinuxConfig(QStringLiteral("52:54:00:12:34:57"));
        config.cpuCount = 1;
        config.memoryBytes = 256ull << 20;
        config.linuxGuestAgent = true;
        const QString bundle = root(QStringLiteral("Documents/Halvane/VMs/Shared"));
        test::makeEngineBundle(bundle, config);
        VMRecord::Fields fields = storedRecord()->fields();
        fields.id = m_sharedVMID = QUuid::createUuid();
        fields.name = QStringLiteral("Shared");
        fields.vmPath = bundle;
        fields.status = VMStatus::stopped;
        fields.startsWithHalvane = true;
        fields.sharedFolders = {SharedFolder{QUuid::createUuid(), shared, QStringLiteral("Projects"), false}};
        const auto container = ModelContainer::open(root(QStringLiteral("AppData/Halvane/")) + PersistenceStore::storeFileName);
        container->mainContext().insert(std::make_shared<VMRecord>(fields));
        container->mainContext().save();
    }

    void setStartsWithHalvane(bool starts)
    {
        const auto container = ModelContainer::open(root(QStringLiteral("AppData/Halvane/")) + PersistenceStore::storeFileName);
        const std::shared_ptr<VMRecord> record = container->mainContext().vmRecord(m_vmID);
        QVERIFY(record);
        record->setStartsWithHalvane(starts);
        container->mainContext().save();
    }

    // An emulator of the tiny guest serving QMP in `folder`, with a disk inside `bundle`: what
    // an application that ended long ago would have left running.
    void startOrphan(LifetimeOrphan &peer, const QString &folder, const QString &bundle)
    {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QString socket = folder + QStringLiteral("/q.sock");
        QVERIFY(peer.start({QStringLiteral("-M"), QStringLiteral("virt"), QStringLiteral("-cpu"), QStringLiteral("max"),
                            QStringLiteral("-nodefaults"), QStringLiteral("-display"), QStringLiteral("none"),
                            QStringLiteral("-m"), QStringLiteral("64"), QStringLiteral("-drive"),
                            QStringLiteral("if=pflash,format=raw,readonly=on,file=%1").arg(m_firmware),
                            QStringLiteral("-drive"),
                            QStringLiteral("if=none,id=sys,format=raw,file=%1/disk.img").arg(bundle),
                            QStringLiteral("-device"), QStringLiteral("virtio-blk-pci,drive=sys"), QStringLiteral("-qmp"),
                            QStringLiteral("unix:%1,server=on,wait=off").arg(socket)}));
        QVERIFY(test::waitForListeningSocket(socket, 30000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (test::qemuSystemProgram().isEmpty())
            QSKIP("qemu-system-aarch64 is not installed");
        QVERIFY2(QFileInfo(lifetimeHalvaneBinary()).isExecutable(), qPrintable(lifetimeHalvaneBinary()));
        for (const char *folder : {"Config", "AppData/Halvane", "Caches", "Documents/Halvane/VMs", "Runtime", "Temp"})
            QVERIFY(QDir().mkpath(root(QString::fromLatin1(folder))));
        QVERIFY(QFile::setPermissions(root(QStringLiteral("Runtime")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        m_firmware = root(QStringLiteral("tiny-firmware.fd"));
        QFile firmware(m_firmware);
        const QByteArray code = test::tinyFlashGuestImage(test::FlashGuest::powersOffAfterAMoment);
        QVERIFY(firmware.open(QIODevice::WriteOnly) && firmware.write(code) == code.size()
                && firmware.resize(64 * 1024 * 1024));
        firmware.close();

        HalvaneVMConfig config = test::engineLinuxConfig();
        config.cpuCount = 1;
        config.memoryBytes = 256ull << 20;
        m_bundle = root(QStringLiteral("Documents/Halvane/VMs/Tiny"));
        test::makeEngineBundle(m_bundle, config);

        VMRecord::Fields fields;
        fields.id = m_vmID = QUuid::createUuid();
        fields.name = QStringLiteral("Tiny");
        fields.osType = VMOSType::linux;
        fields.backendModeRaw = QStringLiteral("native");
        fields.vmPath = m_bundle;
        fields.diskSizeBytes = qint64(config.diskSizeBytes);
        fields.memoryMB = 256;
        fields.cpuCount = 1;
        fields.status = VMStatus::stopped;
        fields.startsWithHalvane = true;
        fields.createdAt = fields.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-60);
        const auto container = ModelContainer::open(root(QStringLiteral("AppData/Halvane/")) + PersistenceStore::storeFileName);
        container->mainContext().insert(std::make_shared<VMRecord>(fields));
        container->mainContext().save();
    }

    // SIGKILL leaves the application no way to act: the kernel ends the guest's emulator.
    void killedApplicationTakesItsGuestAlong()
    {
        LifetimeApp app(root(), m_firmware);
        QVERIFY2(app.waitForLog(QStringLiteral("Started Tiny because it is set to start with Halvane")),
                 qPrintable(app.log()));
        QList<qint64> emulators;
        QTRY_VERIFY_WITH_TIMEOUT((emulators = lifetimeEmulatorsOf(app.pid())).size() == 1, 30000);
        const qint64 emulator = emulators.first();

        QCOMPARE(::kill(pid_t(app.pid()), SIGKILL), 0);
        // Nothing but the application's death ends this emulator: QEMU runs on when its control
        // socket is lost, and no other Halvane runs here to clean it up. So its going at all
        // shows that it went with the application; the limit only catches a hang, as how soon
        // the kernel gets to it depends on the machine's load.
        QVERIFY2(QTest::qWaitFor([emulator] { return lifetimeIsGone(emulator); }, 60000),
                 "the emulator outlived the application");
        QTRY_COMPARE_WITH_TIMEOUT(app.process().state(), QProcess::NotRunning, 30000);
        // The run's folder stays behind, for the next start to clean up.
        QCOMPARE(QDir(vzFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    }

    // At launch the runtime folders of earlier runs are cleaned up: a stale one goes, a QEMU of
    // a VM of this library left running is shut down and its folder removed, and a QEMU of
    // another library is left as it is.
    void launchCleansUpEarlierRuns()
    {
        setStartsWithHalvane(false);
        const QStringList leftByKilledRun = QDir(vzFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        const QString stale = vzFolder() + QStringLiteral("/00000000000000aa");
        QVERIFY(QDir().mkpath(stale));
        lifetimeStaleSocket(stale + QStringLiteral("/q.sock"));
        files::writeInPlace(stale + QStringLiteral("/owner"), "999999999\n");

        LifetimeOrphan ours;
        const QString oursFolder = vzFolder() + QStringLiteral("/00000000000000bb");
        startOrphan(ours, oursFolder, m_bundle);
        LifetimeOrphan foreign;
        const QString otherLibrary = root(QStringLiteral("Elsewhere/Other"));
        test::makeEngineBundle(otherLibrary, test::engineLinuxConfig());
        const QString foreignFolder = vzFolder() + QStringLiteral("/00000000000000cc");
        startOrphan(foreign, foreignFolder, otherLibrary);

        LifetimeApp app(root(), m_firmware);
        QVERIFY2(app.waitForLog(QStringLiteral("Halvane is ready")), qPrintable(app.log()));
        QVERIFY2(app.waitForLog(QStringLiteral("Cleaning up a QEMU left from an earlier session (pid %1, folder 00000000000000bb)")
                                    .arg(ours.pid())),
                 qPrintable(app.log()));
        QTRY_VERIFY_WITH_TIMEOUT(!ours.isRunning(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(oursFolder), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(stale), 30000);
        for (const QString &name : leftByKilledRun)
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(vzFolder() + u'/' + name), 30000);
        QVERIFY(app.log().contains(QStringLiteral("runs a guest of another library; leaving it")));
        QVERIFY(foreign.isRunning());
        QVERIFY(QFileInfo::exists(foreignFolder + QStringLiteral("/q.sock")));

        QCOMPARE(::kill(pid_t(app.pid()), SIGTERM), 0);
        QVERIFY(app.process().waitForFinished(60000));
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);
        // The other library's emulator is not this application's child: it runs on.
        QVERIFY(foreign.isRunning());
        QDir(foreignFolder).removeRecursively();
    }

    // SIGTERM goes through the quit path without asking: the guest that can keep its state is
    // suspended, the one QEMU cannot save (its shared folder is served by virtiofsd) is
    // stopped, the emulators are gone, both records say stopped, and the exit status is 0.
    // The stop begins together with the suspend, not after it, and neither logs anything
    // above info level.
    void terminationStopsTheGuestsAndExitsCleanly()
    {
        setStartsWithHalvane(true);
        QVERIFY(QDir().mkpath(root(QStringLiteral("Projects"))));
        addSharedVM(root(QStringLiteral("Projects")));
        const bool shareBlocksSaving = VZQEMUSharedFolders::road() == VZQEMUSharedFolders::Road::virtiofs;
        LifetimeApp app(root(), m_firmware);
        QVERIFY2(app.waitForLog(QStringLiteral("Started Tiny because it is set to start with Halvane")),
                 qPrintable(app.log()));
        QVERIFY2(app.waitForLog(QStringLiteral("Started Shared because it is set to start with Halvane")),
                 qPrintable(app.log()));
        QList<qint64> emulators;
        QTRY_VERIFY_WITH_TIMEOUT((emulators = lifetimeEmulatorsOf(app.pid())).size() == 2, 30000);

        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(::kill(pid_t(app.pid()), SIGTERM), 0);
        QVERIFY2(app.process().waitForFinished(120000), qPrintable(app.log()));
        QVERIFY2(elapsed.elapsed() < 35000, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);
        QVERIFY(app.log().contains(QStringLiteral("Received SIGTERM; quitting without asking")));
        for (const qint64 emulator : std::as_const(emulators))
            QVERIFY(QTest::qWaitFor([&] { return lifetimeIsGone(emulator); }, 10000));
        const std::shared_ptr<VMRecord> record = storedRecord();
        QVERIFY(record);
        QCOMPARE(record->status(), VMStatus::stopped);
        QVERIFY(QFileInfo::exists(VMBundle(m_bundle).filePath(VMBundle::savedStateFileName)));
        const std::shared_ptr<VMRecord> shared = storedRecord(m_sharedVMID);
        QVERIFY(shared);
        QCOMPARE(shared->status(), VMStatus::stopped);
        if (shareBlocksSaving) {
            QVERIFY(!QFileInfo::exists(VMBundle(shared->vmPath()).filePath(VMBundle::savedStateFileName)));
            QVERIFY2(app.log().contains(QStringLiteral("Stopped VM: Shared")), qPrintable(app.log()));
            const qsizetype stopBegan = app.log().indexOf(QStringLiteral("Stopping VM Shared: its guest is asked"));
            const qsizetype suspended = app.log().indexOf(QStringLiteral("Suspended VM to disk: Tiny"));
            QVERIFY2(stopBegan >= 0 && suspended > stopBegan, qPrintable(app.log()));
        }
        const QString quitting = app.log().mid(app.log().indexOf(QStringLiteral("Received SIGTERM")));
        for (const QString &line : quitting.split(u'\n')) {
            QVERIFY2(!line.startsWith(QLatin1String("warning com.halvane")) && !line.startsWith(QLatin1String("critical")),
                     qPrintable(line));
        }
        QVERIFY2(quitting.contains(QStringLiteral("info com.halvane.app.VZEngine: VM Tiny reached terminal stop "
                                                  "(reason: suspended)")),
                 qPrintable(quitting));
        QCOMPARE(QDir(vzFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());

        // The day's log file in the documents folder has the run's lines.
        const QString logs = root(QStringLiteral("Documents/Halvane/Logs"));
        QString written;
        for (const QString &name : QDir(logs).entryList({QStringLiteral("halvane-*.log")}, QDir::Files))
            written += QString::fromUtf8(files::read(logs + u'/' + name));
        QVERIFY(written.contains(QStringLiteral("Received SIGTERM; quitting without asking")));
        QVERIFY(written.contains(QStringLiteral("Started Tiny because it is set to start with Halvane")));
    }
};

HALVANE_TEST_MAIN(TestApplicationLifetime)
#include "tst_applicationlifetime.moc"
