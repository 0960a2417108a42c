#pragma once

#include <QString>

namespace halvane {

// Why a guest stopped (or is stopping). Both engines report it; the lifecycle core reads it
// to tell a forced stop and a failure from the others. Two failures are equal when their
// messages are.
class VMStopReason
{
public:
    enum class Kind {
        failure,        // the guest stopped with an error, or starting it failed
        guestInitiated, // the guest stopped by itself and nothing else had been recorded
        requested,      // a graceful stop was asked for
        forced,         // the machine was stopped hard
        suspended,      // the machine was powered off after its state was saved to disk
    };

    static VMStopReason failure(QString message)
    {
        return VMStopReason(Kind::failure, std::move(message));
    }
    static VMStopReason guestInitiated() { return VMStopReason(Kind::guestInitiated); }
    static VMStopReason requested() { return VMStopReason(Kind::requested); }
    static VMStopReason forced() { return VMStopReason(Kind::forced); }
    static VMStopReason suspended() { return VMStopReason(Kind::suspended); }

    Kind kind() const { return m_kind; }
    // The error's description for a failure; empty otherwise.
    const QString &message() const { return m_message; }

    // For log lines: "guestInitiated", "requested", "forced", "suspended", "failure(<message>)".
    QString text() const;

    bool operator==(const VMStopReason &) const = default;

private:
    explicit VMStopReason(Kind kind, QString message = {})
        : m_kind(kind), m_message(std::move(message))
    {
    }

    Kind m_kind;
    QString m_message;
};

} // namespace halvane
