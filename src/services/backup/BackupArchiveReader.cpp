/*
 * Unpacks a backup package zip from a BackupArchiveSource, either a file read with pread or bytes
 * held in memory. The constructor does all checking up front: it locates and parses the central
 * directory, refuses bad names, encryption, other methods, duplicates and file/folder clashes,
 * then sorts members by header offset and checks each local header against the directory and its
 * neighbours. decode streams one member's data to a Sink, copying stored data or inflating deflate
 * data, in parallel by group index ranges when they fit and otherwise as one stream, then checks
 * the CRC-32. extractAll creates folders and files under a folder and feeds decode through pwrite,
 * so skipped zeros stay unwritten.
 */
#include "services/backup/BackupArchiveReader.h"

#include "core/files/FileIO.h"
#include "services/backup/DeflateZeroRuns.h"
#include "services/backup/SparseFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QThread>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvane {

namespace {

namespace listing = BackupArchiveListing;

// Read and output buffer sizes; the window is the deflate history size, the furthest back a later
// block can copy from.
constexpr qsizetype archiveReaderInputSize = 256 * 1024;
constexpr qsizetype archiveReaderOutputSize = 256 * 1024;
constexpr qsizetype archiveReaderWindow = 32 * 1024;

// Messages share the backup service's translation context.
QString trArchiveReader(const char *text)
{
    return QCoreApplication::translate("VMBackupService", text);
}

BackupArchiveError archiveDamaged(const QString &detail)
{
    return BackupArchiveError(BackupArchiveError::Kind::Damaged,
                              trArchiveReader("The backup package is damaged or incomplete: %1.").arg(detail));
}

BackupArchiveError archiveMemberDamaged(const QString &member, const char *what)
{
    return archiveDamaged(trArchiveReader(what).arg(member));
}

// One stretch of a deflate stream that starts on a byte-aligned block boundary with no
// reference to earlier data; the last stretch ends with the final block.
struct ArchiveRange
{
    // Absolute position in the source of this stretch's compressed bytes.
    quint64 compressedStart = 0; // in the archive
    quint64 compressedLength = 0;
    // Where its inflated output starts in the member; outputLength is exactly what the stretch
    // must produce.
    qint64 outputStart = 0; // in the member
    quint64 outputLength = 0;
    // Set only on the final stretch, which must end the deflate stream itself.
    bool last = false;
};

// One shared window-sized zero buffer, used as inflate's dictionary after zeros are skipped.
const char *archiveReaderZeros()
{
    static const QByteArray zeros(archiveReaderWindow, '\0');
    return zeros.constData();
}

// Inflates one range into `sink`, leaving zero blocks and zero 4 KiB blocks out; its CRC-32.
quint32 archiveInflateRange(const BackupArchiveSource &source, const ArchiveRange &range, const QString &member,
                            const BackupArchiveReader::Sink &sink, const BackupArchiveReader::Options &options)
{
    // Window bits -15 select raw deflate with a 32 KiB window, as zip members carry no zlib
    // header; Ender calls inflateEnd on every exit, thrown or not.
    z_stream stream{};
    if (::inflateInit2(&stream, -15) != Z_OK)
        throw std::bad_alloc();
    struct Ender
    {
        z_stream &stream;
        ~Ender() { ::inflateEnd(&stream); }
    } ender{stream};

    // The input holds LongestBlockBytes extra so that, after a refill, a whole zero block can be
    // seen in one piece.
    QByteArray input(archiveReaderInputSize + DeflateZeroRuns::LongestBlockBytes, Qt::Uninitialized);
    QByteArray output(archiveReaderOutputSize, Qt::Uninitialized);
    qsizetype inputStart = 0;
    qsizetype inputEnd = 0;
    quint64 fetched = 0;
    // Tops up only when fewer than LongestBlockBytes remain unread and the range has more: unread
    // bytes move to the front and the range's next bytes follow, never past compressedLength.
    const auto refill = [&] {
        if (inputEnd - inputStart >= DeflateZeroRuns::LongestBlockBytes || fetched == range.compressedLength)
            return;
        std::memmove(input.data(), input.constData() + inputStart, size_t(inputEnd - inputStart));
        inputEnd -= inputStart;
        inputStart = 0;
        const qint64 wanted =
            qint64(std::min<quint64>(quint64(input.size() - inputEnd), range.compressedLength - fetched));
        source.read(range.compressedStart + fetched, input.data() + inputEnd, wanted);
        inputEnd += wanted;
        fetched += quint64(wanted);
    };

    // Writes at member offsets starting from outputStart; skipped zeros advance the position
    // without writing.
    sparsefiles::StretchWriter writer(sink, range.outputStart);
    quint64 produced = 0;
    quint32 crc = 0;
    // Every range starts on a byte-aligned block boundary, so the zero check can run before the
    // first inflate.
    bool boundary = true; // at a byte-aligned block boundary
    bool ended = false;
    qsizetype dictionary = 0; // zeros skipped that inflate's window has not seen
    int idle = 0;
    // Counts output and refuses a range that produces more than outputLength; progress goes into
    // the shared bytesDone counter, which other threads may update too.
    const auto account = [&](quint64 count) {
        produced += count;
        if (produced > range.outputLength)
            throw archiveMemberDamaged(member, "\"%1\" holds more data than its size says");
        if (options.bytesDone)
            options.bytesDone->fetch_add(count, std::memory_order_relaxed);
    };

    while (!ended) {
        options.token.throwIfCancelled();
        refill();
        const bool inputLeft = inputStart < inputEnd;
        const bool inputDone = !inputLeft && fetched == range.compressedLength;
        // At a boundary, DeflateZeroRuns::recognize is asked whether the next block is a run of
        // zeros; the last argument says whether no more input remains. On a match the zeros are
        // counted, skipped in the output, folded into the CRC without inflating, and the block's
        // bytes consumed, then the next block is tested.
        if (boundary && inputLeft) {
            const DeflateZeroRuns::Recognition zeros = DeflateZeroRuns::recognize(
                reinterpret_cast<const uchar *>(input.constData() + inputStart), inputEnd - inputStart,
                fetched == range.compressedLength);
            if (zeros.outcome == DeflateZeroRuns::Recognition::Outcome::Match) {
                account(zeros.zeros);
                writer.skipZeros(qint64(zeros.zeros));
                crc = DeflateZeroRuns::crc32AppendZeros(crc, zeros.zeros);
                inputStart += zeros.consumed;
                // Skipped zeros add to the pending dictionary up to one window, since nothing
                // further back can be copied.
                dictionary = qsizetype(
                    std::min<quint64>(quint64(archiveReaderWindow), quint64(dictionary) + zeros.zeros));
                continue;
            }
        }
        // A non-last range stops here with all its bytes used, at a boundary; the deflate stream
        // itself goes on in the next range.
        if (boundary && inputDone && !range.last)
            break; // the end of a group
        // Raw inflate accepts a dictionary at any point, so its window is filled with the skipped
        // zeros before inflating resumes.
        if (dictionary > 0) {
            // Later blocks may copy from the zeros just skipped.
            ::inflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(archiveReaderZeros()), uInt(dictionary));
            dictionary = 0;
        }
        stream.next_in = reinterpret_cast<Bytef *>(input.data() + inputStart);
        stream.avail_in = uInt(inputEnd - inputStart);
        stream.next_out = reinterpret_cast<Bytef *>(output.data());
        stream.avail_out = uInt(output.size());
        // Z_BLOCK makes inflate return at each block boundary, giving the zero check a chance at
        // every block.
        const int status = ::inflate(&stream, Z_BLOCK);
        const qsizetype consumed = (inputEnd - inputStart) - qsizetype(stream.avail_in);
        inputStart += consumed;
        const qint64 count = output.size() - qint64(stream.avail_out);
        if (count > 0) {
            account(quint64(count));
            crc = quint32(::crc32(crc, reinterpret_cast<const Bytef *>(output.constData()), uInt(count)));
            writer.write(output.constData(), count);
        }
        // Z_BUF_ERROR only means no progress was possible and is left to the idle count; any other
        // error means bad data.
        if (status == Z_STREAM_END) {
            ended = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            throw archiveMemberDamaged(member, "the compressed data of \"%1\" is not valid");
        }
        // One round with nothing consumed and nothing produced is tolerated; a second in a row
        // means inflate can go no further with the range's bytes, and the loop would otherwise
        // never end.
        idle = consumed == 0 && count == 0 ? idle + 1 : 0;
        if (idle > 1)
            throw archiveMemberDamaged(member, "the compressed data of \"%1\" ends early");
        const int type = stream.data_type;
        // With Z_BLOCK, data_type holds 128 just after an end-of-block code, 64 while in the final
        // block, and the count of unused bits in its low bits; so this is the end of a non-final
        // block with no bits left over, and the next block starts on a byte.
        boundary = !ended && (type & 128) && !(type & 64) && (type & 63) == 0;
    }
    // The last range must have ended the stream and used exactly its compressed bytes; any other
    // range must stop at a boundary with all of its bytes used.
    if (range.last) {
        refill();
        if (!ended || inputStart < inputEnd || fetched != range.compressedLength)
            throw archiveMemberDamaged(member, "the compressed data of \"%1\" does not end where its size says");
    } else if (!boundary || inputStart < inputEnd || fetched != range.compressedLength) {
        throw archiveMemberDamaged(member, "the compressed data of \"%1\" does not end where its size says");
    }
    // Producing less than outputLength is refused too, so each range fills exactly its own stretch
    // of the member.
    if (produced != range.outputLength)
        throw archiveMemberDamaged(member, "\"%1\" holds less data than its size says");
    writer.finish();
    return crc;
}

