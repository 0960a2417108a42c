/*
 * Builds HalvaneError values through one factory per case and turns them into translated text on
 * request. Each factory stores its arguments in a few shared payload fields: two texts, two
 * numbers, an id and an underlying ErrorInfo, whose meaning depends on the kind. errorDescription
 * and recoverySuggestion switch on the kind to pick a translated pattern and fill it from those
 * fields with a small placeholder formatter. Equality compares the kind and every payload field.
 */
#include "models/HalvaneError.h"

#include "core/json/JsonCodec.h"
#include "utilities/ByteCountFormatter.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Every text here shares the HalvaneError translation context, which a translation file must use
// for these strings to be replaced.
QString tr(const char *text)
{
    return QCoreApplication::translate("HalvaneError", text);
}

// Fills "%@" and "%d" placeholders in order, the way the texts are written.
QString format(const QString &pattern, const QStringList &arguments)
{
    QString result;
    qsizetype next = 0;
    // Each "%@" or "%d" takes the next argument in turn whatever its letter, so callers convert
    // numbers to text first. A placeholder beyond the argument list gives an empty string, and
    // extra arguments are dropped. Example: "Expected: %@, Actual: %@" with {"2", "3"} gives
    // "Expected: 2, Actual: 3".
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == u'%' && i + 1 < pattern.size()
            && (pattern.at(i + 1) == u'@' || pattern.at(i + 1) == u'd')) {
            result += next < arguments.size() ? arguments.at(next) : QString();
            ++next;
            // Skips the placeholder's letter; a "%" followed by any other character, or standing
            // last, is copied as it is.
            ++i;
        } else {
            // Characters are copied one at a time, so the result is the pattern minus two
            // characters per placeholder, plus the inserted arguments.
            result += pattern.at(i);
        }
    }
    return result;
}

// Shared by guestAgentUnavailable and guestAgentTimedOut so both give the same advice.
QString agentSuggestion()
{
    return tr("Install or restart the Halvane guest agent from the VM's Overview tab. Halvane falls "
              "back to SSH when the agent is unreachable.");
}

} // namespace

// Private helper for the one-text cases. It sets the kind and m_text and leaves the other payload
// fields empty or zero, so equality between two such errors depends on kind and text alone.
HalvaneError HalvaneError::withText(Kind kind, const QString &text)
{
    HalvaneError error(kind);
    error.m_text = text;
    return error;
}

HalvaneError HalvaneError::backendExecutionFailed(int exitCode, const QString &message)
{
    HalvaneError error = withText(Kind::backendExecutionFailed, message);
    // The int exit code is widened into the shared qint64 number; errorDescription prints it back
    // with QString::number.
    error.m_first = exitCode;
    return error;
}

HalvaneError HalvaneError::backendVersionMismatch(const QString &expected, const QString &actual)
{
    // The expected version goes in the main text and the actual one in the second text, matching
    // the order of the two placeholders in the description.
    HalvaneError error = withText(Kind::backendVersionMismatch, expected);
    error.m_secondText = actual;
    return error;
}

HalvaneError HalvaneError::vmNotFound(const QUuid &id)
{
    HalvaneError error(Kind::vmNotFound);
    error.m_id = id;
    return error;
}

