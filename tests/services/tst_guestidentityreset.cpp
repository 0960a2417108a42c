/*
 * Tests the guest identity reset from three sides: the marker file in a VM bundle that holds a
 * pending token, the shell script that gives a Linux guest a new machine ID and renews its network
 * lease, and the procedure that pings a guest agent and then sends that script. A scripted fake
 * agent records every ping and exec, stamping pings with a ManualClock time. driveWithClock
 * advances that clock whenever the task waits, so retry timing is checked without real sleeping.
 * Where private mount namespaces are allowed, the real script runs under unshare with /etc,
 * /var/lib and /run overlaid, so its writes land in a temporary guest folder. Otherwise those
 * tests skip.
 */
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentServiceProtocol.h"
#include "services/guest/GuestIdentityReset.h"
#include "services/lifecycle/GuestIdentityResetProcedure.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <sys/stat.h>

using namespace halvane;
using Outcome = GuestIdentityReset::Outcome;

namespace {

// The last line the script echoes. The outcome tests expect exit 0 to count as success only when
// stdout carries this text, even after other lines or invalid UTF-8 bytes.
const QString Sentinel = QStringLiteral("halvane-guest-identity-reset-ok");

// The script as the guest must receive it, for the token "TOKEN-1".
const QStringList ExpectedScriptLines{
    "set -u",
    "stamp=/var/lib/halvane/guest-identity-reset",
    "token=TOKEN-1",
    "if [ \"$(cat \"$stamp\" 2>/dev/null)\" != \"$token\" ]; then",
    "    new_id=$(tr -d '-' < /proc/sys/kernel/random/uuid) || exit 10",
    "    [ ${#new_id} -eq 32 ] || exit 11",
    "    printf '%s\\n' \"$new_id\" > /etc/machine-id.halvane-new || exit 12",
    "    chmod 0444 /etc/machine-id.halvane-new || exit 12",
    "    mv -f /etc/machine-id.halvane-new /etc/machine-id || exit 12",
    "    if [ -f /var/lib/dbus/machine-id ] && [ ! -L /var/lib/dbus/machine-id ]; then",
    "        printf '%s\\n' \"$new_id\" > /var/lib/dbus/machine-id || exit 13",
    "    fi",
    "    mkdir -p \"$(dirname \"$stamp\")\" && printf '%s\\n' \"$token\" > \"$stamp\" || exit 14",
    "fi",
    "if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet systemd-networkd; then",
    "    rm -f /run/systemd/netif/leases/*",
    "    systemctl restart systemd-networkd || exit 20",
    "elif command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet NetworkManager; then",
    "    rm -f /var/lib/NetworkManager/*.lease",
    "    systemctl restart NetworkManager || exit 21",
    "fi",
    "i=0",
    "while [ $i -lt 15 ]; do",
    "    ip -4 -o addr show scope global 2>/dev/null | grep -q inet && break",
    "    i=$((i + 1))",
    "    sleep 1",
    "done",
    "echo halvane-guest-identity-reset-ok",
};

// Exact text expected from neighbourRefreshScript. For each default gateway it flushes the
// neighbour entry and pings once, and the final true makes the script exit 0 whatever the last
// ping returned.
const QString NeighbourScript = QStringLiteral(
    "for gw in $(ip -4 route show default 2>/dev/null | awk '{print $3}'); do\n"
    "    ip neigh flush to \"$gw\" 2>/dev/null\n"
    "    ping -c 1 -W 1 \"$gw\" >/dev/null 2>&1\n"
    "done\n"
    "true");

// True only for an uppercase, hyphenated UUID such as "6F9619FF-8B86-D011-B42D-00C04FC964FF". That
// is the form the tests expect whenever a missing, invalid or hostile marker is replaced by a new
// token. Both nullopt and lowercase hex give false.
bool isFreshToken(const std::optional<QString> &token)
{
    // Static, so the pattern is compiled once and reused by every call.
    static const QRegularExpression uuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return token && uuid.match(*token).hasMatch();
}

// Pulls the token out of a script by position: the third line, "token=TOKEN-1", gives "TOKEN-1".
// It relies on the layout in ExpectedScriptLines and returns an empty string when the script is
// shorter or that line has another form.
QString tokenInScript(const QString &script)
{
    const QStringList lines = script.split(u'\n');
    // mid(6) skips the six characters of "token=".
    return lines.size() > 2 && lines[2].startsWith(QStringLiteral("token=")) ? lines[2].mid(6) : QString();
}

// A guest agent that answers from a script and notes every request with its time.
class GuestIdentityResetScriptedAgent final : public GuestAgentServiceProtocol
{
public:
    // One recorded exec request, kept so tests can check the command text, the user, the timeout
    // and which VM it went to.
    struct Exec
    {
        QString command;
        // nullopt means the request named no user; every procedure test expects exactly that.
        std::optional<QString> user;
        double timeoutSeconds = 0;
        QString vmName;
    };
    using ExecAnswer = std::function<GuestCommandResult(const Exec &)>;

    // Time source for stamping pings. When left null, each ping records an invalid QDateTime,
    // which only matters to tests that compare times.
    Clock *clock = nullptr;
    // How many pings go unanswered before the agent answers (-1: never).
    int unansweredPings = 0;
    // Called with the 1-based count of pings so far, before the agent decides whether to answer.
    // This lets a test change the world at a chosen attempt, for example stopping the VM or
    // rewriting the marker.
    std::function<void(int ping)> onPing;
    // Must be set in any test that reaches exec. Tests that expect no exec leave it empty.
    ExecAnswer execAnswer;
    // One entry per ping, in order; its size is also the count ping() uses to decide when to
    // answer.
    QList<QDateTime> pingTimes;
    // Every exec request in arrival order, including ones whose answer then threw.
    QList<Exec> execs;

