#pragma once

#include <QString>
#include <QStringList>

namespace halvane {

// How ssh and scp check a guest's host key: trust the first key the guest presents, record
// it in the VM's own known-hosts file under an alias that does not depend on the address or
// forwarded port, and refuse any other key afterwards (ssh then exits with 255).
struct SSHHostKeyVerification
{
    QString knownHostsPath;
    // "halvane-vm-" and the VM identifier in lower case.
    QString hostKeyAlias;

    bool operator==(const SSHHostKeyVerification &) const = default;

    // The twelve "-o" arguments, in a fixed order.
    QStringList options() const
    {
        return {QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + knownHostsPath,
                QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
                QStringLiteral("-o"), QStringLiteral("HostKeyAlias=") + hostKeyAlias,
                QStringLiteral("-o"), QStringLiteral("CheckHostIP=no"),
                QStringLiteral("-o"), QStringLiteral("UpdateHostKeys=no")};
    }
};

} // namespace halvane