// Each of these one-liners stores its single string as the text; only the kind decides which
// sentence the description puts around it.
HalvaneError HalvaneError::vmAlreadyRunning(const QString &name) { return withText(Kind::vmAlreadyRunning, name); }
HalvaneError HalvaneError::vmNotRunning(const QString &name) { return withText(Kind::vmNotRunning, name); }
HalvaneError HalvaneError::vmCreationFailed(const QString &reason) { return withText(Kind::vmCreationFailed, reason); }
HalvaneError HalvaneError::vmStartupFailed(const QString &reason) { return withText(Kind::vmStartupFailed, reason); }
HalvaneError HalvaneError::vmStopFailed(const QString &reason) { return withText(Kind::vmStopFailed, reason); }
HalvaneError HalvaneError::vmCloneFailed(const QString &reason) { return withText(Kind::vmCloneFailed, reason); }
HalvaneError HalvaneError::vmDeleteFailed(const QString &reason) { return withText(Kind::vmDeleteFailed, reason); }
HalvaneError HalvaneError::vmBackupFailed(const QString &reason) { return withText(Kind::vmBackupFailed, reason); }
HalvaneError HalvaneError::vmRestoreFailed(const QString &reason) { return withText(Kind::vmRestoreFailed, reason); }
HalvaneError HalvaneError::vmImportFailed(const QString &reason) { return withText(Kind::vmImportFailed, reason); }
HalvaneError HalvaneError::vmNameCollision(const QString &name) { return withText(Kind::vmNameCollision, name); }
HalvaneError HalvaneError::vmSnapshotFailed(const QString &reason) { return withText(Kind::vmSnapshotFailed, reason); }
HalvaneError HalvaneError::vmSnapshotRestoreFailed(const QString &reason) { return withText(Kind::vmSnapshotRestoreFailed, reason); }
HalvaneError HalvaneError::vmSnapshotDeleteFailed(const QString &reason) { return withText(Kind::vmSnapshotDeleteFailed, reason); }
HalvaneError HalvaneError::vmSnapshotCompactFailed(const QString &reason) { return withText(Kind::vmSnapshotCompactFailed, reason); }
HalvaneError HalvaneError::vmSnapshotEditFailed(const QString &reason) { return withText(Kind::vmSnapshotEditFailed, reason); }
HalvaneError HalvaneError::vmDiskReclaimFailed(const QString &reason) { return withText(Kind::vmDiskReclaimFailed, reason); }

HalvaneError HalvaneError::vmStorageInsufficient(qint64 required, qint64 available)
{
    HalvaneError error(Kind::vmStorageInsufficient);
    // Byte counts are kept raw and turned into readable sizes only when the description is built.
    error.m_first = required;
    error.m_second = available;
    return error;
}

HalvaneError HalvaneError::diskSpaceInsufficient(qint64 required, qint64 available)
{
    HalvaneError error(Kind::diskSpaceInsufficient);
    error.m_first = required;
    error.m_second = available;
    return error;
}

HalvaneError HalvaneError::guestSSHNotConfigured(const QString &vmName) { return withText(Kind::guestSSHNotConfigured, vmName); }
HalvaneError HalvaneError::guestSSHKeyUnreadable(const QString &vmName) { return withText(Kind::guestSSHKeyUnreadable, vmName); }
HalvaneError HalvaneError::guestAgentNotEnabled(const QString &vmName) { return withText(Kind::guestAgentNotEnabled, vmName); }
HalvaneError HalvaneError::guestAgentUnavailable(const QString &reason) { return withText(Kind::guestAgentUnavailable, reason); }
HalvaneError HalvaneError::guestAgentNoReply(const QString &reason) { return withText(Kind::guestAgentNoReply, reason); }
HalvaneError HalvaneError::guestAgentFailed(const QString &message) { return withText(Kind::guestAgentFailed, message); }
HalvaneError HalvaneError::suspendedStateHardwareChanged(const QString &vmName) { return withText(Kind::suspendedStateHardwareChanged, vmName); }

HalvaneError HalvaneError::suspendedStateRestoreFailed(const QString &vmName, const QString &reason)
{
    // The VM name is the main text and the reason the second, the order in which the description
    // fills them.
    HalvaneError error = withText(Kind::suspendedStateRestoreFailed, vmName);
    error.m_secondText = reason;
    return error;
}

HalvaneError HalvaneError::vmSuspendFailed(const QString &vmName, const QString &reason)
{
    HalvaneError error = withText(Kind::vmSuspendFailed, vmName);
    error.m_secondText = reason;
    return error;
}

HalvaneError HalvaneError::vmBusy(const QString &vmName) { return withText(Kind::vmBusy, vmName); }

