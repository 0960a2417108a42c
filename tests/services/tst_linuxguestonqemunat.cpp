// A Linux guest on QEMU's NAT network the way the application runs one, reached from the host:
// its SSH server through the loopback port the engine forwards for the run, and its shared
// folders served by virtiofsd under one tag, which QEMU cannot save. QEMU's own user network carries the forward; the
// guest's side of it is played by a real sshd on the host: the test's QEMU puts a second user
// network on the same hub, whose guestfwd answers for the guest's address and port 22 and
// hands each connection to that sshd. One boot serves every test here.

#include "core/async/Clock.h"
#include "core/json/JsonParser.h"
#include "core/files/FileIO.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "engine/network/GuestSSHForwardPorts.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "engine/qemu/VZQEMUBackend.h"
#include "engine/qemu/VZQEMUSharedFolders.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "models/VMRecord.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestChannelRouter.h"
#include "services/guest/GuestCommandService.h"
#include "services/guest/GuestSSHEndpoint.h"
#include "services/guest/GuestTaskManager.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/AutomationServiceFakes.h"
#include "support/DiskTools.h"
#include "support/PowerControllerFixture.h"
#include "support/SSHDServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

using namespace halvane;
using namespace halvane::test;

namespace {

QString natGuestUser()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// qemu-system-aarch64 with the guest's NIC moved onto a hub that also carries the NAT network,
// and a second user network standing in for the guest's TCP stack at 10.0.2.15. The two user
// networks meet through a pair of datagram sockets in `folder`, not on one hub: libslirp is not
// reentrant, and on a shared hub a packet one of them sends is handed at once to the other,
// whose answer comes back into the first while it is still in its own poll; with connections
// that overlap (under load an SSH session starts while the last one is closing) it then uses a
// socket it has just freed and QEMU dies of a corrupted heap. A socket hands each packet on in
// a later turn of QEMU's main loop.
QByteArray natGuestQemuWrapper(int sshdPort, const QString &folder)
{
    const QByteArray near = QFile::encodeName(QDir(folder).filePath(QStringLiteral("nat-near.sock")));
    const QByteArray far = QFile::encodeName(QDir(folder).filePath(QStringLiteral("nat-far.sock")));
    return "#!/bin/bash\n"
           "args=()\n"
           "nat=0\n"
           "for a in \"$@\"; do\n"
           "  case \"$a\" in\n"
           "    user,id=net0*) nat=1; args+=(\"$a\") ;;\n"
           "    virtio-net-pci,netdev=net0,*) args+=(\"virtio-net-pci,netdev=hubnic,${a#virtio-net-pci,netdev=net0,}\") ;;\n"
           "    *) args+=(\"$a\") ;;\n"
           "  esac\n"
           "done\n"
           "if [ $nat = 1 ]; then\n"
           "  rm -f '" + near + "' '" + far + "'\n"
           "  args+=(-netdev hubport,id=hubnic,hubid=7 -netdev hubport,id=hubnat,hubid=7,netdev=net0\n"
           "        -netdev dgram,id=nearend,local.type=unix,local.path='" + near + "',remote.type=unix,remote.path='"
           + far + "'\n"
           "        -netdev hubport,id=hubnear,hubid=7,netdev=nearend\n"
           "        -netdev dgram,id=farend,local.type=unix,local.path='" + far + "',remote.type=unix,remote.path='"
           + near + "'\n"
           "        -netdev hubport,id=hubfar,hubid=8,netdev=farend\n"
           "        -netdev \"user,id=guestside,net=10.0.2.0/24,host=10.0.2.5,dns=10.0.2.6,dhcpstart=10.0.2.20,"
           "restrict=on,guestfwd=tcp:10.0.2.15:22-cmd:/usr/bin/socat - TCP:127.0.0.1:"
           + QByteArray::number(sshdPort)
           + "\"\n"
             "        -netdev hubport,id=hubguest,hubid=8,netdev=guestside)\n"
             "fi\n"
             "exec /usr/bin/qemu-system-aarch64 \"${args[@]}\"\n";
}

// The processes whose command line holds `text`.
QList<qint64> natGuestProcessesWith(const QByteArray &text)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text))
            found.append(pid);
    }
    return found;
}

} // namespace

