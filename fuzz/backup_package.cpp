// What a restore reads of a backup package before trusting it, on arbitrary bytes: the two
// JSON documents, a Lume-era "config.json", zipinfo's totals text and the archive's own end
// and central-directory records. The first byte picks the reader. Accepted documents must
// read again after being written back; nothing may crash.
#include "core/json/JsonWriter.h"
#include "models/VMBackupDocuments.h"
#include "services/backup/BackupArchiveListing.h"
#include "services/backup/LumeMigrationService.h"

#include <cstdint>
#include <cstdlib>
#include <exception>

namespace {

template<typename Document>
void backupFuzzRoundTrip(const QByteArray &input)
{
    Document document;
    try {
        document = Document::decode(input);
    } catch (const std::exception &) {
        return;
    }
    try {
        if (!(Document::decode(halvane::backupJson::encode(document.toJson())) == document))
            std::abort();
    } catch (const std::exception &) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    namespace listing = halvane::BackupArchiveListing;
    switch (data[0] % 5) {
    case 0:
        backupFuzzRoundTrip<halvane::VMBackupManifest>(input);
        break;
    case 1:
        backupFuzzRoundTrip<halvane::VMBackupRecordSnapshot>(input);
        break;
    case 2:
        backupFuzzRoundTrip<halvane::LumeVMConfigFile>(input);
        break;
    case 3:
        (void)listing::parseZipinfoTotal(QString::fromUtf8(input));
        break;
    case 4: {
        // The bytes as a whole archive: its end records, then its directory where they point.
        const QByteArray tail = input.right(listing::tailBytes);
        const std::optional<listing::DirectoryLocation> location = listing::locateDirectory(tail, quint64(input.size()));
        if (!location)
            break;
        if (location->offset + location->size > quint64(input.size()))
            std::abort();
        const auto entries = listing::parseDirectory(input.mid(qsizetype(location->offset), qsizetype(location->size)),
                                                     location->entries);
        if (entries) {
            for (const listing::Entry &entry : *entries)
                (void)listing::packageEntryProblem(entry);
        }
        break;
    }
    }
    return 0;
}
