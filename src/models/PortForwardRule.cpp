/*
 * Converts port forward rules to and from JSON and hashes them in step with operator==. The
 * transport is stored as a lowercase string. Decoding takes that string from one of two keys, then
 * requires both ports as integers. The hash leaves out `id`, just as equality does.
 */
#include "models/PortForwardRule.h"

#include <QHash>

namespace halvane {

QString PortForwardRule::toString(TransportProtocol transport)
{
    switch (transport) {
    case TransportProtocol::Tcp: return QStringLiteral("tcp");
    }
    // Reached only for a value outside the enumerators; the empty string it returns is refused by
    // transportFromString.
    return {};
}

std::optional<PortForwardRule::TransportProtocol>
PortForwardRule::transportFromString(const QString &text)
{
    if (text == QLatin1String("tcp"))
        return TransportProtocol::Tcp;
    return std::nullopt;
}

JsonValue PortForwardRule::toJson() const
{
    return JsonObject{{QStringLiteral("protocol"), toString(transport)},
                      {QStringLiteral("hostPort"), hostPort},
                      {QStringLiteral("guestPort"), guestPort}};
}

PortForwardRule PortForwardRule::fromJson(const JsonValue &value, const QStringList &codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    PortForwardRule rule;
    // Documents written by hand after the configuration table name the key "transport"; we
    // write "protocol", which wins when both are present.
    const QString protocolKey = QStringLiteral("protocol");
    const QString transportKey = QStringLiteral("transport");
    const auto protocolValue = reader.object().find(protocolKey);
    const bool hasProtocol = protocolValue != reader.object().end() && !protocolValue->second.isNull();
    // A null "protocol" counts as absent: {"protocol": null, "transport": "tcp"} is read from
    // "transport". When neither key exists, "protocol" is chosen, so the missing-key error names
    // the key that toJson writes.
    const QString key = !hasProtocol && reader.contains(transportKey) ? transportKey : protocolKey;
    const QString protocol = reader.required<QString>(key);
    const auto transport = transportFromString(protocol);
    // Matching is exact: "TCP" or "udp" gives a data-corrupted error at the path of whichever key
    // was read.
    if (!transport)
        throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, reader.pathTo(key),
                                QStringLiteral("Cannot initialize TransportProtocol from invalid "
                                               "String value %1")
                                    .arg(protocol));
    rule.transport = *transport;
    rule.hostPort = reader.required<qint64>(QStringLiteral("hostPort"));
    rule.guestPort = reader.required<qint64>(QStringLiteral("guestPort"));
    return rule;
}

size_t qHash(const PortForwardRule &rule, size_t seed)
{
    // `id` is left out so that rules equal under operator== always hash alike.
    return qHashMulti(seed, int(rule.transport), rule.hostPort, rule.guestPort);
}

} // namespace halvane