class TestLinuxGuestOnQEMUNAT : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    SSHDServer m_sshd;
    QString m_key;
    std::unique_ptr<PowerControllerFixture> m_fixture;
    std::shared_ptr<VMRecord> m_vm;
    std::unique_ptr<GuestCommandService> m_ssh;
    std::optional<QByteArray> m_qemuVariable;
    std::optional<VZQEMUSharedFolders::Override> m_road;

    QString path(const QString &name) const { return m_folder.filePath(name); }

    // The running QEMU's arguments, found by the forward the engine holds for the VM.
    QStringList qemuArguments() const
    {
        const std::optional<int> port = GuestSSHForwardPorts::shared().port(m_vm->id());
        if (!port)
            return {};
        const QByteArray forward = "hostfwd=tcp:127.0.0.1:" + QByteArray::number(*port) + "-:22";
        for (const qint64 pid : natGuestProcessesWith(forward)) {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            QStringList arguments;
            for (const QByteArray &argument : cmdline.readAll().split('\0'))
                arguments.append(QString::fromLocal8Bit(argument));
            if (!arguments.isEmpty() && arguments.first().endsWith(QStringLiteral("qemu-system-aarch64"))
                && !arguments.first().startsWith(m_folder.path()))
                return arguments;
        }
        return {};
    }

    GuestSSHEndpoint endpoint() const
    {
        const std::optional<int> port = VMPowerController::sshForwardedPort(*m_vm, m_fixture->engine());
        return *GuestSSHRoute::endpoint(m_vm->osType(), VMBundle(m_vm->vmPath()).readConfig().network, port,
                                        QStringLiteral("10.0.2.15"));
    }

private Q_SLOTS:
    void endpointTable_data();
    void endpointTable();
    void initTestCase();
    void cleanupTestCase();
    void forwardIsHeldForTheRun();
    void commandsAndFilesReachTheGuest();
    void agentInstallReachesTheGuest();
    void automationCommandReachesTheGuest();
    void sharedFoldersUnderOneTag();
    void sharesKeepTheStateFromBeingSaved();
};

// Which way every SSH user takes, for each network and guest.
void TestLinuxGuestOnQEMUNAT::endpointTable_data()
{
    QTest::addColumn<VMOSType>("os");
    QTest::addColumn<QString>("network"); // the stored mode; empty for none stored
    QTest::addColumn<int>("forward");     // the port the engine holds; 0 for none
    QTest::addColumn<QString>("expected"); // "host:port", "host", or "" for no way in
    QTest::newRow("Linux NAT, forwarded") << VMOSType::linux << "nat" << 47123 << "127.0.0.1:47123";
    QTest::newRow("Linux NAT, no port was free") << VMOSType::linux << "nat" << 0 << "";
    QTest::newRow("Linux without a network setting") << VMOSType::linux << "" << 0 << "";
    QTest::newRow("Linux bridged") << VMOSType::linux << "bridged" << 0 << "192.168.1.40";
    QTest::newRow("Linux host-only") << VMOSType::linux << "hostOnly" << 0 << "192.168.1.40";
    QTest::newRow("Linux isolated") << VMOSType::linux << "isolated" << 0 << "";
    QTest::newRow("Windows NAT, forwarded") << VMOSType::windows << "nat" << 47100 << "127.0.0.1:47100";
    QTest::newRow("Windows set to bridged, forwarded") << VMOSType::windows << "bridged" << 47101 << "127.0.0.1:47101";
    QTest::newRow("Windows set to host-only, forwarded") << VMOSType::windows << "hostOnly" << 47102
                                                         << "127.0.0.1:47102";
    QTest::newRow("Windows without SSH forwarding") << VMOSType::windows << "nat" << 0 << "";
    QTest::newRow("Windows set to bridged, no forwarding") << VMOSType::windows << "bridged" << 0 << "";
}