quint32 archiveCopyStored(const BackupArchiveSource &source, const BackupArchiveReader::Member &member,
                          const BackupArchiveReader::Sink &sink, const BackupArchiveReader::Options &options)
{
    // Stored data is copied unchanged, so both sizes must be equal.
    if (member.entry.compressedSize != member.entry.uncompressedSize)
        throw archiveMemberDamaged(member.path, "the sizes of \"%1\" do not agree");
    QByteArray buffer(archiveReaderOutputSize, Qt::Uninitialized);
    // Copies in 256 KiB pieces from dataOffset, computing the CRC-32 as it goes.
    sparsefiles::StretchWriter writer(sink, 0);
    quint32 crc = 0;
    quint64 done = 0;
    while (done < member.entry.uncompressedSize) {
        options.token.throwIfCancelled();
        const qint64 count = qint64(std::min<quint64>(quint64(buffer.size()), member.entry.uncompressedSize - done));
        source.read(member.dataOffset + done, buffer.data(), count);
        crc = quint32(::crc32(crc, reinterpret_cast<const Bytef *>(buffer.constData()), uInt(count)));
        writer.write(buffer.constData(), count);
        done += quint64(count);
        if (options.bytesDone)
            options.bytesDone->fetch_add(quint64(count), std::memory_order_relaxed);
    }
    writer.finish();
    return crc;
}

