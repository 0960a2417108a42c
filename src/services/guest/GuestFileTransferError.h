#pragma once

#include "core/errors/Error.h"

namespace halvane {

// A file copy into or out of a guest that failed; the message is the sentence the user reads.
// The agent route and the SSH route use the same wordings.
class GuestFileTransferError final : public Error
{
public:
    explicit GuestFileTransferError(QString message) : m_message(std::move(message)) {}

    static inline const QString Domain = QStringLiteral("com.halvane.guest.transfer");

    const QString &message() const { return m_message; }
    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override { return m_message; }
    void raise() const override { throw *this; }
    GuestFileTransferError *clone() const override { return new GuestFileTransferError(*this); }

    bool operator==(const GuestFileTransferError &other) const { return m_message == other.m_message; }

private:
    QString m_message;
};

} // namespace halvane
