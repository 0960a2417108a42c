/*
 * Converts a VM bundle's configuration between the in-memory HalvaneVMConfig and its JSON
 * document, and answers a few derived questions about it. fromJson reads the top-level object
 * through a JsonObjectReader and requires the core hardware keys. It hands each optional nested
 * object to a small decode helper through optionalNested, so every failure carries the key path
 * where it happened. Enumerations travel as their raw strings, and an unknown string throws a
 * DataCorrupted JsonDecodingError through invalidConfigRawValue. toJson mirrors the same keys and
 * writes nested objects only when they are present; write stores the result with owner-only
 * read/write permissions.
 */
#include "models/HalvaneVMConfig.h"

#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

namespace halvane {

namespace {

// Shared failure for any raw string that names no known enumeration case. The message names the
// target type and the offending text, and the path points at the key that held it. Because it is
// noreturn, callers may dereference the parsed optional right after the check.
[[noreturn]] void invalidConfigRawValue(const QStringList &path, const QString &type, const QString &text)
{
    throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, path,
                            QStringLiteral("Cannot initialize %1 from invalid String value %2").arg(type, text));
}

// An optional nested value: absent or null leaves it unset, anything else must decode.
template<typename T, typename Decode>
std::optional<T> optionalNested(const JsonObjectReader &reader, const QString &key, Decode decode)
{
    auto value = reader.optional<JsonValue>(key);
    if (!value)
        return std::nullopt;
    // The nested decoder gets the path extended by the key, so an error inside, say, network's
    // mode reports the whole chain of keys rather than just "mode".
    return decode(*value, reader.pathTo(key));
}

// All three dimensions are required, so a display object missing any one of them fails the whole
// document. No range check is made here, and zero or negative sizes pass decoding.
VMDisplayConfig decodeDisplay(const JsonValue &value, const QStringList &path)
{
    const JsonObjectReader reader(value, path);
    return {reader.required<qint64>(QStringLiteral("widthInPixels")),
            reader.required<qint64>(QStringLiteral("heightInPixels")),
            reader.required<qint64>(QStringLiteral("pixelsPerInch"))};
}

// Both byte arrays are required, so a macPlatform object holding only one of them fails rather
// than decoding partially.
MacPlatformIdentity decodeMacPlatform(const JsonValue &value, const QStringList &path)
{
    const JsonObjectReader reader(value, path);
    return {reader.required<QByteArray>(QStringLiteral("hardwareModelData")),
            reader.required<QByteArray>(QStringLiteral("machineIdentifierData"))};
}

LinuxPlatformIdentity decodeLinuxPlatform(const JsonValue &value, const QStringList &path)
{
    const JsonObjectReader reader(value, path);
    return {reader.required<QByteArray>(QStringLiteral("machineIdentifierData"))};
}

// machineType is kept as free text with no check against a fixed list, unlike the network and
// graphics modes.
WindowsPlatformIdentity decodeWindowsPlatform(const JsonValue &value, const QStringList &path)
{
    const JsonObjectReader reader(value, path);
    return {reader.required<QString>(QStringLiteral("machineType")),
            reader.required<bool>(QStringLiteral("hasTPM")),
            reader.required<bool>(QStringLiteral("hasSecureBoot"))};
}

// Every field is required, the token included, and hostPort is taken without a range check.
WindowsSharesConfig decodeWindowsShares(const JsonValue &value, const QStringList &path)
{
    const JsonObjectReader reader(value, path);
    return {reader.required<bool>(QStringLiteral("enabled")), reader.required<qint64>(QStringLiteral("hostPort")),
            reader.required<QString>(QStringLiteral("token"))};
}

WindowsSSHConfig decodeWindowsSSH(const JsonValue &value, const QStringList &path)
{
    const JsonObjectReader reader(value, path);
    return {reader.required<bool>(QStringLiteral("enabled")), reader.required<qint64>(QStringLiteral("hostPort"))};
}

// mode must exactly match one of the four names NetworkConfig::toString produces. For example,
// "hostOnly" decodes but "hostonly" fails. The bridged interface is optional for every mode and is
// not checked against the mode here.
NetworkConfig decodeNetwork(const JsonValue &value, const QStringList &path)
{
    const JsonObjectReader reader(value, path);
    NetworkConfig config;
    const QString mode = reader.required<QString>(QStringLiteral("mode"));
    const auto parsed = NetworkConfig::modeFromString(mode);
    if (!parsed)
        invalidConfigRawValue(reader.pathTo(QStringLiteral("mode")), QStringLiteral("Mode"), mode);
    config.mode = *parsed;
    config.bridgedInterfaceIdentifier = reader.optional<QString>(QStringLiteral("bridgedInterfaceIdentifier"));
    return config;
}

// Unlike the other helpers, windowsGraphics is a bare string rather than an object, so it is
// decoded straight from the value, and the key's own path is used for errors.
WindowsGraphicsMode decodeGraphics(const JsonValue &value, const QStringList &path)
{
    const QString text = JsonObjectReader::decode<QString>(value, path);
    const auto mode = windowsGraphicsModeFromString(text);
    if (!mode)
        invalidConfigRawValue(path, QStringLiteral("WindowsGraphicsMode"), text);
    return *mode;
}

QList<PortForwardRule> decodeRules(const JsonValue &value, const QStringList &path)
{
    // A value that is not an array goes to typeMismatch with Array as the expected type. Elements
    // are decoded in order, and each path gains an "Index N" segment, so a bad third rule reports
    // portForwards, Index 2.
    const JsonArray *array = value.array();
    if (!array)
        JsonObjectReader::typeMismatch(path, QStringLiteral("Array"));
    QList<PortForwardRule> rules;
    int index = 0;
    for (const JsonValue &element : *array)
        rules.append(PortForwardRule::fromJson(element, path + QStringList{QStringLiteral("Index %1").arg(index++)}));
    return rules;
}

} // namespace

