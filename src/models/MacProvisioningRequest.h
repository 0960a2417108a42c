#pragma once

#include <QString>

namespace halvane {

// The account that a new macOS guest creates automatically on its first start. The password
// is never part of the request.
struct MacProvisioningRequest
{
    QString fullName;
    QString username;
    bool logsInAutomatically = false;
    bool enablesRemoteLogin = false;

    bool operator==(const MacProvisioningRequest &) const = default;
};

// What the creation flow holds before the VM exists: the request and the password the user
// typed. Never written to a file as a whole. Keep it out of logs.
struct MacProvisioningDraft
{
    MacProvisioningRequest request;
    QString password;

    bool operator==(const MacProvisioningDraft &) const = default;
};

// A stored request with its password, as handed to the engine for the start that sets the
// account up. Keep it out of logs.
struct MacGuestProvisioning
{
    MacProvisioningRequest request;
    QString password;

    bool operator==(const MacGuestProvisioning &) const = default;
};

} // namespace halvane
