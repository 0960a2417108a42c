/*
 * Qt Test cases for the JSON layer: the writer with its key ordering and escaping, the parser's
 * handling of numbers, strings, keys and malformed input, the typed object reader and builder,
 * text forms for dates, UUIDs and bytes, and the JSON file helpers. Most cases write a value,
 * check the exact bytes, then parse them back and compare with the original, so writer and parser
 * are checked against each other. QJsonDocument serves as an independent parser and as the timing
 * reference. Data-driven cases pair a _data slot that fills rows with a slot that fetches each
 * row.
 */
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/files/FileIO.h"
#include "core/Directories.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <thread>

#include <sys/stat.h>

using namespace halvane;

class JsonTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writtenDocumentParsesBackSorted()
    {
        // Keys are given out of order, zeta before alpha, so the sorting check on nested objects
        // has something to prove; the array mixes a bool, a null and a double.
        JsonObject nested{{"zeta", 1}, {"alpha", JsonArray{true, nullptr, 2.5}}};
        // The values hold slashes, a quote, a backslash and a newline, so escaping is exercised in
        // the writer and in both parsers.
        JsonObject root{{"url", "https://example.com/a"}, {"b", nested}, {"a", "x\"y\\z\n"}};
        const QByteArray text = writeJson(root);

        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document.object().value("url").toString(), QStringLiteral("https://example.com/a"));
        QCOMPARE(document.object().value("a").toString(), QStringLiteral("x\"y\\z\n"));

        // The default format puts " : " between key and value and escapes each '/' as "\/";
        // QJsonDocument still reads those back as plain slashes in the checks above.
        QVERIFY(text.contains(R"("url" : "https:\/\/example.com\/a")"));
        // Keys come out sorted whatever the insertion order, at the top level and inside nested
        // objects alike.
        QVERIFY(text.indexOf("\"a\"") < text.indexOf("\"b\""));
        QVERIFY(text.indexOf("\"alpha\"") < text.indexOf("\"zeta\""));
        // A full round trip through this parser must give a value equal to the one written.
        QCOMPARE(parseJson(text), JsonValue(root));
    }

    void orderedWriterPutsNamedKeysFirst()
    {
        JsonObject inner{{"timestamp", "t"}, {"name", "n"}, {"id", 1}, {"extra", true}};
        JsonObject root{{"checks", JsonArray{inner}}, {"id", 2}, {"b", 3}, {"a", 4}};
        // Listed keys come first in list order at every depth, so "id" precedes "checks" at the
        // root and "id", "name", "timestamp" lead the inner object; unlisted keys such as "a", "b"
        // and "extra" follow in sorted order.
        const QByteArray text = writeJsonOrdered(root, {"id", "name", "timestamp", "checks"});
        const QByteArray expected = "{\n"
                                    "  \"id\" : 2,\n"
                                    "  \"checks\" : [\n"
                                    "    {\n"
                                    "      \"id\" : 1,\n"
                                    "      \"name\" : \"n\",\n"
                                    "      \"timestamp\" : \"t\",\n"
                                    "      \"extra\" : true\n"
                                    "    }\n"
                                    "  ],\n"
                                    "  \"a\" : 4,\n"
                                    "  \"b\" : 3\n"
                                    "}";
        // The exact text fixes a two-space indent per level, the " : " separator and no trailing
        // newline.
        QCOMPARE(text, expected);
        QCOMPARE(parseJson(text), JsonValue(root));
    }

    void largeIntegersStayExact()
    {
        // 2^63 + 5 = 9223372036854775813, one past the qint64 range, so it only fits as unsigned
        // and would lose its last digits as a double.
        const quint64 big = (quint64(1) << 63) + 5;
        const JsonObject root{{"big", big}, {"min", std::numeric_limits<qint64>::min()},
                              {"max", std::numeric_limits<quint64>::max()}};
        // Compact format drops the spaces around ':', which the substring checks below depend on.
        const QByteArray text = writeJson(root, JsonFormat::Compact);
        QVERIFY(text.contains("\"big\":9223372036854775813"));
        QVERIFY(text.contains("\"min\":-9223372036854775808"));
        QVERIFY(text.contains("\"max\":18446744073709551615"));
        const JsonValue back = parseJson(text);
        QCOMPARE(back.find("big")->toUInt64().value(), big);
        QCOMPARE(back.find("max")->toUInt64().value(), std::numeric_limits<quint64>::max());
        QCOMPARE(back.find("min")->toInt64().value(), std::numeric_limits<qint64>::min());
        // The negative minimum has no unsigned form, so toUInt64 gives an empty optional rather
        // than a wrapped value.
        QVERIFY(!back.find("min")->toUInt64());
    }

    void malformedInputIsRejected_data()
    {
        QTest::addColumn<QByteArray>("input");
        // Every row must make parseJson throw JsonParseError; the rows cover structure, quoting,
        // escapes, encoding, number range and nesting depth.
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
        // Too small for a double: refused like the too large, not read as 0.
        QTest::newRow("tiny exponent") << QByteArray("1e-400");
        QTest::newRow("tiny negative exponent") << QByteArray("-1e-400");
        // "0." followed by 399 zeros and a 1 is 1e-400 in plain notation, and must be refused just
        // like the exponent form.
        QTest::newRow("tiny written in full") << QByteArray("0." + QByteArray(399, '0') + "1");
        QTest::newRow("truncated utf-8 at the end") << QByteArray("\"ab\xe2\x82");
        QTest::newRow("surrogate in utf-8") << QByteArray("\"\xed\xa0\x80\"");
        QTest::newRow("past U+10FFFF") << QByteArray("\"\xf4\x90\x80\x80\"");
        QTest::newRow("unterminated after escape") << QByteArray("\"ab\\n");
        // 600 open brackets exceed the parser's nesting limit; the matching closers make the text
        // otherwise well formed, so only depth can cause the rejection.
        QTest::newRow("nesting too deep") << QByteArray(600, '[') + QByteArray(600, ']');
        QTest::newRow("bare minus") << QByteArray("-");
        QTest::newRow("nan literal") << QByteArray("NaN");
    }
    void malformedInputIsRejected()
    {
        QFETCH(QByteArray, input);
        // Only the exception type is checked, not its message or position.
        QVERIFY_THROWS_EXCEPTION(JsonParseError, parseJson(input));
    }

    void smallestNumbersStillRead_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<double>("expected");
        // Subnormal doubles can hold these; 4.9406564584124654e-324 is the smallest.
        QTest::newRow("smallest subnormal") << QByteArray("5e-324") << 4.9406564584124654e-324;
        QTest::newRow("subnormal") << QByteArray("1e-310") << 1e-310;
        // A zero mantissa is exactly zero at any exponent, so unlike 1e-400 this is accepted.
        QTest::newRow("zero with a tiny exponent") << QByteArray("0e-400") << 0.0;
    }
    void smallestNumbersStillRead()
    {
        QFETCH(QByteArray, input);
        QFETCH(double, expected);
        QCOMPARE(parseJson(input).toDouble().value(), expected);
    }

    void stringsConvertWhole_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray(R"("config")") << QStringLiteral("config");
        QTest::newRow("escapes between runs") << QByteArray("\"a\\\"b\\\\c\\/d\\u00e9e\"")
                                              << QStringLiteral("a\"b\\c/d\u00e9e");
        QTest::newRow("multi-byte runs") << QByteArray("\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80!\"")
                                         << QString::fromUtf16(u"gr\u00fc\u00df \U0001F600!");
        // An escaped surrogate pair combines into one code point outside the basic plane.
        QTest::newRow("surrogate pair escape") << QByteArray(R"("\ud83d\ude00")")
                                               << QString::fromUtf16(u"\U0001F600");
        QTest::newRow("empty") << QByteArray(R"("")") << QString();
    }
    void stringsConvertWhole()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        QCOMPARE(parseJson(input).toString().value(), expected);
    }

    void stringsConvertWholeAsKeys()
    {
        // The same texts as object keys, which take a different path from values.
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        // Each row's string becomes the sole key of a one-member object whose value is 1.
        const JsonValue parsed = parseJson("{" + input + ":1}");
        QVERIFY(parsed.object());
        QCOMPARE(parsed.object()->size(), size_t(1));
        // begin()->first is the key of the only entry, compared with the row's expected text.
        QCOMPARE(parsed.object()->begin()->first, expected);
    }
    // Reuses the value rows, so keys and values are held to identical expectations.
    void stringsConvertWholeAsKeys_data() { stringsConvertWhole_data(); }

    void arraysNestAndSurviveFailedParses_data()
    {
        QTest::addColumn<QByteArray>("failing");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected"); // written by QJsonDocument from the same text
        // The first column must fail to parse and runs just before the second on the same thread.
        QTest::newRow("nested") << QByteArray("[1") << QByteArray("[[1,2],[3],[],[[4]],5]")
                                << QStringLiteral("[[1,2],[3],[],[[4]],5]");
        QTest::newRow("after an unterminated inner array")
            << QByteArray("[1,[2,3") << QByteArray("[4]") << QStringLiteral("[4]");
        QTest::newRow("after a bad element deep inside")
            << QByteArray("[[[\"a\",\"b\",tru]]]") << QByteArray("{\"k\":[\"x\",[]]}")
            << QStringLiteral("{\"k\":[\"x\",[]]}");
    }
    void arraysNestAndSurviveFailedParses()
    {
        // Elements of unfinished arrays from a failed document must not reach the next one.
        QFETCH(QByteArray, failing);
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        QVERIFY_THROWS_EXCEPTION(JsonParseError, parseJson(failing));
        const JsonValue parsed = parseJson(input);
        // Re-encoding through QJsonDocument's compact form makes the comparison independent of
        // this writer's spacing and key order.
        QCOMPARE(QString::fromUtf8(QJsonDocument::fromJson(writeJson(parsed, JsonFormat::Compact))
                                       .toJson(QJsonDocument::Compact)),
                 expected);
    }

    void manyDistinctKeysKeepTheirValues()
    {
        // More distinct keys than any cache of recent keys could hold, read twice so the
        // second document meets keys left by the first, and once more on another thread.
        QByteArray text = "{";
        // 7919 is not a multiple of the prime 3001, so i*7919 % 3001 differs for each i below
        // 3001; i = 1 gives key "1917k". The 3000 keys are thus distinct and in scrambled order.
        for (int i = 0; i < 3000; ++i)
            text += (i ? ",\"" : "\"") + QByteArray::number(i * 7919 % 3001) + "k\":" + QByteArray::number(i);
        // One key longer than 32 bytes brings the total to 3001 keys.
        text += ",\"a-key-longer-than-thirty-two-bytes-in-all\":-1}";
        const auto check = [&text] {
            for (int pass = 0; pass < 2; ++pass) {
                const JsonValue parsed = parseJson(text);
                // Exactly 3001 entries means no key overwrote another.
                if (!parsed.object() || parsed.object()->size() != 3001)
                    return false;
                for (int i = 0; i < 3000; ++i) {
                    const JsonValue *value = parsed.find(QString::number(i * 7919 % 3001) + u'k');
                    if (!value || value->toInt64() != i)
                        return false;
                }
                if (parsed.find(QStringLiteral("a-key-longer-than-thirty-two-bytes-in-all"))->toInt64() != -1)
                    return false;
            }
            return true;
        };
        QVERIFY(check());
        bool onOtherThread = false;
        // The result is written through a reference capture; join() completes before it is read.
        std::thread other([&] { onOtherThread = check(); });
        other.join();
        QVERIFY(onOtherThread);
    }

    void longStringParsesQuickly()
    {
        // 4 MiB of text with a few escapes. Appended a code point at a time this took a hundred
        // times QJsonDocument's time; it is measured against that, in the same run, so a busy
        // machine slows both alike.
        QByteArray text = "\"";
        // Each chunk is 1023 ASCII bytes plus one two-byte UTF-8 sequence, so multi-byte decoding
        // recurs at regular intervals through the string.
        const QByteArray chunk = QByteArray(1023, 'x') + "\xc3\xa4";
        for (int i = 0; i < 4 * 1024; ++i)
            text += chunk;
        text += "\\n\"";
        // QJsonDocument::fromJson needs an array or object at the top level, so the reference gets
        // the same string inside brackets.
        const QByteArray wrapped = "[" + text + "]";
        qint64 ours = std::numeric_limits<qint64>::max();
        qint64 qt = std::numeric_limits<qint64>::max();
        // The best of three rounds is kept for each parser, which damps one-off stalls.
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer timer;
            timer.start();
            const QString parsed = parseJson(text).toString().value();
            ours = std::min(ours, timer.nsecsElapsed());
            // 4096 chunks of 1024 characters each (the two-byte sequence counts as one) plus the
            // escaped newline give 4*1024*1024 + 1.
            QCOMPARE(parsed.size(), 4 * 1024 * 1024 + 1);
            timer.restart();
            const QJsonDocument document = QJsonDocument::fromJson(wrapped);
            qt = std::min(qt, timer.nsecsElapsed());
            QVERIFY(document.isArray());
        }
        // Passes when this parser takes at most ten times the reference plus 20 ms; a 30 ms
        // reference allows 320 ms.
        QVERIFY2(ours <= 10 * qt + 20'000'000,
                 qPrintable(QStringLiteral("%1 ms against %2 ms").arg(ours / 1e6).arg(qt / 1e6)));
    }

    void writerRefusesLoneSurrogates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("high alone") << QString(QChar(0xD800));
        QTest::newRow("low alone") << (QStringLiteral("a") + QChar(0xDC00));
        QTest::newRow("high before text") << (QString(QChar(0xDBFF)) + QStringLiteral("x"));
        // A following unit only pairs with a high surrogate if it is a low surrogate, so two highs
        // in a row are still refused.
        QTest::newRow("two highs") << (QString(QChar(0xD800)) + QChar(0xD800));
    }
    void writerRefusesLoneSurrogates()
    {
        QFETCH(QString, text);
        // A lone surrogate has no UTF-8 form, so the writer throws std::invalid_argument whether
        // the text is a value or an object key.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, writeJson(JsonValue(text)));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, writeJson(JsonObject{{text, JsonValue(1)}}));
    }

    void writerEncodesText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("escapes") << QStringLiteral("a/b\"c\\\n\t") << QByteArray("\"a\\/b\\\"c\\\\\\n\\t\"");
        QTest::newRow("control") << QString(QChar(0x01)) << QByteArray(R"("\u0001")");
        QTest::newRow("two-byte") << QString::fromUtf16(u"\u00e9") << QByteArray("\"\xc3\xa9\"");
        QTest::newRow("three-byte") << QString::fromUtf16(u"\u20ac") << QByteArray("\"\xe2\x82\xac\"");
        QTest::newRow("pair") << QString::fromUtf16(u"\U0001F600") << QByteArray("\"\xf0\x9f\x98\x80\"");
        // 5000 slashes become 10000 escaped bytes plus two quotes, far more output than input
        // characters.
        QTest::newRow("longer than the buffer")
            << QString(5000, u'/') << QByteArray("\"" + QByteArray(5000, 'x').replace('x', "\\/") + "\"");
    }
    void writerEncodesText()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(writeJson(JsonValue(text), JsonFormat::Compact), expected);
    }

    void dateOffsets_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        // Every valid row must convert to this same UTC instant.
        const QDateTime noon(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
        QTest::newRow("plus one") << "2026-03-01T13:00:00+01:00" << noon;
        QTest::newRow("minus five thirty") << "2026-03-01T06:30:00-05:30" << noon;
        QTest::newRow("no colon") << "2026-03-01T13:00:00+0100" << noon;
        // +23:59 is the largest offset accepted: 11:59 on the 2nd minus 23 h 59 min is 12:00 on
        // the 1st.
        QTest::newRow("largest") << "2026-03-02T11:59:00+23:59" << noon;
        // Hours over 23 or minutes over 59 make toDate return no value; an invalid QDateTime marks
        // such rows.
        QTest::newRow("hours past 23") << "2026-03-01T12:00:00+25:00" << QDateTime();
        QTest::newRow("minutes past 59") << "2026-03-01T12:00:00+01:60" << QDateTime();
        QTest::newRow("both out of range") << "2026-03-01T12:00:00+25:99" << QDateTime();
    }
    void dateOffsets()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const std::optional<QDateTime> parsed = jsonText::toDate(text);
        // A value must be returned exactly when the row's expectation is valid.
        QCOMPARE(parsed.has_value(), expected.isValid());
        if (parsed)
            QCOMPARE(*parsed, expected);
    }

    void objectReaderErrors()
    {
        // The document holds a fraction, a null and a mixed-type array, one trigger for each error
        // kind tested below.
        const JsonValue doc = parseJson(R"({"name": "vm", "cpus": 2.5, "gone": null, "ids": ["A", 1]})");
        const JsonObjectReader reader(doc);
        QCOMPARE(reader.required<QString>("name"), QStringLiteral("vm"));
        // optional treats an explicit null like a missing key and returns no value.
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
            // A present value of the wrong type throws even through optional; 2.5 is not an
            // integer.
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
            // For arrays the path adds "Index 1", the element that is not a string.
            QCOMPARE(e.codingPath(), (QStringList{"ids", "Index 1"}));
        }
    }

    void valueTextForms()
    {
        const QDateTime date(QDate(2026, 3, 1), QTime(12, 30, 45, 900), Qt::UTC);
        // fromDate writes whole seconds with a Z suffix, so the 900 ms are dropped.
        QCOMPARE(jsonText::fromDate(date), QStringLiteral("2026-03-01T12:30:45Z"));
        QCOMPARE(jsonText::toDate("2026-03-01T13:30:45+01:00").value(),
                 QDateTime(QDate(2026, 3, 1), QTime(12, 30, 45), Qt::UTC));
        // An impossible calendar date gives no value rather than rolling over into March.
        QVERIFY(!jsonText::toDate("2026-02-30T00:00:00Z"));
        // Fractional seconds are read to the millisecond: ".029" gives 29.
        QCOMPARE(jsonText::toDate("2026-03-01T12:30:45.029Z")->time().msec(), 29);
        const QUuid uuid = QUuid::fromString(QStringLiteral("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"));
        // fromUuid writes upper-case hex without braces; toUuid accepts lower case but refuses the
        // braced form.
        QCOMPARE(jsonText::fromUuid(uuid), QStringLiteral("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
        QCOMPARE(jsonText::toUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value(), uuid);
        QVERIFY(!jsonText::toUuid("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"));
        // The round trip keeps a zero byte and a 0xff byte; "abc" is refused and gives no value.
        QCOMPARE(jsonText::toBytes(jsonText::fromBytes(QByteArray("\x00\xff", 2))).value(), QByteArray("\x00\xff", 2));
        QVERIFY(!jsonText::toBytes("abc"));

        JsonObjectBuilder builder;
        builder.set("unset", std::optional<QString>()).set("set", std::optional<QString>("v"));
        // An empty optional leaves its key out entirely instead of writing null.
        QVERIFY(!writeJson(builder.value()).contains("unset"));
        QVERIFY(!writeJson(builder.value()).contains("null"));
    }

    void fileReplacedAtomically()
    {
        const QString path = QDir(Directories::temporary()).filePath("doc.json");
        writeJsonFile(path, JsonObject{{"v", 1}}, files::OwnerReadWrite);
        // A second write to the same path must replace the first document.
        writeJsonFile(path, JsonObject{{"v", 2}}, files::OwnerReadWrite);
        QCOMPARE(parseJson(files::read(path)).find("v")->toInt64().value(), 2);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // Permission bits 0600 follow from files::OwnerReadWrite and must still hold after the
        // replacement.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        // No other file is left in the folder after the two writes.
        QCOMPARE(QDir(Directories::temporary()).entryList(QDir::Files), QStringList{"doc.json"});
    }

    void readRefusesSymbolicLinks()
    {
        const QString target = QDir(Directories::temporary()).filePath("target.json");
        const QString link = QDir(Directories::temporary()).filePath("link.json");
        files::writeInPlace(target, "{}");
        QVERIFY(QFile::link(target, link));
        // Both reading and in-place writing through the link throw FileError.
        QVERIFY_THROWS_EXCEPTION(FileError, files::read(link));
        QVERIFY_THROWS_EXCEPTION(FileError, files::writeInPlace(link, "x"));
        // The target itself stays readable and keeps its content.
        QCOMPARE(files::read(target), QByteArray("{}"));
    }
};

HALVANE_TEST_MAIN(JsonTest)
#include "tst_json.moc"