HalvaneError HalvaneError::guestNotReachable(const QString &vmName, AgentSilence silence)
{
    // The VM name is the text used in each of the three descriptions this case can give.
    HalvaneError error = withText(Kind::guestNotReachable, vmName);
    // The enum is kept as its number, 0, 1 or 2, in the shared first number; errorDescription and
    // recoverySuggestion cast it back.
    error.m_first = qint64(silence);
    return error;
}

HalvaneError HalvaneError::snapshotChainTooDeep(int depth)
{
    HalvaneError error(Kind::snapshotChainTooDeep);
    error.m_first = depth;
    return error;
}

HalvaneError HalvaneError::usbPassthroughFailed(const QString &reason) { return withText(Kind::usbPassthroughFailed, reason); }
HalvaneError HalvaneError::invalidConfiguration(const QString &message) { return withText(Kind::invalidConfiguration, message); }

HalvaneError HalvaneError::networkError(const ErrorInfo &underlying)
{
    HalvaneError error(Kind::networkError);
    // Keeps the whole ErrorInfo; only its description reaches the text, but equality compares it
    // through ErrorInfo's own ==.
    error.m_underlying = underlying;
    return error;
}

HalvaneError HalvaneError::unknown(const ErrorInfo &underlying)
{
    HalvaneError error(Kind::unknown);
    error.m_underlying = underlying;
    return error;
}

