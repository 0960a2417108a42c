/*
 * Turns each kind of file transfer failure into the sentence shown to the user, translated under
 * the "VDAgentFileTransfer" context. The guest's refusals are told apart by the status the guest
 * sent; the three file kinds put the file name into the sentence between curly quotes.
 */
#include "engine/qemu/vdagent/VDAgentFileTransferError.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString trVDAgentFileTransferError(const char *text)
{
    // translate() looks the text up by its source string, so a changed wording needs a new
    // translation; with no translation installed the English text comes back as written.
    return QCoreApplication::translate("VDAgentFileTransfer", text);
}

} // namespace

QString VDAgentFileTransferError::description() const
{
    switch (m_kind) {
    case Kind::isDirectory:
        return trVDAgentFileTransferError("\u201C%1\u201D is a folder. Only files can be dropped onto the VM.").arg(m_fileName);
    case Kind::invalidName:
        return trVDAgentFileTransferError("Windows cannot accept the file name \u201C%1\u201D.").arg(m_fileName);
    case Kind::unreadable:
        return trVDAgentFileTransferError("\u201C%1\u201D could not be read.").arg(m_fileName);
    case Kind::guestRejected:
        // Only guestRejected reads m_status; any status without its own sentence, such as error or
        // cancelled, falls to the generic refusal.
        switch (m_status) {
        case VDAgentFileTransferStatus::notEnoughSpace:
            return trVDAgentFileTransferError("Windows does not have enough free space for this file.");
        case VDAgentFileTransferStatus::sessionLocked:
            return trVDAgentFileTransferError("Windows is locked. Sign in to the guest and try again.");
        case VDAgentFileTransferStatus::agentNotConnected:
            return trVDAgentFileTransferError("No SPICE agent is running in the signed-in Windows session.");
        case VDAgentFileTransferStatus::disabled:
            return trVDAgentFileTransferError("File transfers are turned off inside Windows.");
        default:
            return trVDAgentFileTransferError("Windows refused the file.");
        }
    case Kind::startTimedOut:
        return trVDAgentFileTransferError("Windows did not respond to the transfer. Is a SPICE agent running in Windows?");
    case Kind::completionTimedOut:
        return trVDAgentFileTransferError("Windows stopped responding partway through the transfer.");
    case Kind::disconnected:
        return trVDAgentFileTransferError("The connection to Windows was lost.");
    case Kind::cancelled:
        return trVDAgentFileTransferError("Transfer cancelled.");
    }
    // Reached only for a value outside the enumeration, which gives an empty string.
    return {};
}

} // namespace halvane
