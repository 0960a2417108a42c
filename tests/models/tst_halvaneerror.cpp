/*
 * Tests the user-facing texts of HalvaneError, the byte-count strings some of those texts embed,
 * and that a HalvaneError thrown in a QtConcurrent task reaches the waiting thread as its own
 * type. The texts rows come from a static table of errors without a recovery suggestion, plus
 * single rows for errors that carry one; the texts slot compares description, suggestion and
 * what() for each. initTestCase fixes the default locale before any slot runs, so the expected
 * number formats hold on every machine.
 */
#include "models/HalvaneError.h"
#include "support/TestSupport.h"
#include "utilities/ByteCountFormatter.h"

#include <QtConcurrent/QtConcurrentRun>

using namespace halvane;
using Kind = HalvaneError::Kind;

// Registers HalvaneError with Qt's meta-type system, which it needs to be the type of a QTest data
// column read back with QFETCH.
Q_DECLARE_METATYPE(HalvaneError)

class HalvaneErrorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Locale-aware formatting follows the default locale, so fixing it to English (United States)
    // keeps decimal points such as "1.5 MB" the same wherever the tests run.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void texts_data()
    {
        QTest::addColumn<HalvaneError>("error");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("suggestion"); // "-" for none

        // Both suggestions are reused: agent by the two guest-agent rows that share it, discard
        // appended to the hardware-changed suggestion.
        const QString agent = "Install or restart the Halvane guest agent from the VM's Overview tab. "
                              "Halvane falls back to SSH when the agent is unreachable.";
        const QString discard = "To start it fresh instead, press Start on the VM's page and choose to "
                                "discard the suspended state. Discarding loses anything unsaved inside the VM.";
        // Given in lower case so the vmNotFound row can show it comes out upper-cased.
        const QUuid id = QUuid::fromString(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));

        // Errors whose recoverySuggestion is empty. The sizes show decimal units: 2000000000 bytes
        // read "2 GB" and 500000000 "500 MB". networkError and unknown show only the third part of
        // their triple. guestAgentFailed passes its text through untouched, "%@" included, and an
        // empty text gives an empty description.
        static const struct
        {
            const char *row;
            HalvaneError error;
            const char *description;
        } plain[] = {
            {"backendExecutionFailed", HalvaneError::backendExecutionFailed(3, "boom"),
             "Backend execution failed (exit code: 3): boom"},
            {"backendVersionMismatch", HalvaneError::backendVersionMismatch("1", "2"),
             "Backend version mismatch. Expected: 1, Actual: 2"},
            {"vmAlreadyRunning", HalvaneError::vmAlreadyRunning("A"), "VM 'A' is already running"},
            {"vmNotRunning", HalvaneError::vmNotRunning("A"), "VM 'A' is not running"},
            {"vmCreationFailed", HalvaneError::vmCreationFailed("r"), "Failed to create VM: r"},
            {"vmStartupFailed", HalvaneError::vmStartupFailed("r"), "Failed to start VM: r"},
            {"vmStopFailed", HalvaneError::vmStopFailed("r"), "Failed to stop VM: r"},
            {"vmCloneFailed", HalvaneError::vmCloneFailed("r"), "Failed to clone VM: r"},
            {"vmDeleteFailed", HalvaneError::vmDeleteFailed("r"), "Failed to delete VM: r"},
            {"vmBackupFailed", HalvaneError::vmBackupFailed("r"), "Failed to back up VM: r"},
            {"vmRestoreFailed", HalvaneError::vmRestoreFailed("r"), "Failed to restore VM: r"},
            {"vmImportFailed", HalvaneError::vmImportFailed("r"), "Failed to import VM: r"},
            {"vmNameCollision", HalvaneError::vmNameCollision("A"), "A VM named 'A' already exists."},
            {"vmSnapshotFailed", HalvaneError::vmSnapshotFailed("r"), "Failed to take snapshot: r"},
            {"vmSnapshotRestoreFailed", HalvaneError::vmSnapshotRestoreFailed("r"), "Failed to restore snapshot: r"},
            {"vmSnapshotDeleteFailed", HalvaneError::vmSnapshotDeleteFailed("r"), "Failed to delete snapshot: r"},
            {"vmSnapshotCompactFailed", HalvaneError::vmSnapshotCompactFailed("r"), "Failed to compact snapshots: r"},
            {"vmSnapshotEditFailed", HalvaneError::vmSnapshotEditFailed("r"), "Failed to edit snapshot: r"},
            {"vmDiskReclaimFailed", HalvaneError::vmDiskReclaimFailed("r"), "Failed to reclaim disk space: r"},
            {"vmStorageInsufficient", HalvaneError::vmStorageInsufficient(2000000000, 500000000),
             "Insufficient storage for VM. Required: 2 GB, Available: 500 MB"},
            {"vmBusy", HalvaneError::vmBusy("A"),
             "\"A\" is busy saving or restoring its state. Try again when it finishes."},
            {"snapshotChainTooDeep", HalvaneError::snapshotChainTooDeep(16),
             "This VM already has 16 stacked snapshots, which is the limit. Delete an older snapshot "
             "before taking a new one."},
            {"usbPassthroughFailed", HalvaneError::usbPassthroughFailed("r"), "USB passthrough failed: r"},
            {"invalidConfiguration", HalvaneError::invalidConfiguration("m"), "Invalid configuration: m"},
            {"networkError", HalvaneError::networkError({"NSURLErrorDomain", -1009, "offline"}),
             "Network error: offline"},
            {"unknown", HalvaneError::unknown({"x", 1, "odd"}), "An unexpected error occurred: odd"},
            {"backendNotCompatible", HalvaneError(Kind::backendNotCompatible),
             "Backend is not compatible with this version of Halvane"},
            {"insufficientPermissions", HalvaneError(Kind::insufficientPermissions),
             "Insufficient permissions to perform this operation"},
            {"invalidBackupPackage", HalvaneError(Kind::invalidBackupPackage), "Invalid backup package"},
            {"guestAgentFailed keeps text", HalvaneError::guestAgentFailed("exit 2: %@ stays"), "exit 2: %@ stays"},
            {"guestAgentFailed empty", HalvaneError::guestAgentFailed(""), ""},
        };
        // Each table entry becomes a row named after its first field, with "-" as the expected
        // suggestion since value_or maps an absent one to it.
        for (const auto &c : plain)
            QTest::newRow(c.row) << c.error << QString::fromUtf8(c.description) << QStringLiteral("-");

        // Shows the id in upper case without braces, though it was parsed from lower case.
        QTest::newRow("vmNotFound upper case") << HalvaneError::vmNotFound(id)
                                               << "VM not found: 6BA7B810-9DAD-11D1-80B4-00C04FD430C8" << "-";
        // Same sizes as vmStorageInsufficient, but this kind also carries a suggestion.
        QTest::newRow("diskSpaceInsufficient") << HalvaneError::diskSpaceInsufficient(2000000000, 500000000)
                                               << "Insufficient disk space. Required: 2 GB, Available: 500 MB"
                                               << "Free up disk space or choose a different storage location.";
        QTest::newRow("guestSSHNotConfigured")
            << HalvaneError::guestSSHNotConfigured("A") << "SSH is not configured for VM 'A'."
            << "Open the VM's Overview tab in Halvane and set an SSH username (and a private key if the "
               "guest requires one).";
        QTest::newRow("guestSSHKeyUnreadable")
            << HalvaneError::guestSSHKeyUnreadable("A") << "The SSH private key for VM 'A' could not be read."
            << "Re-select the private key file in the VM's Overview tab in Halvane.";
        QTest::newRow("guestAgentNotEnabled")
            << HalvaneError::guestAgentNotEnabled("A") << "The guest agent is turned off for VM 'A'."
            << "Turn the guest agent on in the VM's settings, then restart the VM so the socket device is "
               "attached.";
        // The AgentSilence argument alone chooses among three different descriptions and
        // suggestions for the same VM name, so each value gets its own row.
        QTest::newRow("guestNotReachable, agent off")
            << HalvaneError::guestNotReachable("A", HalvaneError::AgentSilence::turnedOff)
            << "Nothing ran in VM 'A': its guest agent is turned off, and SSH is not set up for it."
            << "Turn the guest agent on in the VM's settings and install it from the VM's Overview tab in "
               "Halvane, or set an SSH username there (and a private key if the guest requires one).";
        QTest::newRow("guestNotReachable, agent went silent")
            << HalvaneError::guestNotReachable("A", HalvaneError::AgentSilence::stoppedAnswering)
            << "Nothing ran in VM 'A': its Halvane guest agent answered earlier but does not answer now, and SSH "
               "is not set up for it."
            << "It may be restarting: try again in a moment. If it keeps failing, check in the guest that the "
               "agent runs (systemctl status halvane-guest-agent), or set an SSH username in the VM's Overview tab "
               "in Halvane (and a private key if the guest requires one).";
        QTest::newRow("guestNotReachable, agent silent")
            << HalvaneError::guestNotReachable("A", HalvaneError::AgentSilence::neverAnswered)
            << "Nothing ran in VM 'A': no Halvane guest agent answers in it, and SSH is not set up for it."
            << "Install the Halvane guest agent from the VM's Overview tab in Halvane (it needs no network or "
               "SSH), or set an SSH username there (and a private key if the guest requires one). A VM that has "
               "only just started may not be running its agent yet: try again once it has booted.";
        // The reason follows a colon; this row and the timeout share the agent suggestion.
        QTest::newRow("guestAgentUnavailable") << HalvaneError::guestAgentUnavailable("refused")
                                               << "The guest agent did not answer: refused" << agent;
        QTest::newRow("guestAgentTimedOut") << HalvaneError(Kind::guestAgentTimedOut)
                                            << "The guest agent did not answer in time." << agent;
        // Here the reason goes inside parentheses in the middle of the sentence.
        QTest::newRow("guestAgentNoReply")
            << HalvaneError::guestAgentNoReply("reset") 
            << "The command was sent to the guest, but no result came back (reset). It may have run anyway."
            << "Check the guest's state before running the command again, so it does not run twice.";
        QTest::newRow("suspendedStateHardwareChanged")
            << HalvaneError::suspendedStateHardwareChanged("Dev")
            << "\"Dev\" was suspended with different shared folders or attached disks, so it cannot resume "
               "where it left off."
            << "Undo the changes to shared folders and attached disks to resume the VM. " + discard;
        // Its suggestion is spelled out in full because it says "To start fresh" where discard
        // says "To start it fresh", so it cannot reuse that string.
        QTest::newRow("suspendedStateRestoreFailed")
            << HalvaneError::suspendedStateRestoreFailed("Dev", "bad file")
            << "\"Dev\" could not resume where it left off: bad file"
            << "The suspended state has been kept. Press Start to try again. To start fresh instead, press "
               "Start on the VM's page and choose to discard the suspended state. Discarding loses anything "
               "unsaved inside the VM.";
        QTest::newRow("backendNotFound")
            << HalvaneError(Kind::backendNotFound) << "Backend not found"
            << "Please ensure Halvane is installed correctly and the bundled backend is present.";
        QTest::newRow("virtualizationNotSupported")
            << HalvaneError(Kind::virtualizationNotSupported) << "Virtualization is not supported on this computer"
            << "Virtualization needs QEMU's qemu-system-aarch64 on this computer.";
        QTest::newRow("virtualizationNotEnabled")
            << HalvaneError(Kind::virtualizationNotEnabled)
            << "Virtualization is not enabled. Please check that /dev/kvm is available"
            << "Turn on the processor's virtualization in the computer's firmware settings, and make sure your user may open /dev/kvm (the kvm group).";
    }
    // what() must carry the same text as errorDescription, encoded as UTF-8, since it is decoded
    // with fromUtf8 before the comparison.
    void texts()
    {
        QFETCH(HalvaneError, error);
        QFETCH(QString, description);
        QFETCH(QString, suggestion);
        QCOMPARE(error.errorDescription(), description);
        QCOMPARE(error.recoverySuggestion().value_or(QStringLiteral("-")), suggestion);
        QCOMPARE(QString::fromUtf8(error.what()), description);
    }

    // Units step by 1000. KB is rounded to whole numbers (1500 gives "2 KB") while MB and GB keep
    // fractions (1.5 MB, 1.23 GB). 999999 bytes read "1 MB" rather than "1000 KB", and a single
    // byte takes the singular "byte".
    void byteCounts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 bytes";
        QTest::newRow("one") << qint64(1) << "1 byte";
        QTest::newRow("999") << qint64(999) << "999 bytes";
        QTest::newRow("1000") << qint64(1000) << "1 KB";
        QTest::newRow("1500") << qint64(1500) << "2 KB";
        QTest::newRow("999999") << qint64(999999) << "1 MB";
        QTest::newRow("1.5 MB") << qint64(1500000) << "1.5 MB";
        QTest::newRow("500 MB") << qint64(500000000) << "500 MB";
        QTest::newRow("2 GB") << qint64(2000000000) << "2 GB";
        QTest::newRow("1.23 GB") << qint64(1234567890) << "1.23 GB";
        // The first factor is qint64, so 64 * 1000 * 1000 * 1000 = 64000000000 is computed in 64
        // bits; the same product in int would overflow.
        QTest::newRow("64 GB") << qint64(64) * 1000 * 1000 * 1000 << "64 GB";
    }
    void byteCounts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(ByteCountFormatter::string(bytes), text);
    }

    // QtConcurrent rethrows a task's exception from waitForFinished in the waiting thread, so
    // catching HalvaneError here, with its kind and domain intact, shows the error crosses threads
    // as its own type.
    void crossesFutures()
    {
        QFuture<void> future = QtConcurrent::run([] { throw HalvaneError::vmBusy("A"); });
        try {
            future.waitForFinished();
            // Reached only if waitForFinished returned without throwing, which fails the test.
            QFAIL("no error");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), Kind::vmBusy);
            QCOMPARE(error.domain(), HalvaneError::Domain);
        }
    }
};

HALVANE_TEST_MAIN(HalvaneErrorTest)
#include "tst_halvaneerror.moc"
