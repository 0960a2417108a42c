/*
 * Table-driven checks of GuestCrashDetector. detect_data lists console logs, the finding kind each
 * should produce and the exact evidence text, and detect compares the optional finding against
 * each row. The rows fix the ranking of panic over oops over memory corruption, case-insensitive
 * matching, and evidence that keeps the line's original case with surrounding blanks trimmed.
 * texts pins the summary and advice strings shown for each kind.
 */
#include "services/guest/GuestCrashDetector.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace halvane;
using Kind = GuestCrashDetector::Finding::Kind;

class TestGuestCrashDetector : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void detect_data()
    {
        QTest::addColumn<QString>("text");
        // -1 stands for no finding; other values are Kind cast to int, so one int column carries
        // both cases.
        QTest::addColumn<int>("kind"); // -1: nothing
        QTest::addColumn<QString>("evidence");
        QTest::newRow("empty") << QString() << -1 << QString();
        QTest::newRow("quiet boot") << "[    0.000000] Booting Linux\n[    1.2] systemd[1]: Started.\n" << -1
                                    << QString();
        // The oops line comes first, yet the panic line is the evidence, so detection ranks
        // findings by kind rather than taking the first match.
        QTest::newRow("panic outranks an earlier oops")
            << "[ 5.1] Oops: 0000 [#1] SMP\n[ 5.2] Kernel panic - not syncing: Fatal exception\n" << int(Kind::kernelPanic)
            << "[ 5.2] Kernel panic - not syncing: Fatal exception";
        // 'call trace' is matched regardless of case, but the evidence is the original line with
        // its leading space and tab and trailing blanks stripped.
        QTest::newRow("case ignored, evidence keeps case and loses outer blanks")
            << "boot\n \t CALL TRACE:  \t\nmore" << int(Kind::kernelOops) << "CALL TRACE:";
        QTest::newRow("scheduling while atomic") << "BUG: scheduling while atomic: swapper/0" << int(Kind::kernelOops)
                                                 << "BUG: scheduling while atomic: swapper/0";
        QTest::newRow("memory corruption") << "x\nBUG: Bad rss-counter state mm:00000000 type:MM_ANONPAGES val:1\n"
                                           << int(Kind::memoryCorruption)
                                           << "BUG: Bad rss-counter state mm:00000000 type:MM_ANONPAGES val:1";
        // Here the memory-corruption line comes first, yet the later oops marker wins.
        QTest::newRow("oops outranks memory corruption")
            << "BUG: Bad page state in process x\n---[ end trace 1234 ]---\n" << int(Kind::kernelOops)
            << "---[ end trace 1234 ]---";
        QTest::newRow("attempted to kill init") << "Kernel: Attempted to kill init! exitcode=0x0000000b"
                                                << int(Kind::kernelPanic)
                                                << "Kernel: Attempted to kill init! exitcode=0x0000000b";
        // The expected evidence runs from 'console up' through 'after\r\n' and stops at the bare
        // newline, so CRLF pairs are expected not to end a line for the detector.
        QTest::newRow("carriage returns keep lines together")
            << "console up\r\nKernel panic - not syncing\r\nafter\r\n\nnext" << int(Kind::kernelPanic)
            << "console up\r\nKernel panic - not syncing\r\nafter\r\n";
    }

    void detect()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(QString, evidence);
        const std::optional<GuestCrashDetector::Finding> finding = GuestCrashDetector::detect(text);
        // The presence of a finding must match whether the row expects one; kind and evidence are
        // compared only when one exists.
        QCOMPARE(finding.has_value(), kind != -1);
        if (finding) {
            QCOMPARE(int(finding->kind), kind);
            QCOMPARE(finding->evidence, evidence);
        }
    }

    void texts()
    {
        const QString restart = QStringLiteral(
            "This happens inside the guest operating system, not in Halvane. Restarting the VM is usually the only way "
            "out. If it keeps happening during installation, try giving the VM more memory or a different kernel.");
        QCOMPARE(GuestCrashDetector::summary(Kind::kernelPanic), QStringLiteral("The guest kernel panicked."));
        QCOMPARE(GuestCrashDetector::summary(Kind::kernelOops), QStringLiteral("The guest kernel hit a fatal error."));
        QCOMPARE(GuestCrashDetector::summary(Kind::memoryCorruption),
                 QStringLiteral("The guest kernel reported memory corruption."));
        // Panic and oops share the same restart advice; only memory corruption gets its own text.
        QCOMPARE(GuestCrashDetector::advice(Kind::kernelPanic), restart);
        QCOMPARE(GuestCrashDetector::advice(Kind::kernelOops), restart);
        QCOMPARE(GuestCrashDetector::advice(Kind::memoryCorruption),
                 QStringLiteral("The guest may keep running for a while but is no longer reliable. Restart it, and "
                                "consider giving the VM more memory."));
    }
};

HALVANE_TEST_MAIN(TestGuestCrashDetector)

#include "tst_guestcrashdetector.moc"
