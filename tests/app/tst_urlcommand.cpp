/*
 * Table-driven tests for URLCommand::parse, URLCommand::defaultSnapshotName and command equality.
 * parses_data fills a local array where each case lists its URL, whether it is accepted, and the
 * expected kind, VM reference and snapshot name; parses then compares those against parse's
 * result. Every parse uses the same fixed now, so the expected default snapshot name can be
 * written as a literal. The cases pin down scheme and word case, decoding and trimming of the vm
 * value, which query item counts, and how long names are cut.
 */
#include "services/app/URLCommand.h"
#include "support/TestSupport.h"

#include <QTest>
#include <QTimeZone>

using namespace halvane;

namespace {

// 4 March 2025, 05:06:07 UTC: its default name is given literally below.
const QDateTime urlCommandNow(QDate(2025, 3, 4), QTime(5, 6, 7), Qt::UTC);
// The prefix "Shortcut ", then the UTC time to whole seconds in ISO form: 9 + 19 = 28 characters,
// the length defaultName checks.
const QString urlCommandDefaultName = QStringLiteral("Shortcut 2025-03-04T05:06:07");

// Joins unit to itself times times; zero or fewer gives an empty string.
QString repeatedText(const QString &unit, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += unit;
    return text;
}

// Percent-encodes the UTF-8 bytes, so the result is plain ASCII that fromLatin1 reads without loss
// and that can go straight into a query.
QString percentEncodedText(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

} // namespace

class TestURLCommandParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("vm");
        QTest::addColumn<QString>("name");

