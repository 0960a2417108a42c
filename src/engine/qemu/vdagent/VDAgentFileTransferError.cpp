#include "engine/qemu/vdagent/VDAgentFileTransferError.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("VDAgentFileTransfer", text);
}

} // namespace

QString VDAgentFileTransferError::description() const
{
    switch (m_kind) {
    case Kind::isDirectory:
        return tr("\u201C%1\u201D is a folder. Only files can be dropped onto the VM.").arg(m_fileName);
    case Kind::invalidName:
        return tr("Windows cannot accept the file name \u201C%1\u201D.").arg(m_fileName);
    case Kind::unreadable:
        return tr("\u201C%1\u201D could not be read.").arg(m_fileName);
    case Kind::guestRejected:
        switch (m_status) {
        case VDAgentFileTransferStatus::notEnoughSpace:
            return tr("Windows does not have enough free space for this file.");
        case VDAgentFileTransferStatus::sessionLocked:
            return tr("Windows is locked. Sign in to the guest and try again.");
        case VDAgentFileTransferStatus::agentNotConnected:
            return tr("The Halvane guest tools are not running inside Windows.");
        case VDAgentFileTransferStatus::disabled:
            return tr("File transfers are turned off inside Windows.");
        default:
            return tr("Windows refused the file.");
        }
    case Kind::startTimedOut:
        return tr("Windows did not respond to the transfer. Are the guest tools running?");
    case Kind::completionTimedOut:
        return tr("Windows stopped responding partway through the transfer.");
    case Kind::disconnected:
        return tr("The connection to Windows was lost.");
    case Kind::cancelled:
        return tr("Transfer cancelled.");
    }
    return {};
}

} // namespace halvane
