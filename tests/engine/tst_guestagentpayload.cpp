/*
 * Tests the guest agent payload: the three files that GuestAgentPayload writes, per-VM staging
 * through GuestAgentPayloadStore, and the Python agent script running under the host's python3.
 * initTestCase stages a payload and starts one agent on a Unix socket in a short temporary folder.
 * Most cases send hand-built frames to that socket through ask or request and inspect the parsed
 * head and blob. Other cases call the agent's Python functions from inline scripts, parse the
 * installer with /bin/sh, or start a second agent on a pseudo-terminal to check the serial path.
 * The shared agent is killed in cleanupTestCase.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "support/JsonLookup.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QtEndian>
#include <QUuid>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace halvane;

namespace {

// Fixed interpreter path; initTestCase fails at once if it is missing.
const QString Python = QStringLiteral("/usr/bin/python3");

// Keeps only the permission bits; a failed stat gives 0, so a missing path never matches an
// expected mode.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode & 0777;
}

// The frame format's 4-byte big-endian length, built here with qToBigEndian and not through
// GuestAgentFrame.
QByteArray lengthPrefix(quint32 length)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(length, bytes.data());
    return bytes;
}

// A request frame with the given head and a blob length of zero.
QByteArray frame(const QByteArray &head)
{
    return lengthPrefix(quint32(head.size())) + head + lengthPrefix(0);
}

// received is true only when the blob that arrived has exactly the declared length; a default
// Answer, where nothing was parsed, leaves it false.
struct Answer
{
    JsonValue head;
    QByteArray blob;
    bool received = false;
};

// Sends bytes on one connection and reads the answer frame until the agent closes it.
Answer ask(const QString &socketPath, const QByteArray &bytes, int timeoutMs = 30000)
{
    // Gives up with a default Answer if connecting takes more than 5 seconds.
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(bytes);
    socket.flush();
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    // Polls every 100 ms until the agent closes the connection or timeoutMs passes, collecting
    // everything it sent.
    while (timer.elapsed() < timeoutMs) {
        received += socket.readAll();
        if (socket.state() == QLocalSocket::UnconnectedState)
            break;
        socket.waitForReadyRead(100);
    }
    // Picks up bytes that arrived together with the close.
    received += socket.readAll();
    // 8 bytes, the two length prefixes, is the smallest frame; anything shorter means no answer.
    if (received.size() < 8)
        return {};
    const quint32 headLength = qFromBigEndian<quint32>(received.constData());
    // The blob length sits at offset 4 + headLength, so the head must be complete before it can be
    // read.
    if (received.size() < qint64(headLength) + 8)
        return {};
    const quint32 blobLength = qFromBigEndian<quint32>(received.constData() + 4 + headLength);
    Answer answer;
    answer.head = parseJson(received.mid(4, headLength));
    // The blob is everything after the second prefix, so extra bytes make received false just as
    // missing ones do; for example, a 20-byte head with blob length 5 needs exactly 33 bytes.
    answer.blob = received.mid(8 + headLength);
    answer.received = answer.blob.size() == qint64(blobLength);
    return answer;
}

// Writes the JSON object compactly and sends it as one frame.
Answer request(const QString &socketPath, const JsonObject &head, int timeoutMs = 30000)
{
    return ask(socketPath, frame(writeJson(JsonValue(head), JsonFormat::Compact)), timeoutMs);
}

const JsonValue &member(const Answer &answer, const char *key)
{
    return test::member(answer.head, key);
}

using test::text;

// Compares each /proc entry's cmdline, where every argument ends in a NUL byte, with commandLine
// exactly; entries that cannot be read are skipped.
bool processRunningWith(const QByteArray &commandLine)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        QFile file(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        if (file.open(QIODevice::ReadOnly) && file.readAll() == commandLine)
            return true;
    }
    return false;
}

} // namespace

class GuestAgentPayloadTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(Python), "python3 is needed to run the guest agent");
        // A fresh UUID gives this run its own staging folder.
        m_staged = GuestAgentPayloadStore::stage(QUuid::createUuid());
        // Unix socket paths are short; the staging folder's may not be.
        QVERIFY(m_socketFolder.isValid());
        m_socket = m_socketFolder.filePath(QStringLiteral("a.sock"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // This variable names the Unix socket the agent listens on.
        environment.insert(QStringLiteral("HALVANE_GUEST_AGENT_UNIX_SOCKET"), m_socket);
        m_agent.setProcessEnvironment(environment);
        m_agent.start(Python, {m_staged + QStringLiteral("/halvane-guest-agent.py")});
        QVERIFY(m_agent.waitForStarted(10000));
        QVERIFY(test::waitForListeningSocket(m_socket, 10000));
        // The agent's banner comes on standard error, so reads switch to that channel before
        // waiting for the first line.
        m_agent.setReadChannel(QProcess::StandardError);
        QVERIFY(m_agent.canReadLine() || m_agent.waitForReadyRead(10000));
        // The banner gives agent version 6, the same number that ping reports as agentVersion.
        QCOMPARE(m_agent.readAllStandardError(),
                 QByteArray("Halvane guest agent 6 listening on ") + QFile::encodeName(m_socket) + '\n');
    }

    void cleanupTestCase()
    {
        // The agent is shared by all cases, so it is stopped only once, here.
        m_agent.kill();
        m_agent.waitForFinished(10000);
    }

    void materializeWritesTheThreeFiles()
    {
        QTemporaryDir root;
        // The parent folders a and b do not exist yet, so materialize must create them.
        const QString folder = root.filePath(QStringLiteral("a/b/payload"));
        GuestAgentPayload::materialize(folder);
        QStringList names = QDir(folder).entryList(QDir::Files);
        names.sort();
        QCOMPARE(names, (QStringList{"README.txt", "halvane-guest-agent.py", "install.sh"}));
        // The folder is private to its owner, both scripts are executable and the readme is
        // read-only for others.
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(modeOf(folder + QStringLiteral("/install.sh")), mode_t(0755));
        QCOMPARE(modeOf(folder + QStringLiteral("/halvane-guest-agent.py")), mode_t(0755));
        QCOMPARE(modeOf(folder + QStringLiteral("/README.txt")), mode_t(0644));
        QCOMPARE(files::read(folder + QStringLiteral("/install.sh")), GuestAgentPayload::installerScript());
        QCOMPARE(files::read(folder + QStringLiteral("/halvane-guest-agent.py")), GuestAgentPayload::agentScript());
        QVERIFY(GuestAgentPayload::readme().startsWith("Halvane guest agent\n===================\n\n"));
        QVERIFY(GuestAgentPayload::readme().endsWith("/etc/systemd/system/halvane-guest-agent.service\n"));

        // A second staging replaces what a user or an older build left there.
        files::writeInPlace(folder + QStringLiteral("/install.sh"), "echo tampered\n");
        GuestAgentPayload::materialize(folder);
        QCOMPARE(files::read(folder + QStringLiteral("/install.sh")), GuestAgentPayload::installerScript());

        // The hash is the lowercase hex SHA-256 of the installer text; the agent's hash is checked
        // only for its 64-character length.
        QCOMPARE(GuestAgentPayload::installerScriptSHA256(),
                 QString::fromLatin1(QCryptographicHash::hash(GuestAgentPayload::installerScript(),
                                                              QCryptographicHash::Sha256).toHex()));
        QCOMPARE(GuestAgentPayload::agentScriptSHA256().size(), 64);
    }

    void eachVMHasItsOwnStagingFolder()
    {
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();
        const QString firstFolder = GuestAgentPayloadStore::stage(first);
        const QString secondFolder = GuestAgentPayloadStore::stage(second);
        // The folder is applicationData/GuestAgent/ followed by the UUID in upper case without
        // braces.
        QCOMPARE(firstFolder, Directories::applicationData() + QStringLiteral("/GuestAgent/")
                                  + first.toString(QUuid::WithoutBraces).toUpper());
        QVERIFY(firstFolder != secondFolder);
        QCOMPARE(GuestAgentPayloadStore::stagingFolder(first), firstFolder);
        // Removing one VM's staging must leave the other VM's files in place.
        GuestAgentPayloadStore::removeStaging(first);
        QVERIFY(!QFileInfo::exists(firstFolder));
        QVERIFY(QFileInfo::exists(secondFolder + QStringLiteral("/install.sh")));
        GuestAgentPayloadStore::removeStaging(first); // already gone: nothing happens
    }

    void scriptsParse()
    {
        QProcess shell;
        // sh -n parses the installer without running it, so only a syntax error gives a nonzero
        // exit.
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-n"), m_staged + QStringLiteral("/install.sh")});
        QVERIFY(shell.waitForFinished(10000));
        QCOMPARE(shell.exitCode(), 0);
    }

    void installerRefusesToRunAsAnotherUser()
    {
        // A folder anyone can read, so the installer can be run as "nobody".
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/halvane-installer-XXXXXX"));
        // In Qt's permission flags this is full access for the owner and read and search for group
        // and others.
        QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7755)));
        const QString script = folder.filePath(QStringLiteral("install.sh"));
        // The script is readable by everyone but not executable, so it runs through sh.
        files::writeAtomically(script, GuestAgentPayload::installerScript(),
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                   | QFileDevice::ReadOther);
        QProcess installer;
        // As root, setpriv drops to uid and gid 65534 with no supplementary groups; any other user
        // already lacks root and runs the script directly.
        if (::geteuid() == 0)
            installer.start(QStringLiteral("/usr/bin/setpriv"),
                            {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", script});
        else
            installer.start(QStringLiteral("/bin/sh"), {script});
        QVERIFY(installer.waitForFinished(10000));
        // The installer must stop with exit code 1 and print exactly this message with the
        // script's path.
        QCOMPARE(installer.exitCode(), 1);
        QCOMPARE(installer.readAllStandardError(),
                 "This installer must run as root. Try: sudo sh " + QFile::encodeName(script) + '\n');
    }

    void ping()
    {
        QProcess version;
        // Asks the same interpreter for its version, to compare with the pythonVersion the agent
        // reports.
        version.start(Python, {"-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"});
        QVERIFY(version.waitForFinished(10000));

        // The id sent must come back unchanged in the answer.
        const Answer answer = request(m_socket, {{"op", "ping"}, {"version", 1}, {"id", "7d2e"}});
        QVERIFY(answer.received);
        QVERIFY(answer.blob.isEmpty());
        QCOMPARE(member(answer, "version").toInt64(), 1);
        QCOMPARE(member(answer, "agentVersion").toInt64(), 6);
        QCOMPARE(text(member(answer, "id")), QStringLiteral("7d2e"));
        QCOMPARE(text(member(answer, "pythonVersion")), QString::fromUtf8(version.readAllStandardOutput()).trimmed());
        QVERIFY(!text(member(answer, "os")).isEmpty());
        // These depend on the machine running the test, so either null or a string is accepted.
        QVERIFY(member(answer, "screenshotTool").isNull() || member(answer, "screenshotTool").isString());
        QVERIFY(member(answer, "sessionUser").isNull() || member(answer, "sessionUser").isString());
    }

    void exec()
    {
        // stdout carries a NUL byte and stderr has padding around "err"; the shell exits with 3.
        const Answer answer = request(m_socket, {{"op", "exec"}, {"version", 1},
                                                 {"command", "printf 'out\\0put'; printf '  err \\n' >&2; exit 3"}});
        QVERIFY(answer.received);
        // The blob is raw stdout, 7 bytes including the NUL.
        QCOMPARE(answer.blob, QByteArray("out\0put", 7));
        QCOMPARE(member(answer, "version").toInt64(), 1);
        QCOMPARE(member(answer, "exitCode").toInt64(), 3);
        QCOMPARE(text(member(answer, "stderr")), QStringLiteral("err"));
        QCOMPARE(member(answer, "timedOut").toBool(), false);
        QCOMPARE(member(answer, "outputTruncated").toBool(), false);
        QVERIFY(member(answer, "error").isNull());

        // This request has no version member; a shell killed by SIGTERM is reported as exit code
        // -15, the signal negated.
        const Answer killed = request(m_socket, {{"op", "exec"}, {"command", "kill -TERM $$"}});
        QCOMPARE(member(killed, "exitCode").toInt64(), -15);

        // A failing "su" is the command's result, not an agent error.
        const Answer unknownUser = request(m_socket, {{"op", "exec"}, {"command", "true"},
                                                      {"user", "halvane-no-such-user"}});
        QVERIFY(member(unknownUser, "error").isNull());
        // value_or(0) makes a missing exitCode fail the check.
        QVERIFY(member(unknownUser, "exitCode").toInt64().value_or(0) != 0);
        QVERIFY(!text(member(unknownUser, "stderr")).isEmpty());
    }

    void execStopsAtItsBudget()
    {
        // The shell ends at once, but a background child keeps the pipes open.
        QElapsedTimer timer;
        timer.start();
        // A 0.5-second budget; the background sleep is found later by its exact command line.
        const Answer answer = request(m_socket, {{"op", "exec"}, {"timeoutSeconds", 0.5},
                                                 {"command", "sleep 101.25 & echo started"}});
        QVERIFY(answer.received);
        // The answer must come long before the sleep's 101 seconds end.
        QVERIFY(timer.elapsed() < 15000);
        QCOMPARE(member(answer, "timedOut").toBool(), true);
        // Output written before the budget ran out is kept.
        QCOMPARE(answer.blob, QByteArray("started\n"));
        // The whole process group went with it.
        QVERIFY(QTest::qWaitFor([] { return !processRunningWith(QByteArray("sleep\0" "101.25\0", 13)); }, 5000));
    }

    void execKeepsTheFirst64MiB()
    {
        // 70,000,000 bytes is more than 64 MiB (67,108,864), so the output must be cut; the wait
        // is raised to 60 seconds.
        const Answer answer = request(m_socket, {{"op", "exec"},
                                                 {"command", "head -c 70000000 /dev/zero; echo done >&2"}}, 60000);
        QVERIFY(answer.received);
        // Exactly the first 64 MiB are kept, and the command still exits 0 with its stderr
        // captured.
        QCOMPARE(answer.blob.size(), qsizetype(64 * 1024 * 1024));
        QCOMPARE(member(answer, "outputTruncated").toBool(), true);
        QCOMPARE(member(answer, "exitCode").toInt64(), 0);
        QCOMPARE(text(member(answer, "stderr")), QStringLiteral("done"));
    }

    void errorsAreAnswered_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // error is the expected beginning of the answer's error member.
        QTest::addColumn<QString>("error");
        QTest::newRow("exec without command")
            << frame(R"({"op":"exec","version":1,"id":"e1"})") << "Missing required argument: command";
        // An empty command is refused the same way as a missing one.
        QTest::newRow("exec with an empty command")
            << frame(R"({"op":"exec","command":""})") << "Missing required argument: command";
        QTest::newRow("unknown operation") << frame(R"({"op":"reboot"})") << "Unknown operation: reboot";
        QTest::newRow("no operation") << frame(R"({"version":1})") << "Unknown operation: None";
        // 64 * 1024 * 1024 + 1 is 67108865, the number the message gives.
        QTest::newRow("segment above 64 MiB")
            << lengthPrefix(64 * 1024 * 1024 + 1)
            << "Guest agent failure: segment of 67108865 bytes exceeds the limit";
        // The trailing space means some detail follows the prefix; the test checks that it is
        // there.
        QTest::newRow("head not JSON") << frame("{op") << "Guest agent failure: ";
        QTest::newRow("head a JSON array") << frame("[1]") << "Guest agent failure: ";
    }

    void errorsAreAnswered()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        // Raw bytes are used so that rows can send frames the JSON helpers could not build.
        const Answer answer = ask(m_socket, bytes);
        QVERIFY(answer.received);
        QVERIFY(answer.blob.isEmpty());
        QVERIFY2(text(member(answer, "error")).startsWith(error), qPrintable(text(member(answer, "error"))));
        // A prefix that ends in a space must be followed by at least one more character.
        if (error.endsWith(u' '))
            QVERIFY(text(member(answer, "error")).size() > error.size());
        // A refused request is still named in its answer; a head that names none gets none.
        if (bytes.contains("\"id\":\"e1\""))
            QCOMPARE(text(member(answer, "id")), QStringLiteral("e1"));
        else
            QVERIFY(member(answer, "id").isNull());
    }

    void screenshotAlwaysAnswers()
    {
        const Answer answer = request(m_socket, {{"op", "screenshot"}}, 60000);
        QVERIFY(answer.received);
        QCOMPARE(member(answer, "version").toInt64(), 1);
        // Without an error the blob must start with the PNG signature and name the tool used; with
        // an error the blob is empty, so both outcomes pass.
        if (member(answer, "error").isNull()) {
            QVERIFY(answer.blob.startsWith("\x89PNG\r\n\x1a\n"));
            QVERIFY(member(answer, "tool").isString());
        } else {
            QVERIFY(answer.blob.isEmpty());
        }
        const Answer noUser = request(m_socket, {{"op", "screenshot"}, {"user", "halvane-no-such-user"}});
        // An unknown user fails with an exact message naming that user.
        QCOMPARE(text(member(noUser, "error")), QStringLiteral("No such user in the guest: halvane-no-such-user"));
    }

    // The inline script loads the staged agent as a module named agent and calls its framebuffer
    // conversion, PNG encoder and BoundedSink with test data. It checks 32, 24 and 16 bits per
    // pixel, the PNG chunk order and CRCs, and that the sink keeps only the first 4 bytes and
    // marks the rest dropped.
    void framebufferBecomesPNG()
    {
        // The conversion and PNG encoder, driven directly with synthetic framebuffers.
        static const char *const check = R"PY(
import importlib.util, struct, sys, zlib
module_location = importlib.util.spec_from_file_location("agent", sys.argv[1])
agent = importlib.util.module_from_spec(module_location)
module_location.loader.exec_module(agent)
# 32 bits per pixel (B, G, R, X) with rows padded to a stride of 12 bytes.
data = bytes([1, 2, 3, 0, 4, 5, 6, 0]) + b"\xee" * 4 + bytes([7, 8, 9, 0, 10, 11, 12, 0]) + b"\xee" * 4
assert agent.framebuffer_rows(data, 2, 2, 32, 12) == [bytes([3, 2, 1, 6, 5, 4]), bytes([9, 8, 7, 12, 11, 10])]
# 24 bits per pixel; a short read leaves the missing row black.
assert agent.framebuffer_rows(bytes([1, 2, 3, 4, 5, 6]), 2, 2, 24, 6) == [bytes([3, 2, 1, 6, 5, 4]), bytes(6)]
# 16 bits per pixel, RGB565: red, green, blue.
rows = agent.framebuffer_rows(struct.pack("<HHH", 0xF800, 0x07E0, 0x001F), 3, 1, 16, 6)
assert rows == [bytes([248, 0, 0, 0, 252, 0, 0, 0, 248])], rows
png = agent.encode_png(3, 1, rows)
assert png.startswith(agent.PNG_MAGIC)
position, chunks = 8, []
while position < len(png):
    length, = struct.unpack(">I", png[position:position + 4])
    kind = png[position + 4:position + 8]
    body = png[position + 8:position + 8 + length]
    crc, = struct.unpack(">I", png[position + 8 + length:position + 12 + length])
    assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF
    chunks.append((kind, body))
    position += 12 + length
assert [kind for kind, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
assert chunks[0][1] == struct.pack(">IIBBBBB", 3, 1, 8, 2, 0, 0, 0)
assert zlib.decompress(chunks[1][1]) == b"\x00" + rows[0]
sink = agent.BoundedSink(4)
sink.add(b"abc")
sink.add(b"def")
assert sink.value() == b"abcd" and sink.dropped
print("ok")
)PY";
        QProcess python;
        // The script goes in with -c, and the agent's path arrives in it as sys.argv[1].
        python.start(Python, {"-c", QString::fromUtf8(check), m_staged + QStringLiteral("/halvane-guest-agent.py")});
        QVERIFY(python.waitForFinished(20000));
        // On failure, the Python assertion text on stderr becomes the message.
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        QCOMPARE(python.readAllStandardOutput(), QByteArray("ok\n"));
    }

    // Without vsock the agent serves the virtio-serial port, one stream for every request of the
    // run. The guest's kernel throws away what the host sent but nobody read when the port is
    // closed, so a request written right behind an answer (the command after the ping that a
    // relaunch makes go first) was lost while the agent let go of the port after each answer.
    // A pty stands in for the port; it keeps unread bytes, so the test watches for the close
    // itself: the pty's host end hangs up while the agent's end is closed.
    void serialPortStaysOpenForRequestsBackToBack()
    {
        // The pseudo-terminal's master side is the host end; the agent opens the other side as its
        // serial port.
        const int host = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(host >= 0);
        const auto closeHost = qScopeGuard([host] { ::close(host); });
        // grantpt and unlockpt must succeed before the agent can open the other side.
        QVERIFY(::grantpt(host) == 0 && ::unlockpt(host) == 0);
        const QByteArray port = ::ptsname(host);
        {
            // Raw bytes both ways; the setting lasts while the host end is open.
            const int guestSide = ::open(port.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            QVERIFY(guestSide >= 0);
            termios raw{};
            QVERIFY(::tcgetattr(guestSide, &raw) == 0);
            ::cfmakeraw(&raw);
            QVERIFY(::tcsetattr(guestSide, TCSANOW, &raw) == 0);
            ::close(guestSide);
        }
        QProcess agent;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without the socket variable, the agent serves the port named by the serial variable
        // instead.
        environment.remove(QStringLiteral("HALVANE_GUEST_AGENT_UNIX_SOCKET"));
        environment.insert(QStringLiteral("HALVANE_GUEST_AGENT_SERIAL_PORT"), QString::fromLocal8Bit(port));
        agent.setProcessEnvironment(environment);
        agent.start(Python, {m_staged + QStringLiteral("/halvane-guest-agent.py")});
        QVERIFY(agent.waitForStarted(10000));
        const auto stopAgent = qScopeGuard([&agent] {
            agent.kill();
            agent.waitForFinished(10000);
        });
        // A poll with zero timeout that shows no POLLHUP on the master means something holds the
        // port side open.
        const auto guestHolds = [host] {
            pollfd ready{host, POLLIN, 0};
            return ::poll(&ready, 1, 0) >= 0 && !(ready.revents & POLLHUP);
        };
        // Waits until the agent holds the port before writing any request.
        QVERIFY(QTest::qWaitFor(guestHolds, 10000));

        const QByteArray requests = frame(R"({"op":"ping","version":1,"id":"p1"})")
                                    + frame(R"({"op":"exec","command":"echo one","id":"e2"})")
                                    + frame(R"({"op":"exec","command":"echo two","id":"e3"})");
        // All three frames go in one write, back to back, before any answer is read.
        QCOMPARE(::write(host, requests.constData(), size_t(requests.size())), ssize_t(requests.size()));
        QList<Answer> answers;
        QByteArray received;
        bool letGo = false;
        QElapsedTimer timer;
        timer.start();
        // Collects answers until there are three or 60 seconds have passed.
        while (answers.size() < 3 && timer.elapsed() < 60000) {
            pollfd ready{host, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            // A hangup seen at any point in the loop is remembered, so an agent that closes and
            // reopens the port between answers is still caught.
            letGo = letGo || (ready.revents & POLLHUP);
            char chunk[4096];
            const ssize_t got = ::read(host, chunk, sizeof chunk);
            if (got > 0)
                received.append(chunk, got);
            // Cuts off every whole frame at the front of received; a frame needs 8 bytes of
            // lengths plus its head and blob, so an answer with a 30-byte head and a 4-byte blob
            // needs 42 bytes.
            while (received.size() >= 8) {
                const quint32 headLength = qFromBigEndian<quint32>(received.constData());
                if (received.size() < qint64(headLength) + 8)
                    break;
                const quint32 blobLength = qFromBigEndian<quint32>(received.constData() + 4 + headLength);
                if (received.size() < qint64(headLength) + 8 + blobLength)
                    break;
                Answer answer;
                answer.head = parseJson(received.mid(4, headLength));
                answer.blob = received.mid(8 + headLength, blobLength);
                answer.received = true;
                answers.append(answer);
                // Removing each parsed frame keeps the next one at offset 0.
                received.remove(0, 8 + headLength + blobLength);
            }
        }
        QVERIFY(!letGo);
        QCOMPARE(answers.size(), 3);
        QCOMPARE(text(member(answers[0], "id")), QStringLiteral("p1"));
        QCOMPARE(member(answers[0], "agentVersion").toInt64(), 6);
        QCOMPARE(text(member(answers[1], "id")), QStringLiteral("e2"));
        QCOMPARE(answers[1].blob, QByteArray("one\n"));
        QCOMPARE(text(member(answers[2], "id")), QStringLiteral("e3"));
        QCOMPARE(answers[2].blob, QByteArray("two\n"));
        // The agent must still hold the port after answering all three.
        QVERIFY(guestHolds());
    }

    void serialStreamIsCutIntoFrames()
    {
        // The agent's serial loop driven directly with the reads a virtio port gives: the bytes
        // the host sent, or nothing at once while no host is connected.
        static const char *const check = R"PY(
import importlib.util, json, struct, sys
module_location = importlib.util.spec_from_file_location("agent", sys.argv[1])
agent = importlib.util.module_from_spec(module_location)
module_location.loader.exec_module(agent)
agent.time.sleep = lambda seconds: None

class Ended(Exception):
    pass

class Port(object):
    def __init__(self, reads):
        self.reads = list(reads)
        self.written = b""
    def recv(self, size):
        if not self.reads:
            raise Ended()
        return self.reads.pop(0)
    def sendall(self, data):
        self.written += data

def frame(head):
    encoded = json.dumps(head).encode()
    return struct.pack(">I", len(encoded)) + encoded + struct.pack(">I", 0)

def served(reads):
    port = Port(reads)
    try:
        agent.serve_serial_stream(port)
    except Ended:
        pass
    answers, rest = [], port.written
    while rest:
        length, = struct.unpack(">I", rest[:4])
        head = json.loads(rest[4:4 + length])
        blob_length, = struct.unpack(">I", rest[4 + length:8 + length])
        answers.append((head.get("id"), head.get("error")))
        rest = rest[8 + length + blob_length:]
    return answers

first, second = frame({"op": "x1", "id": "a"}), frame({"op": "x2", "id": "b"})
both = [("a", "Unknown operation: x1"), ("b", "Unknown operation: x2")]
stream = first + second
for cut in range(len(stream) + 1):
    for later in range(cut, len(stream) + 1):
        reads = [piece for piece in (stream[:cut], stream[cut:later], stream[later:]) if piece]
        assert served(reads) == both, (cut, later, served(reads))
# A host that went away with its frame half sent: the next host's frame is served alone.
assert served([first[:7], b"", second]) == both[1:]
assert served([first[:7], first[7:], b"", second]) == both
# An oversized segment is answered once; what that host sends until it hangs up goes unread.
refused = served([struct.pack(">I", agent.MAX_SEGMENT + 1) + b"junk", first, b"", second])
assert refused == [(None, "Guest agent failure: segment of 67108865 bytes exceeds the limit"), both[1]], refused
# A request without an id gets an answer without one.
assert served([frame({"op": "x3"})]) == [(None, "Unknown operation: x3")]
print("ok")
)PY";
        QProcess python;
        python.start(Python, {"-c", QString::fromUtf8(check), m_staged + QStringLiteral("/halvane-guest-agent.py")});
        // 60 seconds, because the nested loops call serve_serial_stream once for every pair of cut
        // points in the stream.
        QVERIFY(python.waitForFinished(60000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        QCOMPARE(python.readAllStandardOutput(), QByteArray("ok\n"));
    }

private:
    // The staging folder made in initTestCase; the agent script and the installer are taken from
    // there.
    QString m_staged;
    // QTemporaryDir replaces XXXXXX, giving a short path under the temporary folder for the
    // socket.
    QTemporaryDir m_socketFolder{QDir::tempPath() + QStringLiteral("/hga-XXXXXX")};
    QString m_socket;
    // The agent started in initTestCase and shared by every case that uses the socket.
    QProcess m_agent;
};

HALVANE_TEST_MAIN(GuestAgentPayloadTest)
#include "tst_guestagentpayload.moc"