        // Four UTF-16 units, so 64 flags are 256 units. The rows with flags and combining accents
        // expect the 64 limit to count visible characters, not units or code points.
        const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA"); // two code points, one character
        const QString letters70 = repeatedText(QStringLiteral("a"), 70);
        // 63 letters, so the next character in a row lands at position 64, exactly at the cut.
        const QString name63 = repeatedText(QStringLiteral("b"), 63);
        // Keeps each case's columns on one line. A rejected case leaves kind empty and vm and name
        // default. In the two rows with a blank near the cut: name63 + "x tail" cuts to name63 +
        // "x", while name63 + " tail" keeps name63 + " ". So trimming happens before the cut and
        // never after it.
        const struct
        {
            const char *row;
            QString url;
            bool accepted;
            const char *kind;
            QString vm;
            QString name;
        } cases[] = {
            {"capital scheme and word", "HALVANE://START?vm=dev", true, "start", "dev", {}},
            {"capital first letter of scheme", "Halvane://stop?vm=dev", true, "stop", "dev", {}},
            {"decoded then trimmed", "halvane://show?vm=%20%20dev%0A", true, "show", "dev", {}},
            {"no-break space and U+0085 trimmed", "halvane://show?vm=%C2%A0dev%C2%85", true, "show", "dev", {}},
            {"ideographic space trimmed", "halvane://show?vm=%E3%80%80dev", true, "show", "dev", {}},
            {"inner blank kept", "halvane://start?vm=Build%20Box", true, "start", "Build Box", {}},
            {"empty vm", "halvane://stop?vm=", false, "", {}, {}},
            {"blank vm", "halvane://stop?vm=%20", false, "", {}, {}},
            {"vm without equals", "halvane://stop?vm", false, "", {}, {}},
            {"only the first vm counts", "halvane://stop?vm=&vm=dev", false, "", {}, {}},
            {"first of two vm items", "halvane://stop?vm=one&vm=two", true, "stop", "one", {}},
            {"key is case-sensitive", "halvane://stop?VM=dev", false, "", {}, {}},
            {"unknown word", "halvane://reboot?vm=dev", false, "", {}, {}},
            {"empty host", "halvane://?vm=dev", false, "", {}, {}},
            {"no query", "halvane://start", false, "", {}, {}},
            {"snapshot without vm", "halvane://snapshot?name=x", false, "", {}, {}},
            {"no host uses the path", "halvane:snapshot?vm=dev", true, "snapshot", "dev", urlCommandDefaultName},
            {"path with slash is not a word", "halvane:/snapshot?vm=dev", false, "", {}, {}},
            {"empty authority", "halvane:///start?vm=dev", false, "", {}, {}},
            {"path ignored with a host", "halvane://start/anything?vm=dev", true, "start", "dev", {}},
            {"blank name gives default", "halvane://snapshot?vm=dev&name=%20%20", true, "snapshot", "dev", urlCommandDefaultName},
            {"name without equals gives default", "halvane://snapshot?vm=dev&name", true, "snapshot", "dev", urlCommandDefaultName},
            {"plus kept", "halvane://snapshot?vm=dev&name=before+update", true, "snapshot", "dev", "before+update"},
            {"plus kept in vm", "halvane://start?vm=a+b", true, "start", "a+b", {}},
            {"name ignored on show", "halvane://show?vm=dev&name=x", true, "show", "dev", {}},
            {"fragment ignored", "halvane://show?vm=dev#name=x", true, "show", "dev", {}},
            {"other scheme", "https://start?vm=dev", false, "", {}, {}},
            {"no scheme", "start?vm=dev", false, "", {}, {}},
            {"empty text", "", false, "", {}, {}},
            {"broken escape", "halvane://start?vm=%zz", false, "", {}, {}},
            {"escape that is not UTF-8", "halvane://start?vm=%FF", false, "", {}, {}},
            {"port and user ignored", "halvane://me@start:80?vm=dev", true, "start", "dev", {}},
            {"70 letters cut to 64", "halvane://snapshot?vm=dev&name=" + letters70, true, "snapshot", "dev",
             repeatedText(QStringLiteral("a"), 64)},
            {"64 letters whole", "halvane://snapshot?vm=dev&name=" + repeatedText(QStringLiteral("c"), 64), true,
             "snapshot", "dev", repeatedText(QStringLiteral("c"), 64)},
            {"64 flags whole", "halvane://snapshot?vm=dev&name=" + percentEncodedText(repeatedText(flag, 64)), true,
             "snapshot", "dev", repeatedText(flag, 64)},
            {"65 flags cut to 64", "halvane://snapshot?vm=dev&name=" + percentEncodedText(repeatedText(flag, 65)), true,
             "snapshot", "dev", repeatedText(flag, 64)},
            {"blank after the 64th cut away", "halvane://snapshot?vm=dev&name=" + name63 + "x%20tail", true,
             "snapshot", "dev", name63 + "x"},
            {"blank as the 64th kept", "halvane://snapshot?vm=dev&name=" + name63 + "%20tail", true, "snapshot",
             "dev", name63 + " "},
            {"combining accent is one character", "halvane://snapshot?vm=dev&name=" + repeatedText(QStringLiteral("e%CC%81"), 65),
             true, "snapshot", "dev", repeatedText(QStringLiteral("e\u0301"), 64)},
        };
        // Rows are named by their literal row text; kind is widened from Latin-1 to match
        // toString's result.
        for (const auto &c : cases)
            QTest::newRow(c.row) << c.url << c.accepted << QString::fromLatin1(c.kind) << c.vm << c.name;
    }

    void parses()
    {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        QFETCH(QString, kind);
        QFETCH(QString, vm);
        QFETCH(QString, name);

        // The fixed now matters only for snapshot commands with no name or a blank one, which get
        // urlCommandDefaultName.
        const std::optional<URLCommand> command = URLCommand::parse(url, urlCommandNow);
        QCOMPARE(command.has_value(), accepted);
        // A rejected URL has nothing more to compare; its row's other columns are placeholders.
        if (!command)
            return;
        QCOMPARE(toString(command->kind()), kind);
        QCOMPARE(command->vm(), vm);
        QCOMPARE(command->name(), name);
    }

    // Rows check that milliseconds are dropped and that a time given in another zone is first
    // turned back to UTC.
    void defaultName_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("expected");
        QTest::newRow("given example") << urlCommandNow << QStringLiteral("Shortcut 2025-03-04T05:06:07");
        QTest::newRow("fraction dropped")
            << QDateTime(QDate(2026, 1, 2), QTime(12, 0, 0, 999), Qt::UTC)
            << QStringLiteral("Shortcut 2026-01-02T12:00:00");
        // 23:59:59 UTC is 08:59:59 the next day in Tokyo: the name keeps the UTC date.
        QTest::newRow("UTC date whatever the zone")
            << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59), Qt::UTC)
                   .toTimeZone(QTimeZone(QByteArrayLiteral("Asia/Tokyo")))
            << QStringLiteral("Shortcut 2026-12-31T23:59:59");
    }

    void defaultName()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, expected);
        QCOMPARE(URLCommand::defaultSnapshotName(now), expected);
        // Every row must give exactly 28 characters, whatever the input's fraction or zone.
        QCOMPARE(URLCommand::defaultSnapshotName(now).size(), 28);
    }

    // Equal kind and fields compare equal; a different kind with the same vm, or the same kind
    // with a different name, do not.
    void equality()
    {
        QCOMPARE(URLCommand::start(QStringLiteral("a")), URLCommand::start(QStringLiteral("a")));
        QVERIFY(URLCommand::start(QStringLiteral("a")) != URLCommand::stop(QStringLiteral("a")));
        QVERIFY(URLCommand::snapshot(QStringLiteral("a"), QStringLiteral("x"))
                != URLCommand::snapshot(QStringLiteral("a"), QStringLiteral("y")));
    }
};

HALVANE_TEST_MAIN(TestURLCommandParser)
#include "tst_urlcommand.moc"
