#include "core/files/FileIO.h"
#include "core/settings/UserDefaults.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/WindowsSSHHint.h"
#include "services/guest/GuestCommandService.h"
#include "services/guest/GuestFileTransferError.h"
#include "services/guest/GuestHostKeyChangedError.h"
#include "services/guest/GuestHostKeyStore.h"
#include "services/guest/GuestKeyStore.h"
#include "services/guest/GuestTextEncoding.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/AutomationServiceFakes.h"
#include "support/SSHDServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <sys/stat.h>

using namespace halvane;

namespace {

// ssh-keygen is called by absolute path, so the generated keys do not depend on the test's own
// PATH.
const QString sshKeygen = QStringLiteral("/usr/bin/ssh-keygen");

// Reports success only if the program finished within 30 seconds and exited with status 0.
bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30'000) && process.exitCode() == 0;
}

// QVERIFY returns from this void helper on an open failure, which marks the current test as
// failed.
void writeFile(const QString &path, const QByteArray &data, bool executable = false)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
    file.close();
    // The owner-only execute bit lets sshd's shell run the written script as a tool.
    if (executable)
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The processes whose process group is `group`.
int processesInGroup(qint64 group)
{
    // Counts every process whose /proc/<pid>/stat lists `group` as its process group, leaving out
    // zombies.
    int count = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name in parentheses may itself contain spaces or ')', so parsing starts
        // after the last ')' plus the following space. For "123 (sleep) S 1 456 …" the fields are
        // ["S", "1", "456", …]: the state, the parent pid and the process group.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == group && fields[0] != "Z")
            ++count;
    }
    return count;
}

// The automation handler needs a sandbox service for its destructive tools; this one is never
// asked to do anything.
class GuestCommandSandboxFake final : public EphemeralSandboxServicing
{
public:
    // Throws if called; none of the tests below reaches it.
    Task<std::shared_ptr<VMRecord>> createSandbox(std::shared_ptr<VMRecord>, double, bool, ModelContext *) override
    {
        throw std::logic_error("unused");
    }
    void keep(VMRecord &, ModelContext *) override {}
    void extend(VMRecord &, double, const QDateTime &, ModelContext *) override {}
    Task<QStringList> reap(QDateTime, ModelContext *) override { throw std::logic_error("unused"); }
};

} // namespace

