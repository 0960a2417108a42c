/*
 * Tests the single-instance channel at two levels. First, the decoding of length-prefixed JSON
 * frames on their own. Second, the real application binary run as separate processes in a
 * sandboxed environment. A primary is started and awaited through its "Halvane is ready" log line.
 * Further copies must then hand their arguments over and exit with code 0. When they cannot reach
 * the primary through its socket, they must exit with code 1 and leave the library, settings and
 * logs untouched.
 */
#include "services/app/SingleInstance.h"
#include "services/app/SingleInstanceFrame.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// Builds a frame by hand: a four-byte big-endian length, then the payload. This lets rows give
// lengths that disagree with the payload; length 5 yields bytes 00 00 00 05.
QByteArray singleInstanceFrame(quint32 length, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    return frame + payload;
}

QString halvaneBinary()
{
    // Path to the built application, relative to the test helper folder; the process tests first
    // check it is executable.
    return QDir::cleanPath(QStringLiteral(HALVANE_TEST_HELPER_DIR "/../src/halvane"));
}

// The application started in a sandbox: its own home, configuration and data folders, no
// session bus, the offscreen platform and the link log lines printed.
QProcessEnvironment singleInstanceEnvironment(const QString &root, bool withRuntimeFolder)
{
    // Begins from the caller's environment and drops the XDG folders, the session bus address and
    // the display variables, so nothing from the user's session reaches the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Turns on the application's logging category, so tests can wait for and count its lines on
    // stderr.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("com.halvane.*=true"));
    // Without this variable the application uses a per-user folder under TMPDIR instead, which
    // secondStartHandsOver expects at tmp/halvane-<uid>.
    if (withRuntimeFolder)
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    return env;
}

// Runs one more copy with the given arguments. Returns true only if it exits normally with code 0
// within two minutes. Its stderr is always returned through output so failed checks can print it.
bool singleInstanceSecondStart(const QProcessEnvironment &env, const QStringList &arguments, QString *output)
{
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(halvaneBinary(), arguments);
    const bool finished = second.waitForFinished(120000);
    *output = QString::fromLocal8Bit(second.readAllStandardError());
    // A start that hands over ends at once; its start-up workers must be done with the
    // application object before it goes.
    if (output->contains(QLatin1String("Must construct a QGuiApplication")))
        return false;
    // A copy that hangs is killed and reaped, so the QProcess is not destroyed while its child
    // still runs.
    if (!finished) {
        second.kill();
        second.waitForFinished();
        return false;
    }
    return second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0;
}

