#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/files/FileIO.h"
#include "core/Directories.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

using namespace halvane;

class JsonTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writtenDocumentParsesBackSorted()
    {
        JsonObject nested{{"zeta", 1}, {"alpha", JsonArray{true, nullptr, 2.5}}};
        JsonObject root{{"url", "https://example.com/a"}, {"b", nested}, {"a", "x\"y\\z\n"}};
        const QByteArray text = writeJson(root);

        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document.object().value("url").toString(), QStringLiteral("https://example.com/a"));
        QCOMPARE(document.object().value("a").toString(), QStringLiteral("x\"y\\z\n"));

        QVERIFY(text.contains(R"("url" : "https:\/\/example.com\/a")"));
        QVERIFY(text.indexOf("\"a\"") < text.indexOf("\"b\""));
        QVERIFY(text.indexOf("\"alpha\"") < text.indexOf("\"zeta\""));
        QCOMPARE(parseJson(text), JsonValue(root));
    }

    void largeIntegersStayExact()
    {
        const quint64 big = (quint64(1) << 63) + 5;
        const JsonObject root{{"big", big}, {"min", std::numeric_limits<qint64>::min()},
                              {"max", std::numeric_limits<quint64>::max()}};
        const QByteArray text = writeJson(root, JsonFormat::Compact);
        QVERIFY(text.contains("\"big\":9223372036854775813"));
        QVERIFY(text.contains("\"min\":-9223372036854775808"));
        QVERIFY(text.contains("\"max\":18446744073709551615"));
        const JsonValue back = parseJson(text);
        QCOMPARE(back.find("big")->toUInt64().value(), big);
        QCOMPARE(back.find("max")->toUInt64().value(), std::numeric_limits<quint64>::max());
        QCOMPARE(back.find("min")->toInt64().value(), std::numeric_limits<qint64>::min());
        QVERIFY(!back.find("min")->toUInt64());
    }

    void malformedInputIsRejected_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated object") << QByteArray(R"({"a": 1)");
        QTest::newRow("trailing comma") << QByteArray(R"([1,2,])");
        QTest::newRow("trailing data") << QByteArray(R"({} x)");
        QTest::newRow("single quotes") << QByteArray(R"({'a': 1})");
        QTest::newRow("leading zero") << QByteArray("012");
        QTest::newRow("control character") << QByteArray("\"a\tb\"");
        QTest::newRow("lone high surrogate") << QByteArray(R"("\ud800")");
        QTest::newRow("lone low surrogate") << QByteArray(R"("\udc00x")");
        QTest::newRow("invalid utf-8") << QByteArray("\"\xc3\x28\"");
        QTest::newRow("overlong utf-8") << QByteArray("\"\xc0\xaf\"");
        QTest::newRow("bad escape") << QByteArray(R"("\x")");
        QTest::newRow("huge exponent") << QByteArray("1e999");
        QTest::newRow("nesting too deep") << QByteArray(600, '[') + QByteArray(600, ']');
        QTest::newRow("bare minus") << QByteArray("-");
        QTest::newRow("nan literal") << QByteArray("NaN");
    }
    void malformedInputIsRejected()
    {
        QFETCH(QByteArray, input);
        QVERIFY_THROWS_EXCEPTION(JsonParseError, parseJson(input));
    }

    void objectReaderErrors()
    {
        const JsonValue doc = parseJson(R"({"name": "vm", "cpus": 2.5, "gone": null, "ids": ["A", 1]})");
        const JsonObjectReader reader(doc);
        QCOMPARE(reader.required<QString>("name"), QStringLiteral("vm"));
        QVERIFY(!reader.optional<int>("gone"));
        QVERIFY(!reader.optional<int>("missing"));
        try {
            reader.required<int>("missing");
            QFAIL("missing key accepted");
        } catch (const JsonDecodingError &e) {
            QCOMPARE(e.kind(), JsonDecodingError::Kind::KeyNotFound);
        }
        try {
            reader.required<int>("gone");
            QFAIL("null accepted for a required key");
        } catch (const JsonDecodingError &e) {
            QCOMPARE(e.kind(), JsonDecodingError::Kind::ValueNotFound);
        }
        try {
            reader.optional<int>("cpus");
            QFAIL("fraction accepted as an integer");
        } catch (const JsonDecodingError &e) {
            QCOMPARE(e.kind(), JsonDecodingError::Kind::TypeMismatch);
            QCOMPARE(e.codingPath(), QStringList{"cpus"});
        }
        try {
            reader.required<std::vector<QString>>("ids");
            QFAIL("mixed array accepted");
        } catch (const JsonDecodingError &e) {
            QCOMPARE(e.codingPath(), (QStringList{"ids", "Index 1"}));
        }
    }

    void valueTextForms()
    {
        const QDateTime date(QDate(2026, 3, 1), QTime(12, 30, 45, 900), Qt::UTC);
        QCOMPARE(jsonText::fromDate(date), QStringLiteral("2026-03-01T12:30:45Z"));
        QCOMPARE(jsonText::toDate("2026-03-01T13:30:45+01:00").value(),
                 QDateTime(QDate(2026, 3, 1), QTime(12, 30, 45), Qt::UTC));
        QVERIFY(!jsonText::toDate("2026-02-30T00:00:00Z"));
        QCOMPARE(jsonText::toDate("2026-03-01T12:30:45.029Z")->time().msec(), 29);
        const QUuid uuid = QUuid::fromString(QStringLiteral("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"));
        QCOMPARE(jsonText::fromUuid(uuid), QStringLiteral("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
        QCOMPARE(jsonText::toUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value(), uuid);
        QVERIFY(!jsonText::toUuid("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"));
        QCOMPARE(jsonText::toBytes(jsonText::fromBytes(QByteArray("\x00\xff", 2))).value(), QByteArray("\x00\xff", 2));
        QVERIFY(!jsonText::toBytes("abc"));

        JsonObjectBuilder builder;
        builder.set("unset", std::optional<QString>()).set("set", std::optional<QString>("v"));
        QVERIFY(!writeJson(builder.value()).contains("unset"));
        QVERIFY(!writeJson(builder.value()).contains("null"));
    }

    void fileReplacedAtomically()
    {
        const QString path = QDir(Directories::temporary()).filePath("doc.json");
        writeJsonFile(path, JsonObject{{"v", 1}}, files::OwnerReadWrite);
        writeJsonFile(path, JsonObject{{"v", 2}}, files::OwnerReadWrite);
        QCOMPARE(parseJson(files::read(path)).find("v")->toInt64().value(), 2);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(QDir(Directories::temporary()).entryList(QDir::Files), QStringList{"doc.json"});
    }

    void readRefusesSymbolicLinks()
    {
        const QString target = QDir(Directories::temporary()).filePath("target.json");
        const QString link = QDir(Directories::temporary()).filePath("link.json");
        files::writeInPlace(target, "{}");
        QVERIFY(QFile::link(target, link));
        QVERIFY_THROWS_EXCEPTION(FileError, files::read(link));
        QVERIFY_THROWS_EXCEPTION(FileError, files::writeInPlace(link, "x"));
        QCOMPARE(files::read(target), QByteArray("{}"));
    }
};

HALVANE_TEST_MAIN(JsonTest)
#include "tst_json.moc"