    // Records the time, calls onPing, then throws guestAgentUnavailable for the first
    // unansweredPings pings, or for all of them when the value is negative. With a value of 2,
    // pings 1 and 2 throw and ping 3 returns a Linux agent info.
    Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord>) override
    {
        pingTimes.append(clock ? clock->now() : QDateTime());
        if (onPing)
            onPing(int(pingTimes.size()));
        // pingTimes already includes this ping, so "<=" yields exactly unansweredPings failures.
        // With 0, the very first ping answers.
        if (unansweredPings < 0 || pingTimes.size() <= unansweredPings)
            throw HalvaneError::guestAgentUnavailable(QStringLiteral("no answer"));
        // Minimal answer reporting a Linux guest, with the optional fields left empty.
        co_return GuestAgentInfo{1, QStringLiteral("linux"), QString(), std::nullopt, std::nullopt};
    }

    // Appends the call before asking execAnswer. A guest whose answer throws is therefore still
    // counted, as refreshNeighborsAsksEveryGuest expects for "Broken".
    Task<GuestCommandResult> exec(QString command, std::shared_ptr<VMRecord> vm, std::optional<QString> username,
                                  double timeoutSeconds) override
    {
        // Dereferences vm, so every exec must come with a non-null record.
        const Exec call{command, username, timeoutSeconds, vm->name()};
        execs.append(call);
        co_return execAnswer(call);
    }

    // Not used by these tests; returns empty bytes.
    Task<QByteArray> screenshot(std::shared_ptr<VMRecord>, std::optional<QString>) override
    {
        co_return QByteArray();
    }
};

// Builds a GuestCommandResult from the four fields the tests vary. The defaults give empty stderr
// and no timeout.
GuestCommandResult commandResult(qint32 exitCode, const QByteArray &stdout, const QString &stderrText = {},
                                 bool timedOut = false)
{
    GuestCommandResult result;
    result.exitCode = exitCode;
    result.stdout = stdout;
    result.stderrText = stderrText;
    result.timedOut = timedOut;
    return result;
}

// Runs `task` to its end, advancing `clock` a step at a time whenever it waits.
template<typename T>
T driveWithClock(Task<T> &task, ManualClock &clock, Milliseconds step, int maximumSteps = 1000)
{
    // Each round drains queued events so the coroutine runs as far as it can, and moves the clock
    // by step only if the task is still waiting. With 3 s retries and 500 ms steps, each retry
    // costs six rounds, so 100 pings need about 600 rounds. That is why the silent-agent test
    // raises the cap to 2000.
    for (int i = 0; i < maximumSteps && !task.isDone(); ++i) {
        test::drainEvents();
        if (!task.isDone())
            clock.advance(step);
    }
    // A last drain lets work released by the final clock step finish before runTask hands back the
    // task's value.
    test::drainEvents();
    return test::runTask(task);
}

// Exit code and merged output of one guest run. The defaults, -1 and empty, are what runInGuest
// returns when the run exceeds 60 s, so a hang fails the exit-code comparison.
struct NamespaceRun
{
    int exitCode = -1;
    QString output;
};

} // namespace

namespace halvane::GuestIdentityReset {
// For QCOMPARE's failure messages.
static char *toString(const Outcome &outcome)
{
    // QTest frees the returned string with delete[], so a heap copy is made. The buffer behind
    // qPrintable lives only until the end of the expression.
    return qstrdup(qPrintable(describe(outcome)));
}
} // namespace halvane::GuestIdentityReset