// The ranges of a member's group index, when it describes the member's stream exactly.
std::optional<QList<ArchiveRange>> archiveGroupRanges(const BackupArchiveReader::Member &member)
{
    // Fewer than two groups offer no parallel work, so the whole stream is read instead.
    if (!member.entry.groupIndex || member.entry.groupIndex->groups.size() < 2)
        return std::nullopt;
    QList<ArchiveRange> ranges;
    quint64 compressed = 0;
    quint64 uncompressed = 0;
    for (const listing::Group &group : member.entry.groupIndex->groups) {
        // Each group needs compressed bytes and must fit what is left of both sizes; the running
        // sums never exceed the entry's sizes, so the subtractions cannot wrap. Example:
        // compressed size 100 with groups of 40 and 60 gives ranges at dataOffset and dataOffset +
        // 40.
        if (group.compressed == 0 || group.compressed > member.entry.compressedSize - compressed
            || group.uncompressed > member.entry.uncompressedSize - uncompressed)
            return std::nullopt;
        ranges.append(
            {member.dataOffset + compressed, group.compressed, qint64(uncompressed), group.uncompressed, false});
        compressed += group.compressed;
        uncompressed += group.uncompressed;
    }
    // The groups must add up to the entry's sizes exactly, and only the final range is expected to
    // end the stream.
    if (compressed != member.entry.compressedSize || uncompressed != member.entry.uncompressedSize)
        return std::nullopt;
    ranges.last().last = true;
    return ranges;
}

int archiveReaderThreads(const BackupArchiveReader::Options &options)
{
    // threads of zero or less means the ideal thread count, kept between 1 and 16.
    return options.threads > 0 ? options.threads : std::clamp(QThread::idealThreadCount(), 1, 16);
}

void archiveWriteAt(int fd, const QString &path, qint64 offset, const char *data, qint64 length)
{
    while (length > 0) {
        // pwrite may write less than asked, so the rest goes in further calls; EINTR is retried
        // and a zero-byte write is reported as ENOSPC.
        const ssize_t count = ::pwrite(fd, data, size_t(length), off_t(offset));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw FileError::fromErrno(count < 0 ? errno : ENOSPC, path, FileError::Kind::WriteFailed);
        data += count;
        offset += count;
        length -= count;
    }
}

