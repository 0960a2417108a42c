#pragma once

#include <QString>

#include <optional>

namespace halvane {

// The host's summary of the guest agent's answer to "ping".
struct GuestAgentInfo
{
    qint64 agentVersion = 0;
    QString os;
    QString pythonVersion;
    std::optional<QString> screenshotTool;
    std::optional<QString> sessionUser;

    bool operator==(const GuestAgentInfo &) const = default;
};

} // namespace halvane
