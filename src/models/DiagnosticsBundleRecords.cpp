/*
 * Converts each diagnostics bundle record to and from the project's JSON value type. There is one
 * struct per bundle file, plus the storage-entry and VM-entry elements nested inside them. Every
 * toJson chains a JsonObjectBuilder and every fromJson pulls fields from a JsonObjectReader. Every
 * key, whether written, read or listed in jsonKeyOrder, is built by one helper, so all three spell
 * a key the same way. The storage snapshot nests its entries as an array of entry objects and
 * decodes them back one element at a time.
 */
#include "models/DiagnosticsBundleRecords.h"

#include "core/json/JsonCodec.h"

namespace halvane {

namespace {

// Keys are plain ASCII literals, so Latin-1 decoding gives them unchanged; a key renamed here must
// be renamed in its builder call, its reader call and its key-order list alike.
QString diagnosticsRecordKey(const char *name)
{
    return QString::fromLatin1(name);
}

} // namespace

JsonValue DiagnosticsSettingsSnapshot::toJson() const
{
    return JsonObjectBuilder()
        .set(diagnosticsRecordKey("storagePath"), JsonValue(storagePath))
        .set(diagnosticsRecordKey("backendMode"), JsonValue(backendMode))
        .value();
}

DiagnosticsSettingsSnapshot DiagnosticsSettingsSnapshot::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    // A braced list is evaluated left to right, so when both keys are missing the error raised is
    // for storagePath; the two values fill the fields in declaration order.
    return {reader.required<QString>(diagnosticsRecordKey("storagePath")),
            reader.required<QString>(diagnosticsRecordKey("backendMode"))};
}

QStringList DiagnosticsSettingsSnapshot::jsonKeyOrder()
{
    return {diagnosticsRecordKey("storagePath"), diagnosticsRecordKey("backendMode")};
}

JsonValue DiagnosticsSystemSnapshot::toJson() const
{
    return JsonObjectBuilder()
        .set(diagnosticsRecordKey("bundleIdentifier"), JsonValue(bundleIdentifier))
        .set(diagnosticsRecordKey("appVersion"), JsonValue(appVersion))
        .set(diagnosticsRecordKey("backendVersion"), backendVersion)
        .set(diagnosticsRecordKey("macOSVersion"), JsonValue(macOSVersion))
        .set(diagnosticsRecordKey("hardwareModel"), JsonValue(hardwareModel))
        .set(diagnosticsRecordKey("exportedAt"), exportedAt)
        .value();
}

DiagnosticsSystemSnapshot DiagnosticsSystemSnapshot::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    DiagnosticsSystemSnapshot snapshot;
    snapshot.bundleIdentifier = reader.required<QString>(diagnosticsRecordKey("bundleIdentifier"));
    snapshot.appVersion = reader.required<QString>(diagnosticsRecordKey("appVersion"));
    // optional gives nullopt when the key is absent, so a bundle written without a backend version
    // still decodes; the other five keys stay required.
    snapshot.backendVersion = reader.optional<QString>(diagnosticsRecordKey("backendVersion"));
    snapshot.macOSVersion = reader.required<QString>(diagnosticsRecordKey("macOSVersion"));
    snapshot.hardwareModel = reader.required<QString>(diagnosticsRecordKey("hardwareModel"));
    snapshot.exportedAt = reader.required<QDateTime>(diagnosticsRecordKey("exportedAt"));
    return snapshot;
}

QStringList DiagnosticsSystemSnapshot::jsonKeyOrder()
{
    return {diagnosticsRecordKey("bundleIdentifier"), diagnosticsRecordKey("appVersion"),
            diagnosticsRecordKey("backendVersion"),   diagnosticsRecordKey("macOSVersion"),
            diagnosticsRecordKey("hardwareModel"),    diagnosticsRecordKey("exportedAt")};
}

JsonValue DiagnosticsStorageEntry::toJson() const
{
    return JsonObjectBuilder()
        .set(diagnosticsRecordKey("name"), JsonValue(name))
        .set(diagnosticsRecordKey("path"), JsonValue(path))
        .set(diagnosticsRecordKey("isDirectory"), JsonValue(isDirectory))
        .set(diagnosticsRecordKey("fileSize"), JsonValue(fileSize))
        .value();
}

DiagnosticsStorageEntry DiagnosticsStorageEntry::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    return {reader.required<QString>(diagnosticsRecordKey("name")),
            reader.required<QString>(diagnosticsRecordKey("path")),
            reader.required<bool>(diagnosticsRecordKey("isDirectory")),
            reader.required<qint64>(diagnosticsRecordKey("fileSize"))};
}

