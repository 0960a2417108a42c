/*
 * Tests the logging service and its daily file sink, using the shared documents log folder for the
 * service and a private QTemporaryDir for each sink test. Each test builds a service or sink,
 * writes entries or files through it, then reads the files back with the helpers below. The checks
 * cover file names, line text, permission bits, rotation order and which files a listing returns.
 * init wipes the shared folder before every test, so files left by one test cannot change the
 * listings or line counts of another.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "services/app/DailyLogFileSink.h"
#include "services/app/LoggingService.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace halvane;

namespace {

// Truncates the file, so a repeated call leaves only the given bytes; the default content is a
// single "x".
void writeFileLoggingService(const QString &path, const QByteArray &data = "x")
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// The entry is built from a local time but stored in UTC; the tests then expect local timestamps
// and local-day file names, so the sink has to convert back.
LogEntry entryAt(const QDateTime &localTime, const QString &message, LogLevel level = LogLevel::Info)
{
    return LogEntry{QStringLiteral("VZEngine"), level, message, localTime.toUTC()};
}

QStringList fileLines(const QString &path)
{
    QString text = QString::fromUtf8(files::read(path));
    QStringList lines = text.split(u'\n');
    // Splitting "a\nb\n" yields three parts, the last one empty; dropping it gives the two real
    // lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class LoggingServiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // The service constructor creates this folder, as the next test checks, so removing it
        // here resets the state each test starts from.
        QDir(LoggingService::logFolder()).removeRecursively();
    }

    void logFileIsTheDayOfTheServiceInTheDocumentsFolder()
    {
        const LoggingService service(QDate(2026, 3, 1));
        const QString folder = QDir(Directories::documents()).filePath(QStringLiteral("Halvane/Logs"));
        QCOMPARE(LoggingService::logFolder(), folder);
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(service.logFileURL(),
                 QUrl::fromLocalFile(QDir(folder).filePath(QStringLiteral("halvane-2026-03-01.log"))));
        QCOMPARE(service.getLogFilePath(), service.logFileURL().toLocalFile());
        QCOMPARE(service.logger().categoryName(), QStringLiteral("General"));
        // shared() hands back the same instance each time, and that instance is dated by today
        // rather than by a fixed day.
        QCOMPARE(&LoggingService::shared(), &LoggingService::shared());
        QCOMPARE(LoggingService::shared().logFileURL().fileName(),
                 QStringLiteral("halvane-%1.log").arg(QDate::currentDate().toString(Qt::ISODate)));
    }

    void listingKeepsOnlyLogExtensions()
    {
        const LoggingService service(QDate(2026, 3, 1));
        const QDir folder(LoggingService::logFolder());
        // Only two of these six names are expected back: an uppercase extension, a name that is
        // just ".log" and a compressed archive are all left out, while a hidden file ending in
        // ".log" is kept.
        for (const char *name : {"halvane-2026-03-01.log", "notes.txt", "OLD.LOG", ".hidden.log", ".log",
                                 "archive.log.gz"})
            writeFileLoggingService(folder.filePath(QString::fromLatin1(name)));

        QStringList names;
        for (const QUrl &url : service.getAllLogFiles())
            names.append(url.fileName());
        names.sort();
        QCOMPARE(names, QStringList({QStringLiteral(".hidden.log"), QStringLiteral("halvane-2026-03-01.log")}));
    }

    void missingFolderListsNothingAndStaysMissing()
    {
        const LoggingService service;
        // The folder is removed after construction to prove that listing neither fails nor
        // recreates it.
        QVERIFY(QDir(LoggingService::logFolder()).removeRecursively());
        QVERIFY(service.getAllLogFiles().isEmpty());
        QVERIFY(!QFileInfo::exists(LoggingService::logFolder()));
    }

    void sinkWritesOneFilePerLocalDay()
    {
        QTemporaryDir dir;
        DailyLogFileSink sink(dir.path());
        // This is 500 ms before midnight, so adding 1000 ms lands at 00:00:00.500 on 2 March and
        // the next entry goes to a new file.
        const QDateTime beforeMidnight(QDate(2026, 3, 1), QTime(23, 59, 59, 500));
        sink.write(entryAt(beforeMidnight, QStringLiteral("first")));
        // The embedded newline must come out as a separate line indented by four spaces, so it can
        // never look like a new timestamped entry.
        sink.write(entryAt(beforeMidnight.addMSecs(1000), QStringLiteral("second\nforged 2026 line")));
        // The sink's default level drops this Debug entry, which is why the 2 March file holds
        // exactly two lines.
        sink.write(entryAt(beforeMidnight.addMSecs(2000), QStringLiteral("hidden"), LogLevel::Debug));

        const QStringList first = fileLines(dir.filePath(QStringLiteral("halvane-2026-03-01.log")));
        QCOMPARE(first.size(), 1);
        QVERIFY(first.first().startsWith(QStringLiteral("2026-03-01T23:59:59.500")));
        QVERIFY(first.first().endsWith(QStringLiteral(" info VZEngine: first")));
        const QStringList second = fileLines(dir.filePath(QStringLiteral("halvane-2026-03-02.log")));
        QCOMPARE(second.size(), 2);
        QVERIFY(second[0].endsWith(QStringLiteral("VZEngine: second")));
        QCOMPARE(second[1], QStringLiteral("    forged 2026 line"));

        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(dir.filePath(QStringLiteral("halvane-2026-03-02.log"))), &status), 0);
        // A mask of 0077 keeps only the group and other bits; zero means only the owner can read
        // or write the file.
        QCOMPARE(status.st_mode & 0077, 0u);
    }

    // A day's file that would pass the size limit is moved aside as ".1" (the ".1" before it
    // to ".2", and so on; the oldest beyond three goes) and a new file begins; no line is lost
    // until the oldest part goes.
    void sinkRotatesAtTheSizeLimit()
    {
        QTemporaryDir dir;
        DailyLogFileSink sink(dir.path(), LogLevel::Info, 300);
        const QDateTime now(QDate(2026, 3, 1), QTime(12, 0));
        const int lineLength = int(DailyLogFileSink::formatLine(entryAt(now, QStringLiteral("line 00"))).size());
        const int perFile = 300 / lineLength;
        QVERIFY(perFile >= 2);
        const int total = perFile * 5 + 1;
        for (int i = 0; i < total; ++i)
            sink.write(entryAt(now, QStringLiteral("line %1").arg(i, 2, 10, QLatin1Char('0'))));

        const auto numbers = [&dir](const QString &name) {
            QStringList found;
            for (const QString &line : fileLines(dir.filePath(name)))
                found.append(line.right(2));
            return found;
        };
        const auto expectedRange = [](int from, int count) {
            QStringList range;
            for (int i = from; i < from + count; ++i)
                range.append(QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')));
            return range;
        };
        QCOMPARE(numbers(QStringLiteral("halvane-2026-03-01.log")), expectedRange(perFile * 5, 1));
        QCOMPARE(numbers(QStringLiteral("halvane-2026-03-01.1.log")), expectedRange(perFile * 4, perFile));
        QCOMPARE(numbers(QStringLiteral("halvane-2026-03-01.2.log")), expectedRange(perFile * 3, perFile));
        QCOMPARE(numbers(QStringLiteral("halvane-2026-03-01.3.log")), expectedRange(perFile * 2, perFile));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("halvane-2026-03-01.4.log"))));
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
            QVERIFY2(QFileInfo(dir.filePath(name)).size() <= 300, qPrintable(name));
        // filesOfDay lists the day's parts oldest first: the highest suffix comes first and the
        // current file comes last.
        QCOMPARE(DailyLogFileSink::filesOfDay(dir.path(), QDate(2026, 3, 1)),
                 (QStringList{dir.filePath(QStringLiteral("halvane-2026-03-01.3.log")),
                              dir.filePath(QStringLiteral("halvane-2026-03-01.2.log")),
                              dir.filePath(QStringLiteral("halvane-2026-03-01.1.log")),
                              dir.filePath(QStringLiteral("halvane-2026-03-01.log"))}));
    }

    void sinkDoesNotFollowSymbolicLinks()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        writeFileLoggingService(target, "keep");
        // The day's file is a symbolic link to target, so a sink that followed it would overwrite
        // "keep".
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("halvane-2026-03-01.log"))));
        DailyLogFileSink sink(dir.path());
        sink.write(entryAt(QDateTime(QDate(2026, 3, 1), QTime(12, 0)), QStringLiteral("x")));
        QCOMPARE(files::read(target), QByteArray("keep"));
    }

    void enabledServiceAppendsApplicationLogLines()
    {
        LoggingService service;
        const Logger logger(QStringLiteral("FileLoggingTest"));
        // This logs before file logging is enabled, and "after" logs once it is off again, so
        // neither may appear; only the two lines in between do.
        logger.info(QStringLiteral("before"));
        service.setFileLoggingEnabled(true);
        QVERIFY(service.isFileLoggingEnabled());
        logger.info(QStringLiteral("during"));
        // The second argument becomes the category shown in the line, so the expected text reads
        // "Other:" rather than "General:".
        service.info(QStringLiteral("through the service"), QStringLiteral("Other"));
        service.setFileLoggingEnabled(false);
        logger.info(QStringLiteral("after"));

        const QString today = QDir(LoggingService::logFolder())
                                  .filePath(DailyLogFileSink::fileName(QDate::currentDate()));
        const QStringList lines = fileLines(today);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].endsWith(QStringLiteral(" info FileLoggingTest: during")));
        QVERIFY(lines[1].endsWith(QStringLiteral(" info Other: through the service")));
    }
};

HALVANE_TEST_MAIN(LoggingServiceTest)
#include "tst_loggingservice.moc"
