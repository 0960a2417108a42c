// What a restore reads of a backup package before trusting it, on arbitrary bytes: the two
// JSON documents, a Lume-era "config.json", zipinfo's totals text, the archive's own end
// and central-directory records, the whole archive as the restore unpacks it, and the
// recogniser of zero blocks; and the record of an interrupted export that the next launch
// reads. The first byte picks the reader. Accepted documents must read again after being
// written back; unpacked bytes must stay inside their member; a recognised zero block must
// inflate to exactly its zeros; an accepted export record names only a work folder beside an
// absolute destination; nothing may crash.
#include "core/json/JsonWriter.h"
#include "models/VMBackupDocuments.h"
#include "services/backup/BackupArchiveListing.h"
#include "services/backup/BackupArchiveReader.h"
#include "services/backup/BackupExportJournal.h"
#include "services/backup/DeflateZeroRuns.h"
#include "services/backup/LumeMigrationService.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>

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

// Unpacks every member into nothing, once in one stream and once with two threads.
void backupFuzzUnpack(const QByteArray &input)
{
    using halvane::BackupArchiveReader;
    std::unique_ptr<BackupArchiveReader> reader;
    try {
        reader = std::make_unique<BackupArchiveReader>(std::make_shared<halvane::BackupArchiveBytes>(input));
    } catch (const std::exception &) {
        return;
    }
    for (const int threads : {1, 2}) {
        for (const BackupArchiveReader::Member &member : reader->members()) {
            const quint64 size = member.entry.uncompressedSize;
            const auto sink = [size](qint64 offset, const char *, qint64 length) {
                if (offset < 0 || length <= 0 || quint64(offset) > size || quint64(length) > size - quint64(offset))
                    std::abort();
            };
            try {
                reader->decode(member, sink, {halvane::CancellationToken(), nullptr, threads});
            } catch (const std::exception &) {
            }
        }
    }
}

void backupFuzzZeroBlock(const QByteArray &input)
{
    namespace zeroRuns = halvane::DeflateZeroRuns;
    const zeroRuns::Recognition found =
        zeroRuns::recognize(reinterpret_cast<const uchar *>(input.constData()), input.size(), true);
    if (found.outcome != zeroRuns::Recognition::Outcome::Match)
        return;
    QByteArray output(qsizetype(found.zeros) + 1, '\x55');
    z_stream stream{};
    ::inflateInit2(&stream, -15);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    stream.avail_in = uInt(found.consumed);
    stream.next_out = reinterpret_cast<Bytef *>(output.data());
    stream.avail_out = uInt(output.size());
    const int status = ::inflate(&stream, Z_SYNC_FLUSH);
    const bool inflated = (status == Z_OK || status == Z_BUF_ERROR) && stream.avail_in == 0
                          && stream.total_out == found.zeros;
    ::inflateEnd(&stream);
    if (!inflated || output.left(qsizetype(found.zeros)).count('\0') != qsizetype(found.zeros))
        std::abort();
}

void backupFuzzExportRecord(const QByteArray &input)
{
    std::optional<halvane::BackupExportJournal> record;
    try {
        record = halvane::BackupExportJournal::decode(input);
    } catch (const std::exception &) {
        return;
    }
    if (!record->destination.startsWith(u'/') || record->destination.contains(QLatin1String("/../"))
        || record->workFolderName.contains(u'/') || !record->workFolder().startsWith(u'/'))
        std::abort();
    try {
        if (!(halvane::BackupExportJournal::decode(halvane::writeJson(record->toJson())) == *record))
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
    switch (data[0] % 8) {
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
    case 5:
        backupFuzzUnpack(input);
        break;
    case 6:
        backupFuzzZeroBlock(input);
        break;
    case 7:
        backupFuzzExportRecord(input);
        break;
    }
    return 0;
}