// Each slot builds its own bundle folder under m_folder, so no two tests share a marker file.
class TestGuestIdentityReset : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    // Gives each new bundle a unique folder name: bundle-1, bundle-2, and so on.
    int m_bundleCount = 0;

    // Creates an empty bundle folder inside the temporary directory and wraps it in a VMBundle.
    VMBundle newBundle()
    {
        const QString path = m_folder.filePath(QStringLiteral("bundle-%1").arg(++m_bundleCount));
        QDir().mkpath(path);
        return VMBundle(path);
    }

    // A Linux VM record pointing at the bundle's folder, with a new random ID. Several records may
    // point at one bundle, as the neighbour test does.
    static std::shared_ptr<VMRecord> record(const VMBundle &bundle, const QString &name = QStringLiteral("Copy"))
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = VMOSType::linux;
        fields.vmPath = bundle.directoryPath();
        return std::make_shared<VMRecord>(fields);
    }

    // Writes raw bytes to the marker path, so tests can plant valid, malformed, oversized or
    // hostile content.
    static void writeMarker(const VMBundle &bundle, const QByteArray &content)
    {
        files::writeInPlace(GuestIdentityReset::markerPath(bundle), content);
    }

    // --- The script in a private mount namespace -------------------------------------------

    QString m_guest; // overlay upper folders and tools of the simulated guest

    // Whether this machine lets the tests mount overlays in a namespace of their own.
    static bool canUseMountNamespace()
    {
        // Probes by actually mounting an overlay on /etc inside a private namespace. It reports
        // true only if unshare exists and that mount succeeds here.
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            return false;
        // The probe folder is removed when the function returns. The mount existed only in the
        // child's namespace, which ended with the child.
        QTemporaryDir probe;
        QDir(probe.path()).mkpath(QStringLiteral("u"));
        QDir(probe.path()).mkpath(QStringLiteral("w"));
        QProcess process;
        process.start(unshare, {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                QStringLiteral("mount -t overlay overlay -o lowerdir=/etc,upperdir=%1/u,workdir=%1/w /etc")
                                    .arg(probe.path())});
        // A 10 s cap. A hang, a crash or a nonzero exit all count as no namespace support.
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

    // Runs `script` with /etc, /var/lib and /run as overlays whose changes land in the guest
    // folder, so the host's own files are never touched. `prepare` runs first inside the
    // namespace; PATH holds only the guest folder's tools.
    NamespaceRun runInGuest(const QString &script, const QString &prepare = {})
    {
        // The driver mounts the overlays, runs prepare, then runs the script, all in one unshared
        // shell, so every mount vanishes when that shell exits.
        const QString driver = m_guest + QStringLiteral("/driver.sh");
        // set -e aborts the driver if any mount fails, before the script can touch the host's real
        // files. set +e before the script lets its own exit code, such as 20 or 21, pass through
        // unchanged.
        QString text = QStringLiteral("set -e\n");
        for (const QString &mountPoint : {QStringLiteral("/etc"), QStringLiteral("/var/lib"), QStringLiteral("/run")}) {
            // "/var/lib" becomes "var-lib", giving the folders var-lib-up and var-lib-work.
            // guestFile depends on this naming.
            const QString name = QString(mountPoint).mid(1).replace(u'/', u'-');
            text += QStringLiteral("mkdir -p %1/%2-up %1/%2-work\n").arg(m_guest, name);
            text += QStringLiteral("mount -t overlay overlay -o lowerdir=%1,upperdir=%2/%3-up,workdir=%2/%3-work %1\n")
                        .arg(mountPoint, m_guest, name);
        }
        // prepare runs after the mounts, so the files it plants also land in the upper folders,
        // not on the host.
        text += prepare + u'\n';
        // PATH holds only the guest's bin folder, so the script finds the stub ip and systemctl
        // and no other host tools. When systemctl is absent, "command -v systemctl" fails.
        text += QStringLiteral("set +e\nPATH=%1/bin /bin/sh %1/script.sh\n").arg(m_guest);
        files::writeInPlace(driver, text.toUtf8());
        files::writeInPlace(m_guest + QStringLiteral("/script.sh"), script.toUtf8());
        QProcess process;
        // stdout and stderr are merged so that failure messages show up in output; the sentinel
        // check trims the output and looks at its end.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStandardPaths::findExecutable(QStringLiteral("unshare")),
                      {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                       QStringLiteral("/bin/sh"), driver});
        // A 60 s limit; on timeout the default NamespaceRun is returned.
        if (!process.waitForFinished(60000))
            return {};
        return {process.exitCode(), QString::fromUtf8(process.readAll())};
    }

    // Reads a file from an overlay upper folder, that is, only what a guest run wrote or changed.
    // A file the run never touched reads as empty bytes. Paths not under /var/lib/ are mapped as
    // /etc paths, with mid(5) dropping "/etc/". For example, /var/lib/dbus/machine-id maps to
    // var-lib-up/dbus/machine-id.
    QByteArray guestFile(const QString &path) const
    {
        // /etc/x → etc-up/x, /var/lib/x → var-lib-up/x
        const QString upper = path.startsWith(QStringLiteral("/var/lib/"))
                                  ? QStringLiteral("/var-lib-up/") + path.mid(9)
                                  : QStringLiteral("/etc-up/") + path.mid(5);
        QFile file(m_guest + upper);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Rebuilds the guest's bin folder with symlinks to the host tools the script calls, a stub ip
    // that reports a global IPv4 address, and, when given, a systemctl script.
    void makeGuestTools(const QString &systemctl)
    {
        const QString bin = m_guest + QStringLiteral("/bin");
        // Removing the old folder first keeps a systemctl stub from an earlier row out of a row
        // that wants none.
        QDir(bin).removeRecursively();
        QDir().mkpath(bin);
        for (const char *tool : {"cat", "tr", "chmod", "mv", "mkdir", "dirname", "grep", "sleep", "rm"}) {
            const QString real = QStandardPaths::findExecutable(QString::fromLatin1(tool));
            QVERIFY2(!real.isEmpty(), tool);
            QVERIFY(QFile::link(real, bin + u'/' + QString::fromLatin1(tool)));
        }
        // The guest already has its address, so the script does not wait 15 s.
        files::writeInPlace(bin + QStringLiteral("/ip"),
                            "#!/bin/sh\necho '2: eth0    inet 10.0.2.15/24 brd 10.0.2.255 scope global eth0'\n");
        // Owner read and execute only; the execute bit is what lets the shebang script run.
        QFile::setPermissions(bin + QStringLiteral("/ip"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // An empty string means the guest has no systemctl at all, which steers the script past
        // both restart branches.
        if (!systemctl.isEmpty()) {
            files::writeInPlace(bin + QStringLiteral("/systemctl"), systemctl.toUtf8());
            QFile::setPermissions(bin + QStringLiteral("/systemctl"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
    }

private Q_SLOTS:
    // Every bundle lives in m_folder, so a temporary directory that cannot be created fails the
    // whole run at once.
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
    }

    // --- Marker and token ---------------------------------------------------------------------

    void tokenValidation_data()
    {
        // The rows pin the length limits at 1 and 64 characters. They reject empty text,
        // whitespace, shell punctuation, underscore, line feed and any non-ASCII character,
        // including a fullwidth digit, while accepting hyphens and mixed-case letters.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("uuid") << "6F9619FF-8B86-D011-B42D-00C04FC964FF" << true;
        QTest::newRow("one character") << "a" << true;
        QTest::newRow("64 characters") << QString(64, u'Z') << true;
        QTest::newRow("65 characters") << QString(65, u'Z') << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("space inside") << "abc def" << false;
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("tok\xc3\xa9n") << false;
        QTest::newRow("fullwidth digit") << QString::fromUtf8("\xef\xbc\x91") << false;
        QTest::newRow("command substitution") << "$(reboot)" << false;
        QTest::newRow("semicolon") << "a;b" << false;
        QTest::newRow("underscore") << "a_b" << false;
        QTest::newRow("line feed") << "a\nb" << false;
    }

    void tokenValidation()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // Checks isValidToken directly, without any trimming.
        QCOMPARE(GuestIdentityReset::isValidToken(text), valid);
    }

    // Valid rows show that surrounding spaces and line feeds are trimmed before validation. Every
    // rejected row, including invalid UTF-8 and a megabyte of text, is expected to yield a fresh
    // UUID instead.
    void pendingTokenFromMarker_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected"); // empty: a fresh token on every call
        QTest::newRow("valid") << QByteArray("6F9619FF-8B86-D011-B42D-00C04FC964FF")
                               << "6F9619FF-8B86-D011-B42D-00C04FC964FF";
        QTest::newRow("spaces and line feed around") << QByteArray("  tok-1 \n\n") << "tok-1";
        QTest::newRow("64 characters") << QByteArray(64, 'q') << QString(64, u'q');
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("only white space") << QByteArray(" \n\t") << "";
        QTest::newRow("space inside") << QByteArray("tok 1") << "";
        QTest::newRow("65 characters") << QByteArray(65, 'q') << "";
        QTest::newRow("non-ASCII letter") << QByteArray("tok\xc3\xa9n") << "";
        QTest::newRow("shell text") << QByteArray("x\"; rm -rf / #") << "";
        QTest::newRow("invalid UTF-8") << QByteArray("\xff\xfe\x00\x01", 4) << "";
        // 1 << 20 bytes is over the 64-character limit; the check below reads with a 2 MiB limit
        // (2 << 20) so this content can be compared in full.
        QTest::newRow("a megabyte") << QByteArray(1 << 20, 'a') << "";
    }

    void pendingTokenFromMarker()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        const VMBundle bundle = newBundle();
        writeMarker(bundle, content);
        // Calling twice shows that a valid token is stable, while a replacement token is generated
        // anew on each call.
        const std::optional<QString> first = GuestIdentityReset::pendingToken(bundle);
        const std::optional<QString> second = GuestIdentityReset::pendingToken(bundle);
        if (expected.isEmpty()) {
            QVERIFY(isFreshToken(first));
            QVERIFY(isFreshToken(second));
            // Two different fresh tokens show the replacement is generated per call, not stored.
            QVERIFY(*first != *second);
            // The fresh token is not written back.
            QCOMPARE(files::read(GuestIdentityReset::markerPath(bundle), 2 << 20), content);
        } else {
            QCOMPARE(first, std::optional<QString>(expected));
            QCOMPARE(second, std::optional<QString>(expected));
        }
    }

    // With no marker, nothing is pending and nullopt is expected. A marker that is a symlink still
    // counts as pending, but with a fresh token.
    void pendingTokenWithoutMarkerOrThroughLinks()
    {
        const VMBundle bundle = newBundle();
        QCOMPARE(GuestIdentityReset::pendingToken(bundle), std::nullopt);
        // A marker that is a link to a host file is not read through.
        const QString secret = m_folder.filePath(QStringLiteral("secret"));
        files::writeInPlace(secret, "valid-token");
        QVERIFY(QFile::link(secret, GuestIdentityReset::markerPath(bundle)));
        // "valid-token" would pass validation if read, so a fresh UUID shows the link was not
        // followed.
        QVERIFY(isFreshToken(GuestIdentityReset::pendingToken(bundle)));
        // clear() removes the link, never its target.
        GuestIdentityReset::clear(bundle);
        // The marker path is checked as a symlink itself, so a dangling or removed link both pass;
        // the next line confirms the target file survived.
        QVERIFY(!QFileInfo(GuestIdentityReset::markerPath(bundle)).isSymLink());
        QVERIFY(QFile::exists(secret));
        GuestIdentityReset::clear(bundle); // nothing there: no error
    }

    // Only Linux guests get a marker; the other systems are expected to end with none.
    void markPendingPerSystem_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("marked");
        QTest::newRow("linux") << VMOSType::linux << true;
        QTest::newRow("macos") << VMOSType::macOS << false;
        QTest::newRow("windows") << VMOSType::windows << false;
    }

    void markPendingPerSystem()
    {
        QFETCH(VMOSType, os);
        QFETCH(bool, marked);
        const VMBundle bundle = newBundle();
        // A stale marker is planted first, so the non-Linux rows show that markPending removes an
        // existing marker rather than just skipping.
        writeMarker(bundle, "OLD-TOKEN");
        GuestIdentityReset::markPending(bundle, os);
        if (marked) {
            const QByteArray content = files::read(GuestIdentityReset::markerPath(bundle));
            // The replacement token is a fresh UUID written without a trailing line feed.
            QVERIFY(isFreshToken(QString::fromUtf8(content)));
            QVERIFY(!content.endsWith('\n'));
        } else {
            QVERIFY(!QFile::exists(GuestIdentityReset::markerPath(bundle)));
        }
        // Nothing else is left in the bundle (the atomic write's temporary file included).
        const QStringList entries = QDir(bundle.directoryPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // The bundle must contain exactly the marker file, or nothing at all.
        QCOMPARE(entries, marked ? QStringList{VMBundle::guestIdentityResetFileName} : QStringList{});
    }

    // markPending into a bundle folder that does not exist is expected to throw rather than fail
    // silently.
    void markPendingFailureIsThrown()
    {
        const VMBundle bundle(m_folder.filePath(QStringLiteral("no-such-bundle")));
        QVERIFY_THROWS_EXCEPTION(std::exception, GuestIdentityReset::markPending(bundle, VMOSType::linux));
    }

    // --- Script ---------------------------------------------------------------------------------

    void scriptText()
    {
        // The whole script is compared line by line against ExpectedScriptLines, with no trailing
        // line feed.
        QCOMPARE(GuestIdentityReset::script(QStringLiteral("TOKEN-1")).split(u'\n'), ExpectedScriptLines);
        QVERIFY(!GuestIdentityReset::script(QStringLiteral("TOKEN-1")).endsWith(u'\n'));
        QCOMPARE(GuestIdentityReset::neighbourRefreshScript(), NeighbourScript);
        // A token that is not one never becomes shell text.
        const QString hostile = GuestIdentityReset::script(QStringLiteral("$(reboot)"));
        QVERIFY(!hostile.contains(QStringLiteral("reboot")));
        QVERIFY(isFreshToken(tokenInScript(hostile)));
    }

    // Each stub systemctl answers is-active for one service only, matching "$1 $3" because $2 is
    // --quiet. It exits 1 or 0 on restart and 3 for anything else. The expected exits 20 and 21
    // come from the script's "|| exit 20" and "|| exit 21".
    void scriptRunsInGuest_data()
    {
        QTest::addColumn<QString>("systemctl"); // the guest's systemctl; empty: none
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("printsSentinel");
        // networkd is active but its restart fails, so the script stops at exit 20 before the
        // address wait and the sentinel.
        const QString networkd = QStringLiteral("#!/bin/sh\n[ \"$1 $3\" = 'is-active systemd-networkd' ] && exit 0\n"
                                                "[ \"$1\" = restart ] && exit 1\nexit 3\n");
        const QString networkManager = QStringLiteral("#!/bin/sh\n[ \"$1 $3\" = 'is-active NetworkManager' ] && exit 0\n"
                                                      "[ \"$1\" = restart ] && exit 1\nexit 3\n");
        const QString restarts = QStringLiteral("#!/bin/sh\n[ \"$1 $3\" = 'is-active systemd-networkd' ] && exit 0\n"
                                                "[ \"$1\" = restart ] && exit 0\nexit 3\n");
        // Without systemctl both branches are skipped, the stub ip reports an address at once, and
        // the script exits 0 with the sentinel.
        QTest::newRow("no systemctl") << QString() << 0 << true;
        QTest::newRow("networkd restarts") << restarts << 0 << true;
        QTest::newRow("networkd fails to restart") << networkd << 20 << false;
        QTest::newRow("NetworkManager fails to restart") << networkManager << 21 << false;
    }

    // The real script in a private mount namespace whose /etc, /var/lib and /run are overlays:
    // a new machine ID once per token, the D-Bus copy, the stamp, the network renewal.
    void scriptRunsInGuest()
    {
        QFETCH(QString, systemctl);
        QFETCH(int, exitCode);
        QFETCH(bool, printsSentinel);
        if (!canUseMountNamespace())
            QSKIP("No private mount namespaces here; the script is checked line by line in scriptText");
        QTemporaryDir guest;
        m_guest = guest.path();
        makeGuestTools(systemctl);
        // Plants an old machine ID and its D-Bus copy, the stamp folder, and a networkd lease file
        // for the script's rm to remove.
        const QString prepare = QStringLiteral("printf 'old-machine-id\\n' > /etc/machine-id\n"
                                               "mkdir -p /var/lib/dbus /var/lib/halvane /run/systemd/netif/leases\n"
                                               "printf 'old-machine-id\\n' > /var/lib/dbus/machine-id\n"
                                               "touch /run/systemd/netif/leases/1");

        // Even rows that end with exit 20 or 21 still get a new ID, because the machine-ID block
        // runs before the network block.
        const NamespaceRun first = runInGuest(GuestIdentityReset::script(QStringLiteral("TOKEN-A")), prepare);
        QCOMPARE(first.exitCode, exitCode);
        QCOMPARE(first.output.trimmed().endsWith(Sentinel), printsSentinel);
        const QByteArray newID = guestFile(QStringLiteral("/etc/machine-id"));
        // Expects 32 lowercase hex digits and a line feed: the kernel's random UUID with its
        // hyphens removed by tr.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\n$")).match(QString::fromLatin1(newID)).hasMatch(),
                 newID.constData());
        QCOMPARE(guestFile(QStringLiteral("/var/lib/dbus/machine-id")), newID);
        QCOMPARE(guestFile(QStringLiteral("/var/lib/halvane/guest-identity-reset")), QByteArray("TOKEN-A\n"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(m_guest + QStringLiteral("/etc-up/machine-id")).constData(), &info), 0);
        // The 0444 set on the temporary file survives the mv onto /etc/machine-id.
        QCOMPARE(info.st_mode & 0777, mode_t(0444));
        // The temporary file must be gone, renamed into place.
        QVERIFY(!QFile::exists(m_guest + QStringLiteral("/etc-up/machine-id.halvane-new")));

        // The same token again keeps the ID; a newer token changes it.
        const NamespaceRun again = runInGuest(GuestIdentityReset::script(QStringLiteral("TOKEN-A")));
        // The stamp already holds TOKEN-A, so the whole ID block is skipped and the machine ID is
        // unchanged.
        QCOMPARE(again.exitCode, exitCode);
        QCOMPARE(guestFile(QStringLiteral("/etc/machine-id")), newID);
        // TOKEN-B differs from the stamp, so a new ID is made and the stamp is updated.
        const NamespaceRun newer = runInGuest(GuestIdentityReset::script(QStringLiteral("TOKEN-B")));
        QCOMPARE(newer.exitCode, exitCode);
        QVERIFY(guestFile(QStringLiteral("/etc/machine-id")) != newID);
        QCOMPARE(guestFile(QStringLiteral("/var/lib/halvane/guest-identity-reset")), QByteArray("TOKEN-B\n"));
    }

    // A D-Bus machine-id that is a symlink must stay a link; the script's "! -L" test skips
    // writing through it.
    void scriptLeavesDBusLinkAlone()
    {
        if (!canUseMountNamespace())
            QSKIP("No private mount namespaces here");
        QTemporaryDir guest;
        m_guest = guest.path();
        makeGuestTools(QString());
        const NamespaceRun run = runInGuest(GuestIdentityReset::script(QStringLiteral("T")),
                                            QStringLiteral("printf 'old\\n' > /etc/machine-id\n"
                                                           "mkdir -p /var/lib/dbus\n"
                                                           "ln -sf /etc/machine-id /var/lib/dbus/machine-id"));
        QCOMPARE(run.exitCode, 0);
        // The link created by prepare is still in the upper folder and was not replaced by a
        // regular file.
        QVERIFY(QFileInfo(m_guest + QStringLiteral("/var-lib-up/dbus/machine-id")).isSymLink());
    }

    // --- Procedure --------------------------------------------------------------------------------

    void agentAnsweringAtOnceGetsOnePingThenTheReset()
    {
        // An agent that answers the first ping is expected to get exactly one ping and one exec:
        // the TOKEN-1 script, with no user and a 60 s timeout. After success the marker is removed
        // and a success line is logged.
        ManualClock clock;
        const VMBundle bundle = newBundle();
        writeMarker(bundle, "TOKEN-1");
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        agent->clock = &clock;
        agent->execAnswer = [](const GuestIdentityResetScriptedAgent::Exec &) { return commandResult(0, "renewed\n" + Sentinel.toUtf8() + "\n"); };
        LogCapture log;
        // Arguments after the agent: a 3 s retry interval, at most 100 attempts, a check that the
        // VM is still running, and the clock to wait on.
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle, QStringLiteral("Copy")), bundle, agent,
                                                         std::chrono::seconds(3), 100, [] { return true; }, &clock);
        QCOMPARE(driveWithClock(task, clock, std::chrono::seconds(1)), Outcome::succeeded());
        QCOMPARE(agent->pingTimes.size(), 1);
        QCOMPARE(agent->execs.size(), 1);
        QCOMPARE(agent->execs[0].command, ExpectedScriptLines.join(u'\n'));
        QCOMPARE(agent->execs[0].user, std::nullopt);
        QCOMPARE(agent->execs[0].timeoutSeconds, 60.0);
        QVERIFY(!QFile::exists(GuestIdentityReset::markerPath(bundle)));
        QVERIFY(log.contains(QStringLiteral("Gave Copy its own machine ID and renewed its network address"),
                             QStringLiteral("GuestIdentityReset")));
    }

    // With no marker nothing is pending: the agent is never pinged and the outcome is
    // notAttempted.
    void bundleWithoutMarkerSendsNothing()
    {
        ManualClock clock;
        const VMBundle bundle = newBundle();
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle), bundle, agent, std::chrono::seconds(3), 100,
                                                         [] { return true; }, &clock);
        QCOMPARE(driveWithClock(task, clock, std::chrono::seconds(1)), Outcome::notAttempted());
        QVERIFY(agent->pingTimes.isEmpty());
        QVERIFY(agent->execs.isEmpty());
    }

    // A silent agent is expected to get 100 pings at 0, 3, … 297 s, then a deferred outcome. Its
    // marker is kept unchanged so a later start tries again.
    void silentAgentGetsAHundredPingsThreeSecondsApart()
    {
        ManualClock clock;
        const QDateTime start = clock.now();
        const VMBundle bundle = newBundle();
        writeMarker(bundle, "TOKEN-1");
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        agent->clock = &clock;
        agent->unansweredPings = -1;
        LogCapture log;
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle, QStringLiteral("Quiet")), bundle, agent,
                                                         std::chrono::seconds(3), 100, [] { return true; }, &clock);
        // Half-second steps make each 3 s wait take six rounds, hence the 2000-round cap.
        QCOMPARE(driveWithClock(task, clock, std::chrono::milliseconds(500), 2000), Outcome::deferred());
        QCOMPARE(agent->pingTimes.size(), 100);
        for (int i = 0; i < 100; ++i)
            QCOMPARE(agent->pingTimes[i], start.addSecs(3 * i));
        QVERIFY(agent->execs.isEmpty());
        QCOMPARE(files::read(GuestIdentityReset::markerPath(bundle)), QByteArray("TOKEN-1"));
        QVERIFY(log.contains(QStringLiteral("Guest agent in Quiet never answered; its machine ID will be reset on a "
                                            "later start"),
                             QStringLiteral("GuestIdentityReset")));
    }

    // An attempt count of 0 is expected to be raised to one ping, not zero.
    void attemptsBelowOneMakeOneAttempt()
    {
        ManualClock clock;
        const VMBundle bundle = newBundle();
        writeMarker(bundle, "TOKEN-1");
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        // No clock is set on the agent, so ping times are invalid; only their count is checked.
        agent->unansweredPings = -1;
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle), bundle, agent, std::chrono::seconds(3), 0,
                                                         [] { return true; }, &clock);
        QCOMPARE(driveWithClock(task, clock, std::chrono::seconds(1)), Outcome::deferred());
        QCOMPARE(agent->pingTimes.size(), 1);
    }

    // Once the running check turns false, the procedure is expected to stop after the fourth ping
    // with notAttempted, keeping the marker.
    void stopWhilePingingEndsAtTheNextAttempt()
    {
        ManualClock clock;
        const VMBundle bundle = newBundle();
        writeMarker(bundle, "TOKEN-1");
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        agent->unansweredPings = -1;
        bool running = true;
        agent->onPing = [&running](int ping) {
            if (ping == 4)
                running = false; // the VM stops while its fourth ping is out
        };
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle), bundle, agent, std::chrono::seconds(3), 100,
                                                         [&running] { return running; }, &clock);
        QCOMPARE(driveWithClock(task, clock, std::chrono::seconds(1)), Outcome::notAttempted());
        QCOMPARE(agent->pingTimes.size(), 4);
        QVERIFY(QFile::exists(GuestIdentityReset::markerPath(bundle)));
    }

    // The agent answers the first ping, but the VM has stopped by then, so no exec may be sent.
    void stopAfterTheAnswerSendsNoReset()
    {
        ManualClock clock;
        const VMBundle bundle = newBundle();
        writeMarker(bundle, "TOKEN-1");
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        bool running = true;
        agent->onPing = [&running](int) { running = false; };
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle), bundle, agent, std::chrono::seconds(3), 100,
                                                         [&running] { return running; }, &clock);
        QCOMPARE(driveWithClock(task, clock, std::chrono::seconds(1)), Outcome::notAttempted());
        QVERIFY(agent->execs.isEmpty());
    }

    // Pings 1 and 2 go unanswered, and the marker is rewritten during ping 2. The exec after ping
    // 3 is expected to carry TOKEN-NEW, showing the marker is read after the answer and not once
    // at the start.
    void tokenIsReadAnewOnEachAttempt()
    {
        ManualClock clock;
        const VMBundle bundle = newBundle();
        writeMarker(bundle, "TOKEN-OLD");
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        agent->unansweredPings = 2;
        agent->onPing = [&bundle](int ping) {
            if (ping == 2)
                files::writeInPlace(GuestIdentityReset::markerPath(bundle), "TOKEN-NEW");
        };
        agent->execAnswer = [](const GuestIdentityResetScriptedAgent::Exec &) { return commandResult(0, Sentinel.toUtf8()); };
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle), bundle, agent, std::chrono::seconds(3), 100,
                                                         [] { return true; }, &clock);
        QCOMPARE(driveWithClock(task, clock, std::chrono::seconds(1)), Outcome::succeeded());
        QCOMPARE(agent->execs.size(), 1);
        QCOMPARE(tokenInScript(agent->execs[0].command), QStringLiteral("TOKEN-NEW"));
    }

    // A quoted shell payload in the marker must be replaced by a fresh UUID; one attempt is enough
    // since the agent answers at once.
    void hostileMarkerNeverReachesTheGuest()
    {
        ManualClock clock;
        const VMBundle bundle = newBundle();
        writeMarker(bundle, "x\"; reboot; echo \"");
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        agent->execAnswer = [](const GuestIdentityResetScriptedAgent::Exec &) { return commandResult(0, Sentinel.toUtf8()); };
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle), bundle, agent, std::chrono::seconds(3), 1,
                                                         [] { return true; }, &clock);
        QCOMPARE(driveWithClock(task, clock, std::chrono::seconds(1)), Outcome::succeeded());
        QVERIFY(!agent->execs[0].command.contains(QStringLiteral("reboot")));
        QVERIFY(isFreshToken(tokenInScript(agent->execs[0].command)));
    }

    // The rows show success needs exit 0, no timeout and the sentinel in stdout. Otherwise the
    // outcome is failed, with the trimmed stderr as its message. An exec that throws is expected
    // to give deferred.
    void outcomeMapping_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("stdout");
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<bool>("throwsRefusal");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("expectedExit");
        QTest::addColumn<QString>("expectedMessage");
        const QByteArray ok = Sentinel.toUtf8() + '\n';
        using K = Outcome::Kind;
        QTest::newRow("success") << 0 << ok << "" << false << false << int(K::succeeded) << 0 << "";
        QTest::newRow("exit 0 without the success text")
            << 0 << QByteArray("done\n") << "  some warning \n" << false << false << int(K::failed) << 0
            << "some warning";
        // -1 stands for a result without an exit code; even with the sentinel, it counts as
        // failed.
        QTest::newRow("no exit code") << -1 << ok << "" << false << false << int(K::failed) << -1 << "";
        QTest::newRow("timed out with the success text")
            << 0 << ok << "" << true << false << int(K::failed) << 0 << "";
        QTest::newRow("exit 12 with the success text")
            << 12 << ok << "mv: cannot move\n" << false << false << int(K::failed) << 12 << "mv: cannot move";
        QTest::newRow("agent refuses") << 0 << QByteArray() << "" << false << true << int(K::deferred) << 0 << "";
        QTest::newRow("success text in invalid UTF-8")
            << 0 << QByteArray("\xff\xfe") + ok << "" << false << false << int(K::succeeded) << 0 << "";
    }

    void outcomeMapping()
    {
        QFETCH(int, exitCode);
        QFETCH(QByteArray, stdout);
        QFETCH(QString, stderrText);
        QFETCH(bool, timedOut);
        QFETCH(bool, throwsRefusal);
        QFETCH(int, kind);
        QFETCH(int, expectedExit);
        QFETCH(QString, expectedMessage);
        ManualClock clock;
        const VMBundle bundle = newBundle();
        writeMarker(bundle, "TOKEN-1");
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        agent->execAnswer = [&](const GuestIdentityResetScriptedAgent::Exec &) -> GuestCommandResult {
            if (throwsRefusal)
                throw HalvaneError::guestAgentFailed(QStringLiteral("refused"));
            return commandResult(exitCode, stdout, stderrText, timedOut);
        };
        LogCapture log;
        Task<Outcome> task = GuestIdentityReset::perform(record(bundle, QStringLiteral("Copy")), bundle, agent,
                                                         std::chrono::seconds(3), 100, [] { return true; }, &clock);
        // The outcome's kind, exit code and message are compared separately, so a mismatch names
        // the field that differs.
        const Outcome outcome = driveWithClock(task, clock, std::chrono::seconds(1));
        QCOMPARE(int(outcome.kind), kind);
        QCOMPARE(outcome.exitCode, expectedExit);
        QCOMPARE(outcome.message, expectedMessage);
        // The marker goes only with success.
        QCOMPARE(QFile::exists(GuestIdentityReset::markerPath(bundle)), kind != int(Outcome::Kind::succeeded));
        // Failure logs name the VM, the exit code, the timeout flag and the trimmed stderr.
        if (kind == int(Outcome::Kind::failed))
            QVERIFY(log.contains(QStringLiteral("Resetting the machine ID in Copy failed (exit %1, timed out: %2): %3; "
                                                "will try again on the next start")
                                     .arg(expectedExit)
                                     .arg(timedOut ? "true" : "false")
                                     .arg(expectedMessage),
                                 QStringLiteral("GuestIdentityReset")));
        // A refused exec logs the agent's error text and keeps the marker for the next start.
        if (kind == int(Outcome::Kind::deferred))
            QVERIFY(log.contains(QStringLiteral("Could not reset the machine ID in Copy: refused; will try again on "
                                                "the next start"),
                                 QStringLiteral("GuestIdentityReset")));
    }

    // An empty list sends nothing. With three guests each gets the neighbour script, with a 10 s
    // timeout and no user, even after one of them throws.
    void refreshNeighborsAsksEveryGuest()
    {
        auto agent = std::make_shared<GuestIdentityResetScriptedAgent>();
        agent->execAnswer = [](const GuestIdentityResetScriptedAgent::Exec &call) -> GuestCommandResult {
            if (call.vmName == QStringLiteral("Broken"))
                throw HalvaneError::guestAgentUnavailable(QStringLiteral("gone"));
            // Every other guest answers exit 1, and the single expected log line below shows a
            // nonzero exit is not logged.
            return commandResult(1, {});
        };
        test::runTask(GuestIdentityReset::refreshNeighbors({}, agent));
        QVERIFY(agent->execs.isEmpty());

        const VMBundle bundle = newBundle();
        LogCapture log;
        test::runTask(GuestIdentityReset::refreshNeighbors(
            {record(bundle, QStringLiteral("First")), record(bundle, QStringLiteral("Broken")),
             record(bundle, QStringLiteral("Last"))},
            agent));
        // "Broken" is counted because exec records the call before throwing, and "Last" is still
        // asked after it.
        QCOMPARE(agent->execs.size(), 3);
        QCOMPARE(agent->execs[2].vmName, QStringLiteral("Last"));
        for (const GuestIdentityResetScriptedAgent::Exec &call : agent->execs) {
            QCOMPARE(call.command, NeighbourScript);
            QCOMPARE(call.timeoutSeconds, 10.0);
            QCOMPARE(call.user, std::nullopt);
        }
        // Exactly one message is expected: the one for the guest whose exec threw.
        QCOMPARE(log.messages(QStringLiteral("GuestIdentityReset")),
                 QStringList{QStringLiteral("Could not ask Broken to re-announce its address: ")
                             + HalvaneError::guestAgentUnavailable(QStringLiteral("gone")).description()});
    }
};

// The moc include is needed because the Q_OBJECT test class is declared in this source file.
HALVANE_TEST_MAIN(TestGuestIdentityReset)
#include "tst_guestidentityreset.moc"