// A folder below the unpacking folder: made when missing, refused when something else is there.
void archiveMakeFolder(const QString &path, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), mode) == 0)
        return;
    const int error = errno;
    struct stat info {};
    // lstat does not follow links, so an existing link, even one to a folder, is refused with the
    // mkdir error.
    if (error == EEXIST && ::lstat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return;
    throw FileError::fromErrno(error, path, FileError::Kind::WriteFailed);
}

mode_t archiveMemberMode(const listing::Entry &entry, bool folder)
{
    // Permission bits are used only from Unix-made entries; group and other write are always
    // dropped and owner access always added. Stored 0777 gives 0755, stored 0400 on a file gives
    // 0600, and no stored bits give 0644 for files and 0755 for folders.
    const quint32 stored = entry.hostSystem == 3 ? (entry.externalAttributes >> 16) & 0777 : 0;
    const mode_t fallback = folder ? 0755 : 0644;
    const mode_t owner = folder ? 0700 : 0600;
    return ((stored != 0 ? mode_t(stored) : fallback) & 0755) | owner;
}

std::optional<qint64> archiveMemberTime(const listing::Entry &entry)
{
    // A UT timestamp wins; otherwise the DOS date and time are read as local time.
    if (entry.modificationTime)
        return entry.modificationTime;
    struct tm local {};
    // DOS dates count years from 1980 in bits 9 up, months 1 to 12 in bits 5 to 8 and days in bits
    // 0 to 4; times hold hours, minutes and seconds in 2-second steps.
    local.tm_year = 80 + (entry.dosDate >> 9);
    local.tm_mon = ((entry.dosDate >> 5) & 15) - 1;
    local.tm_mday = entry.dosDate & 31;
    local.tm_hour = entry.dosTime >> 11;
    local.tm_min = (entry.dosTime >> 5) & 63;
    local.tm_sec = (entry.dosTime & 31) * 2;
    // -1 lets mktime work out whether daylight saving applies.
    local.tm_isdst = -1;
    // A zero month or day is taken as no date at all.
    if (local.tm_mon < 0 || local.tm_mday == 0)
        return std::nullopt;
    const time_t value = ::mktime(&local);
    return value == time_t(-1) ? std::nullopt : std::optional<qint64>(qint64(value));
}

} // namespace

BackupArchiveError::BackupArchiveError(Kind kind, QString detail) : m_kind(kind), m_detail(std::move(detail)) {}

QString BackupArchiveError::description() const
{
    return m_detail;
}

BackupArchiveFile::BackupArchiveFile(const QString &path) : m_path(path)
{
    // O_CLOEXEC keeps the descriptor out of child processes.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        throw FileError::fromErrno(errno, path, FileError::Kind::ReadFailed);
    struct stat info {};
    // Only regular files are accepted; the descriptor is closed before throwing, since a
    // destructor does not run for a constructor that throws.
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw S_ISREG(info.st_mode) ? FileError::fromErrno(error, path, FileError::Kind::ReadFailed)
                                    : FileError(FileError::Kind::NotRegularFile, path);
    }
    // The size is taken once here, and read refuses anything beyond it.
    m_size = quint64(info.st_size);
}

BackupArchiveFile::~BackupArchiveFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void BackupArchiveFile::read(quint64 offset, char *into, qint64 length) const
{
    // Ranges past the size taken at open count as a damaged package, not a read error.
    if (offset > m_size || quint64(length) > m_size - offset)
        throw archiveDamaged(trArchiveReader("it ends before its last entry"));
    while (length > 0) {
        const ssize_t count = ::pread(m_fd, into, size_t(length), off_t(offset));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw FileError::fromErrno(errno, m_path, FileError::Kind::ReadFailed);
        // End of file before the range is filled means the file is shorter than when it was
        // opened, reported as damage.
        if (count == 0)
            throw archiveDamaged(trArchiveReader("it ends before its last entry"));
        into += count;
        offset += quint64(count);
        length -= count;
    }
}

