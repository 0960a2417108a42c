/*
 * Describes why one file did not reach the guest, as a value built only through the named
 * factories, since the constructor is private. Each kind carries at most one detail, a file name
 * or the guest's status, and equality compares kind, name and status together.
 */
#pragma once

#include "core/errors/Error.h"
#include "engine/qemu/vdagent/VDAgentProtocol.h"

namespace halvane {

// Why one file did not reach the guest; descriptions are user-facing.
class VDAgentFileTransferError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("Halvane.VDAgentFileTransferError");

    // code() is the enumerator's position, so reordering these changes the reported codes; the
    // trailing comments name the detail each kind fills.
    enum class Kind {
        isDirectory,   // fileName
        invalidName,   // fileName
        unreadable,    // fileName
        guestRejected, // status
        startTimedOut,
        completionTimedOut,
        disconnected,
        cancelled,
    };

    static VDAgentFileTransferError isDirectory(const QString &name) { return {Kind::isDirectory, name}; }
    static VDAgentFileTransferError invalidName(const QString &name) { return {Kind::invalidName, name}; }
    static VDAgentFileTransferError unreadable(const QString &name) { return {Kind::unreadable, name}; }
    static VDAgentFileTransferError guestRejected(VDAgentFileTransferStatus status)
    {
        // The file name stays empty; the status chooses the sentence description() gives.
        return {Kind::guestRejected, {}, status};
    }
    static VDAgentFileTransferError startTimedOut() { return {Kind::startTimedOut}; }
    static VDAgentFileTransferError completionTimedOut() { return {Kind::completionTimedOut}; }
    static VDAgentFileTransferError disconnected() { return {Kind::disconnected}; }
    static VDAgentFileTransferError cancelled() { return {Kind::cancelled}; }

    Kind kind() const { return m_kind; }
    const QString &fileName() const { return m_fileName; }
    VDAgentFileTransferStatus status() const { return m_status; }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    // Throws a copy of this exact type, so a handler can catch VDAgentFileTransferError and not
    // only the base class.
    void raise() const override { throw *this; }
    VDAgentFileTransferError *clone() const override { return new VDAgentFileTransferError(*this); }

    bool operator==(const VDAgentFileTransferError &other) const
    {
        return m_kind == other.m_kind && m_fileName == other.m_fileName
            && m_status == other.m_status;
    }

private:
    // canSendData is the status stored for kinds that carry none; description() reads the status
    // only for guestRejected.
    VDAgentFileTransferError(Kind kind, QString fileName = {},
                             VDAgentFileTransferStatus status = VDAgentFileTransferStatus::canSendData)
        : m_kind(kind), m_fileName(std::move(fileName)), m_status(status)
    {
    }

    Kind m_kind;
    QString m_fileName;
    VDAgentFileTransferStatus m_status;
};

} // namespace halvane
