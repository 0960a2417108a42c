/*
 * Tests WindowsSetupRequest's JSON form: compact output with sorted keys, unset optional fields
 * left out, round-trip equality through write and parse, and which documents fromJson rejects. It
 * also checks that WindowsSetupDraft equality depends on its string value, compared
 * case-sensitively.
 */
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "models/WindowsSetupRequest.h"
#include "support/TestSupport.h"

using namespace halvane;

class WindowsSetupRequestTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip()
    {
        WindowsSetupRequest full;
        full.username = QStringLiteral("alice");
        full.editionIndex = 6;
        full.language = QStringLiteral("en-US");
        full.computerName = QStringLiteral("Alice-PC");
        full.logsInAutomatically = true;
        QCOMPARE(writeJson(full.toJson(), JsonFormat::Compact),
                 QByteArray(R"({"computerName":"Alice-PC","editionIndex":6,"language":"en-US",)"
                            R"("logsInAutomatically":true,"username":"alice"})"));
        QCOMPARE(WindowsSetupRequest::fromJson(parseJson(writeJson(full.toJson()))), full);

        // Optional fields unset are left out, and read back unset.
        WindowsSetupRequest minimal;
        minimal.username = QStringLiteral("bob");
        // logsInAutomatically is written even when false, since decoding requires it (see the
        // "logsInAutomatically missing" row).
        QCOMPARE(writeJson(minimal.toJson(), JsonFormat::Compact),
                 QByteArray(R"({"logsInAutomatically":false,"username":"bob"})"));
        QCOMPARE(WindowsSetupRequest::fromJson(parseJson(writeJson(minimal.toJson()))), minimal);

        WindowsSetupDraft draft{full, QStringLiteral("secret")};
        QVERIFY(draft == (WindowsSetupDraft{full, QStringLiteral("secret")}));
        QVERIFY(!(draft == WindowsSetupDraft{full, QStringLiteral("Secret")}));
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // A null optional reads as unset, and unknown keys are ignored rather than rejected.
        QTest::newRow("unknown keys ignored, null optional")
            << QByteArray(R"({"username":"a","logsInAutomatically":false,"extra":[1],"language":null})")
            << true;
        QTest::newRow("username missing") << QByteArray(R"({"logsInAutomatically":true})") << false;
        QTest::newRow("logsInAutomatically missing") << QByteArray(R"({"username":"a"})") << false;
        QTest::newRow("editionIndex a string")
            << QByteArray(R"({"username":"a","logsInAutomatically":true,"editionIndex":"6"})") << false;
        QTest::newRow("logsInAutomatically a number")
            << QByteArray(R"({"username":"a","logsInAutomatically":1})") << false;
        QTest::newRow("not an object") << QByteArray(R"(["a"])") << false;
    }

    void decoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        bool decoded = false;
        try {
            // Only the first row decodes, and it has language null and no editionIndex, so these
            // two checks apply to that row alone.
            const WindowsSetupRequest request = WindowsSetupRequest::fromJson(parseJson(json));
            decoded = true;
            QVERIFY(!request.language.has_value());
            QVERIFY(!request.editionIndex.has_value());
        } catch (const JsonDecodingError &) {
        }
        // Only JsonDecodingError is caught, which works because every row is valid JSON text; a
        // parse error would escape and fail the test.
        QCOMPARE(decoded, decodes);
    }
};

HALVANE_TEST_MAIN(WindowsSetupRequestTest)
#include "tst_windowssetuprequest.moc"