void TestLinuxGuestOnQEMUNAT::endpointTable()
{
    QFETCH(VMOSType, os);
    QFETCH(QString, network);
    QFETCH(int, forward);
    QFETCH(QString, expected);
    std::optional<NetworkConfig> stored;
    if (!network.isEmpty())
        stored = NetworkConfig{*NetworkConfig::modeFromString(network), QStringLiteral("eth0")};
    const std::optional<GuestSSHEndpoint> endpoint = GuestSSHRoute::endpoint(
        os, stored, forward ? std::optional<int>(forward) : std::nullopt, QStringLiteral("192.168.1.40"));
    QCOMPARE(endpoint ? endpoint->displayText() : QString(), expected);
    if (endpoint)
        QCOMPARE(endpoint->sshCommand(), forward ? QStringLiteral("ssh -p %1 127.0.0.1").arg(forward)
                                                 : QStringLiteral("ssh 192.168.1.40"));
}

void TestLinuxGuestOnQEMUNAT::initTestCase()
{
    if (!VZEngineOnQEMUUnderTest::available() || !QFile::exists(QStringLiteral("/usr/sbin/sshd"))
        || !QFile::exists(QStringLiteral("/usr/bin/socat")))
        QSKIP("qemu-system-aarch64, AAVMF, sshd or socat is not installed");
    QVERIFY(m_folder.isValid());
    m_key = path(QStringLiteral("user_key"));
    for (const QString &key : {m_key, path(QStringLiteral("host"))})
        QVERIFY(runDiskTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"),
                                                            QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
                                                            QStringLiteral("-f"), key})
                    .isEmpty());
    QVERIFY(QFile::copy(m_key + QStringLiteral(".pub"), path(QStringLiteral("authorized_keys"))));
    // The guest: commands run by its shell, except the agent installer, which is only noted
    // (it would install the agent on this very host).
    const QString login = path(QStringLiteral("guest-login"));
    files::writeInPlace(login, "#!/bin/sh\ncase \"$SSH_ORIGINAL_COMMAND\" in\n"
                               "  *halvane-agent-XXXXXX*) printf %s \"$SSH_ORIGINAL_COMMAND\" > "
                                   + path(QStringLiteral("installer-command")).toUtf8()
                                   + "; exit 0 ;;\nesac\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    QFile::setPermissions(login, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(m_sshd.start(m_folder.path(), path(QStringLiteral("host")), path(QStringLiteral("authorized_keys")),
                         "Subsystem sftp /usr/lib/openssh/sftp-server\nForceCommand " + login.toUtf8() + "\n"));

    const QString wrapper = path(QStringLiteral("qemu-system-aarch64"));
    files::writeInPlace(wrapper, natGuestQemuWrapper(m_sshd.port(), m_folder.path()));
    QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (qEnvironmentVariableIsSet("HALVANE_QEMU_BIN"))
        m_qemuVariable = qgetenv("HALVANE_QEMU_BIN");
    qputenv("HALVANE_QEMU_BIN", QFile::encodeName(wrapper));

    // The shared folders: one writable, one read-only.
    QVERIFY(QDir().mkpath(path(QStringLiteral("shared/Projects"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("shared/Photos"))));
    files::writeInPlace(path(QStringLiteral("shared/Projects/readme.txt")), "from the host\n");
    files::writeInPlace(path(QStringLiteral("shared/Photos/cat.txt")), "a cat\n");

    m_fixture = std::make_unique<PowerControllerFixture>(EngineParameter::virtualizationOnQEMU);
    m_vm = m_fixture->addVM(QStringLiteral("Debian"), VMOSType::linux, [](HalvaneVMConfig &config) {
        config.network = NetworkConfig{NetworkConfig::Mode::nat, std::nullopt};
    });
    m_vm->setSshUsername(natGuestUser());
    m_vm->setSshPrivateKeyPath(m_key);
    // A USB disk, so the guest has the USB bus a device QEMU cannot save is plugged into below.
    makeFile(path(QStringLiteral("stick.img")), 1024 * 1024);
    m_vm->setUsbStorageDevices(QStringList{path(QStringLiteral("stick.img"))});
    m_vm->setSharedFolders({SharedFolder{QUuid::createUuid(), path(QStringLiteral("shared/Projects")),
                                         QStringLiteral("Projects"), false},
                            SharedFolder{QUuid::createUuid(), path(QStringLiteral("shared/Photos")),
                                         QStringLiteral("Photos"), true}});
    m_fixture->context().save();
    m_fixture->under->drive(m_fixture->power->startVM(m_vm));
    QCOMPARE(m_vm->status(), VMStatus::running);
    m_ssh = std::make_unique<GuestCommandService>(GuestCommandService::Programs{}, &Clock::system());
}

