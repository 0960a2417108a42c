/*
 * Exercises an activity log that keeps the newest thousand tool-call entries, oldest first, in
 * memory and mirrors them to a JSON-lines file when it is given a path. The helpers make numbered
 * entries whose summary is their number, and read the file back as lines, so each slot can tell
 * which entries survived and in what order. Writes happen in the background: every slot that
 * inspects the file calls waitForWrites first. The compaction mode passed to that wait decides
 * whether it may end with the file rewritten to the list.
 */
#include "services/automation/AgentActivityLog.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace halvane;

namespace {

// Entry n is dated n seconds after a fixed start, so dates rise with n. It fails when n is odd and
// then carries "failed n" as its error, so both shapes of entry get encoded. Summary and duration
// are both n, which is what the slots read back to identify an entry after a round trip.
AgentActivityEntry activityEntry(int n, std::optional<QString> vm = std::nullopt)
{
    AgentActivityEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC).addSecs(n);
    entry.tool = QStringLiteral("list_vms");
    entry.vm = std::move(vm);
    entry.summary = QString::number(n);
    entry.succeeded = n % 2 == 0;
    if (!entry.succeeded)
        entry.error = QStringLiteral("failed ") + QString::number(n);
    entry.durationMilliseconds = n;
    return entry;
}

// A missing or unreadable file gives no lines. The split leaves one empty piece after a final
// newline, and only that piece is dropped: "a\nb\n" gives two lines, while a last line left
// without a newline still counts as a line.
QList<QByteArray> activityLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestAgentActivityLog final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodesLines();
    void cutsSummaries();
    void appendsAndRewrites();
    void burstsAppendAndRewriteOnlyInBulk();
    void tornLastLineIsEnded();
    void loadsTheLastThousand();
    void filtersByVM();
    void clears();
};

// A round trip keeps the missing vm and error missing, and gives the date back cut to the whole
// second because the encoded text carries none of the 512 milliseconds. Every line in the broken
// list decodes to nothing: empty text, an unterminated object, an array, an id that is not a UUID,
// no date, succeeded given as text, and a date that is not a timestamp.
void TestAgentActivityLog::encodesLines()
{
    AgentActivityEntry entry;
    entry.id = QUuid(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    entry.date = QDateTime(QDate(2026, 12, 14), QTime(19, 33, 38, 512), Qt::UTC);
    entry.tool = QStringLiteral("get_vm_ip");
    // An empty summary is still written as "" rather than left out, unlike the unset optionals.
    entry.summary = QString();
    entry.succeeded = true;
    entry.durationMilliseconds = 12;
    // Absent optionals are left out; keys sorted; date without fractions.
    QCOMPARE(entry.encoded(),
             QByteArray(R"({"date":"2026-12-14T19:33:38Z","durationMilliseconds":12,)"
                        R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E","succeeded":true,"summary":"","tool":"get_vm_ip"})"));
    const auto decoded = AgentActivityEntry::decode(entry.encoded());
    QVERIFY(decoded);
    QCOMPARE(decoded->vm, std::nullopt);
    QCOMPARE(decoded->error, std::nullopt);
    QCOMPARE(decoded->date, QDateTime(QDate(2026, 12, 14), QTime(19, 33, 38), Qt::UTC));

    static const char *const broken[] = {
        "", "{", "[]", R"({"id":"x","date":"2026-12-14T19:33:38Z","tool":"t","summary":"","succeeded":true,"durationMilliseconds":1})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","tool":"t","summary":"","succeeded":true,"durationMilliseconds":1})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","date":"2026-12-14T19:33:38Z","tool":"t","summary":"","succeeded":"yes","durationMilliseconds":1})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","date":"yesterday","tool":"t","summary":"","succeeded":true,"durationMilliseconds":1})",
    };
    for (const char *line : broken)
        QVERIFY2(!AgentActivityEntry::decode(line), line);
}

// A log made with no path keeps its entries only in memory. A summary of 300 characters is kept
// whole. At 301 the text is cut to 300 and one U+2026 character is appended, so the stored summary
// is 301 long.
void TestAgentActivityLog::cutsSummaries()
{
    AgentActivityLog log(std::nullopt);
    AgentActivityEntry exact = activityEntry(0);
    exact.summary = QString(300, u'a');
    log.record(exact);
    AgentActivityEntry longer = activityEntry(1);
    longer.summary = QString(301, u'b');
    log.record(longer);
    QCOMPARE(log.entries()[0].summary, QString(300, u'a'));
    QCOMPARE(log.entries()[1].summary, QString(300, u'b') + QChar(0x2026));
}

