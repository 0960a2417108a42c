// A snapshot folder's "meta.json" and "layers.json" and a bundle's ".halvane-journal.json" on
// arbitrary bytes, as the record rebuild and the bundle recovery read them from bundles that
// came from elsewhere: each is accepted or refused without crashing, and what is accepted is
// written back in a form that reads again.
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/VMSnapshot.h"
#include "services/snapshots/BundleJournal.h"

#include <cstdint>
#include <cstdlib>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    halvane::SnapshotMetadata metadata;
    bool decoded = true;
    try {
        metadata = halvane::SnapshotMetadata::decode(input);
    } catch (const std::exception &) {
        decoded = false;
    }
    if (decoded) {
        try {
            (void)halvane::SnapshotMetadata::decode(halvane::writeJson(metadata.toJson(), halvane::JsonFormat::Pretty));
        } catch (const std::exception &) {
            std::abort();
        }
    }
    try {
        const halvane::LayeredDiskManifest manifest = halvane::LayeredDiskManifest::fromJson(halvane::parseJson(input));
        for (const QString &entry : manifest.layers) {
            // Accepted entries never leave the bundle's layer folder.
            const QString name = entry.mid(7);
            if (!entry.startsWith(QLatin1String("Layers/")) || name.isEmpty() || name == QLatin1String(".")
                || name == QLatin1String("..") || name.contains(u'/') || name.contains(QChar(0)))
                std::abort();
        }
    } catch (const std::exception &) {
    }
    std::optional<halvane::BundleJournal> journal;
    try {
        journal = halvane::BundleJournal::decode(input);
    } catch (const std::exception &) {
    }
    if (journal) {
        // An accepted merge never names a file outside the layer folder.
        if (journal->operation == halvane::BundleJournal::Operation::merge
            && (journal->output.contains(u'/') || journal->prefix.size() < 2))
            std::abort();
        try {
            if (!(halvane::BundleJournal::decode(halvane::writeJson(journal->toJson())) == *journal))
                std::abort();
        } catch (const std::exception &) {
            std::abort();
        }
    }
    return 0;
}
