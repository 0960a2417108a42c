#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "services/app/DailyLogFileSink.h"
#include "services/app/LoggingService.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

using namespace halvane;

namespace {

void writeFileLoggingService(const QString &path, const QByteArray &data = "x")
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

LogEntry entryAt(const QDateTime &localTime, const QString &message, LogLevel level = LogLevel::Info)
{
    return LogEntry{QStringLiteral("VZEngine"), level, message, localTime.toUTC()};
}

QStringList fileLines(const QString &path)
{
    QString text = QString::fromUtf8(files::read(path));
    QStringList lines = text.split(u'\n');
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
        QCOMPARE(&LoggingService::shared(), &LoggingService::shared());
        QCOMPARE(LoggingService::shared().logFileURL().fileName(),
                 QStringLiteral("halvane-%1.log").arg(QDate::currentDate().toString(Qt::ISODate)));
    }

    void listingKeepsOnlyLogExtensions()
    {
        const LoggingService service(QDate(2026, 3, 1));
        const QDir folder(LoggingService::logFolder());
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
        QVERIFY(QDir(LoggingService::logFolder()).removeRecursively());
        QVERIFY(service.getAllLogFiles().isEmpty());
        QVERIFY(!QFileInfo::exists(LoggingService::logFolder()));
    }

    void sinkWritesOneFilePerLocalDay()
    {
        QTemporaryDir dir;
        DailyLogFileSink sink(dir.path());
        const QDateTime beforeMidnight(QDate(2026, 3, 1), QTime(23, 59, 59, 500));
        sink.write(entryAt(beforeMidnight, QStringLiteral("first")));
        sink.write(entryAt(beforeMidnight.addMSecs(1000), QStringLiteral("second\nforged 2026 line")));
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
        QCOMPARE(status.st_mode & 0077, 0u);
    }

    void sinkStopsAtTheSizeLimit()
    {
        QTemporaryDir dir;
        DailyLogFileSink sink(dir.path(), LogLevel::Info, 300);
        const QDateTime now(QDate(2026, 3, 1), QTime(12, 0));
        for (int i = 0; i < 20; ++i)
            sink.write(entryAt(now, QStringLiteral("line %1").arg(i)));
        const QString path = dir.filePath(QStringLiteral("halvane-2026-03-01.log"));
        const QStringList lines = fileLines(path);
        QVERIFY(lines.size() < 20);
        QVERIFY(lines.last().contains(QStringLiteral("reached its size limit")));
        QVERIFY(QFileInfo(path).size() < 300 + 200);
    }

    void sinkDoesNotFollowSymbolicLinks()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        writeFileLoggingService(target, "keep");
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("halvane-2026-03-01.log"))));
        DailyLogFileSink sink(dir.path());
        sink.write(entryAt(QDateTime(QDate(2026, 3, 1), QTime(12, 0)), QStringLiteral("x")));
        QCOMPARE(files::read(target), QByteArray("keep"));
    }

    void enabledServiceAppendsApplicationLogLines()
    {
        LoggingService service;
        const Logger logger(QStringLiteral("FileLoggingTest"));
        logger.info(QStringLiteral("before"));
        service.setFileLoggingEnabled(true);
        QVERIFY(service.isFileLoggingEnabled());
        logger.info(QStringLiteral("during"));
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
