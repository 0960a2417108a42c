/*
 * Tests FirmwareBootMonitor, which reads a VM's serial console and reports a FirmwareBootProblem:
 * media refused, or nothing bootable, with the console line that showed it as evidence. detect()
 * judges a whole console at once. A monitor object instead takes the console in pieces through
 * feed(), which returns whether the answer changed, and feedCutAtEveryByte checks that it reaches
 * the same answer as detect(). Recorded console logs from the test data directory and hand-written
 * lines drive the detection rows. The remaining slots check the advice and summary texts, and that
 * the shared FirmwareBootNotices emits `changed` only when a VM's problem changes.
 */
#include "engine/FirmwareBootReport.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QSignalSpy>

using namespace halvane;

namespace {

// Serial consoles of AAVMF runs under real QEMU (qemu-efi-aarch64 of Debian 12), as QEMU wrote
// them: the firmware with Microsoft's keys refusing GRUB and its own shell; the same firmware
// starting the signed shim, which starts GRUB; the firmware without keys and without any
// disk, which ends in its shell.
QByteArray firmwareConsole(const char *name)
{
    // HALVANE_TEST_DATA_DIR is a string literal joined at compile time; a missing file gives an
    // empty array, which detect_data rejects so it cannot pass as "none".
    QFile file(QStringLiteral(HALVANE_TEST_DATA_DIR "/firmware/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The evidence line expected from the recorded refusal log; three rows expect it.
const QByteArray refusedLine =
    "BdsDxe: failed to load Boot0001 \"UEFI Non-Block Boot Device\" from PciRoot(0x0)/Pci(0x1,0x0): Access Denied";

// Renders a problem as "refused: <evidence>" or "nothing: <evidence>", and no problem as "none";
// any kind other than mediaRefused prints as "nothing".
QString firmwareProblemText(const std::optional<FirmwareBootProblem> &problem)
{
    if (!problem)
        return QStringLiteral("none");
    return (problem->kind == FirmwareBootProblem::Kind::mediaRefused ? QStringLiteral("refused: ")
                                                                      : QStringLiteral("nothing: "))
           + problem->evidence;
}

} // namespace

class TestFirmwareBootReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void detect_data()
    {
        QTest::addColumn<QByteArray>("console");
        QTest::addColumn<QString>("expected");

        const QByteArray refused = firmwareConsole("secure-boot-refuses-grub.log");
        const QByteArray started = firmwareConsole("shim-starts-grub.log");
        const QByteArray shell = firmwareConsole("plain-firmware-shell.log");
        // Fails the data function if a recording could not be read.
        QVERIFY(!refused.isEmpty() && !started.isEmpty() && !shell.isEmpty());

        QTest::newRow("Secure Boot refuses GRUB, then the shell")
            << refused << QStringLiteral("refused: ") + QString::fromLatin1(refusedLine);
        // A console that shows the bootloader starting reports no problem.
        QTest::newRow("shim starts GRUB") << started << QStringLiteral("none");
        QTest::newRow("no disk: the firmware's shell waits at its prompt")
            << shell
            << QStringLiteral("nothing: BdsDxe: starting Boot0001 \"EFI Internal Shell\" from "
                              "Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)");
        // The refusal is said before the firmware has tried everything else (network boot can
        // take minutes), and nothing before it.
        QTest::newRow("refused before the boot manager has given up")
            << refused.left(refused.indexOf("BdsDxe: loading Boot0002"))
            << QStringLiteral("refused: ") + QString::fromLatin1(refusedLine);
        // Cut just before the first "BdsDxe: failed" line, so no report has been seen yet.
        QTest::newRow("before the first report") << refused.left(refused.indexOf("BdsDxe: failed")) << QStringLiteral("none");
        // A firmware banner after the refusal starts a new boot, so the earlier refusal no longer
        // counts.
        QTest::newRow("the guest restarted: a new banner forgets the last boot")
            << refused + "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n" << QStringLiteral("none");
        // A refused shell option is not a media refusal; the following "No bootable" line makes it
        // nothing bootable.
        QTest::newRow("the shell refused alone is nothing to boot")
            << QByteArray("BdsDxe: failed to start Boot0002 \"EFI Internal Shell\" from Fv(X): Security Violation\r\n"
                          "BdsDxe: No bootable option or device was found.\r\n")
            << QStringLiteral("nothing: BdsDxe: No bootable option or device was found.");
        // A load that fails with "Not Found" is not a refusal; only the final "No bootable" line
        // is reported.
        QTest::newRow("a disk not found is no refusal")
            << QByteArray("BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0): Not Found\r\n"
                          "BdsDxe: No bootable option or device was found.\r\n")
            << QStringLiteral("nothing: BdsDxe: No bootable option or device was found.");
        // A later option that starts clears the earlier refusal.
        QTest::newRow("a refused option, then one that starts")
            << QByteArray(refusedLine + "\r\nBdsDxe: loading Boot0003 \"UEFI Misc Device 2\"\r\n"
                          "BdsDxe: starting Boot0003 \"UEFI Misc Device 2\" from PciRoot(0x0)\r\nWelcome to GRUB!\r\n")
            << QStringLiteral("none");
        // A key pressed at "Press any key" opens the firmware's boot menu: still stuck.
        QTest::newRow("the boot menu opened after giving up")
            << refused + "BdsDxe: loading Boot0000 \"UiApp\" from Fv(64074AFE)/FvFile(462CAA21)\r\n"
                         "BdsDxe: starting Boot0000 \"UiApp\" from Fv(64074AFE)/FvFile(462CAA21)\r\n"
            << QStringLiteral("refused: ") + QString::fromLatin1(refusedLine);
        // The evidence is the verification line itself, which follows the firmware's start line.
        QTest::newRow("shim refuses an unsigned GRUB")
            << QByteArray("BdsDxe: starting Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)\r\n"
                          "Verification failed: (0x1A) Security Violation\r\n")
            << QStringLiteral("refused: Verification failed: (0x1A) Security Violation");
        QTest::newRow("GRUB refuses an unsigned kernel")
            << QByteArray("BdsDxe: starting Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)\r\n"
                          "error: bad shim signature.\r\n")
            << QStringLiteral("refused: error: bad shim signature.");
        // The line lacks the firmware's prefix, so "Access Denied" from a guest kernel is not
        // taken as a refusal.
        QTest::newRow("a guest kernel's text is no report") << QByteArray("[    0.000000] Access Denied\r\n")
                                                              << QStringLiteral("none");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("none");
    }

    void detect()
    {
        QFETCH(QByteArray, console);
        QFETCH(QString, expected);
        QCOMPARE(firmwareProblemText(FirmwareBootMonitor::detect(console)), expected);
    }

    // The console arrives in pieces: cut anywhere, the monitor comes to the same answer, and
    // says when it changes.
    void feedCutAtEveryByte()
    {
        const QByteArray console = firmwareConsole("secure-boot-refuses-grub.log");
        const std::optional<FirmwareBootProblem> whole = FirmwareBootMonitor::detect(console);
        QVERIFY(whole);
        // Every cut from 0 to the full size is tried, so one of the two pieces can be empty.
        for (qsizetype cut = 0; cut <= console.size(); ++cut) {
            FirmwareBootMonitor monitor;
            const bool first = monitor.feed(QByteArrayView(console).first(cut));
            const bool second = monitor.feed(QByteArrayView(console).sliced(cut));
            QCOMPARE(monitor.problem(), whole);
            // feed() returns true when the problem changes; the problem appears only once, so
            // exactly one of the two calls returns true.
            QCOMPARE(int(first) + int(second), 1); // one change, in whichever piece completes it
        }
    }

    void overlongLinesAreCut()
    {
        FirmwareBootMonitor monitor;
        // Three times the line limit with no newline; the monitor cuts the line, so the text that
        // completes it is not taken as a report.
        monitor.feed(QByteArray(FirmwareBootMonitor::lineLimit * 3, 'x'));
        monitor.feed(QByteArray(" No bootable option or device was found.\n"));
        QVERIFY(!monitor.problem()); // the end of a cut line is not read
        // After the newline a whole report line is read again, so the cut affects only that one
        // line.
        monitor.feed("BdsDxe: No bootable option or device was found.\n");
        QCOMPARE(firmwareProblemText(monitor.problem()),
                 QStringLiteral("nothing: BdsDxe: No bootable option or device was found."));
    }

    // The advice names only what the VM has: a Windows VM boots nothing but the installer it
    // was created with (none can be added later), a Linux VM also boots a mounted image.
    void advicePerGuest_data()
    {
        QTest::addColumn<FirmwareBootProblem::Kind>("kind");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("installerAttached");
        QTest::addColumn<QString>("advice");
        using Kind = FirmwareBootProblem::Kind;
        const QString linuxRefused = QStringLiteral(
            "Shut down the VM, then turn Secure Boot off in its settings (Edit Config, Security) and start it again, "
            "or use installation media signed for Secure Boot.");
        // Linux gets the same refusal advice with or without an installer.
        QTest::newRow("refused, Linux, installer") << Kind::mediaRefused << VMOSType::linux << true << linuxRefused;
        QTest::newRow("refused, Linux, no installer") << Kind::mediaRefused << VMOSType::linux << false << linuxRefused;
        QTest::newRow("refused, Windows, installer")
            << Kind::mediaRefused << VMOSType::windows << true
            << QStringLiteral("Windows VMs always start with Secure Boot. Shut down the VM and use installation media "
                              "signed for it, such as the ARM64 Windows 11 disc image from Microsoft.");
        QTest::newRow("refused, Windows, no installer")
            << Kind::mediaRefused << VMOSType::windows << false
            << QStringLiteral("Windows VMs always start with Secure Boot, and what this VM's disk holds is not signed "
                              "for it. This VM has no installer, and none can be added to it: to install Windows, "
                              "create a new VM with New Virtual Machine\u2026 in the File menu and choose media signed "
                              "for Secure Boot, such as the ARM64 Windows 11 disc image from Microsoft.");
        QTest::newRow("nothing, Linux, installer")
            << Kind::nothingBootable << VMOSType::linux << true
            << QStringLiteral("The installation disc attached to this VM did not start. Shut down the VM and check "
                              "that the disc image is made for ARM64 (aarch64), or check that a system is installed "
                              "on the VM's disk.");
        QTest::newRow("nothing, Linux, no installer")
            << Kind::nothingBootable << VMOSType::linux << false
            << QStringLiteral("Shut down the VM and add an installation disc under Mounted Images in Edit Config "
                              "(Advanced), or check that a system is installed on the VM's disk.");
        QTest::newRow("nothing, Windows, installer")
            << Kind::nothingBootable << VMOSType::windows << true
            << QStringLiteral("The installation disc attached to this VM did not start. Shut down the VM and check "
                              "that the disc image is Windows for ARM64, or check that Windows is installed on the "
                              "VM's disk.");
        QTest::newRow("nothing, Windows, no installer")
            << Kind::nothingBootable << VMOSType::windows << false
            << QStringLiteral("Nothing on this VM's disk could be started, so Windows is likely not installed on it. "
                              "This VM has no installer, and none can be added to it (disk images added in Edit "
                              "Config are not started from). To install Windows, create a new VM with New Virtual "
                              "Machine\u2026 in the File menu and choose the installation disc there.");
    }

    void advicePerGuest()
    {
        QFETCH(FirmwareBootProblem::Kind, kind);
        QFETCH(VMOSType, os);
        QFETCH(bool, installerAttached);
        QFETCH(QString, advice);
        // The evidence is left empty, because the advice depends only on the kind, the guest
        // system and whether an installer is attached.
        const FirmwareBootProblem problem{kind, QString()};
        QCOMPARE(problem.advice(os, installerAttached), advice);
        // Checked on every row: no advice phrase contains "attach the".
        QVERIFY(!problem.advice(os, installerAttached).contains(QStringLiteral("attach the")));
    }

    void summaries()
    {
        FirmwareBootProblem refused{FirmwareBootProblem::Kind::mediaRefused, QString()};
        // Only a distinctive part of each summary is checked, not the whole text.
        QVERIFY(refused.summary().contains(QStringLiteral("not signed for Secure Boot")));
        FirmwareBootProblem nothing{FirmwareBootProblem::Kind::nothingBootable, QString()};
        QVERIFY(nothing.summary().contains(QStringLiteral("found nothing to start")));
    }

    void noticesAnnounceChangesOnly()
    {
        // The shared store keeps its state between tests; a new UUID keeps earlier publishes from
        // affecting this one.
        FirmwareBootNotices &notices = FirmwareBootNotices::shared();
        const QUuid id = QUuid::createUuid();
        QSignalSpy changes(&notices, &FirmwareBootNotices::changed);
        const FirmwareBootProblem problem{FirmwareBootProblem::Kind::nothingBootable, QStringLiteral("line")};
        // Publishing no problem for a VM that has none is not a change, so no signal.
        notices.publish(id, std::nullopt);
        QCOMPARE(changes.size(), 0);
        notices.publish(id, problem);
        // The same problem published twice signals only once.
        notices.publish(id, problem);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(notices.problem(id), std::optional(problem));
        QCOMPARE(notices.problem(QUuid::createUuid()), std::nullopt);
        notices.publish(id, std::nullopt);
        QCOMPARE(changes.size(), 2);
        // The signal's first argument is the VM's id.
        QCOMPARE(changes.last().first().toUuid(), id);
        // Publishing no problem clears the VM's entry.
        QCOMPARE(notices.problem(id), std::nullopt);
    }
};

HALVANE_TEST_MAIN(TestFirmwareBootReport)
#include "tst_firmwarebootreport.moc"