QString HalvaneError::errorDescription() const
{
    const QString text = m_text;
    // Every Kind has a case and there is no default, so a compiler switch warning can flag a new
    // Kind left out here. The final empty return is reached only by a value outside the
    // enumerators.
    switch (m_kind) {
    case Kind::backendExecutionFailed:
        // Example: backendExecutionFailed(2, "boom") gives "Backend execution failed (exit code:
        // 2): boom" before translation.
        return format(tr("Backend execution failed (exit code: %d): %@"), {QString::number(m_first), text});
    case Kind::backendVersionMismatch:
        return format(tr("Backend version mismatch. Expected: %@, Actual: %@"), {text, m_secondText});
    // The only case that carries an id; it is turned to text with jsonText::fromUuid.
    case Kind::vmNotFound: return format(tr("VM not found: %@"), {jsonText::fromUuid(m_id)});
    case Kind::vmAlreadyRunning: return format(tr("VM '%@' is already running"), {text});
    case Kind::vmNotRunning: return format(tr("VM '%@' is not running"), {text});
    case Kind::vmCreationFailed: return format(tr("Failed to create VM: %@"), {text});
    case Kind::vmStartupFailed: return format(tr("Failed to start VM: %@"), {text});
    case Kind::vmStopFailed: return format(tr("Failed to stop VM: %@"), {text});
    case Kind::vmCloneFailed: return format(tr("Failed to clone VM: %@"), {text});
    case Kind::vmDeleteFailed: return format(tr("Failed to delete VM: %@"), {text});
    case Kind::vmBackupFailed: return format(tr("Failed to back up VM: %@"), {text});
    case Kind::vmRestoreFailed: return format(tr("Failed to restore VM: %@"), {text});
    case Kind::vmImportFailed: return format(tr("Failed to import VM: %@"), {text});
    case Kind::vmNameCollision: return format(tr("A VM named '%@' already exists."), {text});
    case Kind::vmSnapshotFailed: return format(tr("Failed to take snapshot: %@"), {text});
    case Kind::vmSnapshotRestoreFailed: return format(tr("Failed to restore snapshot: %@"), {text});
    case Kind::vmSnapshotDeleteFailed: return format(tr("Failed to delete snapshot: %@"), {text});
    case Kind::vmSnapshotCompactFailed: return format(tr("Failed to compact snapshots: %@"), {text});
    case Kind::vmSnapshotEditFailed: return format(tr("Failed to edit snapshot: %@"), {text});
    case Kind::vmDiskReclaimFailed: return format(tr("Failed to reclaim disk space: %@"), {text});
    case Kind::vmStorageInsufficient:
        // Both sizes go through ByteCountFormatter::string, so the user sees formatted sizes
        // rather than raw byte counts.
        return format(tr("Insufficient storage for VM. Required: %@, Available: %@"),
                      {ByteCountFormatter::string(m_first), ByteCountFormatter::string(m_second)});
    case Kind::diskSpaceInsufficient:
        return format(tr("Insufficient disk space. Required: %@, Available: %@"),
                      {ByteCountFormatter::string(m_first), ByteCountFormatter::string(m_second)});
    case Kind::guestSSHNotConfigured: return format(tr("SSH is not configured for VM '%@'."), {text});
    case Kind::guestSSHKeyUnreadable:
        return format(tr("The SSH private key for VM '%@' could not be read."), {text});
    case Kind::guestAgentNotEnabled: return format(tr("The guest agent is turned off for VM '%@'."), {text});
    case Kind::guestAgentUnavailable: return format(tr("The guest agent did not answer: %@"), {text});
    // No factory builds this case; it comes from the explicit constructor, carries no values, and
    // so its text is fixed.
    case Kind::guestAgentTimedOut: return tr("The guest agent did not answer in time.");
    case Kind::guestAgentNoReply:
        return format(tr("The command was sent to the guest, but no result came back (%@). It may have run "
                         "anyway."),
                      {text});
    // The message is returned untouched and untranslated, with no pattern around it.
    case Kind::guestAgentFailed: return m_text;
    case Kind::suspendedStateHardwareChanged:
        return format(tr("\"%@\" was suspended with different shared folders or attached disks, so it cannot "
                         "resume where it left off."),
                      {text});
    case Kind::suspendedStateRestoreFailed:
        return format(tr("\"%@\" could not resume where it left off: %@"), {text, m_secondText});
    case Kind::vmBusy:
        return format(tr("\"%@\" is busy saving or restoring its state. Try again when it finishes."), {text});
    case Kind::snapshotChainTooDeep:
        // Example: snapshotChainTooDeep(8) stores 8 and gives "This VM already has 8 stacked
        // snapshots, ..."; the number shown is whatever depth was passed in.
        return format(tr("This VM already has %d stacked snapshots, which is the limit. Delete an older "
                         "snapshot before taking a new one."),
                      {QString::number(m_first)});
    case Kind::usbPassthroughFailed: return format(tr("USB passthrough failed: %@"), {text});
    case Kind::invalidConfiguration: return format(tr("Invalid configuration: %@"), {text});
    // Both wrapping cases show only the underlying error's description.
    case Kind::networkError: return format(tr("Network error: %@"), {m_underlying.description});
    case Kind::unknown: return format(tr("An unexpected error occurred: %@"), {m_underlying.description});
    case Kind::backendNotFound: return tr("Backend not found");
    case Kind::backendNotCompatible: return tr("Backend is not compatible with this version of Halvane");
    case Kind::virtualizationNotSupported: return tr("Virtualization is not supported on this computer");
    case Kind::virtualizationNotEnabled: return tr("Virtualization is not enabled. Please check that /dev/kvm is available");
    case Kind::insufficientPermissions: return tr("Insufficient permissions to perform this operation");
    case Kind::invalidBackupPackage: return tr("Invalid backup package");
    // Handled like the other two-text cases: the VM name fills the first placeholder and the
    // reason the second.
    case Kind::vmSuspendFailed: return format(tr("Could not suspend %@: %@"), {text, m_secondText});
    case Kind::guestNotReachable:
        // neverAnswered breaks out to the shared text below, and so does any stored number other
        // than 1 or 2, so an unexpected value still yields a message.
        switch (AgentSilence(m_first)) {
        case AgentSilence::turnedOff:
            return format(tr("Nothing ran in VM '%@': its guest agent is turned off, and SSH is not set up for it."),
                          {text});
        case AgentSilence::stoppedAnswering:
            return format(tr("Nothing ran in VM '%@': its Halvane guest agent answered earlier but does not answer "
                             "now, and SSH is not set up for it."),
                          {text});
        case AgentSilence::neverAnswered:
            break;
        }
        return format(tr("Nothing ran in VM '%@': no Halvane guest agent answers in it, and SSH is not set up for "
                         "it."),
                      {text});
    }
    return {};
}