void TestLinuxGuestOnQEMUNAT::cleanupTestCase()
{
    m_ssh.reset();
    if (m_fixture && m_vm && m_vm->status() == VMStatus::running)
        m_fixture->under->drive(m_fixture->power->stopVM(m_vm, true));
    m_fixture.reset();
    m_sshd.stop();
    if (m_qemuVariable)
        qputenv("HALVANE_QEMU_BIN", *m_qemuVariable);
    else
        qunsetenv("HALVANE_QEMU_BIN");
}

void TestLinuxGuestOnQEMUNAT::forwardIsHeldForTheRun()
{
    const std::optional<int> port = VMPowerController::sshForwardedPort(*m_vm, m_fixture->engine());
    QVERIFY(port);
    QVERIFY2(*port >= 47100 && *port <= 47199, qPrintable(QString::number(*port)));
    // Only the loopback address: the guest is not opened to the host's network.
    QVERIFY2(qemuArguments().join(u' ').contains(QStringLiteral("hostfwd=tcp:127.0.0.1:%1-:22").arg(*port)),
             qPrintable(qemuArguments().join(u' ')));
    // Held: no other VM's start may take it while this one runs.
    QCOMPARE(GuestSSHForwardPorts::shared().port(m_vm->id()), port);
    QVERIFY(GuestSSHForwardPorts::shared().heldByOthers(QUuid::createUuid()).contains(*port));
}

void TestLinuxGuestOnQEMUNAT::commandsAndFilesReachTheGuest()
{
    const GuestSSHEndpoint to = endpoint();
    QCOMPARE(to.host, QStringLiteral("127.0.0.1"));
    const GuestCommandResult result =
        runTask(m_ssh->run(m_vm, to, QStringLiteral("echo through the forward; printf %s \"$SSH_CONNECTION\""),
                           std::nullopt, 60),
                std::chrono::seconds(90));
    QCOMPARE(result.exitCode, 0);
    // The guest's side saw the connection come from QEMU's guest forward, not from the caller.
    QVERIFY2(result.stdout.startsWith("through the forward\n127.0.0.1 "), result.stdout.constData());

    const QString remote = path(QStringLiteral("guest-file.bin"));
    QByteArray payload(4096, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7);
    runTask(m_ssh->upload(m_vm, to, payload, remote, std::nullopt, 60), std::chrono::seconds(90));
    QCOMPARE(files::read(remote), payload);
    const QByteArray back =
        runTask(m_ssh->download(m_vm, to, remote, 1 << 20, std::nullopt, 60), std::chrono::seconds(90));
    QCOMPARE(back, payload);
}

void TestLinuxGuestOnQEMUNAT::agentInstallReachesTheGuest()
{
    GuestAgentInstaller installer(*m_ssh);
    runTask(installer.installOverSSH(m_vm, endpoint(), std::nullopt), std::chrono::seconds(150));
    // The command the guest ran carries the agent program itself (the runner wraps it so that it
    // can be stopped).
    const QByteArray ran = files::read(path(QStringLiteral("installer-command")));
    QVERIFY(ran.contains(GuestAgentPayload::agentScript().toBase64()));
    QVERIFY(ran.contains(GuestAgentPayload::installerScript().toBase64()));
}

