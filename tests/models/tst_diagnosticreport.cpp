/*
 * Tests the DiagnosticReport model: how its overall status follows from its checks' statuses, the
 * display names and raw-string parsing of DiagnosticStatus, the JSON it writes, and that decoding
 * rejects malformed input by throwing JsonDecodingError. A helper builds checks that differ only
 * in status, so each overallStatus row depends on its status list alone. The data-driven slots
 * pair each _data function with the test of the same name, and QFETCH reads the row's columns. The
 * JSON tests write with a fixed key order and parse the text back, so one report exercises both
 * directions.
 */
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "models/DiagnosticReport.h"
#include "support/DiagnosticStatusPrinting.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;

namespace {

// Name, description and a UTC timestamp are fixed and no message is set, so the result is a
// complete check whose only variable part is the status.
DiagnosticCheck diagnosticReportCheck(DiagnosticStatus status)
{
    DiagnosticCheck check;
    check.name = QStringLiteral("Disk Space");
    check.description = QStringLiteral("Check available disk space");
    check.status = status;
    check.timestamp = QDateTime(QDate(2027, 3, 5), QTime(9, 7, 2), Qt::UTC);
    return check;
}

} // namespace

class TestDiagnosticReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows pin the ranking: failed outranks warning in either order, a single warning outranks
    // any number of passed, running does not lower the result, and an empty report counts as
    // passed.
    void overallStatus_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("expected");
        const int passed = int(DiagnosticStatus::passed);
        const int warning = int(DiagnosticStatus::warning);
        const int failed = int(DiagnosticStatus::failed);
        const int running = int(DiagnosticStatus::running);
        QTest::newRow("no checks") << QList<int>{} << passed;
        QTest::newRow("all passed") << QList<int>{passed, passed} << passed;
        QTest::newRow("warning then failed") << QList<int>{warning, failed} << failed;
        QTest::newRow("failed then warning") << QList<int>{failed, warning} << failed;
        QTest::newRow("one warning") << QList<int>{passed, warning, passed} << warning;
        QTest::newRow("running counts as passed") << QList<int>{passed, running} << passed;
    }

    // Each int is cast back to DiagnosticStatus and turned into a full check, so the order of
    // checks in the report matches the row's list.
    void overallStatus()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, expected);
        DiagnosticReport report;
        for (int status : statuses)
            report.checks.append(diagnosticReportCheck(DiagnosticStatus(status)));
        QCOMPARE(int(report.overallStatus()), expected);
    }

    // Display names are capitalised words, while diagnosticStatusFromString accepts only the
    // lower-case raw values, so "Passed" and an empty string both give nullopt.
    void statusNamesAndRawValues()
    {
        QCOMPARE(displayName(DiagnosticStatus::passed), QStringLiteral("Passed"));
        QCOMPARE(displayName(DiagnosticStatus::warning), QStringLiteral("Warning"));
        QCOMPARE(displayName(DiagnosticStatus::failed), QStringLiteral("Failed"));
        QCOMPARE(displayName(DiagnosticStatus::running), QStringLiteral("Running\u2026"));
        QCOMPARE(displayName(DiagnosticStatus::running).size(), 8); // one ellipsis character
        QCOMPARE(diagnosticStatusFromString(QStringLiteral("warning")),
                 std::optional<DiagnosticStatus>(DiagnosticStatus::warning));
        QVERIFY(!diagnosticStatusFromString(QStringLiteral("Passed")));
        QVERIFY(!diagnosticStatusFromString(QString()));
    }

    // The report leaves backendVersion, logsArchivePath and the check's message unset, and the
    // text must contain neither those keys nor the word null, so unset optionals are omitted
    // rather than written as null.
    void optionalKeysAreOmittedAndReadBackAbsent()
    {
        DiagnosticReport report;
        report.id = QUuid(QStringLiteral("{6f1c2b1e-0d3a-4c55-9a39-2f1d4c7b8e90}"));
        report.timestamp = QDateTime(QDate(2027, 3, 5), QTime(9, 7, 2), Qt::UTC);
        report.appVersion = QStringLiteral("1.2.0 (42)");
        report.macOSVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
        report.hardwareModel = QStringLiteral("QEMU Virtual Machine");
        report.checks = {diagnosticReportCheck(DiagnosticStatus::warning)};

        const QByteArray text = writeJsonOrdered(report.toJson(), DiagnosticReport::jsonKeyOrder());
        QVERIFY(!text.contains("backendVersion"));
        QVERIFY(!text.contains("logsArchivePath"));
        QVERIFY(!text.contains("message"));
        QVERIFY(!text.contains("null"));
        // The braced lower-case UUID is written in upper case without braces, and the UTC time as
        // an ISO date ending in Z.
        QVERIFY(text.contains(R"("id" : "6F1C2B1E-0D3A-4C55-9A39-2F1D4C7B8E90")"));
        QVERIFY(text.contains(R"("timestamp" : "2027-03-05T09:07:02Z")"));
        // Fields in their record order, checks included.
        const QList<QByteArray> order = {"\"id\"", "\"timestamp\"", "\"appVersion\"", "\"macOSVersion\"",
                                         "\"hardwareModel\"", "\"checks\"", "\"name\"", "\"description\"",
                                         "\"status\""};
        // Each search starts just past the previous key's position, so a key that appears only
        // before its predecessor is not found after it and the check fails with that key's name.
        qsizetype last = -1;
        for (const QByteArray &key : order) {
            const qsizetype at = text.indexOf(key, last + 1);
            QVERIFY2(at > last, key.constData());
            last = at;
        }

        // Reading the written text back must restore the id and timestamp exactly and keep every
        // unset optional unset.
        const DiagnosticReport decoded = DiagnosticReport::fromJson(parseJson(text));
        QCOMPARE(decoded.id, report.id);
        QCOMPARE(decoded.timestamp, report.timestamp);
        QVERIFY(!decoded.backendVersion);
        QVERIFY(!decoded.logsArchivePath);
        QCOMPARE(decoded.checks.size(), 1);
        QCOMPARE(decoded.checks[0].status, DiagnosticStatus::warning);
        QVERIFY(!decoded.checks[0].message);

        // A null optional reads as absent too.
        const DiagnosticReport withNull = DiagnosticReport::fromJson(parseJson(
            QByteArray(text).replace("\"checks\"", "\"backendVersion\" : null, \"checks\"")));
        QVERIFY(!withNull.backendVersion);
    }

    void decodingFailures_data()
    {
        QTest::addColumn<QByteArray>("json");
        // The %s placeholder is replaced per row, so a row can change only the status while the
        // rest of the check stays valid.
        const QByteArray check = R"({"id":"6F1C2B1E-0D3A-4C55-9A39-2F1D4C7B8E90","name":"n","description":"d",)"
                                 R"("status":"%s","timestamp":"2027-03-05T09:07:02Z"})";
        // With withModel false the hardwareModel key is left out; the checks bytes go inside the
        // array unchanged.
        const auto report = [](const QByteArray &checks, bool withModel) -> QByteArray {
            return QByteArray(R"({"id":"6F1C2B1E-0D3A-4C55-9A39-2F1D4C7B8E90","timestamp":"2027-03-05T09:07:02Z",)"
                              R"("appVersion":"1.0","macOSVersion":"x",)")
                + (withModel ? QByteArray(R"("hardwareModel":"m",)") : QByteArray())
                + "\"checks\":[" + checks + "]}";
        };
        // An unknown word and the display form "Passed" must both be rejected, because only
        // lower-case raw values decode.
        QTest::newRow("unknown status") << report(QByteArray(check).replace("%s", "ok"), true);
        QTest::newRow("status in display form") << report(QByteArray(check).replace("%s", "Passed"), true);
        // Fails even with an empty checks array, so hardwareModel is required at the report level.
        QTest::newRow("report without hardwareModel") << report(QByteArray(), false);
        // The status is a valid "passed" here, so only the message, a number instead of a string,
        // can make decoding fail.
        QTest::newRow("message of wrong type")
            << report(QByteArray(check).replace("%s", "passed").replace("\"name\"", "\"message\":1,\"name\""), true);
        // Same check without its timestamp key, so a check's timestamp is required.
        QTest::newRow("check without timestamp")
            << report(R"({"id":"6F1C2B1E-0D3A-4C55-9A39-2F1D4C7B8E90","name":"n","description":"d","status":"passed"})", true);
    }

    void decodingFailures()
    {
        QFETCH(QByteArray, json);
        // Passes only if fromJson throws JsonDecodingError; returning normally or throwing another
        // type fails the row.
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError, DiagnosticReport::fromJson(parseJson(json)));
    }
};

HALVANE_TEST_MAIN(TestDiagnosticReport)
#include "tst_diagnosticreport.moc"