// These names are the stored spelling and modeFromString matches against them, so renaming one
// stops documents using the old name from decoding.
QString NetworkConfig::toString(Mode mode)
{
    switch (mode) {
    case Mode::nat: return QStringLiteral("nat");
    case Mode::bridged: return QStringLiteral("bridged");
    case Mode::isolated: return QStringLiteral("isolated");
    case Mode::hostOnly: return QStringLiteral("hostOnly");
    }
    // Reached only for a value outside the four enumerators, which gives an empty string.
    return {};
}

std::optional<NetworkConfig::Mode> NetworkConfig::modeFromString(const QString &text)
{
    // Round-trips through toString, so a new enumerator must also be added to this list or its
    // name will never decode.
    for (Mode mode : {Mode::nat, Mode::bridged, Mode::isolated, Mode::hostOnly}) {
        if (toString(mode) == text)
            return mode;
    }
    return std::nullopt;
}

std::pair<NetworkConfig::Mode, QString>
NetworkConfig::editorSelection(const std::optional<NetworkConfig> &config)
{
    // With no network config the editor shows NAT, and non-bridged modes pass through with no
    // interface. A bridged config whose identifier is missing or only whitespace also falls back
    // to NAT, so {bridged, "  "} gives {nat, ""}. Otherwise the identifier is returned untrimmed.
    if (!config)
        return {Mode::nat, QString()};
    if (config->mode != Mode::bridged)
        return {config->mode, QString()};
    const QString identifier = config->bridgedInterfaceIdentifier.value_or(QString());
    if (identifier.trimmed().isEmpty())
        return {Mode::nat, QString()};
    return {Mode::bridged, identifier};
}

QString rawValue(WindowsGraphicsMode mode)
{
    // Any value other than accelerated maps to "basic".
    return mode == WindowsGraphicsMode::accelerated ? QStringLiteral("accelerated") : QStringLiteral("basic");
}

std::optional<WindowsGraphicsMode> windowsGraphicsModeFromString(const QString &text)
{
    // Exact, case-sensitive matching: "Basic" gives nothing.
    if (text == QLatin1String("basic"))
        return WindowsGraphicsMode::basic;
    if (text == QLatin1String("accelerated"))
        return WindowsGraphicsMode::accelerated;
    return std::nullopt;
}

bool HalvaneVMConfig::isGraphicsAccelerated() const
{
    // A non-Windows config may still hold a windowsGraphics value but never counts as accelerated.
    // An unset windowsGraphics compares unequal to accelerated, so it counts as not accelerated.
    return os == VMOSType::windows && windowsGraphics == WindowsGraphicsMode::accelerated;
}

QList<PortForwardRule> HalvaneVMConfig::activePortForwards() const
{
    const QList<PortForwardRule> rules = portForwards.value_or(QList<PortForwardRule>());
    // Windows guests keep their rules whatever the network mode. Other guests lose every rule only
    // when a network is set and is isolated, and a missing network counts as not isolated. An
    // unset portForwards gives an empty list in every case.
    if (os == VMOSType::windows || !network || network->mode != NetworkConfig::Mode::isolated)
        return rules;
    return {};
}