// The path's folder does not exist yet, so the first write has to create it. Each record emits
// entriesChanged once: a thousand records give a thousand signals and a thousand lines.
void TestAgentActivityLog::appendsAndRewrites()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("AgentActivity/activity.jsonl"));
    AgentActivityLog log(path);
    QSignalSpy changed(&log, &AgentActivityLog::entriesChanged);
    for (int i = 0; i < 1000; ++i)
        log.record(activityEntry(i, QStringLiteral("vm")));
    log.waitForWrites();
    QCOMPARE(changed.size(), 1000);
    QCOMPARE(activityLines(path).size(), 1000);
    // The 0x0077 mask covers every group and other bit of QFileDevice::Permissions, so the file
    // must be readable and writable by its owner alone. The folder must grant neither group nor
    // others read or execute.
    QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("AgentActivity"))).permissions()
                 & (QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());

    // The thousand-and-first record pushes out entry 0, so both the list and the file begin at "1"
    // afterwards.
    log.record(activityEntry(1000));
    log.waitForWrites();
    QCOMPARE(log.entries().size(), 1000);
    QCOMPARE(log.entries().first().summary, QStringLiteral("1"));
    const QList<QByteArray> lines = activityLines(path);
    QCOMPARE(lines.size(), 1000);
    QCOMPARE(AgentActivityEntry::decode(lines.first())->summary, QStringLiteral("1"));
    QCOMPARE(AgentActivityEntry::decode(lines.last())->summary, QStringLiteral("1000"));
    // Entry 1000 was made without a vm, so its line has no vm key at all.
    QVERIFY(!lines.last().contains("\"vm\""));

    // A burst of calls on a full list: the file ends as the newest thousand, in order.
    for (int i = 1001; i <= 1500; ++i)
        log.record(activityEntry(i));
    // Five hundred more records push out 1 to 500 and leave 501 to 1500, so line i holds 501 + i.
    log.waitForWrites();
    const QList<QByteArray> burst = activityLines(path);
    QCOMPARE(burst.size(), 1000);
    for (int i = 0; i < burst.size(); ++i)
        QCOMPARE(AgentActivityEntry::decode(burst[i])->summary, QString::number(501 + i));

    // A new log reads the file back, and its first rewrite keeps what it read.
    AgentActivityLog reopened(path);
    // The reopened log holds what the file held. Its first record pushes out 501, so the file then
    // runs from 502 to 1501.
    QCOMPARE(reopened.entries(), log.entries());
    reopened.record(activityEntry(1501));
    reopened.waitForWrites();
    const QList<QByteArray> again = activityLines(path);
    QCOMPARE(again.size(), 1000);
    QCOMPARE(AgentActivityEntry::decode(again.first())->summary, QStringLiteral("502"));
    QCOMPARE(AgentActivityEntry::decode(again.last())->summary, QStringLiteral("1501"));
}

// inode() gives the file's inode number, or 0 when stat fails. An unchanged inode means the file
// was appended to in place; a new one means a rewritten file replaced it. Waiting with WhenDue
// leaves compaction to the log's own rule, instead of ending with the file rewritten to the list
// as the plain wait in the other slots does.
void TestAgentActivityLog::burstsAppendAndRewriteOnlyInBulk()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("activity.jsonl"));
    const auto inode = [&path] {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    AgentActivityLog log(path);
    for (int i = 0; i < 1000; ++i)
        log.record(activityEntry(i));
    log.waitForWrites();
    const ino_t full = inode();
    QVERIFY(full != 0);

    // Calls on a full list are appended: the file is not replaced, and reads as the list.
    for (int i = 1000; i < 1500; ++i)
        log.record(activityEntry(i));
    // The file now has 1500 lines and the list 1000. load keeps only the last thousand decodable
    // lines, so it still equals the list.
    log.waitForWrites(AgentActivityLog::Compaction::WhenDue);
    QCOMPARE(inode(), full);
    QCOMPARE(activityLines(path).size(), 1500);
    QCOMPARE(AgentActivityLog::load(path), log.entries());

    // At twice the list's length the file is rewritten to the list.
    for (int i = 1500; i < 2000; ++i)
        log.record(activityEntry(i));
    // Two thousand lines is twice the list's length, so this wait finds the file replaced and
    // holding only entries 1000 to 1999.
    log.waitForWrites(AgentActivityLog::Compaction::WhenDue);
    QVERIFY(inode() != full);
    const QList<QByteArray> lines = activityLines(path);
    QCOMPARE(lines.size(), 1000);
    QCOMPARE(AgentActivityEntry::decode(lines.first())->summary, QStringLiteral("1000"));
    QCOMPARE(AgentActivityEntry::decode(lines.last())->summary, QStringLiteral("1999"));
}