void TestLinuxGuestOnQEMUNAT::automationCommandReachesTheGuest()
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    SettingsService settings(defaults);
    std::unique_ptr<ModelContainer> container = PersistenceStore::makeModelContainer(dir.path());
    AutomationVMServiceFake vms;
    AutomationSnapshotServiceFake snapshots;
    AutomationGuestAgentFake agent; // no agent in this guest: commands go over SSH
    GuestChannelRouter router(agent, *m_ssh);
    GuestTaskManager tasks(&Clock::system());
    AgentActivityLog log(std::nullopt);
    vms.list.append(m_vm);
    // The service answers with the port the engine holds for the run.
    if (const std::optional<int> port = VMPowerController::sshForwardedPort(*m_vm, m_fixture->engine()))
        vms.forwardedPorts.insert(m_vm->id(), *port);
    MCPRequestHandler::Dependencies dependencies{
        &vms, &snapshots, &container->mainContext(), [] { return std::optional<QString>(QStringLiteral("t")); },
        nullptr, &settings, &log, &Clock::system(), QStringLiteral("9.9")};
    dependencies.guestChannelRouter = &router;
    dependencies.taskManager = &tasks;
    MCPRequestHandler handler(dependencies);
    const QJsonObject arguments{{QStringLiteral("vm"), m_vm->name()}, {QStringLiteral("command"), QStringLiteral("uname -s")}};
    const JsonObject result =
        runTask(handler.callTool(QStringLiteral("exec_shell"), *parseJson(QJsonDocument(arguments).toJson()).object()),
                std::chrono::seconds(90));
    const QJsonObject answer =
        QJsonDocument::fromJson(MCPRequestHandler::firstText(result).value_or(QString()).toUtf8()).object();
    QVERIFY2(result.at(QStringLiteral("isError")).toBool() == false, qPrintable(MCPRequestHandler::firstText(result).value_or(QString())));
    QCOMPARE(answer.value(QStringLiteral("channel")).toString(), QStringLiteral("ssh"));
    QCOMPARE(answer.value(QStringLiteral("exitCode")).toInt(), 0);
    QCOMPARE(answer.value(QStringLiteral("stdout")).toString(), QStringLiteral("Linux\n"));

    // Without the forward, the guest's own NAT address is never dialled.
    vms.forwardedPorts.clear();
    const JsonObject refused =
        runTask(handler.callTool(QStringLiteral("exec_shell"), *parseJson(QJsonDocument(arguments).toJson()).object()),
                std::chrono::seconds(90));
    QVERIFY(refused.at(QStringLiteral("isError")).toBool() == true);
    QVERIFY2(MCPRequestHandler::firstText(refused).value_or(QString()).contains(QStringLiteral("no SSH forwarding port")),
             qPrintable(MCPRequestHandler::firstText(refused).value_or(QString())));
}

void TestLinuxGuestOnQEMUNAT::sharedFoldersUnderOneTag()
{
    if (VZQEMUSharedFolders::road() != VZQEMUSharedFolders::Road::virtiofs)
        QSKIP(qPrintable(QStringLiteral("this host takes the 9p road: ") + VZQEMUSharedFolders::fallbackReason()));
    const QString arguments = qemuArguments().join(u'\n');
    // One device under the one tag, and the guest's memory shared with the daemon.
    QCOMPARE(arguments.count(QStringLiteral("vhost-user-fs-pci,chardev=")), 1);
    QVERIFY2(arguments.contains(QStringLiteral(",tag=halvane\n")), qPrintable(arguments));
    QVERIFY(arguments.contains(QStringLiteral("memory-backend-memfd,id=mach-virt.ram,size=256M,share=on")));
    QVERIFY(!arguments.contains(QStringLiteral("virtio-9p-pci")));

    // The daemon took QEMU's connection and moved into its tree: what it serves is what the
    // guest mounts.
    const qsizetype at = arguments.indexOf(QStringLiteral("socket,id=vfs0,path="));
    QVERIFY(at >= 0);
    const QString socket = arguments.mid(at + 20, arguments.indexOf(u'\n', at) - at - 20);
    QString root;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const qint64 pid : natGuestProcessesWith(("--socket-path=" + socket).toLocal8Bit())) {
                const QString candidate = QStringLiteral("/proc/%1/root").arg(pid);
                if (QDir(candidate).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                    == QStringList{QStringLiteral("Photos"), QStringLiteral("Projects")})
                    root = candidate;
            }
            return !root.isEmpty();
        }(),
        10000);
    QCOMPARE(files::read(root + QStringLiteral("/Projects/readme.txt")), QByteArray("from the host\n"));
    QCOMPARE(files::read(root + QStringLiteral("/Photos/cat.txt")), QByteArray("a cat\n"));
    // The writable folder is the host's folder itself; the read-only one refuses writes.
    files::writeInPlace(root + QStringLiteral("/Projects/from-guest.txt"), "written in the share\n");
    QCOMPARE(files::read(path(QStringLiteral("shared/Projects/from-guest.txt"))), QByteArray("written in the share\n"));
    const int fd = ::open(QFile::encodeName(root + QStringLiteral("/Photos/new.txt")).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);
    QCOMPARE(error, EROFS);
    QVERIFY(!QFile::exists(path(QStringLiteral("shared/Photos/new.txt"))));
}