void stopSingleInstancePrimary(QProcess &process)
{
    // A kill, not a clean quit, so the socket file stays behind; the stale-socket case relies on
    // this.
    process.kill();
    process.waitForFinished(30000);
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void frames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status"); // 0 need more, 1 message, 2 invalid
        QTest::addColumn<QStringList>("arguments");
        // Bytes taken from the buffer: 0 whenever no whole message was decoded.
        QTest::addColumn<int>("consumed");

        const QByteArray link = QByteArrayLiteral("[\"halvane://show?vm=dev\"]");
        QTest::newRow("empty") << QByteArray() << 0 << QStringList{} << 0;
        QTest::newRow("three header bytes") << QByteArray(3, '\0') << 0 << QStringList{} << 0;
        // Lengths past the 64 KiB cap are rejected from the header alone, without waiting for a
        // body.
        QTest::newRow("length field 0xffffffff") << singleInstanceFrame(0xffffffffu, {}) << 2 << QStringList{} << 0;
        QTest::newRow("length one over the cap") << singleInstanceFrame(64 * 1024 + 1, {}) << 2 << QStringList{} << 0;
        // A length exactly at the cap is still accepted, so one body byte only asks for more.
        QTest::newRow("length at the cap, body missing") << singleInstanceFrame(64 * 1024, "[") << 0 << QStringList{}
                                                         << 0;
        QTest::newRow("body cut short") << singleInstanceFrame(quint32(link.size()), link.left(5)) << 0
                                        << QStringList{} << 0;
        QTest::newRow("not JSON") << singleInstanceFrame(3, "abc") << 2 << QStringList{} << 0;
        QTest::newRow("an object") << singleInstanceFrame(2, "{}") << 2 << QStringList{} << 0;
        QTest::newRow("array with a number") << singleInstanceFrame(7, "[\"a\",1]") << 2 << QStringList{} << 0;
        // The byte 0xff never occurs in valid UTF-8, so the string element cannot be decoded.
        QTest::newRow("bad UTF-8") << singleInstanceFrame(4, "[\"\xff\"]") << 2 << QStringList{} << 0;
        // Four header bytes plus the two-byte body "[]" make consumed 6.
        QTest::newRow("empty array") << singleInstanceFrame(2, "[]") << 1 << QStringList{} << 6;
        QTest::newRow("one link") << singleInstanceFrame(quint32(link.size()), link) << 1
                                  << QStringList{QStringLiteral("halvane://show?vm=dev")} << int(4 + link.size());
        // Two frames back to back: only the first is decoded, consumed is 4 + 5 = 9, and the
        // second frame's 6 bytes stay for the next call.
        QTest::newRow("next frame left in the buffer")
            << singleInstanceFrame(5, "[\"x\"]") + singleInstanceFrame(2, "[]") << 1 << QStringList{"x"} << 9;
    }

    void frames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(QStringList, arguments);
        QFETCH(int, consumed);
        const SingleInstanceFrame::Decoded decoded = SingleInstanceFrame::decode(bytes);
        QCOMPARE(int(decoded.status), status);
        QCOMPARE(decoded.arguments, arguments);
        QCOMPARE(int(decoded.consumed), consumed);
    }

    void framesRoundTrip()
    {
        // Percent escapes and slashes, characters outside the Basic Multilingual Plane and an
        // empty string must all come back unchanged.
        const QStringList arguments{QStringLiteral("halvane://snapshot?vm=Build%20Box&name=a/b"),
                                    QStringLiteral("\u00e9\U0001F1E9\U0001F1EA"), QString()};
        const QByteArray frame = SingleInstanceFrame::encode(arguments);
        QCOMPARE(SingleInstanceFrame::decode(frame).arguments, arguments);
        // Every cut short of the whole frame asks for more.
        for (qsizetype cut = 0; cut < frame.size(); ++cut)
            QCOMPARE(SingleInstanceFrame::decode(frame.left(cut)).status,
                     SingleInstanceFrame::Decoded::Status::needMore);
        // 65536 'a's plus the brackets and quotes already exceed the cap, so encode returns an
        // empty array rather than a frame.
        QVERIFY(SingleInstanceFrame::encode({QString(64 * 1024, u'a')}).isEmpty());
    }

    // The real application started more than once for one user.
    void secondStartHandsOver_data()
    {
        QTest::addColumn<bool>("withRuntimeFolder");
        QTest::addColumn<bool>("staleSocketFirst");
        QTest::newRow("runtime folder") << true << false;
        QTest::newRow("private folder without a runtime folder") << false << false;
        // Runs a first copy and kills it, leaving its socket file behind for the primary to take
        // over.
        QTest::newRow("socket left by a killed instance") << true << true;
    }

    void secondStartHandsOver()
    {
        QFETCH(bool, withRuntimeFolder);
        QFETCH(bool, staleSocketFirst);
        QVERIFY2(QFileInfo(halvaneBinary()).isExecutable(), qPrintable(halvaneBinary()));

        QTemporaryDir root;
        for (const char *folder : {"home", "tmp", "run"})
            QVERIFY(QDir().mkpath(root.filePath(QString::fromLatin1(folder))));
        // The runtime folder is limited to its owner, as the permission check on the socket folder
        // below requires.
        QFile::setPermissions(root.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                       | QFileDevice::ExeOwner);
        const QProcessEnvironment env = singleInstanceEnvironment(root.path(), withRuntimeFolder);
        // Where the socket must appear: the runtime folder when one is set, otherwise a folder
        // under TMPDIR named with the user id.
        const QString folder = withRuntimeFolder
            ? root.filePath(QStringLiteral("run"))
            : root.filePath(QStringLiteral("tmp/halvane-%1").arg(::getuid()));
        const QString socket = folder + QStringLiteral("/halvane-instance.socket");

        if (staleSocketFirst) {
            QProcess killed;
            killed.setProcessEnvironment(env);
            killed.start(halvaneBinary(), {});
            // The socket file appearing marks the moment the doomed copy is listening.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 120000);
            stopSingleInstancePrimary(killed);
            QVERIFY(QFileInfo::exists(socket)); // nobody removed it
        }

        QProcess primary;
        primary.setProcessEnvironment(env);
        primary.setProcessChannelMode(QProcess::SeparateChannels);
        primary.start(halvaneBinary(), {});
        QVERIFY(primary.waitForStarted());
        QString primaryLog;
        // Ready once it answers: a stale socket file exists before the new instance listens.
        QString output;
        // A comma expression: each poll appends newly read stderr before searching, so a line
        // split across reads is still found.
        QTRY_VERIFY_WITH_TIMEOUT((primaryLog += QString::fromLocal8Bit(primary.readAllStandardError()),
                                  primaryLog.contains(QStringLiteral("Halvane is ready"))),
                                 120000);

        // A first start shows onboarding before the library store opens; by now it is open.
        QVERIFY(QFileInfo::exists(root.filePath(QStringLiteral("home/.local/share/Halvane/Halvane.store"))));

        struct stat info = {};
        // Both the folder and the socket must carry no group or other permission bits (mode & 077
        // == 0), and the path must be a real socket.
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_mode & 077, 0u);
        QCOMPARE(::stat(QFile::encodeName(socket).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_mode & 077, 0u);

        // Links are off by default: the first link gets the notice (an alert), the second
        // only a log line in the running instance.
        QVERIFY2(singleInstanceSecondStart(env, {QStringLiteral("halvane://show?vm=dev")}, &output), qPrintable(output));
        QVERIFY2(singleInstanceSecondStart(env, {QStringLiteral("halvane://start?vm=dev")}, &output), qPrintable(output));
        // Even with no arguments the copy hands over, which makes three handovers in all.
        QVERIFY2(singleInstanceSecondStart(env, {}, &output), qPrintable(output));
        // Arguments over the message cap: the start fails instead of running a second copy.
        QVERIFY(!singleInstanceSecondStart(env, {QString(70000, u'a')}, &output));
        QVERIFY2(output.contains(QStringLiteral("too long")), qPrintable(output));
        // Exactly three handovers: the over-long start must never have reached the primary.
        QTRY_VERIFY_WITH_TIMEOUT(
            (primaryLog += QString::fromLocal8Bit(primary.readAllStandardError()),
             primaryLog.count(QStringLiteral("A second start handed over")) == 3
                 && primaryLog.contains(QStringLiteral("Ignored a halvane:// link because links are turned off"))),
            60000);
        // The primary must still be running after all these messages.
        QCOMPARE(primary.state(), QProcess::Running);
        stopSingleInstancePrimary(primary);
    }

    // A second start that looks for the running instance in another runtime folder cannot
    // hand over to it; it must not open the same library beside it. It ends with a message,
    // and nothing of the library, the settings or the logs changes.
    void secondProcessThatCannotReachTheFirstIsRefused()
    {
        QVERIFY2(QFileInfo(halvaneBinary()).isExecutable(), qPrintable(halvaneBinary()));
        QTemporaryDir root;
        for (const char *folder : {"home", "tmp", "run", "foreign"})
            QVERIFY(QDir().mkpath(root.filePath(QString::fromLatin1(folder))));
        for (const char *folder : {"run", "foreign"})
            QFile::setPermissions(root.filePath(QString::fromLatin1(folder)),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // A folder owned by another user can be made only as root; otherwise chown fails and that
        // case is skipped below.
        const bool canMakeForeign = ::geteuid() == 0
                                    && ::chown(QFile::encodeName(root.filePath(QStringLiteral("foreign"))).constData(),
                                               65534, 65534) == 0;
        const QProcessEnvironment env = singleInstanceEnvironment(root.path(), true);
        QProcess primary;
        primary.setProcessEnvironment(env);
        primary.setProcessChannelMode(QProcess::SeparateChannels);
        primary.start(halvaneBinary(), {});
        QVERIFY(primary.waitForStarted());
        QString primaryLog;
        QTRY_VERIFY_WITH_TIMEOUT((primaryLog += QString::fromLocal8Bit(primary.readAllStandardError()),
                                  primaryLog.contains(QStringLiteral("Halvane is ready"))),
                                 120000);

        // Everything the library, the settings and the logs hold, with sizes and times.
        const auto snapshot = [&root] {
            // Collects every entry under the library, settings and documents folders, including
            // hidden and system entries.
            QStringList entries;
            for (const char *folder : {"home/.local/share/Halvane", "home/.config/Halvane", "home/Documents"}) {
                QDirIterator it(root.filePath(QString::fromLatin1(folder)),
                                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QFileInfo info(it.next());
                    // Size and modification time in milliseconds make any write visible, even when
                    // the set of paths stays the same.
                    entries.append(QStringLiteral("%1 %2 %3").arg(info.filePath()).arg(info.size())
                                       .arg(info.lastModified().toMSecsSinceEpoch()));
                }
            }
            // Sorted so the order of directory iteration cannot affect the comparison.
            entries.sort();
            return entries;
        };
        // The running instance holds its library, but writes nothing while it is stopped: what
        // changes from here on is the second start's doing.
        QCOMPARE(::kill(pid_t(primary.processId()), SIGSTOP), 0);
        // Polls /proc until the state reads T (stopped), because kill returns before the stop
        // takes effect.
        QVERIFY(QTest::qWaitFor([&primary] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(primary.processId()));
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") T ");
        }, 10000));
        // Resumes the primary if a check returns early; the explicit SIGCONT below covers the
        // normal path, and a second one is harmless.
        const auto resume = qScopeGuard([&primary] { ::kill(pid_t(primary.processId()), SIGCONT); });
        const QStringList before = snapshot();
        QVERIFY(!before.isEmpty());

        const struct
        {
            const char *name;
            // XDG_RUNTIME_DIR for the second start: a relative path, a folder that does not exist,
            // and one owned by another user.
            QString runtime;
        } cases[] = {
            {"relative", QStringLiteral("run")},
            {"missing", root.filePath(QStringLiteral("nowhere"))},
            {"another user's", root.filePath(QStringLiteral("foreign"))},
        };
        for (const auto &c : cases) {
            if (QLatin1String(c.name) == QLatin1String("another user's") && !canMakeForeign) {
                qWarning("skipping the case of another user's runtime folder: it needs root to make one");
                continue;
            }
            QProcessEnvironment second = env;
            second.insert(QStringLiteral("XDG_RUNTIME_DIR"), c.runtime);
            QProcess refused;
            refused.setProcessEnvironment(second);
            // The working directory is the temporary root, so the relative "run" would resolve to
            // the primary's real runtime folder; the copy must still refuse it.
            refused.setWorkingDirectory(root.path());
            refused.start(halvaneBinary(), {QStringLiteral("halvane://show?vm=dev")});
            QVERIFY2(refused.waitForFinished(120000), c.name);
            const QString errors = QString::fromLocal8Bit(refused.readAllStandardError());
            QCOMPARE(refused.exitStatus(), QProcess::NormalExit);
            QVERIFY2(refused.exitCode() == 1, qPrintable(QString::fromLatin1(c.name) + u'\n' + errors));
            // The message must name the primary's process id and the library folder it holds.
            QVERIFY2(errors.contains(QStringLiteral("Another Halvane (process %1) is using the library in %2")
                                         .arg(primary.processId())
                                         .arg(root.filePath(QStringLiteral("home/.local/share/Halvane")))),
                     qPrintable(errors));
            // Compared after each case, so any change is traced to the start that made it.
            QCOMPARE(snapshot(), before);
        }
        ::kill(pid_t(primary.processId()), SIGCONT);
        QCOMPARE(primary.state(), QProcess::Running);
        stopSingleInstancePrimary(primary);
    }
};

HALVANE_TEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
