/*
 * Reads and writes the two JSON documents of a backup package, the manifest and the record
 * snapshot, and turns a snapshot back into a new library record. A snapshot is taken from a live
 * VMRecord and written with toJson. It is read back with decode or fromJson, and then
 * makeRestoredVM builds a record whose file paths are moved from the old bundle folder into the
 * restored one by relocate. imagesOutsideBundle applies the same relocate test to list the paths
 * that this step drops. Every decoding failure throws JsonDecodingError with the path of the
 * field.
 */
#include "models/VMBackupDocuments.h"

#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "models/VMRecord.h"

#include <QDir>
#include <QUuid>

namespace halvane {

namespace {

// The value is read as a string first, so a non-string gives a type error. Only then is its form
// checked: a string with fractional seconds becomes a data-corrupted error at this key.
QDateTime backupDocumentsDate(const JsonObjectReader &reader, const QString &key)
{
    const QString text = reader.required<QString>(key);
    if (std::optional<QDateTime> date = backupJson::toWholeSecondDate(text))
        return *date;
    throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, reader.pathTo(key),
                            QStringLiteral("Expected date string to be ISO8601-formatted."));
}

JsonArray backupDocumentsStrings(const QStringList &list)
{
    JsonArray array;
    // Reserving the full size means appending each item never reallocates.
    array.reserve(size_t(list.size()));
    for (const QString &item : list)
        array.emplace_back(item);
    return array;
}

QStringList backupDocumentsStringList(const std::vector<QString> &items)
{
    return QStringList(items.begin(), items.end());
}

// An absolute, cleaned path: a relative one is taken from the current folder, as a file URL
// made from it would be.
QStringList backupDocumentsComponents(const QString &path)
{
    // A relative path such as "a/../b", with the current folder "/work", becomes "/work/b" and
    // then ["work", "b"]. SkipEmptyParts drops the empty part before the leading slash, so "/"
    // alone gives an empty list.
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
    return QDir::cleanPath(absolute).split(u'/', Qt::SkipEmptyParts);
}

} // namespace

namespace backupJson {

std::optional<QDateTime> toWholeSecondDate(const QString &text)
{
    // Any '.' refuses the text before the general parser sees it, which is how fractional seconds
    // are kept out.
    if (text.contains(u'.'))
        return std::nullopt;
    return jsonText::toDate(text);
}

QByteArray encode(const JsonValue &document)
{
    return writeJson(document, JsonFormat::Pretty);
}

} // namespace backupJson

JsonValue VMBackupManifest::toJson() const
{
    return JsonObjectBuilder()
        .set(QStringLiteral("formatVersion"), formatVersion)
        .set(QStringLiteral("createdAt"), createdAt)
        .set(QStringLiteral("appVersion"), appVersion)
        .set(QStringLiteral("engineVersion"), engineVersion)
        .set(QStringLiteral("originalName"), originalName)
        .set(QStringLiteral("originalDirectoryName"), originalDirectoryName)
        .set(QStringLiteral("originalVMPath"), originalVMPath)
        .set(QStringLiteral("uncompressedBytes"), uncompressedBytes)
        .value();
}

VMBackupManifest VMBackupManifest::fromJson(const JsonValue &value)
{
    const JsonObjectReader r(value);
    VMBackupManifest m;
    m.formatVersion = r.required<qint64>(QStringLiteral("formatVersion"));
    m.createdAt = backupDocumentsDate(r, QStringLiteral("createdAt"));
    m.appVersion = r.required<QString>(QStringLiteral("appVersion"));
    const std::optional<QString> engine = r.optional<QString>(QStringLiteral("engineVersion"));
    const std::optional<QString> lume = r.optional<QString>(QStringLiteral("bundledLumeVersion"));
    // With both keys present, "engineVersion" wins. With only the older key, its value is used.
    // With neither key, unknownVersion is used.
    m.engineVersion = engine ? *engine : lume.value_or(unknownVersion);
    m.originalName = r.required<QString>(QStringLiteral("originalName"));
    m.originalDirectoryName = r.required<QString>(QStringLiteral("originalDirectoryName"));
    m.originalVMPath = r.required<QString>(QStringLiteral("originalVMPath"));
    // A missing key leaves the size unknown rather than zero.
    m.uncompressedBytes = r.optional<quint64>(QStringLiteral("uncompressedBytes"));
    return m;
}

VMBackupManifest VMBackupManifest::decode(const QByteArray &data)
{
    return fromJson(parseJson(data));
}

