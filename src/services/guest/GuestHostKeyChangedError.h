#pragma once

#include "core/errors/Error.h"

namespace halvane {

// A guest presented another SSH host key than the one recorded the first time Halvane
// connected, so Halvane did not connect.
class GuestHostKeyChangedError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.guest-host-key");

    GuestHostKeyChangedError(QString vmName, QString knownHostsPath)
        : m_vmName(std::move(vmName)), m_knownHostsPath(std::move(knownHostsPath))
    {
    }

    const QString &vmName() const { return m_vmName; }
    const QString &knownHostsPath() const { return m_knownHostsPath; }

    QString errorDescription() const;
    QString recoverySuggestion() const;

    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override { return errorDescription(); }

    bool operator==(const GuestHostKeyChangedError &other) const
    {
        return m_vmName == other.m_vmName && m_knownHostsPath == other.m_knownHostsPath;
    }

    void raise() const override { throw *this; }
    GuestHostKeyChangedError *clone() const override { return new GuestHostKeyChangedError(*this); }

private:
    QString m_vmName;
    QString m_knownHostsPath;
};

} // namespace halvane
