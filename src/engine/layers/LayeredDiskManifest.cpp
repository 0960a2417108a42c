/*
 * Encodes and decodes the layered-disk manifest as JSON and checks its layer entries. read()
 * parses a size-limited file and hands it to fromJson(), which refuses any entry isValidEntry()
 * rejects. entry() builds entries in the same "Layers/<name>" form that isValidEntry() accepts, so
 * written manifests read back.
 */
#include "engine/layers/LayeredDiskManifest.h"

#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "engine/layers/LayeredBundleLayout.h"

namespace halvane {

namespace {

// A manifest lists at most a few dozen layers; anything near this is not one of ours.
constexpr qint64 MaximumManifestBytes = 1024 * 1024;

} // namespace

JsonValue LayeredDiskManifest::toJson() const
{
    JsonArray entries;
    for (const QString &layer : layers)
        entries.emplace_back(layer);
    return JsonObjectBuilder()
        .set(QStringLiteral("formatVersion"), formatVersion)
        .set(QStringLiteral("layers"), JsonValue(std::move(entries)))
        .set(QStringLiteral("virtualSizeBytes"), virtualSizeBytes)
        .value();
}

LayeredDiskManifest LayeredDiskManifest::fromJson(const JsonValue &value, const QStringList &codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    LayeredDiskManifest manifest;
    manifest.formatVersion = reader.required<qint64>(QStringLiteral("formatVersion"));
    const auto entries = reader.required<std::vector<QString>>(QStringLiteral("layers"));
    manifest.virtualSizeBytes = reader.required<quint64>(QStringLiteral("virtualSizeBytes"));
    // Entries are checked in order, and the first bad one throws. The coding path is the path to
    // "layers" followed by, say, "Index 2", and no manifest is returned.
    for (size_t index = 0; index < entries.size(); ++index) {
        if (!isValidEntry(entries[index]))
            throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted,
                                    reader.pathTo(QStringLiteral("layers"))
                                        + QStringList{QStringLiteral("Index %1").arg(index)},
                                    QStringLiteral("A layer must be a file in the Layers folder."));
        manifest.layers.append(entries[index]);
    }
    return manifest;
}

LayeredDiskManifest LayeredDiskManifest::read(const QString &path)
{
    // Reads with MaximumManifestBytes as the limit and decodes with the default empty coding path.
    return fromJson(parseJson(files::read(path, MaximumManifestBytes)));
}

void LayeredDiskManifest::write(const QString &path) const
{
    writeJsonFile(path, toJson());
}

QString LayeredDiskManifest::entry(const QString &fileName)
{
    return LayeredBundleLayout::LayersFolderName + QLatin1Char('/') + fileName;
}

bool LayeredDiskManifest::isValidEntry(const QString &entry)
{
    const QString prefix = LayeredBundleLayout::LayersFolderName + QLatin1Char('/');
    if (!entry.startsWith(prefix))
        return false;
    // With the prefix "Layers/", "Layers/a.qcow2" leaves "a.qcow2" and passes, "Layers/../x"
    // leaves "../x" and fails on its '/', and "Layers/" alone leaves an empty name.
    const QStringView name = QStringView(entry).mid(prefix.size());
    // Refusing ".", "..", any further '/' and NUL keeps each entry a single file name directly
    // inside the Layers folder.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/')
           && !name.contains(QChar(0));
}

} // namespace halvane
