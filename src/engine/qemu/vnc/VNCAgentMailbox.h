#pragma once

#include "engine/qemu/vdagent/VDAgentProtocol.h"
#include "engine/qemu/vnc/BoundedMailbox.h"

namespace halvane {

// The display session's mailbox for the guest agent's messages: at most 256 messages and
// 48 MiB of cost. Clipboard data counts with its real size, so large guest clipboards are
// bounded by memory; a clipboard request for a format already waiting is coalesced.
class VNCAgentMailbox final
{
public:
    using Mailbox = BoundedMailbox<VDAgentIncomingMessage>;

    static constexpr qsizetype maximumCount = 256;
    static constexpr qint64 maximumBytes = 0x3000000;
    static constexpr qint64 messageOverhead = 64;

    VNCAgentMailbox() : m_mailbox(maximumCount, maximumBytes) {}

    static qint64 cost(const VDAgentIncomingMessage &message)
    {
        if (message.kind == VDAgentIncomingMessage::Kind::clipboardData)
            return messageOverhead + message.content.size();
        return messageOverhead;
    }

    Mailbox::PostResult post(const VDAgentIncomingMessage &message)
    {
        if (message.kind != VDAgentIncomingMessage::Kind::clipboardRequest)
            return m_mailbox.post(message, cost(message));
        const VDAgentClipboardFormat format = message.format;
        return m_mailbox.post(message, cost(message), [format](const VDAgentIncomingMessage &waiting) {
            return waiting.kind == VDAgentIncomingMessage::Kind::clipboardRequest && waiting.format == format;
        });
    }

    QList<VDAgentIncomingMessage> drain() { return m_mailbox.drain(); }
    qsizetype pendingCount() const { return m_mailbox.pendingCount(); }
    qint64 pendingBytes() const { return m_mailbox.pendingBytes(); }

private:
    Mailbox m_mailbox;
};

} // namespace halvane