void BackupArchiveBytes::read(quint64 offset, char *into, qint64 length) const
{
    // The same bounds rule as for files, then a single copy.
    if (offset > size() || quint64(length) > size() - offset)
        throw archiveDamaged(trArchiveReader("it ends before its last entry"));
    std::memcpy(into, m_bytes.constData() + offset, size_t(length));
}

BackupArchiveReader::BackupArchiveReader(std::shared_ptr<const BackupArchiveSource> source)
    : m_source(std::move(source))
{
    const quint64 size = m_source->size();
    // Reads at most tailBytes from the end; a smaller archive is read whole.
    QByteArray tail(qsizetype(std::min<quint64>(size, quint64(listing::tailBytes))), Qt::Uninitialized);
    m_source->read(size - quint64(tail.size()), tail.data(), tail.size());
    const std::optional<listing::DirectoryLocation> location = listing::locateDirectory(tail, size);
    if (!location)
        throw archiveDamaged(trArchiveReader("its table of contents is missing"));
    // locateDirectory has capped the size, so this buffer stays within maximumDirectoryBytes.
    QByteArray directory(qsizetype(location->size), Qt::Uninitialized);
    m_source->read(location->offset, directory.data(), directory.size());
    const std::optional<QList<listing::Entry>> entries = listing::parseDirectory(directory, location->entries);
    if (!entries)
        throw archiveDamaged(trArchiveReader("its table of contents is damaged"));

    // Names are judged first, as a whole: nothing is written for a package that breaks a rule.
    QSet<QString> files;
    QSet<QString> folders;
    for (const listing::Entry &entry : *entries) {
        if (const std::optional<QString> problem = listing::packageEntryProblem(entry))
            throw BackupArchiveError(BackupArchiveError::Kind::NotAPackage, *problem);
        if (entry.flags & listing::flagEncrypted)
            throw BackupArchiveError(BackupArchiveError::Kind::Unsupported,
                                     trArchiveReader("The backup package is encrypted, which Halvane cannot read."));
        if (entry.method != listing::methodStored && entry.method != listing::methodDeflated)
            throw BackupArchiveError(
                BackupArchiveError::Kind::Unsupported,
                trArchiveReader("The backup package uses a compression method other than deflate (method %1), which "
                                "Halvane cannot read.")
                    .arg(entry.method));
        Member member;
        member.entry = entry;
        // The folder flag comes from the trailing slash, which is dropped from the path.
        member.isDirectory = entry.name.endsWith('/');
        member.path = QString::fromUtf8(member.isDirectory ? entry.name.chopped(1) : entry.name);
        if (member.isDirectory && entry.uncompressedSize != 0)
            throw archiveMemberDamaged(member.path, "the folder \"%1\" has content");
        // A folder listed twice is allowed; a file listed twice is not.
        if (member.isDirectory) {
            folders.insert(member.path);
        } else if (files.contains(member.path)) {
            throw BackupArchiveError(BackupArchiveError::Kind::NotAPackage,
                                     QStringLiteral("an entry appears twice"));
        } else {
            files.insert(member.path);
        }
        // Every leading part of a path counts as a folder, so "vm/a/b" adds "vm" and "vm/a".
        for (qsizetype slash = member.path.indexOf(u'/'); slash >= 0; slash = member.path.indexOf(u'/', slash + 1))
            folders.insert(member.path.left(slash));
        m_members.append(member);
    }
    // Catches a name used both as a file and as a folder, as with a file "vm/a" beside "vm/a/b".
    for (const QString &file : std::as_const(files)) {
        if (folders.contains(file))
            throw BackupArchiveError(BackupArchiveError::Kind::NotAPackage,
                                     QStringLiteral("an entry is both a file and a folder"));
    }

    // Sorted by header position, so each member's header and data can be checked to lie between
    // the previous member's data and the next header, with the directory as the final limit.
    std::stable_sort(m_members.begin(), m_members.end(), [](const Member &a, const Member &b) {
        return a.entry.localHeaderOffset < b.entry.localHeaderOffset;
    });
    quint64 previousEnd = 0;
    for (qsizetype index = 0; index < m_members.size(); ++index) {
        Member &member = m_members[index];
        const listing::Entry &entry = member.entry;
        const quint64 next = index + 1 < m_members.size() ? m_members[index + 1].entry.localHeaderOffset
                                                          : location->offset;
        // Each header must start after the previous data, lie at or before the next header and
        // leave room for the fixed 30 bytes.
        if (entry.localHeaderOffset < previousEnd || entry.localHeaderOffset > next
            || next - entry.localHeaderOffset < quint64(listing::localHeaderSize))
            throw archiveMemberDamaged(member.path, "the entry \"%1\" overlaps another");
        QByteArray start(listing::localHeaderSize, Qt::Uninitialized);
        m_source->read(entry.localHeaderOffset, start.data(), start.size());
        const std::optional<qsizetype> length = listing::localHeaderLength(start);
        // The full header, name and extra field included, must also end before the next header.
        if (!length || quint64(*length) > next - entry.localHeaderOffset)
            throw archiveMemberDamaged(member.path, "the entry \"%1\" has no valid header");
        QByteArray record(*length, Qt::Uninitialized);
        m_source->read(entry.localHeaderOffset, record.data(), record.size());
        const std::optional<listing::LocalHeader> local = listing::parseLocalHeader(record);
        if (!local || local->name != entry.name || local->method != entry.method
            || (local->flags & listing::flagEncrypted) != (entry.flags & listing::flagEncrypted))
            throw archiveMemberDamaged(member.path, "the header of \"%1\" contradicts the table of contents");
        // With a data descriptor the header's CRC and sizes may be left unset, so they are
        // compared only without one.
        if (!(local->flags & listing::flagDataDescriptor)
            && (local->crc32 != entry.crc32 || local->compressedSize != entry.compressedSize
                || local->uncompressedSize != entry.uncompressedSize))
            throw archiveMemberDamaged(member.path, "the header of \"%1\" contradicts the table of contents");
        // Data follows the header, its compressed bytes must also end before the next header, and
        // that end is the lower limit for the next member.
        member.dataOffset = entry.localHeaderOffset + quint64(*length);
        if (entry.compressedSize > next - member.dataOffset)
            throw archiveMemberDamaged(member.path, "the entry \"%1\" overlaps another");
        previousEnd = member.dataOffset + entry.compressedSize;
        if (!member.isDirectory) {
            // The space estimate is the size rounded up to whole blocks, or the index's allocated
            // bytes when smaller; a 1-byte file counts a full block.
            const quint64 blocks = (entry.uncompressedSize + sparsefiles::BlockSize - 1) / sparsefiles::BlockSize;
            quint64 estimate = blocks * quint64(sparsefiles::BlockSize);
            if (entry.groupIndex)
                estimate = std::min(estimate, entry.groupIndex->allocatedBytes);
            m_allocationEstimate += estimate;
        }
    }
}