// QEMU 7.2 cannot save a guest with a vhost-user-fs device: the engine says so in the user's
// words, a suspend is refused with it before the guest is paused, and QEMU is asked again
// after the guest's devices change (a device it cannot save plugged in and out).
void TestLinuxGuestOnQEMUNAT::sharesKeepTheStateFromBeingSaved()
{
    if (VZQEMUSharedFolders::road() != VZQEMUSharedFolders::Road::virtiofs)
        QSKIP(qPrintable(QStringLiteral("this host takes the 9p road: ") + VZQEMUSharedFolders::fallbackReason()));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); // the reasons' list
    VMEngineProtocol &engine = m_fixture->engine();
    const QString share = QStringLiteral("a shared folder is attached");
    QCOMPARE(engine.saveStateBlocker(m_vm->id()), std::optional(share));

    const std::optional<ErrorInfo> refused = failureOf(*m_fixture->under, m_fixture->power->suspendVM(m_vm));
    QVERIFY(refused);
    QCOMPARE(refused->description, QStringLiteral("Could not suspend Debian: a shared folder is attached. Shut it "
                                                  "down instead."));
    QCOMPARE(m_vm->status(), VMStatus::running);
    QCOMPARE(engine.status(m_vm->id()), std::optional(VMStatus::running));
    QVERIFY(!QFileInfo::exists(VMBundle(m_vm->vmPath()).filePath(VMBundle::savedStateFileName)));

    auto &onQEMU = dynamic_cast<VZEngineOnQEMUUnderTest &>(*m_fixture->under);
    QEMUProcessSupervisor *qemu = onQEMU.qemuBackend(m_vm->id())->supervisor();
    QVERIFY(qemu);
    JsonObject device;
    device[QStringLiteral("driver")] = QStringLiteral("usb-uas");
    device[QStringLiteral("id")] = QStringLiteral("unsavable");
    device[QStringLiteral("bus")] = QStringLiteral("xhci.0");
    (void)m_fixture->under->drive(qemu->command(QStringLiteral("device_add"), device, std::nullopt, 10));
    m_fixture->under->drive(engine.refreshSaveStateBlocker(m_vm->id()));
    // In QEMU's order, the newest device first.
    const QString both = QStringLiteral("a device QEMU cannot save is attached (usb-uas) and ") + share;
    QVERIFY2(engine.saveStateBlocker(m_vm->id()) == std::optional(both),
             qPrintable(engine.saveStateBlocker(m_vm->id()).value_or(QStringLiteral("nothing"))));
    JsonObject removal;
    removal[QStringLiteral("id")] = QStringLiteral("unsavable");
    (void)m_fixture->under->drive(qemu->command(QStringLiteral("device_del"), removal, std::nullopt, 10));
    QVERIFY(m_fixture->under->driveUntil([&] {
        m_fixture->under->drive(engine.refreshSaveStateBlocker(m_vm->id()));
        return engine.saveStateBlocker(m_vm->id()) == std::optional(share);
    }, 200));
}

HALVANE_TEST_MAIN(TestLinuxGuestOnQEMUNAT)
#include "tst_linuxguestonqemunat.moc"