VMBackupRecordSnapshot::VMBackupRecordSnapshot(const VMRecord &vm)
    : name(vm.name()),
      osType(vm.osType()),
      osVersionLabel(vm.osVersionLabel()),
      vmPath(vm.vmPath()),
      diskSizeBytes(vm.diskSizeBytes()),
      memoryMB(vm.memoryMB()),
      cpuCount(vm.cpuCount()),
      imageSource(vm.imageSource()),
      sharedFolders(vm.sharedFolders()),
      pendingInstallerImagePath(vm.pendingInstallerImagePath()),
      mountedImages(vm.mountedImages().value_or(QStringList())),
      usbStorageDevices(vm.usbStorageDevices().value_or(QStringList())),
      displayResolution(vm.displayResolution()),
      tags(vm.tags()),
      notes(vm.notes())
{
}

JsonValue VMBackupRecordSnapshot::toJson() const
{
    JsonArray folders;
    for (const SharedFolder &folder : sharedFolders)
        folders.push_back(folder.toJson());
    JsonObjectBuilder builder;
    builder.set(QStringLiteral("name"), name)
        .set(QStringLiteral("osType"), rawValue(osType))
        .set(QStringLiteral("osVersionLabel"), osVersionLabel)
        .set(QStringLiteral("vmPath"), vmPath)
        .set(QStringLiteral("diskSizeBytes"), diskSizeBytes)
        .set(QStringLiteral("memoryMB"), memoryMB)
        .set(QStringLiteral("cpuCount"), cpuCount)
        .set(QStringLiteral("imageSource"), imageSource)
        .set(QStringLiteral("sharedFolders"), JsonValue(std::move(folders)))
        .set(QStringLiteral("pendingInstallerImagePath"), pendingInstallerImagePath)
        .set(QStringLiteral("mountedImages"), JsonValue(backupDocumentsStrings(mountedImages)))
        .set(QStringLiteral("usbStorageDevices"), JsonValue(backupDocumentsStrings(usbStorageDevices)))
        .set(QStringLiteral("notes"), notes);
    // These two keys are written only when set, which is why fromJson reads both as optional.
    if (displayResolution)
        builder.set(QStringLiteral("displayResolution"), displayResolution->toJson());
    if (tags)
        builder.set(QStringLiteral("tags"), JsonValue(backupDocumentsStrings(*tags)));
    return builder.value();
}

VMBackupRecordSnapshot VMBackupRecordSnapshot::fromJson(const JsonValue &value)
{
    const JsonObjectReader r(value);
    VMBackupRecordSnapshot s;
    s.name = r.required<QString>(QStringLiteral("name"));
    const QString os = QStringLiteral("osType");
    // The value is taken raw and decoded with the key's own path, so an unknown OS string is
    // reported at "osType".
    s.osType = decodeVMOSType(r.required<JsonValue>(os), r.pathTo(os));
    s.osVersionLabel = r.optional<QString>(QStringLiteral("osVersionLabel"));
    s.vmPath = r.required<QString>(QStringLiteral("vmPath"));
    s.diskSizeBytes = r.required<qint64>(QStringLiteral("diskSizeBytes"));
    s.memoryMB = r.required<int>(QStringLiteral("memoryMB"));
    s.cpuCount = r.required<int>(QStringLiteral("cpuCount"));
    s.imageSource = r.optional<QString>(QStringLiteral("imageSource"));
    const QString folders = QStringLiteral("sharedFolders");
    const JsonValue foldersValue = r.required<JsonValue>(folders);
    const JsonArray *array = foldersValue.array();
    if (!array)
        JsonObjectReader::typeMismatch(r.pathTo(folders), QStringLiteral("Array"));
    int index = 0;
    for (const JsonValue &folder : *array)
        s.sharedFolders.append(SharedFolder::fromJson(
            folder, r.pathTo(folders) + QStringList{QStringLiteral("Index %1").arg(index++)}));
    s.pendingInstallerImagePath = r.optional<QString>(QStringLiteral("pendingInstallerImagePath"));
    // Both media lists are required here, matching toJson, which always writes them, possibly
    // empty.
    s.mountedImages = backupDocumentsStringList(r.required<std::vector<QString>>(QStringLiteral("mountedImages")));
    s.usbStorageDevices =
        backupDocumentsStringList(r.required<std::vector<QString>>(QStringLiteral("usbStorageDevices")));
    const QString display = QStringLiteral("displayResolution");
    if (const std::optional<JsonValue> resolution = r.optional<JsonValue>(display))
        s.displayResolution = DisplayResolution::fromJson(*resolution, r.pathTo(display));
    if (const auto tags = r.optional<std::vector<QString>>(QStringLiteral("tags")))
        s.tags = backupDocumentsStringList(*tags);
    s.notes = r.optional<QString>(QStringLiteral("notes"));
    return s;
}

