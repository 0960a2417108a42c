#pragma once

#include "engine/qemu/vdagent/VDAgentProtocol.h"

#include <functional>

namespace halvane {

// Where messages for the guest go. The completion runs exactly once, on a thread of the
// sink's choosing, after the message was written, dropped or failed.
class VDAgentMessageSink
{
public:
    virtual ~VDAgentMessageSink() = default;
    virtual void send(VDAgentMessageType type, QByteArray payload,
                      std::function<void()> completion) = 0;
};

} // namespace halvane
