/*
 * Table-driven tests of SharedFolderDraftRules::resolve. Each case builds SharedFolder rows from
 * raw C strings and resolves them for one guest OS. The tests check that the input list is left
 * unchanged. The result must then hold either a Problem with the expected message or a cleaned
 * list. In a cleaned list, ids and read-only flags carry over, local paths come back trimmed, and
 * mount points match the case's expected list position by position.
 */
#include "services/provisioning/SharedFolderDraftRules.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;

namespace {

// One draft row as a user typed it; surrounding whitespace is kept so the rules' trimming is
// exercised.
struct SharedFolderDraftRow
{
    const char *path;
    const char *mountPoint;
};

// One resolve case; when problem is null the case must resolve, and mountPoints then has one entry
// per row.
struct SharedFolderDraftCase
{
    const char *name;
    VMOSType os;
    QList<SharedFolderDraftRow> rows;
    // The cleaned mount points, or the problem's message.
    QStringList mountPoints;
    // Null means success is expected; the literal "no folder" is shorthand that resolve() swaps
    // for sharedFolderDraftNoFolder before comparing.
    const char *problem;
};

// Expected text for a blank folder path, kept apart from the table so the blank-path case can name
// it by shorthand.
const QString sharedFolderDraftNoFolder =
    QStringLiteral("A shared folder has no folder chosen. Choose a folder for it, or remove that row.");

// On Windows a blank mount point takes the folder's last path component ("/home/me/Projects" gives
// "Projects") unless that name is reserved, as with "con", which falls back to "Shared". Two such
// fallbacks, or names differing only in case, then clash; the message quotes the second row's
// trimmed name.
const SharedFolderDraftCase sharedFolderDraftCases[] = {
    {"no rows", VMOSType::linux, {}, {}, nullptr},
    {"Linux rows trimmed", VMOSType::linux, {{" /srv/data\n", "\tdata "}, {"/srv/other", "data"}}, {"data", "data"},
     nullptr},
    {"blank path with a mount point", VMOSType::linux, {{"  \n", "data"}}, {}, "no folder"},
    {"macOS blank mount point", VMOSType::macOS, {{"/Users/me/Projects/", "  "}}, {},
     "Enter a mount point for the shared folder \u201cProjects\u201d, or remove that row."},
    {"Windows name from the folder", VMOSType::windows, {{"/home/me/Projects", ""}}, {"Projects"}, nullptr},
    {"Windows reserved folder name", VMOSType::windows, {{"/home/me/con", " "}}, {"Shared"}, nullptr},
    {"Windows duplicate in another case", VMOSType::windows, {{"/a", "Data"}, {"/b", "data "}}, {},
     "Two shared folders are both named \"data\". Give them different names."},
    {"Windows two defaults collide", VMOSType::windows, {{"/a/con", ""}, {"/b/nul", ""}}, {},
     "Two shared folders are both named \"Shared\". Give them different names."},
    {"Windows forbidden character", VMOSType::windows, {{"/a", "a*b"}}, {},
     "Folder names cannot contain \\ / : * ? \" < > |"},
    {"Windows reserved name typed", VMOSType::windows, {{"/a", "LPT1"}}, {},
     "That name is reserved by Windows. Pick another one."},
    {"Windows trailing period", VMOSType::windows, {{"/a", "name."}}, {},
     "Folder names cannot end with a period or a space."},
    {"first problem wins", VMOSType::windows, {{"/a", "x:y"}, {"", "b"}}, {},
     "Folder names cannot contain \\ / : * ? \" < > |"},
};

} // namespace

class TestSharedFolderDraftRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void resolve_data()
    {
        // Only the table index goes into the column, so SharedFolderDraftCase needs no metatype
        // registration.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(sharedFolderDraftCases)); ++i)
            QTest::newRow(sharedFolderDraftCases[i].name) << i;
    }

    void resolve()
    {
        QFETCH(int, index);
        const SharedFolderDraftCase &c = sharedFolderDraftCases[index];
        QList<SharedFolder> input;
        // readOnly alternates by position (row 0 false, row 1 true), so the carry-over check below
        // sees both values.
        for (const SharedFolderDraftRow &row : c.rows)
            input.append(SharedFolder{QUuid::createUuid(), QString::fromUtf8(row.path), QString::fromUtf8(row.mountPoint),
                                      input.size() % 2 == 1});
        // Snapshot taken to prove resolve leaves its argument untouched.
        const QList<SharedFolder> before = input;

        const SharedFolderDraftRules::Resolution result = SharedFolderDraftRules::resolve(input, c.os);
        QCOMPARE(input, before);
        if (c.problem) {
            const auto *problem = std::get_if<SharedFolderDraftRules::Problem>(&result);
            QVERIFY(problem);
            const QString expected = qstrcmp(c.problem, "no folder") == 0 ? sharedFolderDraftNoFolder
                                                                           : QString::fromUtf8(c.problem);
            QCOMPARE(problem->message, expected);
            return;
        }
        const auto *cleaned = std::get_if<QList<SharedFolder>>(&result);
        QVERIFY(cleaned);
        // Success keeps one cleaned row per input row in the same order, so rows can be matched by
        // index.
        QCOMPARE(cleaned->size(), input.size());
        for (int i = 0; i < input.size(); ++i) {
            QCOMPARE(cleaned->at(i).id, input.at(i).id);
            QCOMPARE(cleaned->at(i).readOnly, input.at(i).readOnly);
            // Paths are only trimmed, e.g. " /srv/data\n" comes back as "/srv/data".
            QCOMPARE(cleaned->at(i).localPath, input.at(i).localPath.trimmed());
            QCOMPARE(cleaned->at(i).mountPoint, c.mountPoints.at(i));
        }
    }
};

HALVANE_TEST_MAIN(TestSharedFolderDraftRules)
#include "tst_sharedfolderdraftrules.moc"
