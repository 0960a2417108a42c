#pragma once

#include "core/json/JsonCodec.h"

#include <QList>
#include <QUuid>

#include <optional>

namespace halvane {

// A TCP forward from a port on the host's 127.0.0.1 to a port in the guest.
struct PortForwardRule
{
    enum class TransportProtocol { Tcp };

    // Identity in lists of the interface only: never stored, new on every decoding.
    QUuid id = QUuid::createUuid();
    TransportProtocol transport = TransportProtocol::Tcp;
    qint64 hostPort = 0;
    qint64 guestPort = 0;

    // Two rules that differ only in `id` are equal.
    bool operator==(const PortForwardRule &other) const
    {
        return transport == other.transport && hostPort == other.hostPort
               && guestPort == other.guestPort;
    }

    // {"guestPort", "hostPort", "protocol"}; all three required when decoding.
    JsonValue toJson() const;
    static PortForwardRule fromJson(const JsonValue &value, const QStringList &codingPath = {});

    static QString toString(TransportProtocol transport);
    static std::optional<TransportProtocol> transportFromString(const QString &text);
};

size_t qHash(const PortForwardRule &rule, size_t seed = 0);

} // namespace halvane