void BackupArchiveReader::decode(const Member &member, const Sink &sink, const Options &options,
                                 const std::function<void()> &restart) const
{
    // Folders have no data to decode.
    if (member.isDirectory)
        return;
    quint32 crc = 0;
    if (member.entry.method == listing::methodStored) {
        crc = archiveCopyStored(*m_source, member, sink, options);
    } else {
        const std::optional<QList<ArchiveRange>> ranges = archiveGroupRanges(member);
        // One thread unless at least two usable group ranges exist, and never more threads than
        // ranges.
        const int threads = ranges ? std::min<int>(archiveReaderThreads(options), int(ranges->size())) : 1;
        bool decoded = false;
        if (ranges && threads > 1) {
            std::vector<quint32> crcs(size_t(ranges->size()), 0);
            std::vector<std::exception_ptr> failures(size_t(ranges->size()));
            std::atomic<qsizetype> nextRange{0};
            std::atomic<bool> stop{false};
            // Each thread, the caller's included, claims the next range from the shared counter
            // until none remain or a failure sets stop. Ranges cover separate stretches of the
            // member, so the sink is called from several threads at once.
            const auto work = [&] {
                while (!stop.load()) {
                    const qsizetype index = nextRange.fetch_add(1);
                    if (index >= ranges->size())
                        return;
                    try {
                        crcs[size_t(index)] =
                            archiveInflateRange(*m_source, (*ranges)[index], member.path, sink, options);
                    } catch (...) {
                        // Failures are stored per range, and the first in range order is the one
                        // acted on.
                        failures[size_t(index)] = std::current_exception();
                        stop = true;
                    }
                }
            };
            std::vector<std::thread> workers;
            for (int i = 1; i < threads; ++i)
                workers.emplace_back(work);
            work();
            for (std::thread &worker : workers)
                worker.join();
            std::exception_ptr failure;
            for (const std::exception_ptr &candidate : failures) {
                if (candidate) {
                    failure = candidate;
                    break;
                }
            }
            if (!failure) {
                // Each range's CRC starts from zero; crc32_combine joins them in order using each
                // range's output length, giving the CRC of the whole member.
                for (qsizetype index = 0; index < ranges->size(); ++index)
                    crc = quint32(::crc32_combine(crc, crcs[size_t(index)], z_off_t((*ranges)[index].outputLength)));
                decoded = true;
            } else {
                // A cancellation is reported as such, not as damage.
                options.token.throwIfCancelled();
                try {
                    // Other errors such as file errors propagate; only damage found by the range
                    // checks leads to a second try, after restart lets the caller discard what the
                    // ranges wrote.
                    std::rethrow_exception(failure);
                } catch (const BackupArchiveError &) {
                    // The index does not fit the stream: read it as one stream instead.
                    if (restart)
                        restart();
                }
            }
        }
        // Reads the member as one range when no usable index exists or the parallel try failed; it
        // must produce the entry's whole size and end the stream.
        if (!decoded) {
            const ArchiveRange whole{member.dataOffset, member.entry.compressedSize, 0, member.entry.uncompressedSize,
                                     true};
            crc = archiveInflateRange(*m_source, whole, member.path, sink, options);
        }
    }
    // The checksum covers every path above, so a complete decode with the wrong data is still
    // refused.
    if (crc != member.entry.crc32)
        throw archiveMemberDamaged(member.path, "the data of \"%1\" does not match its checksum");
}

