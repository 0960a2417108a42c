/*
 * Encodes each platform identity as compact JSON with a "kind" field naming its type, and decodes
 * it back. Data of another kind, of a bad size or with out-of-range fields yields nothing instead
 * of throwing. The encode and decode helpers serve all three identity types; each
 * fromDataRepresentation runs decode first, then reads its own fields and catches any parse error.
 * Hardware-model support also consults the host's capabilities and release. New identifiers come
 * from the system random generator or from a fresh UUID.
 */
#include "platform/virtualization/VZPlatformIdentity.h"

#include "core/host/HostCapabilities.h"
#include "core/host/HostSystem.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

#include <QRandomGenerator>

namespace halvane {

namespace {

// Identity blobs are tiny; anything larger is not one of ours.
constexpr qsizetype MaxRepresentationSize = 4096;

const QString KindKey = QStringLiteral("kind");

QByteArray encode(const QString &kind, JsonObject fields)
{
    // A "kind" key already in `fields` is overwritten, so the written kind always matches `kind`.
    fields.insert_or_assign(KindKey, JsonValue(kind));
    return writeJson(JsonValue(std::move(fields)), JsonFormat::Compact);
}

// The object of a representation of `kind`, or nothing.
std::optional<JsonValue> decode(const QByteArray &data, const QString &kind)
{
    // Size is checked before any parsing: 4096 bytes passes, 4097 returns nothing.
    if (data.isEmpty() || data.size() > MaxRepresentationSize)
        return std::nullopt;
    try {
        JsonValue value = parseJson(data);
        JsonObjectReader reader(value);
        // A missing or non-string kind, or any parse failure, throws and is caught below, giving
        // the same nothing as a kind mismatch.
        if (reader.required<QString>(KindKey) != kind)
            return std::nullopt;
        // The whole object is returned, kind included, so each caller reads its own fields from
        // it.
        return value;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

VZMacHardwareModel::VZMacHardwareModel(int platformVersion, QVersionNumber minimumSupportedHostVersion)
    : m_platformVersion(platformVersion), m_minimumHost(std::move(minimumSupportedHostVersion))
{
}

std::optional<VZMacHardwareModel> VZMacHardwareModel::fromDataRepresentation(const QByteArray &data)
{
    const std::optional<JsonValue> value = decode(data, QStringLiteral("macHardwareModel"));
    if (!value)
        return std::nullopt;
    try {
        JsonObjectReader reader(*value);
        const int platform = reader.required<int>(QStringLiteral("platformVersion"));
        const std::vector<int> minimum = reader.required<std::vector<int>>(QStringLiteral("minimumSupportedOS"));
        // For example, [14] and [14, 0, 1] pass, while [] or [14, 0, 1, 2] give nothing, as does a
        // platform version of zero or below.
        if (platform <= 0 || minimum.empty() || minimum.size() > 3)
            return std::nullopt;
        QList<int> segments;
        for (int segment : minimum) {
            if (segment < 0)
                return std::nullopt;
            segments.append(segment);
        }
        return VZMacHardwareModel(platform, QVersionNumber(segments));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QByteArray VZMacHardwareModel::dataRepresentation() const
{
    JsonArray minimum;
    // The minimum version is written as a JSON array of its segments, the shape
    // fromDataRepresentation requires.
    for (int segment : m_minimumHost.segments())
        minimum.emplace_back(segment);
    return encode(QStringLiteral("macHardwareModel"),
                  {{QStringLiteral("platformVersion"), JsonValue(m_platformVersion)},
                   {QStringLiteral("minimumSupportedOS"), JsonValue(std::move(minimum))}});
}

bool VZMacHardwareModel::isSupported() const
{
    // No Linux host runs macOS guests; the release check only matters to the tests that
    // pretend to be a Mac.
    if (m_platformVersion != SupportedPlatformVersion || !HostCapabilities::current()->runsMacOSGuests())
        return false;
    // For example, a model whose minimum is 13.1 runs on host release 13.1 or 14 but not on 13.0.
    return m_minimumHost <= HostSystem::current()->platformVersion();
}

VZMacMachineIdentifier::VZMacMachineIdentifier()
{
    // Zero is not a valid ECID.
    do {
        // Because a zero draw only repeats the loop, every identifier this constructor makes
        // passes the zero check in fromDataRepresentation.
        m_ecid = QRandomGenerator::system()->generate64();
    } while (m_ecid == 0);
}

VZMacMachineIdentifier::VZMacMachineIdentifier(quint64 ecid) : m_ecid(ecid)
{
}

std::optional<VZMacMachineIdentifier> VZMacMachineIdentifier::fromDataRepresentation(const QByteArray &data)
{
    const std::optional<JsonValue> value = decode(data, QStringLiteral("macMachineIdentifier"));
    if (!value)
        return std::nullopt;
    try {
        const quint64 ecid = JsonObjectReader(*value).required<quint64>(QStringLiteral("ECID"));
        // Zero is refused here, although the explicit ecid constructor does not check it.
        if (ecid == 0)
            return std::nullopt;
        return VZMacMachineIdentifier(ecid);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QByteArray VZMacMachineIdentifier::dataRepresentation() const
{
    return encode(QStringLiteral("macMachineIdentifier"), {{QStringLiteral("ECID"), JsonValue(m_ecid)}});
}

// A random UUID carries version bits and so is never null, which lets it pass the null check on
// reading back.
VZGenericMachineIdentifier::VZGenericMachineIdentifier() : m_identifier(QUuid::createUuid())
{
}

VZGenericMachineIdentifier::VZGenericMachineIdentifier(const QUuid &identifier)
    : m_identifier(identifier)
{
}

std::optional<VZGenericMachineIdentifier>
VZGenericMachineIdentifier::fromDataRepresentation(const QByteArray &data)
{
    const std::optional<JsonValue> value = decode(data, QStringLiteral("genericMachineIdentifier"));
    if (!value)
        return std::nullopt;
    try {
        const QUuid identifier = JsonObjectReader(*value).required<QUuid>(QStringLiteral("identifier"));
        // The null UUID is refused, so only a real identifier survives a round trip.
        if (identifier.isNull())
            return std::nullopt;
        return VZGenericMachineIdentifier(identifier);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QByteArray VZGenericMachineIdentifier::dataRepresentation() const
{
    return encode(QStringLiteral("genericMachineIdentifier"),
                  {{QStringLiteral("identifier"), JsonValue(jsonText::fromUuid(m_identifier))}});
}

} // namespace halvane
