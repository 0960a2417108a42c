/*
 * Tests runtime helpers that the rest of the program leans on. It covers strict UTF-8 decoding,
 * the logger's capture and its sinks being added and removed while other threads write, the
 * lifetime of error text, and the host-version override. The runtime-folder table drives
 * Directories, SingleInstance, QEMURuntimeDirectory and QEMUHostProfile through one shared set of
 * cases, setting XDG_RUNTIME_DIR and TMPDIR for each row and restoring them afterwards. The last
 * test expects an exception thrown inside QtConcurrent::run to reach the waiting thread with its
 * type and fields intact.
 */
#include "core/Directories.h"
#include "core/errors/Error.h"
#include "core/host/HostSystem.h"
#include "core/logging/Logger.h"
#include "core/text/StrictUtf8.h"
#include "engine/qemu/QEMUHostProfile.h"
#include "engine/qemu/QEMURuntimeDirectory.h"
#include "services/app/SingleInstance.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstring>
#include <semaphore>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// A sink whose write() waits until the test lets it go.
class GatedSink final : public LogSink
{
public:
    // Releasing entered tells the test that the logging thread is inside write(); the thread then
    // blocks on proceed. finished is set only after that release, so a remover that reads it as
    // false returned before the write ended.
    void write(const LogEntry &) override
    {
        entered.release();
        proceed.acquire();
        finished = true;
    }
    // Both semaphores start at zero, so the first acquire on each blocks until the other side
    // releases it.
    std::binary_semaphore entered{0};
    std::binary_semaphore proceed{0};
    std::atomic<bool> finished{false};
};

// A sink that takes itself out while it is being called.
class SelfRemovingSink final : public LogSink
{
public:
    // Removes itself during its own first call, so a second log line must not reach it, and
    // removing a sink from inside write() must not block forever.
    void write(const LogEntry &) override
    {
        ++calls;
        Logger::removeSink(this);
    }
    int calls = 0;
};

} // namespace

class RuntimeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Text from tools and files is taken whole or not at all.
    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<std::optional<QString>>("expected");
        // Empty input gives an empty string rather than nullopt, which keeps "no text" apart from
        // "bad text".
        QTest::newRow("empty") << QByteArray() << std::optional<QString>(QString());
        QTest::newRow("ASCII and umlauts") << QByteArray("ok \xc3\xa4\xc3\xb6") << std::optional<QString>(QStringLiteral("ok äö"));
        // The length is passed explicitly because the one-argument constructor would stop at the
        // NUL; a NUL is valid UTF-8 and is kept.
        QTest::newRow("NUL inside") << QByteArray("a\0b", 3) << std::optional<QString>(QString::fromUtf8("a\0b", 3));
        QTest::newRow("stray continuation byte") << QByteArray("ab\x80") << std::optional<QString>();
        QTest::newRow("cut multi-byte sequence") << QByteArray("ab\xe2\x82") << std::optional<QString>();
        QTest::newRow("overlong encoding") << QByteArray("\xc0\xaf") << std::optional<QString>();
        // Bytes that read as Latin-1 text are refused rather than decoded by some fallback.
        QTest::newRow("Latin-1") << QByteArray("caf\xe9") << std::optional<QString>();
    }
    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(decodeStrictUtf8(bytes), expected);
    }

    void logCaptureSeesExactLines()
    {
        // The capture collects entries from every logger while it lives: messages() filters them
        // by category name, and entries() counts both lines.
        LogCapture capture;
        Logger engine(QStringLiteral("VZEngine"));
        Logger other(QStringLiteral("Other"));
        engine.info(QStringLiteral("Started VM %1").arg("one"));
        other.warning(QStringLiteral("noise"));
        QCOMPARE(capture.messages("VZEngine"), QStringList{"Started VM one"});
        QCOMPARE(capture.entries().size(), 2);
        // The category name is the logger's name with the prefix "com.halvane.app." in front of
        // it.
        QCOMPARE(QString::fromLatin1(engine.loggingCategory().categoryName()),
                 QStringLiteral("com.halvane.app.VZEngine"));
    }

    void removingASinkWaitsForWritesInProgress()
    {
        GatedSink sink;
        Logger::addSink(&sink);
        // This thread logs through the gated sink and stays blocked inside write() until proceed
        // is released.
        std::thread logging([] { Logger(QStringLiteral("Worker")).info(QStringLiteral("busy")); });
        // Waiting here ensures the removal below really overlaps a write that has already begun.
        sink.entered.acquire();
        std::atomic<bool> removedBeforeWriteEnded{false};
        std::thread removing([&] {
            Logger::removeSink(&sink);
            // Read right after removeSink returns: if the removal waited for the write, finished
            // is already true.
            removedBeforeWriteEnded = !sink.finished;
        });
        // Time for a removal that does not wait to come back (it must not).
        QTest::qWait(100);
        // Only now can the write end, and with it any removal that is waiting for it.
        sink.proceed.release();
        removing.join();
        logging.join();
        QVERIFY(!removedBeforeWriteEnded);
    }

    void sinkMayRemoveItselfWhileWriting()
    {
        SelfRemovingSink sink;
        Logger::addSink(&sink);
        Logger(QStringLiteral("Test")).info(QStringLiteral("first"));
        Logger(QStringLiteral("Test")).info(QStringLiteral("second"));
        // One call proves the self-removal took effect before the second line; a removal that
        // blocked on its own write would hang here instead.
        QCOMPARE(sink.calls, 1);
    }

    void errorTextStaysValid()
    {
        // The message ends in a non-ASCII letter, so what() must hand back UTF-8 bytes, here the
        // two bytes C3 A4.
        const PlatformError error(QStringLiteral("d"), 1, QStringLiteral("disk full \u00e4"));
        const char *first = error.what();
        const char *second = error.what();
        // The first pointer must still be readable after the second call.
        QVERIFY(first == second);
        QCOMPARE(std::strcmp(first, "disk full \xc3\xa4"), 0);
        const PlatformError copy = error;
        // Only the text of the copy is compared, not its pointer.
        QCOMPARE(std::strcmp(copy.what(), first), 0);
    }

    void hostVersionGateCanBeSwitched()
    {
        // The real host is expected to pass 27.
        QVERIFY(HostSystem::current()->isPlatformAtLeast(27));
        {
            HostSystem::Facts facts;
            facts.platformVersion = QVersionNumber(14, 6);
            // The override replaces the host facts until the end of its scope; 14.6 passes the
            // check against 14 but not against 15.
            HostSystem::Override older(facts);
            QVERIFY(HostSystem::current()->isPlatformAtLeast(14));
            QVERIFY(!HostSystem::current()->isPlatformAtLeast(15));
        }
        // Once the override goes out of scope, current() reports the real host again.
        QVERIFY(HostSystem::current()->isPlatformAtLeast(27));
        QVERIFY(HostSystem::current()->processorCount() >= 1);
        QVERIFY(HostSystem::current()->physicalMemory() > 0);
    }

    void directoriesStayInsideTestRoot()
    {
        const QString root = Directories::testRoot();
        QVERIFY(!root.isEmpty());
        // testRoot() being non-empty shows the directories are redirected; QVERIFY2 prints any
        // path that leaves the root.
        for (const QString &path : {Directories::applicationData(), Directories::documents(),
                                    Directories::caches(), Directories::configuration(),
                                    Directories::temporary(), Directories::runtime()})
            QVERIFY2(path.startsWith(root), qPrintable(path));
    }

    // The folder for the application's sockets: $XDG_RUNTIME_DIR only when it is an absolute
    // path to a real folder of this user with mode 0700; otherwise "halvane-<uid>" in the
    // temporary folder, accepted only as a real folder of this user and closed if it was open.
    // Every user of the folder follows the one rule: the VMs' sockets (the platform's and
    // QEMU's), the single-instance socket, and the sound check, which looks for the session's
    // sound socket only in an accepted runtime folder.
    void runtimeFolderRule_data()
    {
        QTest::addColumn<QString>("runtime");   // "<t>" stands for the case's folder
        QTest::addColumn<QString>("prepare");   // what is made before the call
        QTest::addColumn<QString>("expected");  // "runtime", "fallback" or "none"
        // prepare is a set of tokens matched with contains(), so "run0700 link" makes both the
        // private folder and a link to it.
        QTest::newRow("private runtime folder") << "<t>/run" << "run0700" << "runtime";
        QTest::newRow("own, open to everyone") << "<t>/run" << "run0777" << "fallback";
        QTest::newRow("open to others") << "<t>/run" << "run0755" << "fallback";
        QTest::newRow("another user's") << "<t>/run" << "runForeign" << "fallback";
        // A relative path is refused even when a private folder of that name exists.
        QTest::newRow("relative") << "run" << "run0700" << "fallback";
        QTest::newRow("missing") << "<t>/gone" << "" << "fallback";
        QTest::newRow("unset") << "" << "" << "fallback";
        // A link to a valid 0700 folder still falls back, so the check looks at the path itself
        // and does not follow the link.
        QTest::newRow("a link to a private folder") << "<t>/link" << "run0700 link" << "fallback";
        // When the fallback is not ours or is a link, no folder is offered at all.
        QTest::newRow("fallback someone else's") << "" << "fallbackForeign" << "none";
        QTest::newRow("fallback a link") << "" << "fallbackLink" << "none";
        // Our own fallback at 0755 is accepted; the closing lstat check then expects mode 0700.
        QTest::newRow("fallback of ours left open is closed") << "" << "fallback0755" << "fallback";
    }

    void runtimeFolderRule()
    {
        QFETCH(QString, runtime);
        QFETCH(QString, prepare);
        QFETCH(QString, expected);
        // Each row gets a fresh temporary folder, and "<t>" in the runtime column is replaced with
        // its path.
        QTemporaryDir dir;
        const QString t = dir.path();
        const QString tmp = t + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(tmp));
        runtime.replace(QStringLiteral("<t>"), t);
        // The fallback name uses the effective uid, inside the folder that TMPDIR points to below.
        const QString fallback = tmp + QStringLiteral("/halvane-%1").arg(::geteuid());
        // chmod runs after mkpath because mkpath applies the umask, and each row needs an exact
        // mode.
        const auto made = [&](const QString &path, mode_t mode) {
            QVERIFY(QDir().mkpath(path));
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
        };
        // The session's sound server, listening in the folder the runtime path names or leads to.
        QLocalServer sound;
        // A listening socket at run/pulse/native is made for every "run" row, so the sound check
        // succeeds only when it accepts the runtime folder, never merely because the socket
        // exists.
        if (prepare.startsWith(QStringLiteral("run"))) {
            QVERIFY(QDir().mkpath(t + QStringLiteral("/run/pulse")));
            QVERIFY(sound.listen(t + QStringLiteral("/run/pulse/native")));
        }
        // The folder already exists from the mkpath above; these calls only set its mode.
        if (prepare.contains(QStringLiteral("run0700")))
            made(t + QStringLiteral("/run"), 0700);
        if (prepare.contains(QStringLiteral("run0777")))
            made(t + QStringLiteral("/run"), 0777);
        if (prepare.contains(QStringLiteral("run0755")))
            made(t + QStringLiteral("/run"), 0755);
        // Rows whose tokens contain "fallback" make their own link below instead.
        if (prepare.contains(QStringLiteral("link")) && !prepare.contains(QStringLiteral("fallback")))
            QVERIFY(QFile::link(t + QStringLiteral("/run"), t + QStringLiteral("/link")));
        // Giving a folder to uid 65534 needs root, and the uid differs from the root user that
        // runs the test; other users skip the row.
        if (prepare.contains(QStringLiteral("Foreign")) || prepare == QStringLiteral("fallbackForeign")) {
            if (::geteuid() != 0)
                QSKIP("making another user's folder needs root");
            const QString path = prepare == QStringLiteral("fallbackForeign") ? fallback : t + QStringLiteral("/run");
            made(path, 0700);
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }
        if (prepare == QStringLiteral("fallbackLink")) {
            made(t + QStringLiteral("/elsewhere"), 0700);
            QVERIFY(QFile::link(t + QStringLiteral("/elsewhere"), fallback));
        }
        if (prepare == QStringLiteral("fallback0755"))
            made(fallback, 0755);

        // The single-instance socket and QEMU's folders read the process's environment.
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray savedTemporary = qgetenv("TMPDIR");
        // The guard restores both variables on every way out of the row, including the early
        // return and failed checks.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_RUNTIME_DIR", savedRuntime);
            qputenv("TMPDIR", savedTemporary);
            // qputenv with a null array leaves the variable set to empty, so an originally absent
            // variable is removed afterwards.
            if (savedRuntime.isNull())
                qunsetenv("XDG_RUNTIME_DIR");
            if (savedTemporary.isNull())
                qunsetenv("TMPDIR");
        });
        // In the "unset" row the variable is set to an empty string rather than removed, and the
        // fallback is still expected.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        qputenv("TMPDIR", QFile::encodeName(tmp));
        // The QEMU and sound functions receive this environment explicitly, while SingleInstance
        // reads the process environment set above.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

        QString problem;
        const std::optional<QString> base = Directories::privateRuntimeBase(runtime, tmp, &problem);
        QString singleInstanceProblem;
        const std::optional<QString> singleInstance = SingleInstance::runtimeFolder(&singleInstanceProblem);
        const std::optional<QString> soundServer = QEMUHostProfile::soundServer(environment);
        // Every user of the folder refuses it, yet defaultRoot still names the fallback path; only
        // make() throws FileError.
        if (expected == QLatin1String("none")) {
            QCOMPARE(base, std::nullopt);
            QVERIFY(problem.contains(fallback));
            QCOMPARE(singleInstance, std::nullopt);
            QVERIFY(singleInstanceProblem.contains(fallback));
            QCOMPARE(QEMURuntimeDirectory::defaultRoot(environment), fallback);
            QVERIFY_THROWS_EXCEPTION(FileError, QEMURuntimeDirectory::make(QUuid::createUuid()));
            QCOMPARE(soundServer, std::nullopt);
            return;
        }
        const QString folder = expected == QLatin1String("runtime") ? runtime : fallback;
        QCOMPARE(base, std::optional<QString>(folder));
        QCOMPARE(singleInstance, std::optional<QString>(folder));
        QCOMPARE(QEMURuntimeDirectory::defaultRoot(environment), folder);
        // The sound server is "unix:<runtime>/pulse/native" only for an accepted runtime folder;
        // in fallback rows it is nullopt even though a socket is listening.
        QCOMPARE(soundServer, expected == QLatin1String("runtime")
                                  ? std::optional<QString>(QStringLiteral("unix:") + runtime + QStringLiteral("/pulse/native"))
                                  : std::nullopt);
        // lstat does not follow links, so this confirms a real folder owned by this user with
        // exactly 0700, which also covers the fallback that was left open.
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_uid, ::geteuid());
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
    }

    void errorsCrossFutures()
    {
        // The lambda throws on a pool thread; the test expects waitForFinished to rethrow it here
        // with its type, domain and code intact.
        QFuture<void> future = QtConcurrent::run(
            [] { throw PlatformError(QStringLiteral("VZErrorDomain"), 2, QStringLiteral("bad")); });
        try {
            future.waitForFinished();
            QFAIL("no error");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), QStringLiteral("VZErrorDomain"));
            QCOMPARE(error.code(), 2);
            // ErrorInfo::from is expected to carry the error's message as its description.
            QCOMPARE(ErrorInfo::from(error).description, QStringLiteral("bad"));
        }
    }
};

HALVANE_TEST_MAIN(RuntimeTest)
#include "tst_runtime.moc"