JsonValue HalvaneVMConfig::toJson() const
{
    // Key names must match fromJson exactly. A key misspelled on either side is lost on the next
    // read, because fromJson ignores keys it does not know and leaves the optional field unset.
    JsonObjectBuilder b;
    b.set(QStringLiteral("version"), version)
        .set(QStringLiteral("os"), rawValue(os))
        .set(QStringLiteral("cpuCount"), cpuCount)
        .set(QStringLiteral("memoryBytes"), memoryBytes)
        .set(QStringLiteral("diskSizeBytes"), diskSizeBytes)
        .set(QStringLiteral("macAddress"), macAddress)
        .set(QStringLiteral("display"), JsonObject{{QStringLiteral("widthInPixels"), display.widthInPixels},
                                                   {QStringLiteral("heightInPixels"), display.heightInPixels},
                                                   {QStringLiteral("pixelsPerInch"), display.pixelsPerInch}});
    if (macPlatform)
        b.set(QStringLiteral("macPlatform"),
              JsonObjectBuilder()
                  .set(QStringLiteral("hardwareModelData"), macPlatform->hardwareModelData)
                  .set(QStringLiteral("machineIdentifierData"), macPlatform->machineIdentifierData)
                  .value());
    if (linuxPlatform)
        b.set(QStringLiteral("linuxPlatform"),
              JsonObjectBuilder().set(QStringLiteral("machineIdentifierData"), linuxPlatform->machineIdentifierData).value());
    if (windowsPlatform)
        b.set(QStringLiteral("windowsPlatform"),
              JsonObject{{QStringLiteral("machineType"), windowsPlatform->machineType},
                         {QStringLiteral("hasTPM"), windowsPlatform->hasTPM},
                         {QStringLiteral("hasSecureBoot"), windowsPlatform->hasSecureBoot}});
    b.set(QStringLiteral("linuxRosetta"), linuxRosetta)
        .set(QStringLiteral("linuxClipboard"), linuxClipboard)
        .set(QStringLiteral("linuxGuestAgent"), linuxGuestAgent)
        .set(QStringLiteral("linuxSecureBoot"), linuxSecureBoot)
        .set(QStringLiteral("windowsClipboard"), windowsClipboard);
    if (windowsShares)
        b.set(QStringLiteral("windowsShares"), JsonObject{{QStringLiteral("enabled"), windowsShares->enabled},
                                                          {QStringLiteral("hostPort"), windowsShares->hostPort},
                                                          {QStringLiteral("token"), windowsShares->token}});
    b.set(QStringLiteral("windowsFileDrop"), windowsFileDrop);
    if (windowsSSH)
        b.set(QStringLiteral("windowsSSH"), JsonObject{{QStringLiteral("enabled"), windowsSSH->enabled},
                                                       {QStringLiteral("hostPort"), windowsSSH->hostPort}});
    b.set(QStringLiteral("windowsDisplayDriverMissing"), windowsDisplayDriverMissing);
    if (windowsGraphics)
        b.set(QStringLiteral("windowsGraphics"), rawValue(*windowsGraphics));
    b.set(QStringLiteral("windowsGraphicsAutoDisabled"), windowsGraphicsAutoDisabled)
        .set(QStringLiteral("windowsDynamicResolution"), windowsDynamicResolution);
    if (network) {
        JsonObjectBuilder n;
        n.set(QStringLiteral("mode"), NetworkConfig::toString(network->mode))
            .set(QStringLiteral("bridgedInterfaceIdentifier"), network->bridgedInterfaceIdentifier);
        b.set(QStringLiteral("network"), n.value());
    }
    b.set(QStringLiteral("audioInput"), audioInput)
        .set(QStringLiteral("audioOutput"), audioOutput)
        .set(QStringLiteral("serialConsole"), serialConsole)
        .set(QStringLiteral("linuxCloudInit"), linuxCloudInit)
        .set(QStringLiteral("linuxDesktop"), linuxDesktop)
        .set(QStringLiteral("linuxNestedVirtualization"), linuxNestedVirtualization);
    // An unset list is omitted, while a set but empty list is written as an empty array, so the
    // two stay distinct after a round trip through fromJson.
    if (portForwards) {
        JsonArray rules;
        for (const PortForwardRule &rule : *portForwards)
            rules.push_back(rule.toJson());
        b.set(QStringLiteral("portForwards"), JsonValue(std::move(rules)));
    }
    return b.value();
}

