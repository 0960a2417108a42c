#pragma once

#include "core/errors/Error.h"

#include <QUuid>

#include <optional>

namespace halvane {

// The one error type that services hand to the interface, automation tools and logs. Each
// case has a user-facing description and, for some, a recovery suggestion; both are made on
// demand so they follow the current locale. Component errors are wrapped into one of these
// cases (usually carrying their text) at service boundaries.
class HalvaneError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("Halvane.HalvaneError");

    enum class Kind {
        backendExecutionFailed,
        backendVersionMismatch,
        vmNotFound,
        vmAlreadyRunning,
        vmNotRunning,
        vmCreationFailed,
        vmStartupFailed,
        vmStopFailed,
        vmCloneFailed,
        vmDeleteFailed,
        vmBackupFailed,
        vmRestoreFailed,
        vmImportFailed,
        vmNameCollision,
        vmSnapshotFailed,
        vmSnapshotRestoreFailed,
        vmSnapshotDeleteFailed,
        vmSnapshotCompactFailed,
        vmSnapshotEditFailed,
        vmDiskReclaimFailed,
        vmStorageInsufficient,
        diskSpaceInsufficient,
        guestSSHNotConfigured,
        guestSSHKeyUnreadable,
        guestAgentNotEnabled,
        guestAgentUnavailable,
        guestAgentTimedOut,
        guestAgentNoReply,
        guestAgentFailed,
        suspendedStateHardwareChanged,
        suspendedStateRestoreFailed,
        vmBusy,
        snapshotChainTooDeep,
        usbPassthroughFailed,
        invalidConfiguration,
        networkError,
        unknown,
        backendNotFound,
        backendNotCompatible,
        virtualizationNotSupported,
        virtualizationNotEnabled,
        insufficientPermissions,
        invalidBackupPackage,
        vmSuspendFailed,
        guestNotReachable,
    };

    // Cases with values.
    static HalvaneError backendExecutionFailed(int exitCode, const QString &message);
    static HalvaneError backendVersionMismatch(const QString &expected, const QString &actual);
    static HalvaneError vmNotFound(const QUuid &id);
    static HalvaneError vmAlreadyRunning(const QString &name);
    static HalvaneError vmNotRunning(const QString &name);
    static HalvaneError vmCreationFailed(const QString &reason);
    static HalvaneError vmStartupFailed(const QString &reason);
    static HalvaneError vmStopFailed(const QString &reason);
    static HalvaneError vmCloneFailed(const QString &reason);
    static HalvaneError vmDeleteFailed(const QString &reason);
    static HalvaneError vmBackupFailed(const QString &reason);
    static HalvaneError vmRestoreFailed(const QString &reason);
    static HalvaneError vmImportFailed(const QString &reason);
    static HalvaneError vmNameCollision(const QString &name);
    static HalvaneError vmSnapshotFailed(const QString &reason);
    static HalvaneError vmSnapshotRestoreFailed(const QString &reason);
    static HalvaneError vmSnapshotDeleteFailed(const QString &reason);
    static HalvaneError vmSnapshotCompactFailed(const QString &reason);
    static HalvaneError vmSnapshotEditFailed(const QString &reason);
    static HalvaneError vmDiskReclaimFailed(const QString &reason);
    static HalvaneError vmStorageInsufficient(qint64 required, qint64 available);
    static HalvaneError diskSpaceInsufficient(qint64 required, qint64 available);
    static HalvaneError guestSSHNotConfigured(const QString &vmName);
    static HalvaneError guestSSHKeyUnreadable(const QString &vmName);
    static HalvaneError guestAgentNotEnabled(const QString &vmName);
    static HalvaneError guestAgentUnavailable(const QString &reason);
    static HalvaneError guestAgentNoReply(const QString &reason);
    static HalvaneError guestAgentFailed(const QString &message);
    static HalvaneError suspendedStateHardwareChanged(const QString &vmName);
    static HalvaneError suspendedStateRestoreFailed(const QString &vmName, const QString &reason);
    // The VM's state could not be saved to disk, or the VM could not be powered off after it.
    static HalvaneError vmSuspendFailed(const QString &vmName, const QString &reason);
    static HalvaneError vmBusy(const QString &vmName);
    // Why a running Linux guest's agent could not take a request; carried by guestNotReachable
    // as its first number.
    enum class AgentSilence {
        neverAnswered = 0,    // no agent has answered in this run: it may not be installed
        turnedOff = 1,        // the VM has no agent device
        stoppedAnswering = 2, // an agent answered earlier in this run, or before the suspend it resumed
    };
    // Nothing was run in a running Linux guest: its agent could not take the request (`silence`
    // says why), and the VM has no SSH user to fall back on.
    static HalvaneError guestNotReachable(const QString &vmName, AgentSilence silence);
    static HalvaneError snapshotChainTooDeep(int depth);
    static HalvaneError usbPassthroughFailed(const QString &reason);
    static HalvaneError invalidConfiguration(const QString &message);
    static HalvaneError networkError(const ErrorInfo &underlying);
    static HalvaneError unknown(const ErrorInfo &underlying);

    // Cases without values.
    explicit HalvaneError(Kind kind) : m_kind(kind) {}

    Kind kind() const { return m_kind; }

    // The case's values; those a case does not carry are empty or zero.
    const QString &text() const { return m_text; }        // reason, message, name or vmName
    const QString &secondText() const { return m_secondText; } // actual version, reason
    qint64 firstNumber() const { return m_first; }        // exitCode, required, depth, AgentSilence
    qint64 secondNumber() const { return m_second; }      // available
    const QUuid &id() const { return m_id; }
    const ErrorInfo &underlying() const { return m_underlying; }

    QString errorDescription() const;
    std::optional<QString> recoverySuggestion() const;

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override { return errorDescription(); }

    void raise() const override { throw *this; }
    HalvaneError *clone() const override { return new HalvaneError(*this); }

    bool operator==(const HalvaneError &other) const;

private:
    static HalvaneError withText(Kind kind, const QString &text);

    Kind m_kind;
    QString m_text;
    QString m_secondText;
    qint64 m_first = 0;
    qint64 m_second = 0;
    QUuid m_id;
    ErrorInfo m_underlying;
};

} // namespace halvane
