/*
 * Converts snapshot kinds and storage modes to and from their stored strings, builds VMSnapshot
 * records whose setters emit changed() with the affected field, computes the configuration
 * fingerprint, and maps a record to and from SnapshotMetadata JSON. A record keeps kind, storage
 * and takenWhileRunning as raw optional values, and SnapshotMetadata copies kind and storage
 * verbatim, so text this code does not recognise survives a round trip. Only the kind() and
 * storage() getters interpret those texts, falling back to manual and clone.
 */
#include "models/VMSnapshot.h"

#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

#include <QCryptographicHash>

namespace halvane {

QString rawValue(VMSnapshotKind kind)
{
    // The enum has two values, so anything that is not automatic is spelled "manual".
    return kind == VMSnapshotKind::automatic ? QStringLiteral("automatic") : QStringLiteral("manual");
}

// Exact, case-sensitive match; any other text, including an empty one, gives nullopt rather than
// the manual default that kind() uses.
std::optional<VMSnapshotKind> vmSnapshotKindFromString(const QString &text)
{
    if (text == QLatin1String("manual"))
        return VMSnapshotKind::manual;
    if (text == QLatin1String("automatic"))
        return VMSnapshotKind::automatic;
    return std::nullopt;
}

QString rawValue(VMSnapshotStorage storage)
{
    switch (storage) {
    case VMSnapshotStorage::clone: return QStringLiteral("clone");
    case VMSnapshotStorage::chain: return QStringLiteral("chain");
    case VMSnapshotStorage::layered: return QStringLiteral("layered");
    }
    // Reached only for a value outside the three enumerators; the empty result is never matched by
    // vmSnapshotStorageFromString.
    return {};
}

std::optional<VMSnapshotStorage> vmSnapshotStorageFromString(const QString &text)
{
    // Parses by comparing against rawValue, so writing and reading share one spelling; a new
    // enumerator must also be added to this list or it can never be parsed.
    for (VMSnapshotStorage storage : {VMSnapshotStorage::clone, VMSnapshotStorage::chain, VMSnapshotStorage::layered}) {
        if (rawValue(storage) == text)
            return storage;
    }
    return std::nullopt;
}

VMSnapshot::VMSnapshot(const QUuid &id, const QUuid &vmID, const QString &name, bool includesRAMState,
                       VMOSType guestOSType, const QString &configHash, qint64 logicalDiskSizeBytes,
                       const std::optional<QString> &note, const QDateTime &createdAt, VMSnapshotKind kind,
                       VMSnapshotStorage storage, const std::optional<QUuid> &parentSnapshotID,
                       bool takenWhileRunning, QObject *parent)
    : QObject(parent)
{
    // Enums are stored as their raw strings, and the bool is wrapped into the optional, so a
    // record built here always has kindRaw, storageRaw and takenWhileRunningRaw set.
    m_fields.id = id;
    m_fields.vmID = vmID;
    m_fields.name = name;
    m_fields.note = note;
    m_fields.includesRAMState = includesRAMState;
    m_fields.guestOSTypeRaw = rawValue(guestOSType);
    m_fields.configHash = configHash;
    m_fields.logicalDiskSizeBytes = logicalDiskSizeBytes;
    m_fields.createdAt = createdAt;
    m_fields.kindRaw = rawValue(kind);
    m_fields.storageRaw = rawValue(storage);
    m_fields.parentSnapshotID = parentSnapshotID;
    m_fields.takenWhileRunningRaw = takenWhileRunning;
}

// Unlike the other constructor, this takes fields as given, so raw values may be unset or hold
// unknown text.
VMSnapshot::VMSnapshot(Fields fields, QObject *parent) : QObject(parent), m_fields(std::move(fields)) {}

template<typename T>
void VMSnapshot::assign(T &member, const T &value, Field field)
{
    // Emits on every call, even when the new value equals the old one.
    member = value;
    Q_EMIT changed(field);
}

// Only these eight fields are settable; id, name aside, createdAt, guestOSTypeRaw, configHash and
// logicalDiskSizeBytes are fixed once constructed.
void VMSnapshot::setVmID(const QUuid &v) { assign(m_fields.vmID, v, Field::vmID); }
void VMSnapshot::setName(const QString &v) { assign(m_fields.name, v, Field::name); }
void VMSnapshot::setNote(const std::optional<QString> &v) { assign(m_fields.note, v, Field::note); }
void VMSnapshot::setIncludesRAMState(bool v) { assign(m_fields.includesRAMState, v, Field::includesRAMState); }
void VMSnapshot::setTakenWhileRunningRaw(const std::optional<bool> &v)
{
    assign(m_fields.takenWhileRunningRaw, v, Field::takenWhileRunningRaw);
}
void VMSnapshot::setParentSnapshotID(const std::optional<QUuid> &v) { assign(m_fields.parentSnapshotID, v, Field::parentSnapshotID); }
void VMSnapshot::setKindRaw(const std::optional<QString> &v) { assign(m_fields.kindRaw, v, Field::kindRaw); }
void VMSnapshot::setStorageRaw(const std::optional<QString> &v) { assign(m_fields.storageRaw, v, Field::storageRaw); }

VMSnapshotKind VMSnapshot::kind() const
{
    // An unset optional never equals the literal, so it reads as manual; so does any other
    // spelling, such as "Automatic".
    return m_fields.kindRaw == QStringLiteral("automatic") ? VMSnapshotKind::automatic : VMSnapshotKind::manual;
}

VMSnapshotStorage VMSnapshot::storage() const
{
    if (m_fields.storageRaw == QStringLiteral("chain"))
        return VMSnapshotStorage::chain;
    if (m_fields.storageRaw == QStringLiteral("layered"))
        return VMSnapshotStorage::layered;
    // Unset, "clone" and any unrecognised text all give clone.
    return VMSnapshotStorage::clone;
}

QString VMSnapshot::configHash(const HalvaneVMConfig &config)
{
    // Works on a copy so the caller's config is untouched; resetting the three optionals makes two
    // configs that differ only in them hash the same.
    HalvaneVMConfig copy = config;
    copy.windowsGraphicsAutoDisabled.reset();
    copy.windowsDynamicResolution.reset();
    copy.portForwards.reset();
    QByteArray text;
    // When serialising throws, the empty byte array is hashed, so every config that fails to
    // serialise gets one and the same digest.
    try {
        text = writeJson(copy.toJson(), JsonFormat::Compact);
    } catch (...) {
        text.clear();
    }
    // toHex yields lower-case hex, which is plain ASCII and so converts losslessly with
    // fromLatin1.
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

SnapshotMetadata::SnapshotMetadata(const VMSnapshot &snapshot)
{
    const VMSnapshot::Fields &f = snapshot.fields();
    id = f.id;
    name = f.name;
    createdAt = f.createdAt;
    includesRAMState = f.includesRAMState;
    // Exact matches only; any other text, including empty, becomes linux.
    if (f.guestOSTypeRaw == QLatin1String("macos"))
        guestOSType = VMOSType::macOS;
    else if (f.guestOSTypeRaw == QLatin1String("windows"))
        guestOSType = VMOSType::windows;
    else
        guestOSType = VMOSType::linux;
    configHash = f.configHash;
    logicalDiskSizeBytes = f.logicalDiskSizeBytes;
    note = f.note;
    // Kind and storage are copied raw, not normalised, so an unknown spelling reaches meta.json
    // unchanged.
    kind = f.kindRaw;
    storage = f.storageRaw;
    parentSnapshotID = f.parentSnapshotID;
    takenWhileRunning = f.takenWhileRunningRaw;
}

JsonValue SnapshotMetadata::toJson() const
{
    // formatVersion is written as held, so metadata decoded from an older file writes back its old
    // number; new metadata carries writtenFormatVersion.
    return JsonObjectBuilder()
        .set(QStringLiteral("formatVersion"), formatVersion)
        .set(QStringLiteral("id"), id)
        .set(QStringLiteral("name"), name)
        .set(QStringLiteral("createdAt"), createdAt)
        .set(QStringLiteral("includesRAMState"), includesRAMState)
        .set(QStringLiteral("guestOSType"), rawValue(guestOSType))
        .set(QStringLiteral("configHash"), configHash)
        .set(QStringLiteral("logicalDiskSizeBytes"), logicalDiskSizeBytes)
        .set(QStringLiteral("note"), note)
        .set(QStringLiteral("kind"), kind)
        .set(QStringLiteral("storage"), storage)
        .set(QStringLiteral("parentSnapshotID"), parentSnapshotID)
        .set(QStringLiteral("takenWhileRunning"), takenWhileRunning)
        .value();
}

SnapshotMetadata SnapshotMetadata::fromJson(const JsonValue &value)
{
    const JsonObjectReader r(value);
    SnapshotMetadata m;
    // formatVersion is read but not compared with writtenFormatVersion here.
    m.formatVersion = r.required<qint64>(QStringLiteral("formatVersion"));
    m.id = r.required<QUuid>(QStringLiteral("id"));
    m.name = r.required<QString>(QStringLiteral("name"));
    m.createdAt = r.required<QDateTime>(QStringLiteral("createdAt"));
    m.includesRAMState = r.required<bool>(QStringLiteral("includesRAMState"));
    const QString os = QStringLiteral("guestOSType");
    // The value is taken as raw JSON and decoded with its key's path, so a bad OS value can be
    // reported at "guestOSType".
    m.guestOSType = decodeVMOSType(r.required<JsonValue>(os), r.pathTo(os));
    m.configHash = r.required<QString>(QStringLiteral("configHash"));
    m.logicalDiskSizeBytes = r.required<qint64>(QStringLiteral("logicalDiskSizeBytes"));
    // Absent optional keys become nullopt; a missing required key makes the reader throw.
    m.note = r.optional<QString>(QStringLiteral("note"));
    m.kind = r.optional<QString>(QStringLiteral("kind"));
    m.storage = r.optional<QString>(QStringLiteral("storage"));
    m.parentSnapshotID = r.optional<QUuid>(QStringLiteral("parentSnapshotID"));
    m.takenWhileRunning = r.optional<bool>(QStringLiteral("takenWhileRunning"));
    return m;
}

SnapshotMetadata SnapshotMetadata::decode(const QByteArray &data)
{
    // Parse errors from parseJson propagate to the caller before any field is read.
    return fromJson(parseJson(data));
}

} // namespace halvane