VMBackupRecordSnapshot VMBackupRecordSnapshot::decode(const QByteArray &data)
{
    return fromJson(parseJson(data));
}

std::optional<QString> VMBackupRecordSnapshot::relocate(const QString &path, const QString &oldRoot,
                                                         const QString &newRoot)
{
    const QStringList root = backupDocumentsComponents(oldRoot);
    const QStringList components = backupDocumentsComponents(path);
    // When the root has as many components as the path, or more, the path is the root itself or
    // lies outside it. This keeps the result strictly inside.
    if (root.size() >= components.size())
        return std::nullopt;
    for (qsizetype i = 0; i < root.size(); ++i) {
        // Components are compared whole and case-sensitively, so "/vm/AB" does not lie inside
        // "/vm/A" even though it starts with the same text.
        if (root[i] != components[i])
            return std::nullopt;
    }
    // Example: oldRoot "/vm/A", path "/vm/A/d/x.img", newRoot "/r/B/". cleanPath yields "/r/B",
    // then "/d" and "/x.img" are appended to give "/r/B/d/x.img". newRoot is cleaned but not made
    // absolute.
    QString result = QDir::cleanPath(newRoot);
    for (qsizetype i = root.size(); i < components.size(); ++i) {
        // When newRoot is "/", cleanPath keeps its trailing slash, and this check prevents a
        // doubled "//".
        if (!result.endsWith(u'/'))
            result += u'/';
        result += components[i];
    }
    return result;
}

std::shared_ptr<VMRecord> VMBackupRecordSnapshot::makeRestoredVM(const QString &restoredName,
                                                                 const QString &restoredPath,
                                                                 const QDateTime &now) const
{
    QList<SharedFolder> folders;
    // Each folder is taken by value so its path can be rewritten. A folder outside the old bundle
    // is dropped entirely, not kept with its old path.
    for (SharedFolder folder : sharedFolders) {
        if (std::optional<QString> moved = relocate(folder.localPath, vmPath, restoredPath)) {
            folder.localPath = *moved;
            folders.append(folder);
        }
    }
    std::optional<QString> installer;
    if (pendingInstallerImagePath)
        installer = relocate(*pendingInstallerImagePath, vmPath, restoredPath);
    const auto relocatedList = [&](const QStringList &paths) {
        QStringList moved;
        for (const QString &path : paths) {
            if (std::optional<QString> target = relocate(path, vmPath, restoredPath))
                moved.append(*target);
        }
        return moved;
    };

    // restoredPath serves both as the record's bundle path and as the root that every kept
    // reference was moved under, so the two stay consistent.
    auto record = std::make_shared<VMRecord>(QUuid::createUuid(), restoredName, osType, osVersionLabel,
                                             BackendMode::native, restoredPath, diskSizeBytes, memoryMB, cpuCount,
                                             VMStatus::stopped, imageSource, folders, installer,
                                             relocatedList(mountedImages), relocatedList(usbStorageDevices),
                                             displayResolution);
    // The snapshot holds no timestamps, so both are set to the one `now`.
    record->setCreatedAt(now);
    record->setUpdatedAt(now);
    // A snapshot without tags restores with an empty tag list.
    record->setTags(tags.value_or(QStringList()));
    record->setNotes(notes);
    return record;
}

QList<VMBackupLeftOutImage> VMBackupRecordSnapshot::imagesOutsideBundle() const
{
    QList<VMBackupLeftOutImage> images;
    // A path equal to vmPath itself is also listed, since relocate accepts only paths strictly
    // inside.
    const auto add = [&](VMBackupLeftOutImage::Kind kind, const QString &path) {
        // The new root does not matter: only whether the path lies inside the old one.
        if (!relocate(path, vmPath, vmPath))
            images.append({kind, path});
    };
    for (const QString &path : mountedImages)
        add(VMBackupLeftOutImage::Kind::mountedImage, path);
    for (const QString &path : usbStorageDevices)
        add(VMBackupLeftOutImage::Kind::usbStorage, path);
    if (pendingInstallerImagePath)
        add(VMBackupLeftOutImage::Kind::installer, *pendingInstallerImagePath);
    return images;
}

} // namespace halvane