// One real sshd on 127.0.0.1 for the whole run, as a Linux guest and, through a PATH led by
// fake Windows tools, as a Windows guest's OpenSSH Server.
class GuestCommandServiceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    // Started in initTestCase and restarted by changedHostKeyAndMissingSftp with another host key;
    // every later slot sees that restarted server.
    test::SSHDServer m_sshd;
    // Re-read after each start, because the restarted server's port is taken from m_sshd again
    // rather than assumed.
    int m_port = 0;
    // Private key path that initTestCase authorizes on the server; records get it unless vm is
    // told otherwise.
    QString m_userKey;
    // Drives the service's command time-outs, so timedOutCommandIsKilledInTheGuest can reach one
    // without waiting.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<GuestCommandService> m_service;

    QString path(const QString &name) const { return m_folder.filePath(name); }

    // The bin folder comes first on the server's PATH, so the fake chcp and wc win over the system
    // tools. Leaving out the sftp subsystem makes the server refuse SFTP transfers.
    bool startSSHD(const QString &hostKey, bool withSftp)
    {
        QByteArray config = "SetEnv PATH=" + path(QStringLiteral("bin")).toUtf8() + ":/usr/bin:/bin\n";
        if (withSftp)
            config += "Subsystem sftp /usr/lib/openssh/sftp-server\n";
        const bool started = m_sshd.start(m_folder.path(), hostKey, path(QStringLiteral("authorized_keys")), config);
        // The port is recorded even when the start failed; callers check the returned flag.
        m_port = m_sshd.port();
        return started;
    }

    void stopSSHD() { m_sshd.stop(); }

    // Every record logs in as root. Without the user key the service falls back to the key
    // GuestKeyStore keeps for the record's id, which the server accepts only after
    // authorizeOwnKey.
    std::shared_ptr<VMRecord> vm(VMOSType os, const QString &name, bool withUserKey = true)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = os;
        fields.vmPath = path(QStringLiteral("bundle-") + name);
        fields.sshUsername = QStringLiteral("root");
        if (withUserKey)
            fields.sshPrivateKeyPath = m_userKey;
        return std::make_shared<VMRecord>(fields);
    }

    // Appends the VM's own public key from GuestKeyStore to the server's authorized_keys. sshd
    // reads that file on each login, so no restart is needed.
    void authorizeOwnKey(const VMRecord &record)
    {
        const auto pair = test::runTask(GuestKeyStore::keyPair(record.id()));
        QFile keys(path(QStringLiteral("authorized_keys")));
        QVERIFY(keys.open(QIODevice::Append));
        keys.write(pair.publicKey.toUtf8() + '\n');
    }

    GuestSSHEndpoint endpoint() const { return {QStringLiteral("127.0.0.1"), m_port}; }

    // Hidden entries count too, so a leftover staged key file cannot pass unnoticed.
    bool stagingIsEmpty() { return QDir(m_service->stagingFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

private Q_SLOTS:
    // host_a serves first and host_b later, to present a changed host key. `-N ""` leaves the keys
    // without a passphrase so ssh runs in batch mode.
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        QVERIFY(runTool(sshKeygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                    QStringLiteral("-N"), QString(), QStringLiteral("-f"),
                                    path(QStringLiteral("host_a"))}));
        QVERIFY(runTool(sshKeygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                    QStringLiteral("-N"), QString(), QStringLiteral("-f"),
                                    path(QStringLiteral("host_b"))}));
        m_userKey = path(QStringLiteral("user_key"));
        QVERIFY(runTool(sshKeygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                    QStringLiteral("-N"), QString(), QStringLiteral("-f"), m_userKey}));
        // At first only the user key is authorized; VMs without it are added by authorizeOwnKey.
        QFile::copy(m_userKey + QStringLiteral(".pub"), path(QStringLiteral("authorized_keys")));
        QDir().mkpath(path(QStringLiteral("bin")));
        // Fake Windows tools: chcp counts its calls and prints the code page of the moment.
        writeFile(path(QStringLiteral("bin/chcp")),
                  ("#!/bin/sh\necho x >> '" + path(QStringLiteral("chcp-calls")) + "'\n"
                   "printf 'Active code page: %s\\r\\n' \"$(cat '" + path(QStringLiteral("codepage")) + "')\"\n")
                      .toUtf8(), true);
        // A size probe that undercounts, to let a file "grow" after it.
        writeFile(path(QStringLiteral("bin/wc")),
                  ("#!/bin/sh\nif [ -f '" + path(QStringLiteral("undercount")) + "' ]; then cat >/dev/null; echo 1; "
                   "else exec /usr/bin/wc \"$@\"; fi\n").toUtf8(), true);
        // Starts with host_a and with SFTP, which the transfer tests need.
        QVERIFY(startSSHD(path(QStringLiteral("host_a")), true));
        m_clock = std::make_unique<ManualClock>();
        // Default Programs, unlike refusedCredentialsStartNothing, which points at programs that
        // do not exist.
        m_service = std::make_unique<GuestCommandService>(GuestCommandService::Programs{}, m_clock.get());
    }

    void cleanupTestCase()
    {
        m_service.reset();
        stopSSHD();
    }

    void argumentVectors_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port"); // 0: none
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QStringList>("sshTail");
        QTest::addColumn<QStringList>("scpTail");
        // ssh takes the port as -p and scp as -P. The username goes as "-l -u" after the options
        // and as "User=-u" for scp, and "--" ends the options before the host.
        QTest::newRow("ipv4, port, key")
            << "10.0.0.2" << 47100 << true
            << QStringList{"-i", "/k", "-o", "IdentitiesOnly=yes", "-p", "47100", "-l", "-u", "--",
                           "10.0.0.2", "cmd"}
            << QStringList{"-i", "/k", "-o", "IdentitiesOnly=yes", "-P", "47100", "-o", "User=-u",
                           "--", "/local", "10.0.0.2:/remote"};
        // Without a port, no -p/-P appears, and without a key neither -i nor IdentitiesOnly does.
        // The tail's leading "-o ConnectTimeout=10" then overlaps the end of the common head. scp
        // wraps the IPv6 host in brackets before ":/remote".
        QTest::newRow("ipv6, no port, no key")
            << "fe80::1" << 0 << false
            << QStringList{"-o", "ConnectTimeout=10", "-l", "-u", "--", "fe80::1", "cmd"}
            << QStringList{"-o", "ConnectTimeout=10", "-o", "User=-u", "--", "/local", "[fe80::1]:/remote"};
    }

    void argumentVectors()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, withKey);
        QFETCH(QStringList, sshTail);
        QFETCH(QStringList, scpTail);
        GuestCommandService::Credentials credentials;
        credentials.username = QStringLiteral("-u"); // the vectors keep it an operand, never an option
        if (withKey)
            credentials.privateKeyPath = QStringLiteral("/k");
        // The known-hosts path and alias end up as UserKnownHostsFile=/kh and
        // HostKeyAlias=halvane-vm-x in the common head.
        credentials.hostKeys = {QStringLiteral("/kh"), QStringLiteral("halvane-vm-x")};
        const QStringList head{"-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                               "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=/kh", "-o",
                               "GlobalKnownHostsFile=/dev/null", "-o", "HostKeyAlias=halvane-vm-x", "-o",
                               "CheckHostIP=no", "-o", "UpdateHostKeys=no", "-o", "LogLevel=ERROR", "-o",
                               "ConnectTimeout=10"};
        // A port of 0 in the table means no port at all.
        const GuestSSHEndpoint target{host, port ? std::optional(port) : std::nullopt};
        const QStringList ssh = GuestCommandService::sshArguments(credentials, target, QStringLiteral("cmd"));
        QCOMPARE(ssh.mid(0, head.size()), head);
        QCOMPARE(ssh.mid(ssh.size() - sshTail.size()), sshTail);
        // The head has 20 items. With a key the ssh vector is 20 + 11 = 31 items; without one it
        // is 20 + 7 − 2 = 25, because the tail's first two items are the head's last two.
        QCOMPARE(ssh.size(), head.size() + sshTail.size() - (withKey ? 0 : 2));
        const QStringList scp = GuestCommandService::scpArguments(
            credentials, target, QStringLiteral("/local"), GuestCommandService::remoteOperand(target, QStringLiteral("/remote")));
        // scp starts with -B, and the shared options follow it, which is why the head comparison
        // begins at index 1.
        QCOMPARE(scp.first(), QStringLiteral("-B"));
        QVERIFY(!scp.contains(QStringLiteral("-q")) && !scp.contains(QStringLiteral("-O")));
        QCOMPARE(scp.mid(1, head.size()), head);
        QCOMPARE(scp.mid(scp.size() - scpTail.size()), scpTail);
    }

    // An empty username counts as SSH not being set up. A leading hyphen or a tab is rejected as
    // an invalid configuration.
    void refusedCredentialsStartNothing_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<int>("code");
        QTest::newRow("empty") << "" << int(HalvaneError::Kind::guestSSHNotConfigured);
        QTest::newRow("hyphen") << "-oProxyCommand=x" << int(HalvaneError::Kind::invalidConfiguration);
        QTest::newRow("tab") << "ro\tot" << int(HalvaneError::Kind::invalidConfiguration);
    }

    void refusedCredentialsStartNothing()
    {
        QFETCH(QString, username);
        QFETCH(int, code);
        // Programs that do not exist: a started process would be a launch error instead.
        GuestCommandService service({QStringLiteral("/nonexistent/ssh"), QStringLiteral("/nonexistent/scp")},
                                    m_clock.get());
        // The username argument overrides the record's root, and the check fails with HalvaneError
        // before any program is launched.
        try {
            test::runTask(service.run(vm(VMOSType::linux, QStringLiteral("refused")), endpoint(),
                                      QStringLiteral("true"), username, 10));
            QFAIL("no error");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.code(), code);
        }
        // With acceptable credentials the missing program is what fails, after the staged key.
        QVERIFY_THROWS_EXCEPTION(PlatformError,
                                 test::runTask(service.run(vm(VMOSType::linux, QStringLiteral("missing")),
                                                           endpoint(), QStringLiteral("true"),
                                                           std::nullopt, 10)));
        // The staged key is removed even though launching the program failed.
        QVERIFY(QDir(service.stagingFolder()).isEmpty());
    }

    void commandRunsWithTheChosenKey()
    {
        auto record = vm(VMOSType::linux, QStringLiteral("linux"));
        const GuestCommandResult result = test::runTask(m_service->run(
            record, endpoint(), QStringLiteral("printf 'out'; printf '  warn\\n' >&2; exit 3"),
            std::nullopt, 20));
        // The guest's exit code 3 is returned as a result, not thrown.
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.stdout, QByteArray("out"));
        // stdout keeps its raw bytes, while stderr comes back as text with the surrounding
        // whitespace trimmed: "  warn\n" becomes "warn".
        QCOMPARE(result.stderrText, QStringLiteral("warn"));
        // A Linux guest gets UTF-8 and no code page, since chcp is only consulted for Windows.
        QCOMPARE(result.textEncoding, QStringLiteral("UTF-8"));
        QVERIFY(!result.codePage && !result.timedOut && !result.outputTruncated);
        QVERIFY(stagingIsEmpty());
    }

    void timedOutCommandIsKilledInTheGuest()
    {
        auto record = vm(VMOSType::linux, QStringLiteral("slow"));
        const QDir tmp(QStringLiteral("/tmp"));
        // Pid files left by earlier runs are noted so that only the one for this command is picked
        // up.
        const QStringList before = tmp.entryList({QStringLiteral("halvane-run-*.pid")});
        auto task = m_service->run(record, endpoint(), QStringLiteral("sleep 300"), std::nullopt, 60);
        QString pidFile;
        // Waits up to 15 seconds for the command's pid file to appear. Guest and host share /tmp
        // here because the guest is this machine.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            for (const QString &name : tmp.entryList({QStringLiteral("halvane-run-*.pid")}))
                if (!before.contains(name))
                    pidFile = tmp.filePath(name);
            return !pidFile.isEmpty();
        }()), 15'000);
        // The file name carries 16 lowercase hex digits.
        QVERIFY(QFileInfo(pidFile).fileName().contains(QRegularExpression(QStringLiteral("^halvane-run-[0-9a-f]{16}\\.pid$"))));
        const auto readGroup = [&] {
            QFile file(pidFile);
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
        };
        // The file can exist before its content is written, so this waits until it holds a process
        // group id.
        QTRY_VERIFY(readGroup() > 0);
        const qint64 group = readGroup();
        QVERIFY(processesInGroup(group) > 0);
        // Moving the manual clock by 60 s reaches the 60-second time-out given to run.
        m_clock->advance(Milliseconds(60'000));
        const GuestCommandResult result = test::runTask(task);
        QVERIFY(result.timedOut);
        // Killing happens in the guest, so every non-zombie process of that group disappears, and
        // the pid file goes with it.
        QTRY_COMPARE(processesInGroup(group), 0);
        QVERIFY(!QFile::exists(pidFile));
        QVERIFY(stagingIsEmpty());
    }

    void windowsCodePages()
    {
        // Byte 0x82, written by printf as \202, is é in code page 850.
        writeFile(path(QStringLiteral("codepage")), "850");
        auto record = vm(VMOSType::windows, QStringLiteral("windows"), false);
        authorizeOwnKey(*record);
        // Two rounds on the same record: both report 850, while chcp is logged once below.
        for (int round = 0; round < 2; ++round) {
            const GuestCommandResult result = test::runTask(m_service->run(
                record, endpoint(), QStringLiteral("printf '\\202t\\202'; printf '\\202' >&2"), std::nullopt, 20));
            QCOMPARE(result.exitCode, 0);
            QCOMPARE(result.codePage, std::optional<qint32>(850));
            QCOMPARE(GuestTextEncoding::decode(result.stdout, result.textEncoding), QStringLiteral("été"));
            QCOMPARE(result.stderrText, QStringLiteral("é"));
        }
        QFile calls(path(QStringLiteral("chcp-calls")));
        QVERIFY(calls.open(QIODevice::ReadOnly));
        // One call for two commands: the code page probed on the first command is remembered for
        // this VM. The VM below gets 99999, so it is probed again.
        QCOMPARE(calls.readAll(), QByteArray("x\n"));

        // An unknown code page is still reported, but the output is treated as UTF-8.
        writeFile(path(QStringLiteral("codepage")), "99999");
        auto unknown = vm(VMOSType::windows, QStringLiteral("windows-unknown"), false);
        authorizeOwnKey(*unknown);
        const GuestCommandResult result =
            test::runTask(m_service->run(unknown, endpoint(), QStringLiteral("echo hi"), std::nullopt, 20));
        QCOMPARE(result.codePage, std::optional<qint32>(99999));
        QCOMPARE(result.textEncoding, QStringLiteral("UTF-8"));
        QCOMPARE(result.stdout, QByteArray("hi\n"));
    }

    void codePageParsing_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<qint64>("expected"); // 0: none
        QTest::newRow("english") << "Active code page: 65001\r\n" << qint64(65001);
        // The last run of digits is taken, so "12" is skipped in favour of 850.
        QTest::newRow("last run") << "Page 12 de codes active : 850" << qint64(850);
        QTest::newRow("none") << "no digits" << qint64(0);
        // A code page of 0 is treated as no code page, as when there are no digits at all.
        QTest::newRow("zero") << "code page 0" << qint64(0);
    }

    void codePageParsing()
    {
        QFETCH(QString, output);
        QFETCH(qint64, expected);
        QCOMPARE(GuestTextEncoding::codePage(output).value_or(0), expected);
        // 2^33 does not fit a 32-bit code page, and the name falls back to UTF-8.
        QCOMPARE(GuestTextEncoding::encodingName(qint64(1) << 33), QStringLiteral("UTF-8"));
    }

    void ownerOnlyFile()
    {
        const QString file = path(QStringLiteral("secret"));
        // The first write creates the file with mode 0600.
        GuestCommandService::writeOwnerOnlyFile("key", file);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        // Writing over an existing file throws, and so does writing through a symbolic link, whose
        // missing target stays uncreated.
        QVERIFY_THROWS_EXCEPTION(FileError, GuestCommandService::writeOwnerOnlyFile("x", file));
        QFile::link(path(QStringLiteral("elsewhere")), path(QStringLiteral("link")));
        QVERIFY_THROWS_EXCEPTION(FileError, GuestCommandService::writeOwnerOnlyFile("x", path(QStringLiteral("link"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("elsewhere"))));
        // The staging folder that holds keys during runs is 0700.
        QCOMPARE(::stat(QFile::encodeName(m_service->stagingFolder()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
    }

    void transfers()
    {
        auto record = vm(VMOSType::linux, QStringLiteral("files"));
        // The remote name contains a space and an apostrophe, so the path must survive the remote
        // shell's quoting.
        const QString remote = path(QStringLiteral("remote it's.bin"));
        // An empty upload still creates the file, at zero bytes.
        test::runTask(m_service->upload(record, endpoint(), QByteArray(), remote, std::nullopt, 20));
        QVERIFY(QFile::exists(remote));
        QCOMPARE(QFileInfo(remote).size(), 0);

        const QByteArray data(1000, 'z');
        test::runTask(m_service->upload(record, endpoint(), data, remote, std::nullopt, 20));
        // A limit equal to the size (1000 bytes) succeeds, and one byte less fails with the size
        // named.
        QCOMPARE(test::runTask(m_service->download(record, endpoint(), remote, 1000, std::nullopt, 20)), data);
        try {
            test::runTask(m_service->download(record, endpoint(), remote, 999, std::nullopt, 20));
            QFAIL("no error");
        } catch (const GuestFileTransferError &error) {
            QCOMPARE(error.message(), remote + QStringLiteral(" is 1000 bytes, more than the 999-byte limit for "
                                                             "download_file. Compress it or split it in the guest first."));
        }
        // With the undercount marker the fake wc reports 1 byte, so the size check passes. The
        // transfer then finds more than 999 bytes and reports growth instead.
        writeFile(path(QStringLiteral("undercount")), "");
        try {
            test::runTask(m_service->download(record, endpoint(), remote, 999, std::nullopt, 20));
            QFAIL("no error");
        } catch (const GuestFileTransferError &error) {
            QCOMPARE(error.message(), remote + QStringLiteral(" grew past the 999-byte limit while it was being downloaded."));
        }
        QFile::remove(path(QStringLiteral("undercount")));
        try {
            // A missing file is reported with the path twice: once in the lead-in and once in the
            // guest's message.
            test::runTask(m_service->download(record, endpoint(), remote + u'x', 999, std::nullopt, 20));
            QFAIL("no error");
        } catch (const GuestFileTransferError &error) {
            QCOMPARE(error.message(), QStringLiteral("Could not read ") + remote + QStringLiteral("x in the guest: No such file: ")
                                          + remote + u'x');
        }
        QVERIFY(stagingIsEmpty());
    }

    // No authorizeOwnKey here, so the server rejects the VM's key. The download failure carries
    // the same hint windowsSSHHint gives for exit 255 with "Permission Denied".
    void windowsProbeFailureGetsTheHint()
    {
        auto record = vm(VMOSType::windows, QStringLiteral("windows-unauthorized"), false);
        try {
            test::runTask(m_service->download(record, endpoint(), QStringLiteral("C:/a.txt"), 10, std::nullopt, 20));
            QFAIL("no error");
        } catch (const GuestFileTransferError &error) {
            QCOMPARE(error.message(), *windowsSSHHint(255, QStringLiteral("Permission Denied")));
        }
    }

    void transferFailures_data()
    {
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<QString>("expected");
        // A time-out wins even over exit status 0.
        QTest::newRow("time-out despite 0") << true << 0 << "" << "Timed out trying to upload to /p.";
        QTest::newRow("success") << false << 0 << "" << "";
        // With an empty stderr the message falls back to the scp exit code.
        QTest::newRow("status only") << false << 1 << "" << "Could not upload to /p: scp exit code 1";
        // The "subsystem request failed" text gets the missing-SFTP advice appended after the
        // guest's stderr.
        QTest::newRow("sftp") << false << 255 << "subsystem request failed on channel 0"
                              << "Could not upload to /p: subsystem request failed on channel 0 The guest's "
                                 "SSH server has no SFTP subsystem; install it (on Alpine: apk add "
                                 "openssh-sftp-server).";
    }

    void transferFailures()
    {
        QFETCH(bool, timedOut);
        QFETCH(int, exitCode);
        QFETCH(QString, stderrText);
        QFETCH(QString, expected);
        GuestCommandResult result;
        result.timedOut = timedOut;
        result.exitCode = exitCode;
        result.stderrText = stderrText;
        try {
            GuestCommandService::throwIfTransferFailed(result, QStringLiteral("upload to"), QStringLiteral("/p"));
            // Only the success row reaches this line, since every other row throws.
            QVERIFY(expected.isEmpty());
        } catch (const GuestFileTransferError &error) {
            QCOMPARE(error.message(), expected);
        }
    }

    void windowsHints_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<QString>("starts"); // empty: no hint
        // Only exit code 255, ssh's own failure status, gets a hint.
        QTest::newRow("not 255") << 1 << "Permission denied" << "";
        QTest::newRow("username") << 255 << "remote username contains invalid characters"
                                  << "The SSH username for this VM contains characters";
        // The upper-case text still matches, so the check ignores case.
        QTest::newRow("denied") << 255 << "PERMISSION DENIED (publickey)" << "OpenSSH Server is reachable";
        QTest::newRow("no auth") << 255 << "No supported authentication methods available"
                                 << "OpenSSH Server is reachable";
        // Any other 255 failure is treated as the server not being reached.
        QTest::newRow("other") << 255 << "Connection refused" << "Could not reach OpenSSH Server";
    }

    void windowsHints()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, stderrText);
        QFETCH(QString, starts);
        const auto hint = windowsSSHHint(exitCode, stderrText);
        QCOMPARE(hint.has_value(), !starts.isEmpty());
        if (hint)
            QVERIFY(hint->startsWith(starts));
    }

    // Last: the server restarts with another host key and without SFTP.
    void changedHostKeyAndMissingSftp()
    {
        auto known = vm(VMOSType::linux, QStringLiteral("known"));
        // This first connection records host_a's key for the VM. The command's own exit 255 comes
        // back as a result, not as an error.
        QCOMPARE(test::runTask(m_service->run(known, endpoint(), QStringLiteral("exit 255"), std::nullopt, 20)).exitCode, 255);
        stopSSHD();
        // From here on the server shows host_b and has no SFTP;
        // hostKeyResetThroughTheAutomationTool runs against this server.
        QVERIFY(startSSHD(path(QStringLiteral("host_b")), false));
        try {
            test::runTask(m_service->run(known, endpoint(), QStringLiteral("true"), std::nullopt, 20));
            QFAIL("no error");
        } catch (const GuestHostKeyChangedError &error) {
            QCOMPARE(error.vmName(), QStringLiteral("known"));
        }
        // Uploads are refused the same way once the remembered key differs.
        QVERIFY_THROWS_EXCEPTION(GuestHostKeyChangedError,
                                 test::runTask(m_service->upload(known, endpoint(), "x", path(QStringLiteral("u")), std::nullopt, 20)));
        // A VM with no remembered key accepts host_b, so its upload gets as far as the missing
        // SFTP subsystem.
        auto fresh = vm(VMOSType::linux, QStringLiteral("fresh"));
        try {
            test::runTask(m_service->upload(fresh, endpoint(), "x", path(QStringLiteral("u")), std::nullopt, 20));
            QFAIL("no error");
        } catch (const GuestFileTransferError &error) {
            QVERIFY2(error.message().endsWith(QStringLiteral("The guest's SSH server has no SFTP subsystem; install it (on Alpine: apk add openssh-sftp-server).")),
                     qPrintable(error.message()));
        }
        QVERIFY(stagingIsEmpty());
    }

    // The server now shows host_b's key while the VM remembers host_a's: the automation tool
    // forgets the old key, and the next command trusts and remembers the new one.
    void hostKeyResetThroughTheAutomationTool()
    {
        auto known = vm(VMOSType::linux, QStringLiteral("known"));
        const SSHHostKeyVerification verification = GuestHostKeyStore::verification(known->id());
        const QString knownHosts = verification.knownHostsPath;
        QFile oldKey(path(QStringLiteral("host_a.pub")));
        QVERIFY(oldKey.open(QIODevice::ReadOnly));
        // The known-hosts line is the alias followed by the type, key and comment of host_a.pub,
        // so the file again names the old key.
        files::writeInPlace(knownHosts, verification.hostKeyAlias.toUtf8() + ' ' + oldKey.readAll());
        QVERIFY_THROWS_EXCEPTION(GuestHostKeyChangedError,
                                 test::runTask(m_service->run(known, endpoint(), QStringLiteral("true"), std::nullopt, 20)));

        UserDefaults defaults(path(QStringLiteral("defaults.json")));
        SettingsService settings(defaults);
        // Destructive tools are enabled in the settings given to the handler, which then runs
        // reset_ssh_host_key below.
        settings.setMCPDestructiveToolsEnabled(true);
        QDir().mkpath(path(QStringLiteral("store")));
        std::unique_ptr<ModelContainer> container = PersistenceStore::makeModelContainer(path(QStringLiteral("store")));
        test::AutomationVMServiceFake vms;
        vms.list.append(known);
        test::AutomationSnapshotServiceFake snapshots;
        GuestCommandSandboxFake sandboxes;
        MCPRequestHandler handler(MCPRequestHandler::Dependencies{
            &vms, &snapshots, &container->mainContext(), [] { return std::optional<QString>(); }, &sandboxes,
            &settings, nullptr, m_clock.get(), QStringLiteral("1")});
        const JsonObject arguments{{QStringLiteral("vm"), QStringLiteral("known")}};
        // The tool finds the VM by name through the fake VM service, and its first text content is
        // a JSON object.
        const JsonObject result = test::runTask(handler.callTool(QStringLiteral("reset_ssh_host_key"), arguments));
        const QJsonObject answer =
            QJsonDocument::fromJson(MCPRequestHandler::firstText(result).value_or(QString()).toUtf8()).object();
        QCOMPARE(answer.value(QStringLiteral("forgotten")), QJsonValue(true));
        // Forgetting deletes the known-hosts file outright.
        QVERIFY(!QFileInfo::exists(knownHosts));

        // With nothing remembered, the next command accepts host_b's key.
        QCOMPARE(test::runTask(m_service->run(known, endpoint(), QStringLiteral("true"), std::nullopt, 20)).exitCode, 0);
        QFile newKey(path(QStringLiteral("host_b.pub")));
        QVERIFY(newKey.open(QIODevice::ReadOnly));
        // The key blob is the second space-separated field of the .pub file, after the key type.
        const QByteArray newKeyBlob = newKey.readAll().split(' ').value(1);
        QFile remembered(knownHosts);
        QVERIFY(remembered.open(QIODevice::ReadOnly));
        QVERIFY(remembered.readAll().contains(newKeyBlob)); // for the next connection
        // A second command succeeds against the key remembered by the first.
        QCOMPARE(test::runTask(m_service->run(known, endpoint(), QStringLiteral("true"), std::nullopt, 20)).exitCode, 0);
    }
};

HALVANE_TEST_MAIN(GuestCommandServiceTest)
#include "tst_guestcommandservice.moc"