void TestAgentActivityLog::tornLastLineIsEnded()
{
    // A crash in the middle of an append leaves part of a line; the next line starts on a line
    // of its own, so that only the torn one is lost.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("activity.jsonl"));
    // Thirty bytes of an encoded line end inside the object, so this line can never decode.
    const QByteArray torn = activityEntry(2).encoded().left(30);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(activityEntry(0).encoded() + '\n' + activityEntry(1).encoded() + '\n' + torn);
    file.close();
    AgentActivityLog log(path);
    // The torn line is skipped on load, which leaves two entries.
    QCOMPARE(log.entries().size(), 2);
    log.record(activityEntry(3));
    log.record(activityEntry(4));
    log.waitForWrites();
    const QList<QByteArray> lines = activityLines(path);
    // The log ends the torn line with a newline before appending, so the torn bytes stay on a line
    // of their own: five lines in all, the torn one third. load skips only that line.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[2], torn);
    QStringList summaries;
    for (const AgentActivityEntry &entry : AgentActivityLog::load(path))
        summaries.append(entry.summary);
    QCOMPARE(summaries, (QStringList{"0", "1", "3", "4"}));
}

// After entries 0, 100, ..., 1100 (twelve times), three junk lines follow: text that is not JSON,
// an empty line, and an object whose id is a number. load skips all of them and keeps the newest
// thousand good entries, 200 to 1199.
void TestAgentActivityLog::loadsTheLastThousand()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("activity.jsonl"));
    QByteArray text;
    for (int i = 0; i < 1200; ++i) {
        text += activityEntry(i).encoded() + '\n';
        if (i % 100 == 0)
            text += "not json\n\n{\"id\":1}\n";
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    const QList<AgentActivityEntry> entries = AgentActivityLog::load(path);
    QCOMPARE(entries.size(), 1000);
    QCOMPARE(entries.first().summary, QStringLiteral("200"));
    QCOMPARE(entries.last().summary, QStringLiteral("1199"));

    // A missing file loads as an empty list rather than failing.
    QVERIFY(AgentActivityLog::load(dir.filePath(QStringLiteral("missing.jsonl"))).isEmpty());
    // Opening WriteOnly again truncates the file, so it now holds a single line with two bytes
    // before the JSON. That line does not decode, and nothing loads.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("\xff\xfe" + activityEntry(1).encoded() + "\n");
    file.close();
    QVERIFY(AgentActivityLog::load(path).isEmpty());
}

// Filtering keeps an entry when its vm equals the name exactly or equals the id's text in upper
// case without braces, which is the form encoding gives ids. So "dev" does not match "Dev", and an
// entry with no vm never matches. Filtered results come newest first (4, 1, 0), unlike entries()
// with no arguments, which is oldest first.
void TestAgentActivityLog::filtersByVM()
{
    AgentActivityLog log(std::nullopt);
    const QUuid id = QUuid::createUuid();
    const QString idText = id.toString(QUuid::WithoutBraces).toUpper();
    log.record(activityEntry(0, QStringLiteral("Dev")));
    log.record(activityEntry(1, idText));
    log.record(activityEntry(2, QStringLiteral("dev")));
    log.record(activityEntry(3));
    log.record(activityEntry(4, QStringLiteral("Dev")));
    QStringList found;
    for (const AgentActivityEntry &entry : log.entries(QStringLiteral("Dev"), id))
        found.append(entry.summary);
    QCOMPARE(found, (QStringList{"4", "1", "0"}));
}

// clear empties the list at once, before any write has finished, but the file is gone only after
// the wait. The two entries recorded before the clear do not come back: the record made after it
// starts a file holding just that entry.
void TestAgentActivityLog::clears()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("AgentActivity/activity.jsonl"));
    AgentActivityLog log(path);
    log.record(activityEntry(0));
    log.record(activityEntry(1));
    log.clear();
    QVERIFY(log.entries().isEmpty());
    log.waitForWrites();
    QVERIFY(!QFile::exists(path));
    log.record(activityEntry(2));
    log.waitForWrites();
    QCOMPARE(activityLines(path).size(), 1);
}

HALVANE_TEST_MAIN(TestAgentActivityLog)
#include "tst_agentactivitylog.moc"
