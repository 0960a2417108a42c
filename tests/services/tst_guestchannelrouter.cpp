/*
 * Tests GuestChannelRouter, which serves screenshots, commands, uploads and downloads through the
 * guest agent first and falls back to SSH when that channel is unavailable. It also tests the
 * agent upload commands of GuestShellCommand and GuestAgentInstaller's disc, error texts, SSH
 * install and install script. Decision tests drive a ScriptedAgent fed with outcomes in order, a
 * FakeGuestCommandRunner for SSH, and an EndpointCounter that shows whether the SSH endpoint was
 * requested. Transfer tests use AgentGuest, a simulated Linux VM running the real agent program,
 * so shell quoting and Base64 pieces are checked against real commands. isChannelUnavailable is
 * the rule the router uses after an agent error to choose between falling back and rethrowing.
 */
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "core/process/ProcessRunner.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentInstaller.h"
#include "services/guest/GuestAgentService.h"
#include "services/guest/GuestChannelRouter.h"
#include "services/guest/GuestFileTransferError.h"
#include "services/guest/GuestShellCommand.h"
#include "support/ErrorCapture.h"
#include "support/FakeGuestCommandRunner.h"
#include "support/GuestAgentPeers.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <deque>

using namespace halvane;
using Kind = HalvaneError::Kind;

namespace {

// What one agent request gives in the decision tests.
enum class AgentOutcome { Ok, NotEnabled, Unavailable, TimedOut, NoReply, Failed };

// Maps an outcome to the exception the agent would raise. Ok gives a null exception_ptr, which
// push never stores because it handles Ok before calling this.
std::exception_ptr errorFor(AgentOutcome outcome)
{
    switch (outcome) {
    case AgentOutcome::NotEnabled:
        return std::make_exception_ptr(HalvaneError::guestAgentNotEnabled(QStringLiteral("VM")));
    case AgentOutcome::Unavailable:
        return std::make_exception_ptr(HalvaneError::guestAgentUnavailable(QStringLiteral("not sent")));
    case AgentOutcome::TimedOut:
        // Built from the kind alone, without a message, unlike the other outcomes.
        return std::make_exception_ptr(HalvaneError(Kind::guestAgentTimedOut));
    case AgentOutcome::NoReply:
        return std::make_exception_ptr(HalvaneError::guestAgentNoReply(QStringLiteral("no answer")));
    case AgentOutcome::Failed:
        return std::make_exception_ptr(HalvaneError::guestAgentFailed(QStringLiteral("refused")));
    case AgentOutcome::Ok:
        break;
    }
    return nullptr;
}

// An agent whose answers the test scripts: each request takes the next outcome.
class ScriptedAgent final : public GuestAgentServiceProtocol
{
public:
    // Consumed from the front, one entry per exec or screenshot; each entry is either a result or
    // an exception to rethrow.
    std::deque<std::variant<GuestCommandResult, std::exception_ptr>> answers;
    // Returned by every screenshot that gets a non-error answer, whatever result was scripted.
    QByteArray png = "agent-png";
    // Recorded before the scripted answer is taken, so failing requests appear here too.
    QStringList commands;
    QList<double> timeouts;
    // Incremented before the answer is taken, so a refused screenshot still counts as an agent
    // call.
    int screenshots = 0;
    bool answeredBefore = false; // an agent answered earlier in the VM's run

    // Gives the same answer for any VM, which decides the guestNotReachable detail in the
    // decisions rows.
    bool hasAnswered(const VMRecord &) const override { return answeredBefore; }

    // Always succeeds with empty info; none of the tests here script ping.
    Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord>) override { co_return GuestAgentInfo{}; }
    Task<GuestCommandResult> exec(QString command, std::shared_ptr<VMRecord>, std::optional<QString>,
                                  double timeoutSeconds) override
    {
        commands << command;
        timeouts << timeoutSeconds;
        const auto answer = next();
        // A scripted error is rethrown inside the coroutine, reaching the router as if the agent
        // request had failed.
        if (const auto *error = std::get_if<std::exception_ptr>(&answer))
            std::rethrow_exception(*error);
        co_return std::get<GuestCommandResult>(answer);
    }
    Task<QByteArray> screenshot(std::shared_ptr<VMRecord>, std::optional<QString>) override
    {
        ++screenshots;
        const auto answer = next();
        if (const auto *error = std::get_if<std::exception_ptr>(&answer))
            std::rethrow_exception(*error);
        co_return png;
    }