JsonValue DiagnosticsStorageSnapshot::toJson() const
{
    JsonArray entryValues;
    // Entries are written in list order, and an empty list still writes the key with an empty
    // array rather than leaving it out.
    for (const DiagnosticsStorageEntry &entry : entries)
        entryValues.push_back(entry.toJson());
    return JsonObjectBuilder()
        .set(diagnosticsRecordKey("storagePath"), JsonValue(storagePath))
        .set(diagnosticsRecordKey("exists"), JsonValue(exists))
        .set(diagnosticsRecordKey("entries"), JsonValue(std::move(entryValues)))
        .value();
}

DiagnosticsStorageSnapshot DiagnosticsStorageSnapshot::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    DiagnosticsStorageSnapshot snapshot;
    snapshot.storagePath = reader.required<QString>(diagnosticsRecordKey("storagePath"));
    snapshot.exists = reader.required<bool>(diagnosticsRecordKey("exists"));
    // The whole array is read first, then each element is decoded in order. The first bad element
    // throws out of DiagnosticsStorageEntry::fromJson, so no partial snapshot is returned. An
    // empty array gives an empty list.
    const auto entryValues = reader.required<std::vector<JsonValue>>(diagnosticsRecordKey("entries"));
    for (const JsonValue &entryValue : entryValues)
        snapshot.entries.append(DiagnosticsStorageEntry::fromJson(entryValue));
    return snapshot;
}

QStringList DiagnosticsStorageSnapshot::jsonKeyOrder()
{
    // DiagnosticsStorageEntry has no key list of its own, so its keys name, path, isDirectory and
    // fileSize follow the three outer keys here and also cover the objects inside entries.
    return {diagnosticsRecordKey("storagePath"), diagnosticsRecordKey("exists"),
            diagnosticsRecordKey("entries"),     diagnosticsRecordKey("name"),
            diagnosticsRecordKey("path"),        diagnosticsRecordKey("isDirectory"),
            diagnosticsRecordKey("fileSize")};
}

JsonValue DiagnosticsEngineMetadata::toJson() const
{
    return JsonObjectBuilder()
        .set(diagnosticsRecordKey("engineVersion"), JsonValue(engineVersion))
        .set(diagnosticsRecordKey("exportedAt"), exportedAt)
        .value();
}

DiagnosticsEngineMetadata DiagnosticsEngineMetadata::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    return {reader.required<QString>(diagnosticsRecordKey("engineVersion")),
            reader.required<QDateTime>(diagnosticsRecordKey("exportedAt"))};
}

QStringList DiagnosticsEngineMetadata::jsonKeyOrder()
{
    return {diagnosticsRecordKey("engineVersion"), diagnosticsRecordKey("exportedAt")};
}

JsonValue DiagnosticsVMBundleEntry::toJson() const
{
    return JsonObjectBuilder()
        .set(diagnosticsRecordKey("name"), JsonValue(name))
        .set(diagnosticsRecordKey("path"), JsonValue(path))
        .set(diagnosticsRecordKey("os"), os)
        .set(diagnosticsRecordKey("cpuCount"), cpuCount)
        .set(diagnosticsRecordKey("memoryBytes"), memoryBytes)
        .set(diagnosticsRecordKey("diskSizeBytes"), diskSizeBytes)
        .value();
}

DiagnosticsVMBundleEntry DiagnosticsVMBundleEntry::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    DiagnosticsVMBundleEntry entry;
    entry.name = reader.required<QString>(diagnosticsRecordKey("name"));
    entry.path = reader.required<QString>(diagnosticsRecordKey("path"));
    // Each of the four is read on its own, so an entry may carry any mix of them; a missing one
    // stays nullopt and is left out again by toJson.
    entry.os = reader.optional<QString>(diagnosticsRecordKey("os"));
    entry.cpuCount = reader.optional<qint64>(diagnosticsRecordKey("cpuCount"));
    entry.memoryBytes = reader.optional<qint64>(diagnosticsRecordKey("memoryBytes"));
    entry.diskSizeBytes = reader.optional<qint64>(diagnosticsRecordKey("diskSizeBytes"));
    return entry;
}

QStringList DiagnosticsVMBundleEntry::jsonKeyOrder()
{
    return {diagnosticsRecordKey("name"),     diagnosticsRecordKey("path"),
            diagnosticsRecordKey("os"),       diagnosticsRecordKey("cpuCount"),
            diagnosticsRecordKey("memoryBytes"), diagnosticsRecordKey("diskSizeBytes")};
}

} // namespace halvane
