/*
 * Writes a backup package as a zip archive to an open file descriptor, entry by entry, and ends
 * with the central directory and end records in finish(). Each file's data extents are cut into
 * pieces that a thread pool compresses ahead, while the calling thread emits them in file order,
 * joining their CRC-32s and counting allocated blocks. Holes and long zero-block runs become
 * DeflateZeroRuns runs instead of deflated zeros. Every emitted piece ends on a byte boundary and
 * uses nothing before it, so the stream is also recorded as groups in a group-index extra field.
 * Output is buffered, and its last bytes reach the file only through the flush() that finish()
 * ends with.
 */
#include "services/backup/BackupArchiveWriter.h"

#include "core/files/FileIO.h"
#include "services/backup/DeflateZeroRuns.h"
#include "services/backup/SparseFiles.h"

#include <QCoreApplication>
#include <QThread>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvane {

namespace {

namespace listing = BackupArchiveListing;

// Pieces end at multiples of this in the file, so no piece is longer; it is also the size of each
// thread's read buffer.
constexpr qint64 archiveWriterPieceSize = 1024 * 1024;
// Zero runs inside data shorter than this are left to deflate: breaking the stream for them
// costs about what it saves.
constexpr qint64 archiveWriterZeroRunMinimum = 16 * 1024;
// append() writes the buffer out once it holds at least this many bytes.
constexpr quint64 archiveWriterFlushSize = 1024 * 1024;
// A 3 GiB hole, for example, is emitted as three runs of 1 GiB, with a cancellation check before
// each.
constexpr quint64 archiveWriterSlice = 1024ULL * 1024 * 1024; // zeros per write of a hole
// Files this large get ZIP64 sizes from their local header on: their compressed size could
// pass 4 GiB before it is known.
constexpr quint64 archiveWriterZip64Threshold = 0xF0000000ULL;
// A file's group target is its data bytes divided by maximumGroups, held between these two bounds.
constexpr quint64 archiveWriterGroupMinimum = 4 * 1024 * 1024;
constexpr quint64 archiveWriterGroupMaximum = 1024ULL * 1024 * 1024;
constexpr quint16 archiveWriterMadeBy = (3 << 8) | 45; // Unix, format 4.5

// Appends the low `width` bytes of `value`, least significant first, as zip fields are
// little-endian: 0x0201 with width 2 gives 01 02. Higher bytes are dropped, so callers pass
// 0xFFFFFFFF markers or capped values where a field is too narrow.
void archiveWriterPut(QByteArray &out, quint64 value, int width)
{
    for (int i = 0; i < width; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// Uses local time. A failed conversion or a year before 1980 gives the earliest DOS date, and
// years past 2107 are clamped to fit the 7-bit year. Seconds are halved for the 2-second field:
// 14:30:59 becomes (14 << 11) | (30 << 5) | 29.
std::pair<quint16, quint16> archiveWriterDosTime(qint64 seconds)
{
    const time_t value = time_t(seconds);
    struct tm local {};
    if (!::localtime_r(&value, &local) || local.tm_year < 80)
        return {0, (0 << 9) | (1 << 5) | 1}; // 1980-01-01 00:00
    if (local.tm_year > 207)
        local.tm_year = 207;
    const auto time = quint16((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    const auto date = quint16(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    return {time, date};
}

quint32 archiveWriterUnixTime(qint64 seconds)
{
    // Negative times become 0 and times past 2038 become the largest signed 32-bit value.
    return quint32(qint32(std::clamp<qint64>(seconds, 0, std::numeric_limits<qint32>::max())));
}

// The extra field is the ID, a data length of 5, a flags byte of 1 and the 4-byte time.
QByteArray archiveWriterTimestamp(qint64 seconds)
{
    QByteArray extra;
    archiveWriterPut(extra, listing::timestampExtraID, 2);
    archiveWriterPut(extra, 5, 2);
    archiveWriterPut(extra, 1, 1);
    archiveWriterPut(extra, archiveWriterUnixTime(seconds), 4);
    return extra;
}

// One deflated piece of a file: independent compressed bytes for `length` bytes of it.
struct ArchivePiece
{
    QByteArray bytes;
    // CRC-32 of this piece's bytes alone; deflateFile joins it to the file's CRC with
    // crc32_combine and `length`.
    quint32 crc = 0;
    qint64 length = 0;
    qint64 allocated = 0; // bytes of whole blocks that are not zero blocks
};

// A thread's deflate state, reused for every piece it compresses.
struct ArchiveDeflater
{
    z_stream stream{};
    // -100 means no stream has been initialised; the destructor and prepare() test for it.
    int level = -100;
    QByteArray input;

    ~ArchiveDeflater()
    {
        if (level != -100)
            ::deflateEnd(&stream);
    }

    // The same level only resets the stream, keeping its memory; another level ends it and starts
    // a raw deflate stream (window bits -15, no zlib header or trailer). An init failure is
    // reported as bad_alloc.
    void prepare(int wanted)
    {
        if (level == wanted) {
            ::deflateReset(&stream);
            return;
        }
        if (level != -100)
            ::deflateEnd(&stream);
        stream = z_stream{};
        if (::deflateInit2(&stream, wanted, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
        level = wanted;
    }

    // Appends `data` as blocks that end on a byte boundary and refer to nothing before them.
    void compress(QByteArray &out, const char *data, qint64 length, int wantedLevel)
    {
        // prepare() resets the stream, so these blocks cannot point back to data from an earlier
        // call.
        prepare(wantedLevel);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        stream.avail_in = uInt(length);
        qsizetype used = out.size();
        do {
            // Room is the bound for the input still waiting plus a margin; a completely filled
            // output means deflate may hold more, so the loop grows the buffer and calls again.
            const qsizetype room = qsizetype(::deflateBound(&stream, uLong(stream.avail_in))) + 64;
            out.resize(used + room);
            stream.next_out = reinterpret_cast<Bytef *>(out.data() + used);
            stream.avail_out = uInt(room);
            ::deflate(&stream, Z_SYNC_FLUSH);
            used = out.size() - qsizetype(stream.avail_out);
        } while (stream.avail_out == 0);
        out.resize(used);
    }
};

// Reads the piece with pread, which needs no shared file position, so pool threads can read one
// descriptor at once. A read that returns nothing means the file shrank and throws.
ArchivePiece archiveWriterPiece(int fd, qint64 offset, qint64 length, int level, const QString &path,
                                std::atomic<quint64> *bytesRead)
{
    thread_local ArchiveDeflater deflater;
    QByteArray &input = deflater.input;
    // Grown once per thread to the piece size; no piece is longer, since each one ends by the next
    // multiple of archiveWriterPieceSize.
    if (input.size() < length)
        input.resize(archiveWriterPieceSize);
    char *buffer = input.data();
    qint64 done = 0;
    while (done < length) {
        const ssize_t count = ::pread(fd, buffer + done, size_t(length - done), off_t(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw FileError::fromErrno(errno, path, FileError::Kind::ReadFailed);
        if (count == 0)
            throw FileError(FileError::Kind::ReadFailed, path,
                            QCoreApplication::translate("VMBackupService",
                                                        "The file became shorter while it was read."));
        done += count;
    }
    if (bytesRead)
        bytesRead->fetch_add(quint64(length), std::memory_order_relaxed);

    ArchivePiece piece;
    piece.length = length;
    piece.crc = quint32(::crc32(0, reinterpret_cast<const Bytef *>(buffer), uInt(length)));
    const qint64 end = offset + length;
    // firstBlock rounds the start up to a block boundary and lastBlock rounds the end down, so
    // partial blocks at either edge are never taken as zero. With block size B, offset 100 and end
    // 3B + 50, only blocks B and 2B are tested.
    const qint64 firstBlock = (offset + sparsefiles::BlockSize - 1) / sparsefiles::BlockSize * sparsefiles::BlockSize;
    const qint64 lastBlock = end / sparsefiles::BlockSize * sparsefiles::BlockSize;
    const auto addData = [&](qint64 from, qint64 to) {
        if (to <= from)
            return;
        deflater.compress(piece.bytes, buffer + (from - offset), to - from, level);
        // Counts every block the range touches, rounding `from` down and `to` up: from B/2 to 2B
        // counts two blocks.
        const qint64 blocks =
            (to + sparsefiles::BlockSize - 1) / sparsefiles::BlockSize - from / sparsefiles::BlockSize;
        piece.allocated += blocks * sparsefiles::BlockSize;
    };
    qint64 position = offset;
    qint64 runStart = -1;
    // The last step, at lastBlock, is never zero, so a run reaching the last whole block is closed
    // there.
    for (qint64 block = firstBlock; block <= lastBlock; block += sparsefiles::BlockSize) {
        const bool zero = block < lastBlock && sparsefiles::isZero(buffer + (block - offset), sparsefiles::BlockSize);
        if (zero) {
            if (runStart < 0)
                runStart = block;
            continue;
        }
        // A run shorter than the minimum is forgotten and stays inside the deflated data.
        if (runStart >= 0 && block - runStart >= archiveWriterZeroRunMinimum) {
            addData(position, runStart);
            // The data before the run is deflated first, then the run stands for its bytes, and
            // the position moves past it.
            DeflateZeroRuns::appendRun(piece.bytes, quint64(block - runStart));
            position = block;
        }
        runStart = -1;
    }
    // Deflates the rest, including a partial last block.
    addData(position, end);
    return piece;
}

} // namespace

// One entry as finish() needs it for the central directory; only deflated files have a group
// index.
struct BackupArchiveWriter::Central
{
    QByteArray name;
    quint16 flags = 0;
    quint16 method = listing::methodStored;
    quint16 dosTime = 0;
    quint16 dosDate = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint64 offset = 0;
    quint32 mode = 0;
    qint64 modificationTime = 0;
    // Set when the local header carried ZIP64 sizes; the descriptor then uses 8-byte sizes and
    // finish() repeats them in a ZIP64 extra field.
    bool zip64Local = false;
    std::optional<listing::GroupIndex> index;
};

// The result of deflating one file: the CRC-32 of all its bytes, the compressed size including the
// final block, and its group index.
struct BackupArchiveWriter::Stream
{
    quint32 crc = 0;
    quint64 compressedSize = 0;
    listing::GroupIndex index;
};

// Worker threads that run jobs in the order given; results come back through futures.
struct BackupArchiveWriter::Pool
{
    // Threads start at once and wait for jobs until the destructor.
    explicit Pool(int count)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] { run(); });
    }

    // run() returns only when the queue is empty, so jobs already queued still run before the
    // threads are joined.
    ~Pool()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread &thread : threads)
            thread.join();
    }

    template<typename Function>
    auto submit(Function function)
    {
        // The task is held by shared_ptr because std::function needs a copyable callable. An
        // exception the function throws is kept in the future and thrown by get().
        auto task = std::make_shared<std::packaged_task<decltype(function())()>>(std::move(function));
        auto future = task->get_future();
        {
            std::lock_guard lock(mutex);
            jobs.push_back([task] { (*task)(); });
        }
        wake.notify_one();
        return future;
    }

    void run()
    {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                // The predicate guards against spurious wakeups and against a notify sent before
                // the wait.
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                if (jobs.empty())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    bool stopping = false;
};

BackupArchiveWriter::BackupArchiveWriter(int fd, QString archivePath, Options options)
    : m_fd(fd), m_archivePath(std::move(archivePath)), m_options(std::move(options))
{
    // Without a positive setting, the processor count is used, held between 1 and 16; it is
    // written back because deflateFile uses it to cap pieces in flight.
    const int threads = m_options.threads > 0 ? m_options.threads : std::clamp(QThread::idealThreadCount(), 1, 16);
    m_pool = std::make_unique<Pool>(threads);
    m_options.threads = threads;
}

BackupArchiveWriter::~BackupArchiveWriter() = default;

void BackupArchiveWriter::append(const QByteArray &bytes)
{
    m_buffer.append(bytes);
    if (quint64(m_buffer.size()) >= archiveWriterFlushSize)
        flush();
}

// Loops over partial writes and retries on EINTR. m_written grows only after the whole buffer is
// out; on an error the buffer and count are left as they were.
void BackupArchiveWriter::flush()
{
    const char *data = m_buffer.constData();
    qsizetype left = m_buffer.size();
    while (left > 0) {
        const ssize_t count = ::write(m_fd, data, size_t(left));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw FileError::fromErrno(errno, m_archivePath, FileError::Kind::WriteFailed);
        data += count;
        left -= count;
    }
    m_written += quint64(m_buffer.size());
    m_buffer.clear();
}

void BackupArchiveWriter::writeLocalHeader(const Central &entry, bool zip64)
{
    QByteArray header;
    archiveWriterPut(header, listing::localHeaderSignature, 4);
    // 45 is the version needed for ZIP64, 20 for plain deflate.
    archiveWriterPut(header, zip64 ? 45 : 20, 2);
    archiveWriterPut(header, entry.flags, 2);
    archiveWriterPut(header, entry.method, 2);
    archiveWriterPut(header, entry.dosTime, 2);
    archiveWriterPut(header, entry.dosDate, 2);
    // With a data descriptor, the CRC and sizes are unknown until the data is written, so they are
    // zero here.
    const bool later = entry.flags & listing::flagDataDescriptor;
    archiveWriterPut(header, later ? 0 : entry.crc, 4);
    archiveWriterPut(header, zip64 ? 0xFFFFFFFF : (later ? 0 : entry.compressedSize), 4);
    archiveWriterPut(header, zip64 ? 0xFFFFFFFF : (later ? 0 : entry.uncompressedSize), 4);
    QByteArray extra = archiveWriterTimestamp(entry.modificationTime);
    if (zip64) {
        // Both sizes, zero here: the data descriptor carries them.
        archiveWriterPut(extra, listing::zip64ExtraID, 2);
        archiveWriterPut(extra, 16, 2);
        archiveWriterPut(extra, 0, 8);
        archiveWriterPut(extra, 0, 8);
    }
    // The name and extra-field lengths are 2-byte fields.
    archiveWriterPut(header, quint64(entry.name.size()), 2);
    archiveWriterPut(header, quint64(extra.size()), 2);
    header.append(entry.name);
    header.append(extra);
    append(header);
}

namespace {

// Fills the name, offset, mode, whole seconds of the modification time and its DOS form; any byte
// of 0x80 or above sets the UTF-8 flag, so ASCII names leave it clear.
template<typename Central>
void archiveWriterDescribe(Central &entry, const QByteArray &name, const struct stat &info, quint64 offset)
{
    entry.name = name;
    entry.offset = offset;
    entry.mode = quint32(info.st_mode);
    entry.modificationTime = qint64(info.st_mtim.tv_sec);
    const auto [time, date] = archiveWriterDosTime(entry.modificationTime);
    entry.dosTime = time;
    entry.dosDate = date;
    for (const char byte : name) {
        if (quint8(byte) >= 0x80) {
            entry.flags |= listing::flagUtf8;
            break;
        }
    }
}

} // namespace

// A folder is stored with no data, sizes and CRC zero, at the offset before its header.
void BackupArchiveWriter::addDirectory(const QByteArray &name, const struct stat &info)
{
    Central entry;
    archiveWriterDescribe(entry, name, info, bytesWritten());
    writeLocalHeader(entry, false);
    m_entries.append(entry);
}

void BackupArchiveWriter::addFile(const QByteArray &name, int fd, const struct stat &info, const QString &path)
{
    m_options.token.throwIfCancelled();
    Central entry;
    archiveWriterDescribe(entry, name, info, bytesWritten());
    entry.uncompressedSize = quint64(info.st_size);
    // An empty file gets a stored header with no data and no descriptor.
    if (entry.uncompressedSize == 0) {
        writeLocalHeader(entry, false);
        m_entries.append(entry);
        return;
    }
    entry.method = listing::methodDeflated;
    entry.flags |= listing::flagDataDescriptor;
    // Decided before compressing, because the local header is written first and cannot change
    // afterwards.
    entry.zip64Local = entry.uncompressedSize >= archiveWriterZip64Threshold;
    writeLocalHeader(entry, entry.zip64Local);
    const Stream stream = deflateFile(fd, qint64(info.st_size), path);
    entry.crc = stream.crc;
    entry.compressedSize = stream.compressedSize;
    entry.index = stream.index;
    // Without ZIP64 sizes, a 4-byte compressed size would be wrong, so this fails, though the
    // header and data are already written.
    if (!entry.zip64Local && entry.compressedSize >= 0xFFFFFFFFULL)
        throw FileError(FileError::Kind::TooLarge, path);

    QByteArray descriptor;
    archiveWriterPut(descriptor, listing::dataDescriptorSignature, 4);
    archiveWriterPut(descriptor, entry.crc, 4);
    archiveWriterPut(descriptor, entry.compressedSize, entry.zip64Local ? 8 : 4);
    archiveWriterPut(descriptor, entry.uncompressedSize, entry.zip64Local ? 8 : 4);
    append(descriptor);
    m_entries.append(entry);
}

BackupArchiveWriter::Stream BackupArchiveWriter::deflateFile(int fd, qint64 size, const QString &path)
{
    const QList<sparsefiles::Extent> extents = sparsefiles::dataExtents(fd, size, path);
    quint64 dataBytes = 0;
    for (const sparsefiles::Extent &extent : extents)
        dataBytes += quint64(extent.length);
    // A file with a small amount of data gets the 4 MiB minimum; large files get groups near
    // dataBytes / maximumGroups, up to 1 GiB.
    const quint64 groupTarget = std::clamp<quint64>(dataBytes / listing::maximumGroups, archiveWriterGroupMinimum,
                                                    archiveWriterGroupMaximum);

    Stream stream;
    listing::Group group;
    quint64 allocated = 0;
    const auto emitBytes = [&](const QByteArray &bytes, quint64 length) {
        append(bytes);
        stream.compressedSize += quint64(bytes.size());
        group.compressed += quint64(bytes.size());
        group.uncompressed += length;
        // A group closes once it holds the target in compressed bytes, so its edges fall between
        // pieces or zero slices, each of which stands alone.
        if (group.compressed >= groupTarget) {
            stream.index.groups.append(group);
            group = {};
        }
    };
    const auto emitZeros = [&](quint64 count) {
        while (count > 0) {
            m_options.token.throwIfCancelled();
            const quint64 slice = std::min(count, archiveWriterSlice);
            QByteArray bytes;
            DeflateZeroRuns::appendRun(bytes, slice);
            // Extends the CRC for `slice` zero bytes without building them.
            stream.crc = DeflateZeroRuns::crc32AppendZeros(stream.crc, slice);
            emitBytes(bytes, slice);
            count -= slice;
        }
    };

    // Pieces and holes in file order; pieces are compressed ahead by the pool.
    struct Segment
    {
        std::optional<std::future<ArchivePiece>> piece;
        quint64 zeros = 0;
    };
    std::deque<Segment> pending;
    int inFlight = 0;
    // Bounds how many compressed pieces can wait in memory: with 8 threads, 24.
    const int maximumInFlight = 3 * m_options.threads;
    const auto emitFront = [&] {
        Segment &front = pending.front();
        if (front.piece) {
            // get() waits for the piece and rethrows what its job threw.
            const ArchivePiece piece = front.piece->get();
            --inFlight;
            stream.crc = quint32(::crc32_combine(stream.crc, piece.crc, z_off_t(piece.length)));
            allocated += quint64(piece.allocated);
            emitBytes(piece.bytes, quint64(piece.length));
        } else {
            emitZeros(front.zeros);
        }
        pending.pop_front();
    };

    std::exception_ptr failure;
    try {
        qint64 cursor = 0;
        const int level = m_options.level;
        std::atomic<quint64> *bytesRead = m_options.bytesRead;
        for (const sparsefiles::Extent &extent : extents) {
            // A gap before an extent becomes a hole segment in its place in file order.
            if (extent.offset > cursor)
                pending.push_back({std::nullopt, quint64(extent.offset - cursor)});
            const qint64 end = extent.offset + extent.length;
            for (qint64 offset = extent.offset; offset < end;) {
                m_options.token.throwIfCancelled();
                // An extent at 1.5 MiB of length 2 MiB gives pieces [1.5, 2), [2, 3) and [3, 3.5)
                // MiB.
                const qint64 pieceEnd = std::min(end, (offset / archiveWriterPieceSize + 1) * archiveWriterPieceSize);
                pending.push_back({m_pool->submit([fd, offset, length = pieceEnd - offset, level, path, bytesRead] {
                                       return archiveWriterPiece(fd, offset, length, level, path, bytesRead);
                                   }),
                                   0});
                ++inFlight;
                // Out goes whatever is ready at the front, and the oldest piece when too many wait.
                while (!pending.empty()
                       && (inFlight >= maximumInFlight || !pending.front().piece
                           || pending.front().piece->wait_for(std::chrono::seconds(0)) == std::future_status::ready))
                    emitFront();
                offset = pieceEnd;
            }
            cursor = end;
        }
        // A hole at the end of the file after the last extent.
        if (cursor < size)
            pending.push_back({std::nullopt, quint64(size - cursor)});
        while (!pending.empty())
            emitFront();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Pieces still being compressed read `fd`, which the caller closes next.
        for (Segment &segment : pending) {
            if (segment.piece)
                segment.piece->wait();
        }
        std::rethrow_exception(failure);
    }

    // The final block ends the deflate stream; it counts toward the last group with no
    // uncompressed bytes.
    emitBytes(DeflateZeroRuns::finalBlock(), 0);
    if (group.compressed > 0)
        stream.index.groups.append(group);
    // Merges neighbouring groups in pairs until the count fits: five groups over a limit of four
    // become (g0+g1), (g2+g3), g4.
    while (stream.index.groups.size() > qsizetype(listing::maximumGroups)) {
        QList<listing::Group> merged;
        for (qsizetype i = 0; i < stream.index.groups.size(); i += 2) {
            listing::Group pair = stream.index.groups[i];
            if (i + 1 < stream.index.groups.size()) {
                pair.compressed += stream.index.groups[i + 1].compressed;
                pair.uncompressed += stream.index.groups[i + 1].uncompressed;
            }
            merged.append(pair);
        }
        stream.index.groups = merged;
    }
    // Only the whole blocks of deflated data count; holes and zero runs add nothing.
    stream.index.allocatedBytes = allocated;
    return stream;
}

void BackupArchiveWriter::finish()
{
    const quint64 directoryOffset = bytesWritten();
    for (const Central &entry : m_entries) {
        // The ZIP64 extra holds only the fields that need it, in the order uncompressed size,
        // compressed size, offset; their 4-byte fields then read 0xFFFFFFFF.
        const bool zip64Sizes = entry.zip64Local || entry.uncompressedSize >= 0xFFFFFFFFULL
                                || entry.compressedSize >= 0xFFFFFFFFULL;
        const bool zip64Offset = entry.offset >= 0xFFFFFFFFULL;
        QByteArray extra = archiveWriterTimestamp(entry.modificationTime);
        if (zip64Sizes || zip64Offset) {
            QByteArray fields;
            if (zip64Sizes) {
                archiveWriterPut(fields, entry.uncompressedSize, 8);
                archiveWriterPut(fields, entry.compressedSize, 8);
            }
            if (zip64Offset)
                archiveWriterPut(fields, entry.offset, 8);
            archiveWriterPut(extra, listing::zip64ExtraID, 2);
            archiveWriterPut(extra, quint64(fields.size()), 2);
            extra.append(fields);
        }
        if (entry.index) {
            const QByteArray payload = listing::encodeGroupIndex(*entry.index);
            archiveWriterPut(extra, listing::groupIndexExtraID, 2);
            archiveWriterPut(extra, quint64(payload.size()), 2);
            extra.append(payload);
        }
        QByteArray record;
        archiveWriterPut(record, listing::centralHeaderSignature, 4);
        archiveWriterPut(record, archiveWriterMadeBy, 2);
        archiveWriterPut(record, zip64Sizes || zip64Offset || entry.zip64Local ? 45 : 20, 2);
        archiveWriterPut(record, entry.flags, 2);
        archiveWriterPut(record, entry.method, 2);
        archiveWriterPut(record, entry.dosTime, 2);
        archiveWriterPut(record, entry.dosDate, 2);
        archiveWriterPut(record, entry.crc, 4);
        archiveWriterPut(record, zip64Sizes ? 0xFFFFFFFF : entry.compressedSize, 4);
        archiveWriterPut(record, zip64Sizes ? 0xFFFFFFFF : entry.uncompressedSize, 4);
        archiveWriterPut(record, quint64(entry.name.size()), 2);
        archiveWriterPut(record, quint64(extra.size()), 2);
        archiveWriterPut(record, 0, 2); // comment
        archiveWriterPut(record, 0, 2); // disk
        archiveWriterPut(record, 0, 2); // internal attributes
        const bool folder = S_ISDIR(entry.mode);
        // The Unix mode goes in the high 16 bits, with the DOS folder bit 0x10 for folders.
        archiveWriterPut(record, (quint64(entry.mode & 0xFFFF) << 16) | (folder ? 0x10 : 0), 4);
        archiveWriterPut(record, zip64Offset ? 0xFFFFFFFF : entry.offset, 4);
        record.append(entry.name);
        record.append(extra);
        append(record);
    }
    const quint64 directoryEnd = bytesWritten();
    const quint64 directorySize = directoryEnd - directoryOffset;
    const quint64 count = quint64(m_entries.size());
    // Past any 16-bit or 32-bit limit, a ZIP64 end record and its locator come first. The locator
    // points at directoryEnd, where that record starts, and gives one disk.
    const bool zip64 = count >= 0xFFFF || directoryOffset >= 0xFFFFFFFFULL || directorySize >= 0xFFFFFFFFULL;
    QByteArray end;
    if (zip64) {
        archiveWriterPut(end, listing::zip64EndSignature, 4);
        archiveWriterPut(end, 44, 8); // the record's size after this field
        archiveWriterPut(end, archiveWriterMadeBy, 2);
        archiveWriterPut(end, 45, 2);
        archiveWriterPut(end, 0, 4);
        archiveWriterPut(end, 0, 4);
        archiveWriterPut(end, count, 8);
        archiveWriterPut(end, count, 8);
        archiveWriterPut(end, directorySize, 8);
        archiveWriterPut(end, directoryOffset, 8);
        archiveWriterPut(end, listing::zip64LocatorSignature, 4);
        archiveWriterPut(end, 0, 4);
        archiveWriterPut(end, directoryEnd, 8);
        archiveWriterPut(end, 1, 4);
    }
    archiveWriterPut(end, listing::endSignature, 4);
    archiveWriterPut(end, 0, 2);
    archiveWriterPut(end, 0, 2);
    // With ZIP64, these capped values become the 0xFFFF and 0xFFFFFFFF markers that send readers
    // to the ZIP64 record.
    archiveWriterPut(end, std::min<quint64>(count, 0xFFFF), 2);
    archiveWriterPut(end, std::min<quint64>(count, 0xFFFF), 2);
    archiveWriterPut(end, std::min<quint64>(directorySize, 0xFFFFFFFF), 4);
    archiveWriterPut(end, std::min<quint64>(directoryOffset, 0xFFFFFFFF), 4);
    archiveWriterPut(end, 0, 2); // comment
    append(end);
    // Writes what is left in the buffer; without it the end records would never reach the file.
    flush();
}

} // namespace halvane
