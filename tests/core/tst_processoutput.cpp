/*
 * Checks that runProcess hands a running shell's standard output to the request's onStandardOutput
 * callback piece by piece, with no empty pieces. It also checks that the pieces joined equal the
 * collected standardOutput, and that standard error is collected apart from them.
 */
#include "core/process/ProcessRunner.h"
#include "support/TestSupport.h"

using namespace halvane;

class ProcessOutputTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Tools that report progress are read piece by piece while they run, and nothing is lost
    // between the pieces and the collected output.
    void standardOutputArrivesInPieces()
    {
        QByteArrayList pieces;
        bool sawFirstBeforeTheEnd = false;
        ProcessRequest request;
        request.program = QStringLiteral("/bin/sh");
        request.arguments = {QStringLiteral("-c"),
                             QStringLiteral("printf 'first\\r'; sleep 0.3; printf 'second\\r'; echo err >&2")};
        request.onStandardOutput = [&](const QByteArray &piece) {
            pieces.append(piece);
            // A piece holding "first" but not "second" can only arrive before the 0.3 s sleep
            // ends, which proves delivery while the shell still runs.
            if (piece.contains("first") && !piece.contains("second"))
                sawFirstBeforeTheEnd = true;
        };
        const ProcessResult result = test::runTask(runProcess(request));
        QVERIFY(result.succeeded());
        // The carriage returns keep both writes on one line, so the output cannot be split at
        // newlines; the bytes must pass through unchanged.
        QCOMPARE(pieces.join(), QByteArray("first\rsecond\r"));
        QCOMPARE(result.standardOutput, QByteArray("first\rsecond\r"));
        QCOMPARE(result.standardError, QByteArray("err\n"));
        QVERIFY(sawFirstBeforeTheEnd);
        for (const QByteArray &piece : std::as_const(pieces))
            QVERIFY(!piece.isEmpty());
    }
};

HALVANE_TEST_MAIN(ProcessOutputTest)
#include "tst_processoutput.moc"
