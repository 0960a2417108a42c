#pragma once

#include "core/json/JsonValue.h"

#include <QStringList>

namespace halvane {

// The content of every "layers.json": the frozen layers of a layered system disk and the
// size the guest sees. The live manifest sits in the VM bundle; each snapshot folder of a
// layered bundle holds one for the chain of that snapshot.
struct LayeredDiskManifest
{
    static inline const QString FileName = QStringLiteral("layers.json");
    static constexpr qint64 CurrentFormatVersion = 1;

    // Written as 1; readers take any value and never compare it.
    qint64 formatVersion = CurrentFormatVersion;
    // Bottom (oldest) first; each entry is "Layers/" and a file name, relative to the VM
    // bundle folder, also inside a snapshot's manifest. Never lists "disk.asif".
    QStringList layers;
    quint64 virtualSizeBytes = 0;

    bool operator==(const LayeredDiskManifest &) const = default;

    JsonValue toJson() const;
    // All three keys are required and other keys are ignored. A layer entry that is not
    // "Layers/" followed by a plain file name is refused as corrupted data, so a manifest can
    // never point a chain outside its bundle's "Layers" folder. Throws JsonDecodingError.
    static LayeredDiskManifest fromJson(const JsonValue &value, const QStringList &codingPath = {});

    // Reads and decodes a whole file; throws FileError (a missing file too), JsonParseError
    // or JsonDecodingError.
    static LayeredDiskManifest read(const QString &path);
    // Pretty-printed with sorted keys, replacing the file atomically; throws FileError.
    void write(const QString &path) const;

    // "Layers/<fileName>", the form of every entry.
    static QString entry(const QString &fileName);
    static bool isValidEntry(const QString &entry);
};

} // namespace halvane