HalvaneVMConfig HalvaneVMConfig::fromJson(const JsonValue &value)
{
    const JsonObjectReader r(value);
    HalvaneVMConfig c;
    // version is read but never compared with currentVersion, so any number is accepted.
    c.version = r.required<qint64>(QStringLiteral("version"));
    const QString os = r.required<QString>(QStringLiteral("os"));
    const auto osType = vmOSTypeFromString(os);
    if (!osType)
        invalidConfigRawValue(r.pathTo(QStringLiteral("os")), QStringLiteral("VMOSType"), os);
    c.os = *osType;
    c.cpuCount = r.required<qint64>(QStringLiteral("cpuCount"));
    c.memoryBytes = r.required<quint64>(QStringLiteral("memoryBytes"));
    c.diskSizeBytes = r.required<quint64>(QStringLiteral("diskSizeBytes"));
    c.macAddress = r.required<QString>(QStringLiteral("macAddress"));
    // display is required and decoded with its own path, so a missing width reports display,
    // widthInPixels.
    c.display = decodeDisplay(r.required<JsonValue>(QStringLiteral("display")), r.pathTo(QStringLiteral("display")));

    // Platform identities are optional and independent of os, so a document may carry none, one or
    // several of them.
    c.macPlatform = optionalNested<MacPlatformIdentity>(r, QStringLiteral("macPlatform"), decodeMacPlatform);
    c.linuxPlatform = optionalNested<LinuxPlatformIdentity>(r, QStringLiteral("linuxPlatform"), decodeLinuxPlatform);
    c.windowsPlatform =
        optionalNested<WindowsPlatformIdentity>(r, QStringLiteral("windowsPlatform"), decodeWindowsPlatform);
    c.linuxRosetta = r.optional<bool>(QStringLiteral("linuxRosetta"));
    c.linuxClipboard = r.optional<bool>(QStringLiteral("linuxClipboard"));
    c.linuxGuestAgent = r.optional<bool>(QStringLiteral("linuxGuestAgent"));
    c.linuxSecureBoot = r.optional<bool>(QStringLiteral("linuxSecureBoot"));
    c.windowsClipboard = r.optional<bool>(QStringLiteral("windowsClipboard"));
    c.windowsShares = optionalNested<WindowsSharesConfig>(r, QStringLiteral("windowsShares"), decodeWindowsShares);
    c.windowsFileDrop = r.optional<bool>(QStringLiteral("windowsFileDrop"));
    c.windowsSSH = optionalNested<WindowsSSHConfig>(r, QStringLiteral("windowsSSH"), decodeWindowsSSH);
    c.windowsDisplayDriverMissing = r.optional<bool>(QStringLiteral("windowsDisplayDriverMissing"));
    c.windowsGraphics = optionalNested<WindowsGraphicsMode>(r, QStringLiteral("windowsGraphics"), decodeGraphics);
    c.windowsGraphicsAutoDisabled = r.optional<bool>(QStringLiteral("windowsGraphicsAutoDisabled"));
    c.windowsDynamicResolution = r.optional<bool>(QStringLiteral("windowsDynamicResolution"));
    c.network = optionalNested<NetworkConfig>(r, QStringLiteral("network"), decodeNetwork);
    c.audioInput = r.optional<bool>(QStringLiteral("audioInput"));
    c.audioOutput = r.optional<bool>(QStringLiteral("audioOutput"));
    c.serialConsole = r.optional<bool>(QStringLiteral("serialConsole"));
    c.linuxCloudInit = r.optional<bool>(QStringLiteral("linuxCloudInit"));
    c.linuxDesktop = r.optional<bool>(QStringLiteral("linuxDesktop"));
    c.linuxNestedVirtualization = r.optional<bool>(QStringLiteral("linuxNestedVirtualization"));
    c.portForwards = optionalNested<QList<PortForwardRule>>(r, QStringLiteral("portForwards"), decodeRules);
    return c;
}

// Parses the raw bytes and decodes them in one step; a failure at either stage propagates to the
// caller.
HalvaneVMConfig HalvaneVMConfig::decode(const QByteArray &data)
{
    return fromJson(parseJson(data));
}

void HalvaneVMConfig::write(const QString &path) const
{
    // toJson is evaluated before writeJsonFile is called, so an exception while building the
    // document happens before any write is attempted.
    writeJsonFile(path, toJson(), files::OwnerReadWrite);
}

} // namespace halvane