    // Ok queues the given result; any other outcome queues its exception.
    void push(AgentOutcome outcome, GuestCommandResult result = {})
    {
        if (outcome == AgentOutcome::Ok)
            answers.push_back(result);
        else
            answers.push_back(errorFor(outcome));
    }

private:
    // An empty queue gives a default result, so requests beyond the script succeed, and a
    // screenshot then returns png.
    std::variant<GuestCommandResult, std::exception_ptr> next()
    {
        if (answers.empty())
            return GuestCommandResult{};
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// A VM with an SSH user unless told otherwise.
std::shared_ptr<VMRecord> record(VMOSType os, const QString &name = QStringLiteral("Guest"), bool sshUser = true)
{
    // Without sshUsername the router has no SSH user to fall back with; the decisions rows expect
    // guestNotReachable there.
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = name;
    fields.osType = os;
    if (sshUser)
        fields.sshUsername = QStringLiteral("tester");
    return std::make_shared<VMRecord>(fields);
}

// Builds a finished command result from an exit code, stdout bytes, stderr text and the truncation
// flag.
GuestCommandResult exited(qint32 code, const QByteArray &out = {}, const QString &err = {}, bool truncated = false)
{
    GuestCommandResult result;
    result.exitCode = code;
    result.stdout = out;
    result.stderrText = err;
    result.outputTruncated = truncated;
    return result;
}

// Counts the calls of the endpoint provider.
struct EndpointCounter
{
    // The number of times the router asked for the SSH endpoint; it should be 1 exactly when SSH
    // served.
    int calls = 0;
    GuestSSHEndpointProvider provider()
    {
        // Captures this, so the counter must outlive every router call that uses the provider.
        // Each call counts one and yields a fixed loopback endpoint.
        return [this]() -> Task<GuestSSHEndpoint> {
            ++calls;
            co_return GuestSSHEndpoint{QStringLiteral("127.0.0.1"), 47122};
        };
    }
};

// Seeded with 7 every time, so each row's data is the same on every run and the files compare
// exactly.
QByteArray randomBytes(qsizetype size)
{
    // Uninitialized is fine because the loop below overwrites every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// ISO 9660 sectors are 2048 bytes. This returns empty when the disc cannot be opened or sought,
// and reading past the end also yields empty, which the descriptor scan treats as the end.
QByteArray volumeDescriptor(const QString &disc, int sector)
{
    QFile file(disc);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(sector) * 2048))
        return {};
    return file.read(2048);
}

// A running simulated Linux VM whose guest is the real agent program, and a router over its
// agent service and a scripted SSH runner.
struct AgentGuest
{
    // Members are initialized in declaration order: fixture, id, launch, agent program on the VM's
    // socket, agent service, SSH fake, router over both, counter, and a record for the same id.
    // Reordering them would start the guest before the VM or build the router before its channels.
    test::EngineFixture f;
    QUuid id = QUuid::createUuid();
    // Exists only to run the launch at this point of initialization, after the fixture and id and
    // before the guest program connects.
    bool launched = [this] {
        f.drive(f.engine->launch(id, f.bundle(QStringLiteral("Agent"), test::guestAgentConfig()), {}));
        return true;
    }();
    // The real agent program, started after the launch so it can attach to the launched VM's
    // socket, and kept in the fixture's folder.
    test::PythonGuestAgent guest{test::guestAgentSocket(f, id), f.dir.path()};
    GuestAgentService agent{f.engine.get()};
    test::FakeGuestCommandRunner ssh;
    GuestChannelRouter router{agent, ssh};
    EndpointCounter endpoint;
    // Shares the launched VM's id, so the agent service sends requests to the running VM.
    std::shared_ptr<VMRecord> vm = [this] {
        VMRecord::Fields fields;
        fields.id = id;
        fields.name = QStringLiteral("Agent");
        fields.osType = VMOSType::linux;
        return std::make_shared<VMRecord>(fields);
    }();

    // Stops the launched VM so each test leaves no guest behind.
    ~AgentGuest() { f.drive(f.engine->stop(id, true)); }
};

} // namespace

// Lets AgentOutcome be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(AgentOutcome)

class GuestChannelRouterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Not enabled, unavailable and timed out always count as channel unavailable. No reply counts
    // only for idempotent operations, since a request that may have run must not be sent again
    // over SSH. Refusals, other kinds, cancellation and foreign exceptions never count.
    void channelUnavailable_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<bool>("idempotent");
        QTest::addColumn<bool>("unavailable");
        // Wraps errorFor so the row lines below stay short.
        const auto halvane = [](AgentOutcome outcome) { return errorFor(outcome); };
        for (const bool idempotent : {false, true}) {
            // The suffix keeps row names unique across the two passes.
            const QByteArray suffix = idempotent ? " (idempotent)" : "";
            QTest::newRow(QByteArray("not enabled" + suffix).constData()) << halvane(AgentOutcome::NotEnabled) << idempotent << true;
            QTest::newRow(QByteArray("unavailable" + suffix).constData()) << halvane(AgentOutcome::Unavailable) << idempotent << true;
            QTest::newRow(QByteArray("timed out" + suffix).constData()) << halvane(AgentOutcome::TimedOut) << idempotent << true;
            QTest::newRow(QByteArray("no reply" + suffix).constData()) << halvane(AgentOutcome::NoReply) << idempotent << idempotent;
            QTest::newRow(QByteArray("agent refused" + suffix).constData()) << halvane(AgentOutcome::Failed) << idempotent << false;
            QTest::newRow(QByteArray("another case" + suffix).constData())
                << std::make_exception_ptr(HalvaneError::vmNotRunning(QStringLiteral("VM"))) << idempotent << false;
            QTest::newRow(QByteArray("cancelled" + suffix).constData()) << std::make_exception_ptr(CancelledError()) << idempotent << false;
            QTest::newRow(QByteArray("foreign error" + suffix).constData())
                << std::make_exception_ptr(std::runtime_error("x")) << idempotent << false;
        }
    }

    void channelUnavailable()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(bool, idempotent);
        // QTEST compares the result with the row's unavailable column.
        QTEST(GuestChannelRouter::isChannelUnavailable(error, idempotent), "unavailable");
    }

    // Which channel serves each operation, for each guest system and agent outcome.
    void decisions_data()
    {
        // Each row names the operation, guest system and first agent outcome, the expected channel
        // or error kind, whether the agent should be tried, and the SSH user and answered-before
        // flags.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<AgentOutcome>("outcome");
        QTest::addColumn<QString>("expected"); // "vsock", "ssh", or the error kind's number
        QTest::addColumn<int>("agentCalls");
        QTest::addColumn<bool>("sshUser");
        QTest::addColumn<bool>("answeredBefore");

        // Screenshot and download can be repeated without harm; exec and upload cannot, which
        // decides the no-reply case.
        const struct
        {
            const char *operation;
            bool idempotent;
        } operations[] = {{"screenshot", true}, {"exec", false}, {"upload", false}, {"download", true}};
        const struct
        {
            const char *name;
            AgentOutcome outcome;
        } outcomes[] = {{"ok", AgentOutcome::Ok},
                        {"not enabled", AgentOutcome::NotEnabled},
                        {"unavailable", AgentOutcome::Unavailable},
                        {"timed out", AgentOutcome::TimedOut},
                        {"no reply", AgentOutcome::NoReply},
                        {"refused", AgentOutcome::Failed}};
        // For Linux guests, Ok serves over vsock. Not enabled, unavailable and timed out go to
        // SSH. No reply goes to SSH only when the operation is idempotent, and otherwise the
        // no-reply error comes back. A refusal always comes back as guestAgentFailed.
        for (const auto &operation : operations) {
            for (const auto &outcome : outcomes) {
                QString expected;
                switch (outcome.outcome) {
                case AgentOutcome::Ok:
                    expected = QStringLiteral("vsock");
                    break;
                case AgentOutcome::NotEnabled:
                case AgentOutcome::Unavailable:
                case AgentOutcome::TimedOut:
                    expected = QStringLiteral("ssh");
                    break;
                case AgentOutcome::NoReply:
                    expected = operation.idempotent ? QStringLiteral("ssh")
                                                    : QString::number(int(Kind::guestAgentNoReply));
                    break;
                case AgentOutcome::Failed:
                    expected = QString::number(int(Kind::guestAgentFailed));
                    break;
                }
                QTest::addRow("%s, linux, agent %s", operation.operation, outcome.name)
                    << QString::fromLatin1(operation.operation) << VMOSType::linux << outcome.outcome << expected
                    << 1 << true << false;
                // Without an SSH user, where SSH would serve, nothing runs at all; the refusal
                // tells an agent that answered earlier in the run from one never heard.
                if (expected == QLatin1String("ssh")) {
                    // Added only where SSH would serve; without an SSH user the router must report
                    // guestNotReachable instead of running anything.
                    QTest::addRow("%s, linux, agent %s, no SSH user", operation.operation, outcome.name)
                        << QString::fromLatin1(operation.operation) << VMOSType::linux << outcome.outcome
                        << QString::number(int(Kind::guestNotReachable)) << 1 << false << false;
                    QTest::addRow("%s, linux, agent %s, no SSH user, answered before", operation.operation,
                                  outcome.name)
                        << QString::fromLatin1(operation.operation) << VMOSType::linux << outcome.outcome
                        << QString::number(int(Kind::guestNotReachable)) << 1 << false << true;
                }
            }
            // For Windows and macOS guests, uploads and downloads skip the agent and go straight
            // to SSH, so their rows expect no agent call.
            const bool transfer = QByteArray(operation.operation) == "upload"
                                  || QByteArray(operation.operation) == "download";
            for (const VMOSType os : {VMOSType::windows, VMOSType::macOS}) {
                // Screenshots and commands try the agent for every guest; the QEMU engine
                // answers "not enabled" for Windows guests.
                QTest::addRow("%s, %s, agent not enabled", operation.operation,
                              os == VMOSType::windows ? "windows" : "macOS")
                    << QString::fromLatin1(operation.operation) << os << AgentOutcome::NotEnabled
                    << QStringLiteral("ssh") << (transfer ? 0 : 1) << true << false;
            }
        }
    }

    void decisions()
    {
        QFETCH(QString, operation);
        QFETCH(VMOSType, os);
        QFETCH(AgentOutcome, outcome);
        QFETCH(QString, expected);
        QFETCH(int, agentCalls);
        QFETCH(bool, sshUser);
        QFETCH(bool, answeredBefore);

        ScriptedAgent agent;
        agent.answeredBefore = answeredBefore;
        test::FakeGuestCommandRunner ssh;
        // Set before the router is built, so any SSH path it takes in these rows finds a result.
        ssh.fallback = qint32(0);
        GuestChannelRouter router(agent, ssh);
        EndpointCounter endpoint;
        LogCapture log;
        const auto vm = record(os, QStringLiteral("Debian"), sshUser);
        const QByteArray payload = "hello";
        // A successful agent answer for the operation at hand.
        GuestCommandResult ok = exited(0, operation == "download" ? payload.toBase64() : QByteArray("out"));
        agent.push(outcome, ok);

        QString channel;
        // error holds the HalvaneError the operation threw, if any; channel is set only when the
        // operation succeeded.
        const auto error = test::halvaneErrorOf([&] {
            if (operation == "screenshot") {
                channel = rawValue(test::runTask(router.screenshot(vm, std::nullopt, QStringLiteral("shot"),
                                                                   endpoint.provider()))
                                       .channel);
            } else if (operation == "exec") {
                channel = rawValue(
                    test::runTask(router.exec(vm, QStringLiteral("uname"), std::nullopt, 30, endpoint.provider()))
                        .channel);
            } else if (operation == "upload") {
                // The move after the write, when the write went through the agent.
                agent.push(AgentOutcome::Ok, exited(0));
                channel = rawValue(test::runTask(router.upload(vm, payload, QStringLiteral("/tmp/f"), std::nullopt,
                                                               30, endpoint.provider())));
            } else {
                channel = rawValue(test::runTask(
                                       router.download(vm, QStringLiteral("/tmp/f"), 100, std::nullopt, 30,
                                                       endpoint.provider()))
                                       .channel);
            }
        });
        if (error) {
            // Error kinds are compared by number, as the expected column holds them.
            QCOMPARE(QString::number(int(error->kind())), expected);
            if (error->kind() == Kind::guestNotReachable) {
                // 1: turned off, 2: answered earlier but silent now, 0: never heard.
                QCOMPARE(error->firstNumber(), outcome == AgentOutcome::NotEnabled ? 1 : answeredBefore ? 2 : 0);
                // Only a guest never heard is told to install the agent.
                QCOMPARE(error->recoverySuggestion().value_or(QString()).startsWith(
                             QStringLiteral("Install the Halvane guest agent")),
                         outcome != AgentOutcome::NotEnabled && !answeredBefore);
            }
        } else {
            QCOMPARE(channel, expected);
        }
        // SSH serving means exactly one endpoint request and one SSH command or transfer; rows
        // that end in an error ask for no endpoint at all.
        const bool overSSH = expected == "ssh";
        QCOMPARE(endpoint.calls, overSSH ? 1 : 0);
        QCOMPARE(ssh.calls.size() + ssh.transfers.size(), overSSH ? 1 : 0);
        // The agent was tried exactly when the row expects agent calls.
        QCOMPARE(agent.screenshots + int(agent.commands.size()) > 0, agentCalls > 0);
        // One line when the agent was tried and SSH took over; none otherwise.
        QCOMPARE(log.messages(QStringLiteral("GuestChannelRouter")).size(), overSSH && agentCalls > 0 ? 1 : 0);
        if (overSSH && agentCalls > 0) {
            // The log verb depends on the operation: transfers name their direction and the others
            // say falling back.
            const QString verb = operation == "upload"     ? QStringLiteral("uploading over SSH")
                                 : operation == "download" ? QStringLiteral("downloading over SSH")
                                                           : QStringLiteral("falling back to SSH");
            QCOMPARE(log.messages(QStringLiteral("GuestChannelRouter")).constFirst(),
                     QStringLiteral("vsock unavailable for Debian, ") + verb);
        }
        // An upload over SSH carries the payload unchanged.
        if (overSSH && operation == "upload")
            QCOMPARE(ssh.transfers.at(0).data, payload);
    }

    // A Windows guest whose agent is not enabled, so the screenshot goes over SSH. Only one of the
    // three queued refusals is used.
    void sshScreenshotResults()
    {
        ScriptedAgent agent;
        agent.push(AgentOutcome::NotEnabled);
        agent.push(AgentOutcome::NotEnabled);
        agent.push(AgentOutcome::NotEnabled);
        test::FakeGuestCommandRunner ssh;
        GuestChannelRouter router(agent, ssh);
        EndpointCounter endpoint;
        const auto vm = record(VMOSType::windows);

        // Exit 1 with no output and no error text.
        ssh.answers.push_back(qint32(1));
        const auto silent = test::halvaneErrorOf(
            [&] { test::runTask(router.screenshot(vm, std::nullopt, QStringLiteral("shot"), endpoint.provider())); });
        QVERIFY(silent);
        // Exit 1 with no stdout and no stderr becomes guestAgentFailed with a fixed no-output
        // text.
        QCOMPARE(silent->kind(), Kind::guestAgentFailed);
        QCOMPARE(silent->text(), QStringLiteral("The screenshot command produced no output."));
        // The SSH screenshot command is the caller's command unchanged, run with a 60-second
        // limit.
        QCOMPARE(ssh.calls.at(0).timeoutSeconds, 60.0);
        QCOMPARE(ssh.calls.at(0).command, QStringLiteral("shot"));
    }

    // The agent path of uploads and downloads through the real guest agent program, whose
    // commands run in a real /bin/sh.
    void transfersThroughTheRealAgent_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("name");
        // An empty upload must still create an empty file.
        QTest::newRow("empty") << QByteArray() << QStringLiteral("empty");
        QTest::newRow("binary") << randomBytes(4096) << QStringLiteral("binary.bin");
        // 73,728 bytes are exactly one piece of Base64; one byte more makes a second piece.
        QTest::newRow("one whole piece") << randomBytes(73'728) << QStringLiteral("piece");
        QTest::newRow("second piece") << randomBytes(73'729) << QStringLiteral("piece2");
        QTest::newRow("several pieces") << randomBytes(300'000) << QStringLiteral("large");
        // A quote and spaces in the file name must survive the shell quoting of the real commands.
        QTest::newRow("quote and spaces") << QByteArray("it's here") << QStringLiteral("it's a file name");
        QTest::newRow("leading dash") << QByteArray("dash") << QStringLiteral("-rf");
    }

    // Uploads and downloads each row's data through the real agent and checks that the bytes match
    // both ways without ever touching SSH.
    void transfersThroughTheRealAgent()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, name);
        AgentGuest g;
        QVERIFY(g.guest.isReady());
        test::EngineFixture &f = g.f;
        GuestChannelRouter &router = g.router;
        EndpointCounter &endpoint = g.endpoint;
        const std::shared_ptr<VMRecord> &vm = g.vm;

        const QString folder = f.dir.filePath(QStringLiteral("guest"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = QDir(folder).filePath(name);
        // The upload reports that it used vsock.
        QCOMPARE(test::runTask(router.upload(vm, data, path, std::nullopt, 30, endpoint.provider())),
                 GuestChannelKind::vsock);
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), data);
        // The temporary .halvane-upload file was renamed onto the target, so none is left beside
        // it.
        QVERIFY(!QFile::exists(path + QStringLiteral(".halvane-upload")));

        const GuestChannelRouting::Download back =
            test::runTask(router.download(vm, path, 1'000'000, std::nullopt, 30, endpoint.provider()));
        QCOMPARE(back.channel, GuestChannelKind::vsock);
        QCOMPARE(back.data, data);
        QCOMPARE(endpoint.calls, 0);
    }

    // File-transfer failures through the real agent come back as GuestFileTransferError with
    // readable messages and never fall back to SSH.
    void transferFailuresThroughTheRealAgent()
    {
        AgentGuest g;
        QVERIFY(g.guest.isReady());
        test::EngineFixture &f = g.f;
        GuestChannelRouter &router = g.router;
        EndpointCounter &endpoint = g.endpoint;
        const std::shared_ptr<VMRecord> &vm = g.vm;
        test::FakeGuestCommandRunner &ssh = g.ssh;
        // Returns the message of a GuestFileTransferError, or a marker text when the body did not
        // throw, so each case can be compared as one string.
        const auto transferError = [&](auto &&body) -> QString {
            try {
                body();
            } catch (const GuestFileTransferError &error) {
                return error.message();
            }
            return QStringLiteral("<no error>");
        };

        // Writing into a folder that does not exist: the shell's own words come back.
        const QString nowhere = f.dir.filePath(QStringLiteral("missing/file"));
        const QString write = transferError(
            [&] { test::runTask(router.upload(vm, "x", nowhere, std::nullopt, 30, endpoint.provider())); });
        QVERIFY2(write.startsWith(QStringLiteral("Could not write ") + nowhere + QStringLiteral(" in the guest: ")),
                 qPrintable(write));
        QVERIFY2(write.contains(QStringLiteral("missing/file.halvane-upload")), qPrintable(write));

        const QString big = f.dir.filePath(QStringLiteral("big"));
        files::writeInPlace(big, QByteArray(1000, 'x'));
        // The limit is inclusive: 1000 bytes against 999 are refused with advice, while 1000
        // against 1000 below come back whole.
        QCOMPARE(transferError([&] { test::runTask(router.download(vm, big, 999, std::nullopt, 30, endpoint.provider())); }),
                 big + QStringLiteral(" is 1000 bytes, more than the 999-byte limit for download_file. Compress it "
                                      "or split it in the guest first."));
        QCOMPARE(test::runTask(router.download(vm, big, 1000, std::nullopt, 30, endpoint.provider())).data,
                 QByteArray(1000, 'x'));

        const QString missing = f.dir.filePath(QStringLiteral("nothing here"));
        // A missing file is reported with the agent program's own words after the common prefix.
        QCOMPARE(transferError(
                     [&] { test::runTask(router.download(vm, missing, 10, std::nullopt, 30, endpoint.provider())); }),
                 QStringLiteral("Could not read ") + missing + QStringLiteral(" in the guest: No such file: ")
                     + missing);
        // None of these failures led to an endpoint request or an SSH transfer.
        QCOMPARE(endpoint.calls, 0);
        QVERIFY(ssh.transfers.isEmpty());
    }

    // Agent answers the real program does not give: scripted.
    void scriptedTransferOutcomes()
    {
        // Scripted agent answers that the real program does not give, checked against the router's
        // error messages.
        const auto vm = record(VMOSType::linux);
        const QString path = QStringLiteral("/srv/data");
        // Each call builds a fresh agent scripted with the given successful results, runs the
        // operation, and returns the transfer error message along with the commands the agent was
        // sent.
        const auto run = [&](std::initializer_list<GuestCommandResult> results, auto &&operation) {
            ScriptedAgent agent;
            for (const GuestCommandResult &result : results)
                agent.push(AgentOutcome::Ok, result);
            test::FakeGuestCommandRunner ssh;
            GuestChannelRouter router(agent, ssh);
            EndpointCounter endpoint;
            QString message;
            try {
                operation(router, endpoint);
            } catch (const GuestFileTransferError &error) {
                message = error.message();
            }
            return std::make_pair(message, agent.commands);
        };
        const auto download = [&](GuestChannelRouter &router, EndpointCounter &endpoint) {
            test::runTask(router.download(vm, path, 10, std::nullopt, 30, endpoint.provider()));
        };
        // Output without Base64 padding is rejected as undecodable.
        QCOMPARE(run({exited(0, "aGk", {}, false)}, download).first,
                 QStringLiteral("The guest returned /srv/data in a form Halvane could not decode."));
        // Padded output marked truncated is a read failure reported with the exit status, even
        // though the status is 0.
        QCOMPARE(run({exited(0, "aGk=", {}, true)}, download).first,
                 QStringLiteral("Could not read /srv/data in the guest: exit code 0"));
        // A non-zero exit with stderr text reports that text verbatim.
        QCOMPARE(run({exited(3, {}, QStringLiteral("halvane-too-large=abc"))}, download).first,
                 QStringLiteral("Could not read /srv/data in the guest: halvane-too-large=abc"));
        // A non-zero exit with no stderr reports the exit code instead.
        QCOMPARE(run({exited(-1)}, download).first, QStringLiteral("Could not read /srv/data in the guest: exit code -1"));

        // A failed write removes the temporary file and reports the status.
        const auto upload = [&](GuestChannelRouter &router, EndpointCounter &endpoint) {
            test::runTask(router.upload(vm, "data", path, std::nullopt, 30, endpoint.provider()));
        };
        // The write exits 2 and the clean-up exits 0; the last command the agent received removes
        // the quoted temporary file.
        const auto failedWrite = run({exited(2), exited(0)}, upload);
        QCOMPARE(failedWrite.first, QStringLiteral("Could not write /srv/data in the guest: exit code 2"));
        QCOMPARE(failedWrite.second.last(), QStringLiteral("rm -f -- '/srv/data.halvane-upload'"));

        // The second command without an answer: rethrown, no SSH, no clean-up.
        ScriptedAgent agent;
        agent.push(AgentOutcome::Ok, exited(0));
        agent.push(AgentOutcome::Unavailable);
        test::FakeGuestCommandRunner ssh;
        GuestChannelRouter router(agent, ssh);
        EndpointCounter endpoint;
        const auto lost = test::halvaneErrorOf(
            [&] { test::runTask(router.upload(vm, "data", path, std::nullopt, 30, endpoint.provider())); });
        QVERIFY(lost);
        QCOMPARE(lost->kind(), Kind::guestAgentUnavailable);
        QCOMPARE(agent.commands.size(), 2);
        QCOMPARE(endpoint.calls, 0);
        QVERIFY(ssh.transfers.isEmpty());
        // Both agent commands ran with a 60-second limit, although the upload call passed 30.
        QCOMPARE(agent.timeouts, (QList<double>{60, 60}));
    }

    void uploadCommands()
    {
        // Empty data still writes through printf and base64 -d into the temporary file, then
        // renames it. A single quote in the path becomes '\'' inside single-quoted words.
        QCOMPARE(GuestShellCommand::agentUploadCommands(QByteArray(), QStringLiteral("/a b/it's")),
                 QStringList({"printf '%s' '' | base64 -d > '/a b/it'\\''s.halvane-upload'",
                              "mv -f -- '/a b/it'\\''s.halvane-upload' '/a b/it'\\''s'"}));
        // 73,728 bytes encode to 98,304 Base64 characters, one write piece. One byte more needs a
        // second piece, so the count is two writes plus the rename.
        QCOMPARE(GuestShellCommand::agentUploadCommands(QByteArray(73'729, 'a'), QStringLiteral("/f")).size(), 3);
        QCOMPARE(GuestShellCommand::agentUploadCommands(QByteArray(73'728, 'a'), QStringLiteral("/f")).size(), 2);
    }

    // The installer disc, built by the real xorriso and read back through its volume
    // descriptors and with xorriso's own extraction.
    void installerDisc()
    {
        // The disc path is derived from the VM id alone, uppercase and without braces, in a
        // GuestAgentDiscs folder.
        const auto vm = record(VMOSType::linux, QStringLiteral("Desktop"));
        const QString disc = GuestAgentPayloadStore::installerDiscPath(vm->id());
        QCOMPARE(QFileInfo(disc).fileName(),
                 QStringLiteral("halvane-agent-") + vm->id().toString(QUuid::WithoutBraces).toUpper()
                     + QStringLiteral(".iso"));
        QCOMPARE(QFileInfo(disc).dir().dirName(), QStringLiteral("GuestAgentDiscs"));

        test::FakeGuestCommandRunner ssh;
        ManualClock clock;
        GuestAgentInstaller installer(ssh, GuestAgentPayloadStore::imageTool, clock);
        LogCapture log;
        // Attaching builds the disc, returns its path, lists it as the only mounted image and
        // stamps updatedAt with the clock.
        QCOMPARE(test::runTask(installer.attachInstallerDisc(vm)), disc);
        QCOMPARE(vm->mountedImages(), std::optional(QStringList{disc}));
        const QDateTime attachedAt = vm->updatedAt();
        QCOMPARE(attachedAt, clock.now());
        QVERIFY(log.contains(QStringLiteral("Attached guest agent disc to Desktop")));

        // Primary volume descriptor at sector 16, the Joliet one (UCS-2 names) after it.
        const QByteArray primary = volumeDescriptor(disc, 16);
        // Type byte 1 followed by the CD001 standard identifier marks the primary volume
        // descriptor.
        QCOMPARE(primary.mid(0, 6), QByteArray("\x01" "CD001"));
        // The volume identifier sits at offset 40 in a 32-byte space-padded field, hence the trim.
        QCOMPARE(primary.mid(40, 32).trimmed(), QByteArray("HALVANE-AGENT"));
        // Joliet names are big-endian UCS-2.
        QByteArray expectedName;
        for (const char c : QByteArray("HALVANE-AGENT"))
            expectedName.append('\0').append(c);
        bool jolietNamed = false;
        // Scans the descriptors after the primary one until the terminator (type 255) or the end
        // of the file.
        for (int sector = 17; sector < 32; ++sector) {
            const QByteArray descriptor = volumeDescriptor(disc, sector);
            if (descriptor.isEmpty() || descriptor.at(0) == '\xff')
                break;
            // A supplementary descriptor (type 2) whose escape sequence at offset 88 starts with
            // %/ is the Joliet one; its name must be the UCS-2 form built above.
            if (descriptor.at(0) == 2 && descriptor.mid(88, 2) == "%/")
                jolietNamed = descriptor.mid(40, expectedName.size()) == expectedName;
        }
        QVERIFY(jolietNamed);

        QTemporaryDir extracted;
        ProcessRequest extract;
        extract.program = GuestAgentPayloadStore::imageTool;
        // Extracts the whole disc with xorriso's own osirrox mode to check the files it really
        // holds.
        extract.arguments = {QStringLiteral("-osirrox"), QStringLiteral("on"), QStringLiteral("-indev"), disc,
                             QStringLiteral("-extract"), QStringLiteral("/"), extracted.filePath(QStringLiteral("x"))};
        QVERIFY(test::runTask(runProcess(extract)).succeeded());
        const QDir root(extracted.filePath(QStringLiteral("x")));
        QCOMPARE(root.entryList(QDir::Files, QDir::Name),
                 QStringList({"README.txt", "halvane-guest-agent.py", "install.sh"}));
        QFile agentFile(root.filePath(QStringLiteral("halvane-guest-agent.py")));
        QVERIFY(agentFile.open(QIODevice::ReadOnly));
        // The agent program on the disc is byte for byte the embedded agent script.
        QCOMPARE(agentFile.readAll(), GuestAgentPayload::agentScript());

        // A second attach builds again but lists the disc once and leaves the record's time.
        clock.advance(std::chrono::seconds(5));
        // The rebuild returns the same path, and the unchanged image list leaves updatedAt as it
        // was.
        QCOMPARE(test::runTask(installer.attachInstallerDisc(vm)), disc);
        QCOMPARE(vm->mountedImages(), std::optional(QStringList{disc}));
        QCOMPARE(vm->updatedAt(), attachedAt);

        // A failing tool keeps the record and the disc it had.
        const QByteArray before = files::read(disc);
        // The helper program stands in for the image tool and prints whatever
        // HALVANE_FAKE_TOOL_STDERR holds.
        GuestAgentInstaller failing(ssh, test::helperProgram(QStringLiteral("fake_image_tool")), clock);
        qputenv("HALVANE_FAKE_TOOL_STDERR", "  xorriso : FAILURE : no space left\n");
        const auto refused = test::halvaneErrorOf([&] { test::runTask(failing.attachInstallerDisc(vm)); });
        // Cleared right away so later tool runs are not affected.
        qunsetenv("HALVANE_FAKE_TOOL_STDERR");
        QVERIFY(refused);
        QCOMPARE(refused->kind(), Kind::invalidConfiguration);
        // The tool's stderr is trimmed of its surrounding spaces and newline before it goes into
        // the message.
        QCOMPARE(refused->text(), QStringLiteral("Could not build the guest agent disc: xorriso : FAILURE : no space left"));
        // The existing disc is untouched, and no temporary file is left beside it.
        QCOMPARE(files::read(disc), before);
        QCOMPARE(QDir(QFileInfo(disc).path()).entryList(QDir::Files), QStringList{QFileInfo(disc).fileName()});
        QCOMPARE(vm->mountedImages(), std::optional(QStringList{disc}));

        // Detach keeps the other images and deletes the disc.
        vm->setMountedImages(QStringList{QStringLiteral("/isos/a.iso"), disc, QStringLiteral("/isos/b.iso")});
        clock.advance(std::chrono::seconds(5));
        // Only the disc's entry leaves the list, the others keep their order, and the disc file is
        // deleted.
        installer.detachInstallerDisc(vm);
        QCOMPARE(vm->mountedImages(), std::optional(QStringList({"/isos/a.iso", "/isos/b.iso"})));
        QCOMPARE(vm->updatedAt(), clock.now());
        QVERIFY(!QFile::exists(disc));

        // A VM that never had the disc still ends with an empty image list rather than none, and
        // its updatedAt is stamped.
        const auto never = record(VMOSType::linux);
        installer.detachInstallerDisc(never);
        QCOMPARE(never->mountedImages(), std::optional(QStringList()));
        QCOMPARE(never->updatedAt(), clock.now());
    }

    void explain_data()
    {
        // Messages are chosen in this order: a sudo problem (a required password or a sudo:
        // message), then missing python3, then a time-out, then the stderr text itself, and
        // finally the no-output text. The second row mentions python3 yet gets the sudo text.
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<QString>("text");
        const QString sudo = QStringLiteral("Installing over SSH needs passwordless sudo in the guest. Use the shared "
                                            "folder or the installer disc instead, and run the installer yourself "
                                            "inside the guest.");
        const QString python = QStringLiteral("The guest does not have python3, which the agent needs. Install it "
                                              "in the guest, then try again.");
        QTest::newRow("password required") << QStringLiteral("a password is required") << true << sudo;
        QTest::newRow("sudo message") << QStringLiteral("sudo: no tty; python3 missing") << false << sudo;
        QTest::newRow("python3") << QStringLiteral("install.sh: python3: not found") << true << python;
        QTest::newRow("timed out") << QString() << true
                                   << QStringLiteral("The guest did not finish installing the agent in time.");
        QTest::newRow("other text") << QStringLiteral("disk full") << false << QStringLiteral("disk full");
        QTest::newRow("time-out before other text") << QStringLiteral("disk full") << true
                                                    << QStringLiteral("The guest did not finish installing the agent in time.");
        QTest::newRow("nothing") << QString() << false
                                 << QStringLiteral("The guest agent installer failed with no output.");
    }

    void explain()
    {
        QFETCH(QString, stderrText);
        QFETCH(bool, timedOut);
        GuestCommandResult result = exited(1, {}, stderrText);
        result.timedOut = timedOut;
        // Every row uses exit 1; only the stderr text and the time-out flag vary.
        QTEST(GuestAgentInstaller::explain(result), "text");
    }

    // The SSH install sends one command with a 120-second limit and the given user, and refuses
    // addresses before connecting.
    void installOverSSH()
    {
        test::FakeGuestCommandRunner ssh;
        GuestAgentInstaller installer(ssh);
        const auto vm = record(VMOSType::linux);
        // Exit 0 counts as success, with no error.
        ssh.answers.push_back(qint32(0));
        test::runTask(installer.installOverSSH(vm, {QStringLiteral("192.168.64.5"), std::nullopt}, QStringLiteral("ada")));
        QCOMPARE(ssh.calls.size(), 1);
        QCOMPARE(ssh.calls.at(0).endpoint, (GuestSSHEndpoint{QStringLiteral("192.168.64.5"), std::nullopt}));
        QCOMPARE(ssh.calls.at(0).timeoutSeconds, 120.0);
        QCOMPARE(ssh.calls.at(0).username, std::optional(QStringLiteral("ada")));
        QCOMPARE(ssh.calls.at(0).command, GuestAgentInstaller::remoteInstallCommand());

        // Exit 1 with no stderr becomes guestAgentFailed with explain's no-output text; the IPv6
        // address is accepted and run.
        ssh.answers.push_back(qint32(1));
        const auto failed = test::halvaneErrorOf(
            [&] { test::runTask(installer.installOverSSH(vm, {QStringLiteral("fe80::1"), std::nullopt}, std::nullopt)); });
        QVERIFY(failed);
        QCOMPARE(failed->kind(), Kind::guestAgentFailed);
        QCOMPARE(failed->text(), QStringLiteral("The guest agent installer failed with no output."));

        // An option-like value, a host name and an empty address are refused as
        // invalidConfiguration before any SSH command, so the call count stays at two.
        for (const QString &address : {QStringLiteral("-oProxyCommand=x"), QStringLiteral("guest.local"),
                                       QString()}) {
            const auto refused =
                test::halvaneErrorOf([&] { test::runTask(installer.installOverSSH(vm, {address, std::nullopt}, std::nullopt)); });
            QVERIFY(refused);
            QCOMPARE(refused->kind(), Kind::invalidConfiguration);
        }
        QCOMPARE(ssh.calls.size(), 2);
    }

    // The install script in a real sh, with a stand-in installer and stand-ins for id and sudo.
    void remoteInstallScript_data()
    {
        // uid 0 runs the installer directly, any other uid runs it through sudo -n, and the
        // installer's exit status comes back unchanged.
        QTest::addColumn<QByteArray>("uid");
        QTest::addColumn<int>("installerStatus");
        QTest::addColumn<QString>("runBy");
        QTest::newRow("root runs it directly") << QByteArray("0") << 0 << QStringLiteral("direct");
        QTest::newRow("another user through sudo -n") << QByteArray("1000") << 0 << QStringLiteral("sudo -n");
        QTest::newRow("failing installer keeps its status") << QByteArray("0") << 7 << QStringLiteral("direct");
    }

    void remoteInstallScript()
    {
        QFETCH(QByteArray, uid);
        QFETCH(int, installerStatus);
        QTemporaryDir dir;
        const QString bin = dir.filePath(QStringLiteral("bin"));
        const QString tmp = dir.filePath(QStringLiteral("tmp"));
        QDir().mkpath(bin);
        QDir().mkpath(tmp);
        const QString log = dir.filePath(QStringLiteral("log"));
        const auto script = [&](const QString &name, const QByteArray &body) {
            files::writeInPlace(QDir(bin).filePath(name), "#!/bin/sh\n" + body);
            QFile::setPermissions(QDir(bin).filePath(name),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        };
        script(QStringLiteral("id"), "echo " + uid + "\n");
        // Logs sudo and its first argument, then runs the rest of the command line, so the log
        // starts with sudo -n only when sudo was used.
        script(QStringLiteral("sudo"), "echo \"sudo $1\" >> '" + log.toUtf8() + "'\nshift\nexec \"$@\"\n");
        // mktemp's template names /tmp: keep the test's folders out of the shared one.
        script(QStringLiteral("mktemp"), "exec /usr/bin/mktemp -d '" + tmp.toUtf8() + "/halvane-agent-XXXXXX'\n");
        const QByteArray installer = "echo \"installer in $(dirname \"$0\")\" >> '" + log.toUtf8()
                                     + "'\ncat \"$(dirname \"$0\")/halvane-guest-agent.py\" >> '" + log.toUtf8()
                                     + "'\nexit " + QByteArray::number(installerStatus) + "\n";
        ProcessRequest request;
        request.program = QStringLiteral("/bin/sh");
        // This form of remoteInstallCommand is given the agent program and the installer contents,
        // so both can be checked.
        request.arguments = {QStringLiteral("-c"),
                             GuestAgentInstaller::remoteInstallCommand("AGENT-PROGRAM\n", installer)};
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
        request.environment = environment;
        const ProcessResult result = test::runTask(runProcess(request));
        QCOMPARE(result.exitCode, installerStatus);
        const QByteArray written = files::read(log);
        // The agent program reached the installer's folder.
        QVERIFY2(written.contains("AGENT-PROGRAM"), written.constData());
        QCOMPARE(written.startsWith("sudo -n"), QTest::currentDataTag() == QByteArray("another user through sudo -n"));
        // The temporary folder is removed even when the installer fails.
        QCOMPARE(QDir(tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    void sharedFolderInstructions()
    {
        // The agent share is 9p on every host, which shows the staging folder itself at the top
        // of the mount; the last line unmounts it again, so the VM can be suspended.
        QCOMPARE(GuestAgentInstaller::sharedFolderInstructions(),
                 QStringLiteral("sudo mkdir -p /mnt/halvane-agent\nsudo mount -t 9p -o trans=virtio,version=9p2000.L "
                                "halvane-agent /mnt/halvane-agent\nsudo sh /mnt/halvane-agent/install.sh && sudo umount "
                                "/mnt/halvane-agent"));
    }
};

HALVANE_TEST_MAIN(GuestChannelRouterTest)
#include "tst_guestchannelrouter.moc"