std::optional<QString> HalvaneError::recoverySuggestion() const
{
    switch (m_kind) {
    // Only the kinds listed have advice; every other kind falls to default and gives nullopt, so
    // callers must handle an absent suggestion.
    case Kind::diskSpaceInsufficient:
        return tr("Free up disk space or choose a different storage location.");
    case Kind::guestSSHNotConfigured:
        return tr("Open the VM's Overview tab in Halvane and set an SSH username (and a private key if the "
                  "guest requires one).");
    case Kind::guestSSHKeyUnreadable:
        return tr("Re-select the private key file in the VM's Overview tab in Halvane.");
    case Kind::guestAgentNotEnabled:
        return tr("Turn the guest agent on in the VM's settings, then restart the VM so the socket device "
                  "is attached.");
    case Kind::guestAgentUnavailable:
    case Kind::guestAgentTimedOut:
        // Unavailable and timed out share one suggestion; noReply gets its own because the command
        // may already have run in the guest.
        return agentSuggestion();
    case Kind::guestAgentNoReply:
        return tr("Check the guest's state before running the command again, so it does not run twice.");
    case Kind::suspendedStateHardwareChanged:
        return tr("Undo the changes to shared folders and attached disks to resume the VM. To start it "
                  "fresh instead, press Start on the VM's page and choose to discard the suspended "
                  "state. Discarding loses anything unsaved inside the VM.");
    case Kind::suspendedStateRestoreFailed:
        return tr("The suspended state has been kept. Press Start to try again. To start fresh instead, "
                  "press Start on the VM's page and choose to discard the suspended state. Discarding "
                  "loses anything unsaved inside the VM.");
    case Kind::backendNotFound:
        return tr("Please ensure Halvane is installed correctly and the bundled backend is present.");
    case Kind::virtualizationNotSupported:
        return tr("Virtualization needs QEMU's qemu-system-aarch64 on this computer.");
    case Kind::virtualizationNotEnabled:
        return tr("Turn on the processor's virtualization in the computer's firmware settings, and make sure your user may open /dev/kvm (the kvm group).");
    case Kind::guestNotReachable:
        // Makes the same three-way choice as the description: 1 and 2 have their own advice, and 0
        // or any other number gets the install advice.
        if (AgentSilence(m_first) == AgentSilence::turnedOff)
            return tr("Turn the guest agent on in the VM's settings and install it from the VM's Overview tab in "
                      "Halvane, or set an SSH username there (and a private key if the guest requires one).");
        if (AgentSilence(m_first) == AgentSilence::stoppedAnswering)
            return tr("It may be restarting: try again in a moment. If it keeps failing, check in the guest that "
                      "the agent runs (systemctl status halvane-guest-agent), or set an SSH username in the VM's "
                      "Overview tab in Halvane (and a private key if the guest requires one).");
        return tr("Install the Halvane guest agent from the VM's Overview tab in Halvane (it needs no network or "
                  "SSH), or set an SSH username there (and a private key if the guest requires one). A VM that has "
                  "only just started may not be running its agent yet: try again once it has booted.");
    default:
        return std::nullopt;
    }
}

bool HalvaneError::operator==(const HalvaneError &other) const
{
    // Compares stored fields, not translated texts, so the result does not depend on the locale.
    // Fields a kind does not use are empty or zero on both sides.
    return m_kind == other.m_kind && m_text == other.m_text && m_secondText == other.m_secondText
           && m_first == other.m_first && m_second == other.m_second && m_id == other.m_id
           && m_underlying == other.m_underlying;
}

} // namespace halvane
