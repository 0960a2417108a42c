/*
 * Tests UserDefaults, a key-value store kept in a JSON file where each value carries its own type
 * tag. Each test builds a store on a file of its own in a temporary folder, changes it, and then
 * checks either a second store opened on the same path or the raw JSON. The constructor's optional
 * third argument is a write delay: with one hour nothing reaches the disk until flush() or
 * destruction, and with zero the store writes by itself. Failures to read or save go to the log,
 * which LogCapture counts under the "UserDefaults" category.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTimeZone>

#include <cmath>
#include <limits>

using namespace halvane;
using Value = UserDefaultsValue;
// Registers the value type with Qt's meta-type system so it can be a QTest data column and be
// fetched with QFETCH.
Q_DECLARE_METATYPE(UserDefaultsValue)

namespace {

// A fixed UTC instant with 29 milliseconds, so round trips also show that sub-second precision
// survives; its stored text ends in ".029Z".
QDateTime sampleDate()
{
    return QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0, 29), Qt::UTC);
}

} // namespace

class UserDefaultsTest : public QObject
{
    Q_OBJECT

private:
    // Every file a test writes lives here; the folder and its contents are removed when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    // Numbers the files handed out by freshPath, so no test ever opens a file another test left
    // behind.
    int m_counter = 0;

    QString freshPath() { return m_dir.filePath(QStringLiteral("defaults-%1.json").arg(++m_counter)); }

    // Writes raw bytes to set up a file the store has to cope with. A failed QVERIFY here only
    // returns from this helper, not from the calling test.
    static void writeFile(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    }

private Q_SLOTS:
    // One row per kind of value, edges included: both ends of the 64-bit integer range, NaN and
    // negative infinity, text with quotes, a newline and non-ASCII letters, bytes with zero and
    // 0xff, empty containers, and a map nesting bytes, a mixed list and a date.
    void valuesKeepTheirTypeThroughTheFile_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<Value::Type>("type");
        using T = Value::Type;
        QTest::newRow("true") << Value(true) << T::Bool;
        QTest::newRow("false") << Value(false) << T::Bool;
        QTest::newRow("largest integer") << Value(std::numeric_limits<qint64>::max()) << T::Integer;
        QTest::newRow("smallest integer") << Value(std::numeric_limits<qint64>::min()) << T::Integer;
        // 2.0 must come back as Double, not Integer, even though it has no fraction.
        QTest::newRow("whole double stays double") << Value(2.0) << T::Double;
        QTest::newRow("double 0.1") << Value(0.1) << T::Double;
        QTest::newRow("NaN") << Value(std::numeric_limits<double>::quiet_NaN()) << T::Double;
        QTest::newRow("-infinity") << Value(-std::numeric_limits<double>::infinity()) << T::Double;
        QTest::newRow("text") << Value(QStringLiteral("/Users/ä/VMs \"x\"\n")) << T::Text;
        QTest::newRow("empty text") << Value(QString()) << T::Text;
        // A string of digits stays Text; the type tag, not the content, decides the type.
        QTest::newRow("text that looks like a number") << Value("3") << T::Text;
        QTest::newRow("bytes with zeros") << Value(QByteArray("\0\1\2\xff", 4)) << T::Bytes;
        QTest::newRow("date with milliseconds") << Value(sampleDate()) << T::Date;
        // A date with a fixed UTC offset of 3600 seconds instead of UTC, to check that the offset
        // survives the file as well.
        QTest::newRow("date in another zone")
            << Value(QDateTime(QDate(2026, 3, 1), QTime(13, 0), QTimeZone(3600))) << T::Date;
        QTest::newRow("empty list") << Value(Value::List{}) << T::List;
        QTest::newRow("empty map") << Value(Value::Map{}) << T::Map;
        QTest::newRow("nested")
            << Value(Value::Map{{QStringLiteral("/a/b"), Value(QByteArray("bookmark"))},
                                {QStringLiteral("list"), Value(Value::List{1, "two", 3.5, true})},
                                {QStringLiteral("inner"), Value(Value::Map{{"date", sampleDate()}})}})
            << T::Map;
    }
    // Writes the value through one store and reads it through a second one on the same path, so
    // the check covers the file and not only memory.
    void valuesKeepTheirTypeThroughTheFile()
    {
        QFETCH(Value, value);
        QFETCH(Value::Type, type);
        const QString path = freshPath();
        {
            // The inner scope ends this store before the reread; its destruction writes the
            // pending change to the file.
            UserDefaults defaults(path);
            defaults.setValue(QStringLiteral("key"), value);
        }
        UserDefaults reread(path);
        const std::optional<Value> stored = reread.value(QStringLiteral("key"));
        QVERIFY(stored);
        QCOMPARE(stored->type(), type);
        // For the NaN row this check needs Value's == to count the reread NaN as equal.
        QVERIFY(*stored == value);
    }

    // Typed getters give nullopt when the key is absent or holds another type, and their
    // two-argument form gives the fallback in both cases; contains() and value() still see a value
    // of the wrong type.
    void typedReadsSeeTheStoredType()
    {
        UserDefaults defaults(freshPath());
        defaults.setValue(QStringLiteral("mcpServerPort"), "59800");
        defaults.setValue(QStringLiteral("mcpAutoSnapshotKeepCount"), 0);
        defaults.setValue(QStringLiteral("batteryGuardEnabled"), 1);

        // A text where an integer belongs is neither the integer nor "absent".
        QCOMPARE(defaults.integer(QStringLiteral("mcpServerPort")), std::nullopt);
        QVERIFY(defaults.contains(QStringLiteral("mcpServerPort")));
        QCOMPARE(defaults.value(QStringLiteral("mcpServerPort"))->type(), Value::Type::Text);
        // The fallback 59800 comes back because the stored Text "59800" is never converted to an
        // integer.
        QCOMPARE(defaults.integer(QStringLiteral("mcpServerPort"), 59800), 59800);
        QCOMPARE(defaults.text(QStringLiteral("mcpServerPort")), QStringLiteral("59800"));

        // Zero is a stored value, not a missing one.
        QCOMPARE(defaults.integer(QStringLiteral("mcpAutoSnapshotKeepCount"), 3), 0);
        // An integer is not a boolean, and an integer is not a double.
        QCOMPARE(defaults.boolean(QStringLiteral("batteryGuardEnabled")), std::nullopt);
        QCOMPARE(defaults.real(QStringLiteral("batteryGuardEnabled")), std::nullopt);

        // For an absent key value() gives nullopt and each typed getter gives its fallback.
        QCOMPARE(defaults.value(QStringLiteral("absent")), std::nullopt);
        QVERIFY(!defaults.contains(QStringLiteral("absent")));
        QCOMPARE(defaults.boolean(QStringLiteral("absent"), true), true);
        QCOMPARE(defaults.text(QStringLiteral("absent"), QStringLiteral("x")), QStringLiteral("x"));
    }

    // The keys differ only in case, carry dots, slashes, a backslash and quotes, and one is empty;
    // each is stored with its index as value.
    void keysAreKeptExactly()
    {
        const QString path = freshPath();
        const QStringList keys{QStringLiteral("mcpServerPort"), QStringLiteral("MCPServerPort"),
                               QStringLiteral("com.halvane.review.first_use_at"),
                               QStringLiteral("a/b\\c \"d\""), QString()};
        {
            UserDefaults defaults(path);
            for (int i = 0; i < keys.size(); ++i)
                defaults.setValue(keys[i], i);
        }
        UserDefaults reread(path);
        // Equal counts show that no two keys were merged, the pair differing only in case
        // included.
        QCOMPARE(reread.keys().size(), keys.size());
        for (int i = 0; i < keys.size(); ++i)
            QCOMPARE(reread.integer(keys[i]), std::optional<qint64>(i));
        // Lookup is case-sensitive: the all-lowercase spelling matches neither stored key.
        QCOMPARE(reread.integer(QStringLiteral("mcpserverport")), std::nullopt);
    }

    // valueChanged fires once per real change, carrying the key: false (1), false again (none),
    // true (2), integer 1 (3), removal (4), second removal and removal of a key never set (none),
    // so 4 in all.
    void changesAreSignalledOnce()
    {
        UserDefaults defaults(freshPath());
        QSignalSpy spy(&defaults, &UserDefaults::valueChanged);
        const QString key = QStringLiteral("HalvaneShowsMenuBarExtra");

        defaults.setValue(key, false);
        defaults.setValue(key, false);            // same value: no change
        defaults.setValue(key, true);
        defaults.setValue(key, 1);                // same content, another type: a change
        defaults.removeValue(key);
        defaults.removeValue(key);                // already absent
        defaults.removeValue(QStringLiteral("other"));

        QCOMPARE(spy.count(), 4);
        for (const QList<QVariant> &arguments : spy)
            QCOMPARE(arguments.at(0).toString(), key);
    }

    // After flush the file must deny read and write to group and others, and its "values" object
    // must hold each entry as an object whose single member is named after the type.
    void theFileIsOneOwnerOnlyDocument()
    {
        const QString path = freshPath();
        UserDefaults defaults(path);
        defaults.setValue(QStringLiteral("vmStoragePath"), "/srv/vms");
        defaults.setValue(QStringLiteral("lastUpdateCheckAt"), sampleDate());
        defaults.flush();

        // The owner's own bits are left unchecked; only group and other read and write must be
        // clear.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                | QFileDevice::ReadOther | QFileDevice::WriteOther;
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        const JsonValue document = parseJson(files::read(path));
        QCOMPARE(writeJson(*document.find(QStringLiteral("values"))),
                 writeJson(JsonObject{
                     {QStringLiteral("lastUpdateCheckAt"),
                      JsonObject{{QStringLiteral("date"), "2026-03-01T12:00:00.029Z"}}},
                     {QStringLiteral("vmStoragePath"), JsonObject{{QStringLiteral("text"), "/srv/vms"}}}}));
        // Nothing but the document is left in the folder (atomic replacement).
        QCOMPARE(QDir(QFileInfo(path).path()).entryList({QFileInfo(path).fileName() + u'*'}, QDir::Files),
                 QStringList{QFileInfo(path).fileName()});
    }

    // Four ways a file can fail to load: cut-off JSON, a top-level array, an object without
    // "values", and a key holding the byte 0xff, which is never valid UTF-8.
    void unreadableFilesAreSetAsideNotOverwritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"values\": {");
        QTest::newRow("not an object") << QByteArray("[1, 2]");
        QTest::newRow("no values") << QByteArray("{\"formatVersion\": 1}");
        QTest::newRow("bad UTF-8") << QByteArray("{\"values\": {\"\xff\": 1}}");
    }
    // An unreadable file loads as an empty store; on the first save it is moved aside, byte for
    // byte, under its name plus ".unreadable-" and a suffix, the new content goes to the original
    // path, and exactly one log message is written.
    void unreadableFilesAreSetAsideNotOverwritten()
    {
        QFETCH(QByteArray, content);
        const QString path = freshPath();
        writeFile(path, content);

        LogCapture capture;
        UserDefaults defaults(path);
        QVERIFY(defaults.keys().isEmpty());
        defaults.setValue(QStringLiteral("after"), true);
        defaults.flush();

        const QStringList aside = QDir(QFileInfo(path).path())
                                      .entryList({QFileInfo(path).fileName() + QStringLiteral(".unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(files::read(QFileInfo(path).dir().filePath(aside.first())), content);
        QCOMPARE(UserDefaults(path).boolean(QStringLiteral("after")), std::optional(true));
        QCOMPARE(capture.messages(QStringLiteral("UserDefaults")).size(), 1);
    }

    // Entries the store cannot read are hidden from readers but kept in the file: an unknown type
    // tag ("future") and known tags whose payload does not parse ("broken", "replaced").
    void unreadableEntriesSurviveWrites()
    {
        const QString path = freshPath();
        writeFile(path, "{\"formatVersion\": 2, \"values\": {"
                        "\"known\": {\"integer\": 7},"
                        "\"future\": {\"colour\": \"#ff0000\"},"
                        "\"broken\": {\"date\": \"yesterday\"},"
                        "\"replaced\": {\"integer\": \"seven\"}}}");

        UserDefaults defaults(path);
        QCOMPARE(defaults.integer(QStringLiteral("known")), std::optional<qint64>(7));
        QVERIFY(!defaults.contains(QStringLiteral("future")));
        QVERIFY(!defaults.contains(QStringLiteral("broken")));
        defaults.setValue(QStringLiteral("new"), "x");
        // Setting a valid value replaces the unreadable entry under the same key.
        defaults.setValue(QStringLiteral("replaced"), 8);
        // Removing a key also drops an unreadable entry, though contains() reported it absent.
        defaults.removeValue(QStringLiteral("broken"));
        defaults.flush();

        const JsonValue values = *parseJson(files::read(path)).find(QStringLiteral("values"));
        // "future" is written back verbatim, payload and all, although this store never understood
        // it.
        QVERIFY(values.find(QStringLiteral("future")));
        QCOMPARE(writeJson(*values.find(QStringLiteral("future"))), writeJson(JsonObject{{"colour", "#ff0000"}}));
        QVERIFY(!values.find(QStringLiteral("broken")));
        QCOMPARE(UserDefaults(path).integer(QStringLiteral("replaced")), std::optional<qint64>(8));
    }

    // The path's parent is a regular file, so the folder cannot be made and the save fails; the
    // value stays readable in memory for this run, and one log line names the failure.
    void aFailedWriteKeepsTheValueForThisRun()
    {
        const QString blocker = m_dir.filePath(QStringLiteral("not-a-folder"));
        writeFile(blocker, "file");
        LogCapture capture;
        UserDefaults defaults(QDir(blocker).filePath(QStringLiteral("defaults.json")));
        defaults.setValue(QStringLiteral("k"), 1);
        defaults.flush();
        QCOMPARE(defaults.integer(QStringLiteral("k")), std::optional<qint64>(1));
        const QStringList messages = capture.messages(QStringLiteral("UserDefaults"));
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages.first().startsWith(QStringLiteral("Could not save the user defaults to ")));
    }

    // A null QDateTime is refused: the earlier date stays and one log message is written.
    // LogCapture starts after the first set, so only the refusal is counted.
    void invalidDatesAreRefused()
    {
        UserDefaults defaults(freshPath());
        defaults.setValue(QStringLiteral("d"), sampleDate());
        LogCapture capture;
        defaults.setValue(QStringLiteral("d"), QDateTime());
        QCOMPARE(defaults.date(QStringLiteral("d")), std::optional(sampleDate()));
        QCOMPARE(capture.messages(QStringLiteral("UserDefaults")).size(), 1);
    }

    // With a one-hour delay, 50 sets reach neither the disk nor writeCount; a flush writes once
    // with the last value, 49, and a flush with nothing pending writes nothing.
    void changesAreWrittenOffTheCallersThreadAndCoalesced()
    {
        const QString path = freshPath();
        UserDefaults defaults(path, nullptr, std::chrono::hours(1));
        for (int i = 0; i < 50; ++i)
            defaults.setValue(QStringLiteral("counter"), i);
        // Nothing was written by the calls themselves; the value is there for readers.
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(defaults.writeCount(), 0);
        QCOMPARE(defaults.integer(QStringLiteral("counter")), std::optional<qint64>(49));
        defaults.flush();
        QCOMPARE(defaults.writeCount(), 1);
        QCOMPARE(UserDefaults(path).integer(QStringLiteral("counter")), std::optional<qint64>(49));
        defaults.flush(); // nothing pending: no second write
        QCOMPARE(defaults.writeCount(), 1);
    }

    // With a zero delay no flush or destruction is needed; qWaitFor polls for up to 5 seconds
    // until the store's own write has happened.
    void changesReachTheDiskWithoutAFlush()
    {
        const QString path = freshPath();
        UserDefaults defaults(path, nullptr, std::chrono::milliseconds(0));
        defaults.setValue(QStringLiteral("k"), QStringLiteral("v"));
        // The store's own thread writes; nobody flushes or ends it.
        QVERIFY(QTest::qWaitFor([&] { return defaults.writeCount() == 1; }, 5000));
        QCOMPARE(UserDefaults(path).text(QStringLiteral("k")), std::optional<QString>(QStringLiteral("v")));
    }

    // Destroying the store writes what the one-hour delay still held back; removing a key that was
    // never set adds nothing to it.
    void pendingChangesAreWrittenAtTheEnd()
    {
        const QString path = freshPath();
        {
            UserDefaults defaults(path, nullptr, std::chrono::hours(1));
            defaults.setValue(QStringLiteral("k"), true);
            defaults.removeValue(QStringLiteral("absent"));
        }
        QCOMPARE(UserDefaults(path).boolean(QStringLiteral("k")), std::optional(true));
    }

    // 0xD800 is a lone UTF-16 surrogate with no UTF-8 form, so the text is refused with one log
    // message and "fine" stays. The flush then writes once, for "fine".
    void unsavableTextIsRefused()
    {
        UserDefaults defaults(freshPath(), nullptr, std::chrono::hours(1));
        defaults.setValue(QStringLiteral("t"), QStringLiteral("fine"));
        LogCapture capture;
        defaults.setValue(QStringLiteral("t"), QString(QChar(0xD800)));
        QCOMPARE(defaults.text(QStringLiteral("t")), std::optional<QString>(QStringLiteral("fine")));
        QCOMPARE(capture.messages(QStringLiteral("UserDefaults")).size(), 1);
        defaults.flush();
        QCOMPARE(defaults.writeCount(), 1);
    }

    // standard() returns one shared instance, backed by defaults.json in the configuration folder
    // and living in the application object's thread.
    void standardLivesInTheConfigurationFolder()
    {
        UserDefaults &standard = UserDefaults::standard();
        QCOMPARE(&standard, &UserDefaults::standard());
        QCOMPARE(standard.filePath(), QDir(Directories::configuration()).filePath(QStringLiteral("defaults.json")));
        QCOMPARE(standard.thread(), QCoreApplication::instance()->thread());
    }
};

HALVANE_TEST_MAIN(UserDefaultsTest)
#include "tst_userdefaults.moc"
