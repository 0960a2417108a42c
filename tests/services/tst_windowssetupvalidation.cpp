/*
 * Table-driven Qt tests for the Windows account and computer-name checks. usernameProblem and
 * passwordProblem return an empty optional when the input is accepted, and otherwise the exact
 * message to show. computerName turns a VM name into a computer name, or returns none. Each *_data
 * slot fills rows of input and expected optional, and the matching slot fetches one row and
 * compares the result of a single call, so each row says which rule must report first.
 */
#include "services/provisioning/WindowsSetupValidation.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"

using namespace halvane;
using namespace WindowsSetupValidation;


namespace {

// An empty optional is what the validators return for accepted input, so rows use this constant to
// mean no problem was found.
const std::optional<QString> accepted;

// Expected messages, one per rule. A row that breaks several rules names the one the check must
// report, which pins down the order in which the checks run.
const QString emptyName = QStringLiteral("Enter a user name for the Windows account.");
const QString tooLong = QStringLiteral("The Windows user name can be at most 20 characters.");
const QString badCharacter = QStringLiteral(
    "Use only English letters, digits, periods, hyphens and underscores in the Windows user name.");
const QString badEdge = QStringLiteral(
    "The Windows user name cannot start with a hyphen or a period, or end with a period.");
const QString noLetter = QStringLiteral("The Windows user name must contain at least one letter.");

// Builds the reserved-name message around the name as it was entered but trimmed, keeping its
// case. For example, " GUEST " is reported as GUEST, so the reserved-name lookup ignores case
// while the message keeps what the user typed.
QString reserved(const QString &name)
{
    return QStringLiteral(u"“") + name + QStringLiteral(u"” is reserved by Windows. Choose another user name.");
}

} // namespace

class WindowsSetupValidationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Spaces and tabs around the name are trimmed first, but a line feed is not, so "john\n" fails
    // on characters. Length is counted in code points: 20 emoji take 40 UTF-16 units yet pass the
    // 20 limit and then fail on characters, while 21 fail on length first. Reserved names match
    // regardless of case, but only as whole names, so administrator2 is accepted.
    void usernames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("expected");
        // The table keeps each row's name, input and expected result together; newRow takes the
        // row name as a C string, hence the const char* field.
        const struct
        {
            const char *row;
            QString name;
            std::optional<QString> expected;
        } cases[] = {
            {"empty", QString(), emptyName},
            {"spaces and tabs only", QStringLiteral(" \t "), emptyName},
            {"plain", QStringLiteral("admin"), accepted},
            {"20 characters", QString(20, u'a'), accepted},
            {"21 characters", QString(21, u'a'), tooLong},
            {"21 after trimming is still too long", QStringLiteral("  ") + QString(21, u'a'), tooLong},
            {"20 with spaces around", QStringLiteral(" \t") + QString(20, u'a') + QStringLiteral("\t "),
             accepted},
            // Length counts characters: 21 emoji are too long before their letters are judged.
            {"21 emoji", QString(QStringLiteral(u"😀")).repeated(21), tooLong},
            {"20 emoji", QString(QStringLiteral(u"😀")).repeated(20), badCharacter},
            {"inner space", QStringLiteral("john smith"), badCharacter},
            {"spaces around", QStringLiteral("  john\t"), accepted},
            {"trailing line feed", QStringLiteral("john\n"), badCharacter},
            {"accented letter", QStringLiteral(u"josé"), badCharacter},
            {"at sign", QStringLiteral("me@home"), badCharacter},
            {"leading period", QStringLiteral(".john"), badEdge},
            {"leading hyphen", QStringLiteral("-john"), badEdge},
            {"trailing period", QStringLiteral("john."), badEdge},
            {"inner period", QStringLiteral("j.smith"), accepted},
            {"trailing hyphen", QStringLiteral("john-"), accepted},
            {"digits only", QStringLiteral("123"), noLetter},
            {"digits and a period", QStringLiteral("1.2"), noLetter},
            {"underscore and digit", QStringLiteral("_1"), accepted},
            {"hyphen inside digits", QStringLiteral("1-2"), accepted},
            {"Administrator", QStringLiteral("Administrator"), reserved(QStringLiteral("Administrator"))},
            {"GUEST with spaces", QStringLiteral(" GUEST "), reserved(QStringLiteral("GUEST"))},
            {"WDAGUtilityAccount", QStringLiteral("WDAGUtilityAccount"),
             reserved(QStringLiteral("WDAGUtilityAccount"))},
            {"batch", QStringLiteral("batch"), reserved(QStringLiteral("batch"))},
            {"administrator2", QStringLiteral("administrator2"), accepted},
        };
        // Every row streams its input and its expected optional in the column order declared
        // above.
        for (const auto &c : cases)
            QTest::newRow(c.row) << c.name << c.expected;
    }

    // The whole optional is compared, so an accepted name must yield no message, and a rejected
    // one must yield exactly the expected text.
    void usernames()
    {
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(usernameProblem(name), expected);
    }

    // Checks the size of the list and that every listed name, as spelled there, is rejected with
    // its own reserved message, so the list and the check have to agree.
    void reservedNames()
    {
        QCOMPARE(reservedUsernames().size(), 13);
        for (const QString &name : reservedUsernames())
            QCOMPARE(usernameProblem(name), std::optional(reserved(name)));
    }

    // Password rows: the only lower bound is non-empty, so spaces alone pass and leading spaces
    // are kept. The limit counts code points, so 127 key emoji (254 UTF-16 units) pass while 128
    // 'x' fail. Any control or format character is rejected, including C0, DEL, C1 and the
    // zero-width joiner.
    void passwords_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<std::optional<QString>>("expected");
        const QString empty = QStringLiteral("Enter a password for the Windows account.");
        const QString length = QStringLiteral("The Windows password can be at most 127 characters.");
        const QString control =
            QStringLiteral("The Windows password cannot contain line breaks or other control characters.");
        QTest::newRow("empty") << QString() << std::optional(empty);
        QTest::newRow("127") << QString(127, u'x') << accepted;
        QTest::newRow("128") << QString(128, u'x') << std::optional(length);
        QTest::newRow("127 emoji") << QString(QStringLiteral(u"🔑")).repeated(127) << accepted;
        QTest::newRow("tab") << QStringLiteral("a\tb") << std::optional(control);
        QTest::newRow("line feed") << QStringLiteral("ab\n") << std::optional(control);
        QTest::newRow("carriage return") << QStringLiteral("\rab") << std::optional(control);
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) << std::optional(control);
        QTest::newRow("DEL") << QStringLiteral("a\x7f") << std::optional(control);
        QTest::newRow("next line (C1)") << QStringLiteral(u"a\u0085b") << std::optional(control);
        QTest::newRow("zero-width joiner (format)") << QStringLiteral(u"a\u200Db") << std::optional(control);
        // U+E0041 lies outside the BMP, so the check has to combine the surrogate pair before it
        // can see the character's format category.
        QTest::newRow("tag character (format, astral)") << QStringLiteral(u"a\U000E0041") << std::optional(control);
        QTest::newRow("leading spaces kept") << QStringLiteral("   pass") << accepted;
        QTest::newRow("only spaces") << QStringLiteral("   ") << accepted;
        QTest::newRow("symbols and non-ASCII") << QStringLiteral(u"&<>\"' pässwörd 日本") << accepted;
    }

    void passwords()
    {
        QFETCH(QString, password);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(passwordProblem(password), expected);
    }

    // Runs of spaces, underscores, periods and hyphens become a single hyphen, and other
    // characters such as tabs, accents, emoji and CJK are dropped. Hyphens are then stripped from
    // both ends and the result is capped at 15 characters. None is returned when nothing is left
    // or only digits remain.
    void computerNames_data()
    {
        QTest::addColumn<QString>("vmName");
        QTest::addColumn<std::optional<QString>>("expected");
        const std::optional<QString> none;
        QTest::newRow("My VM") << QStringLiteral("My VM") << std::optional(QStringLiteral("My-VM"));
        QTest::newRow("web_server.01") << QStringLiteral("web_server.01")
                                       << std::optional(QStringLiteral("web-server-01"));
        QTest::newRow("a _.b") << QStringLiteral("a _.b") << std::optional(QStringLiteral("a-b"));
        QTest::newRow("--x--") << QStringLiteral("--x--") << std::optional(QStringLiteral("x"));
        // All digits gives none, whereas "1-2" and "12 34" keep a hyphen and are returned.
        QTest::newRow("2024") << QStringLiteral("2024") << none;
        QTest::newRow("Japanese only") << QStringLiteral(u"日本語のマシン") << none;
        // Worked example: the cleaned name is "Windows-11-Pro-ARM-test-machine", whose first 15
        // characters are "Windows-11-Pro-"; the trailing hyphen is stripped after the cut, leaving
        // "Windows-11-Pro".
        QTest::newRow("cut ending in a hyphen") << QStringLiteral("Windows 11 Pro ARM test machine")
                                               << std::optional(QStringLiteral("Windows-11-Pro"));
        QTest::newRow("accents and emoji dropped") << QStringLiteral(u"Café 🚀 Dev")
                                                   << std::optional(QStringLiteral("Caf-Dev"));
        QTest::newRow("exactly 15") << QStringLiteral("abcdefghijklmno")
                                    << std::optional(QStringLiteral("abcdefghijklmno"));
        QTest::newRow("16 cut to 15") << QStringLiteral("abcdefghijklmnop")
                                      << std::optional(QStringLiteral("abcdefghijklmno"));
        QTest::newRow("digits and hyphens") << QStringLiteral("1-2") << std::optional(QStringLiteral("1-2"));
        QTest::newRow("digits after cleaning") << QStringLiteral("12 34") << std::optional(QStringLiteral("12-34"));
        QTest::newRow("only separators") << QStringLiteral(" ._-") << none;
        QTest::newRow("empty") << QString() << none;
        // A tab is dropped rather than treated as a separator, so no hyphen appears between a and
        // b.
        QTest::newRow("tab is dropped, not a hyphen") << QStringLiteral("a\tb") << std::optional(QStringLiteral("ab"));
    }

    void computerNames()
    {
        QFETCH(QString, vmName);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(computerName(vmName), expected);
    }
};

HALVANE_TEST_MAIN(WindowsSetupValidationTest)
#include "tst_windowssetupvalidation.moc"