void BackupArchiveReader::extractAll(const QString &folder, const Options &options) const
{
    // Folder modes are collected and applied only after every member exists, and failure to apply
    // one is ignored.
    QList<std::pair<QString, mode_t>> folderModes;
    for (const Member &member : m_members) {
        options.token.throwIfCancelled();
        const QString path = folder + u'/' + member.path;
        // Every folder on the way; the names were judged, and nothing but folders and regular
        // files is ever made here.
        for (qsizetype slash = member.path.indexOf(u'/'); slash >= 0; slash = member.path.indexOf(u'/', slash + 1))
            archiveMakeFolder(folder + u'/' + member.path.left(slash), 0700);
        const mode_t mode = archiveMemberMode(member.entry, member.isDirectory);
        if (member.isDirectory) {
            // A folder may already exist from an earlier member's path; it is made with 0700 and
            // receives its own mode at the end.
            archiveMakeFolder(path, 0700);
            folderModes.append({path, mode});
            continue;
        }
        const QByteArray native = QFile::encodeName(path);
        // O_EXCL refuses any existing file or link at the path and O_NOFOLLOW a link as its last
        // component; the new file starts owner-only.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw FileError::fromErrno(errno, path, FileError::Kind::WriteFailed);
        try {
            // Writes go through pwrite at member offsets, which lets several decode threads share
            // the one descriptor.
            const Sink sink = [fd, path](qint64 offset, const char *data, qint64 length) {
                archiveWriteAt(fd, path, offset, data, length);
            };
            // The restart callback empties the file before a whole-stream decode, so stretches
            // left unwritten for zeros cannot keep bytes the failed ranges wrote.
            decode(member, sink, options, [fd, path] {
                if (::ftruncate(fd, 0) != 0)
                    throw FileError::fromErrno(errno, path, FileError::Kind::WriteFailed);
            });
            // Trailing zero blocks were never written: the length comes last.
            if (::ftruncate(fd, off_t(member.entry.uncompressedSize)) != 0)
                throw FileError::fromErrno(errno, path, FileError::Kind::WriteFailed);
            if (::fchmod(fd, mode) != 0)
                throw FileError::fromErrno(errno, path, FileError::Kind::WriteFailed);
            // Access and modification times both take the entry's time; failure to set them is
            // ignored.
            if (const std::optional<qint64> time = archiveMemberTime(member.entry)) {
                const struct timespec times[2] = {{time_t(*time), 0}, {time_t(*time), 0}};
                (void)::futimens(fd, times);
            }
        } catch (...) {
            ::close(fd);
            // On any failure the descriptor is closed and the partly written file is left in
            // place.
            throw;
        }
        // close can report a delayed write error, so its result is checked too.
        if (::close(fd) != 0)
            throw FileError::fromErrno(errno, path, FileError::Kind::WriteFailed);
    }
    for (const auto &[path, mode] : folderModes)
        (void)::chmod(QFile::encodeName(path).constData(), mode);
}

} // namespace halvane
