/*
 * Converts a qcow2 disk image into a raw image through a RawSink, by default a file that is
 * created afresh. The header is parsed first, and images with a backing file, encryption, internal
 * snapshots or other unhandled features are refused. The Converter then walks the L1 table span by
 * span and reads each L2 table. It copies allocated clusters in file-contiguous runs and inflates
 * batches of compressed clusters on several threads. Only non-zero data reaches the sink, whose
 * finish() sets the final length. Every read is bounded by the source file's size, and progress is
 * the fraction of guest clusters handled.
 */
#include "services/provisioning/QCOW2Image.h"

#include "core/files/FileIO.h"

#include <QCoreApplication>
#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::QCOW2Image {

// The trailing return only covers a kind value outside the listed cases.
QString ConversionError::description() const
{
    switch (m_kind) {
    case Kind::unsupported:
        return QCoreApplication::translate("QCOW2Image", "The qcow2 image uses a feature that is not supported (%1).")
            .arg(m_detail);
    case Kind::malformed:
        return QCoreApplication::translate("QCOW2Image", "The qcow2 image is damaged (%1).").arg(m_detail);
    case Kind::destinationTooSmall:
        return QCoreApplication::translate("QCOW2Image", "The disk is smaller than the image's size of %1 bytes.")
            .arg(m_virtualSize);
    case Kind::notQCOW2:
        return QCoreApplication::translate("QCOW2Image", "The file is not a qcow2 image.");
    }
    return {};
}

namespace {

// This is enough for the version 3 header through its compression-type byte; parseHeader needs 72
// bytes for version 2 and 104 for version 3.
constexpr qsizetype headerReadLength = 112;
// This caps the L1 table, so the table read in run() is at most 0x400000 × 8 bytes = 32 MiB.
constexpr quint32 maximumL1Entries = 0x400000;
// Both masks clear the top byte and the low nine bits, which leaves a 512-byte-aligned host offset
// without the entry's flag bits.
constexpr quint64 l1OffsetMask = 0x00FFFFFFFFFFFE00ull;
constexpr quint64 l2OffsetMask = 0x00FFFFFFFFFFFE00ull;
// An L2 entry with this bit set is a compressed cluster whose other bits hold its offset and
// sector count. An entry with zeroFlag set reads as zeros and is not copied.
constexpr quint64 compressedFlag = 1ull << 62;
constexpr quint64 zeroFlag = 1ull;
// Allocated clusters that follow each other in the file are read together up to this much.
constexpr quint64 readRunLimit = 4 * 1024 * 1024;
// Compressed clusters inflated together: at most this much output at a time, on at most this
// many threads.
constexpr quint64 compressedBatchBytes = 8 * 1024 * 1024;
// Each thread owns one Inflater, so this also caps how many zlib streams a Converter keeps.
constexpr unsigned maximumInflateThreads = 4;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Answers 0 when the four bytes are not all within `available`, so a short header reads missing
// fields as zero instead of reading past the buffer.
quint32 be32(const uchar *data, qsizetype available, qsizetype index)
{
    if (index < 0 || index > available - 4)
        return 0;
    const uchar *p = data + index;
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

quint64 be64(const uchar *data, qsizetype available, qsizetype index)
{
    // The whole eight-byte range is checked first, so a field that is only partly available yields
    // 0 rather than half a value.
    if (index < 0 || index > available - 8)
        return 0;
    return quint64(be32(data, available, index)) << 32 | be32(data, available, index + 4);
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
qsizetype readImageAt(int fd, const QString &path, char *buffer, qsizetype count, quint64 offset)
{
    qsizetype done = 0;
    // pread may return fewer bytes than asked, so this loops until `count` bytes arrive or pread
    // reports end of file by returning zero. EINTR is retried, and any other error throws
    // ReadFailed.
    while (done < count) {
        const ssize_t got = ::pread(fd, buffer + done, size_t(count - done), off_t(offset + quint64(done)));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            throw FileError(FileError::Kind::ReadFailed, path, errnoText(error));
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

bool isAllZero(const char *data, qsizetype length)
{
    // The first bytes decide most non-zero blocks at once; memcmp of the block against itself
    // shifted by 16 then checks the rest with the library's vector code.
    constexpr qsizetype head = 16;
    if (length <= head) {
        for (qsizetype i = 0; i < length; ++i) {
            if (data[i])
                return false;
        }
        return true;
    }
    for (qsizetype i = 0; i < head; ++i) {
        if (data[i])
            return false;
    }
    // This works because the first 16 bytes are zero and data[k] equals data[k+16] for every k, so
    // each later byte equals a zero 16 places before it. For a 40-byte block, bytes 0–23 are
    // compared with bytes 16–39.
    return std::memcmp(data, data + head, size_t(length - head)) == 0;
}

// Refuses, in this order: a short read or wrong magic, versions other than 2 and 3, a backing
// file, cluster bits outside 9–21 (512 B to 2 MiB clusters), encryption, and internal snapshots.
Header parseHeader(const uchar *bytes, qsizetype got)
{
    if (got < 72 || std::memcmp(bytes, "QFI\xfb", 4) != 0)
        throw ConversionError::notQCOW2();
    Header header;
    header.version = be32(bytes, got, 4);
    if (header.version != 2 && header.version != 3)
        throw ConversionError::unsupported(QStringLiteral("version %1").arg(header.version));
    if (be64(bytes, got, 8) != 0)
        throw ConversionError::unsupported(QStringLiteral("backing file"));
    header.clusterBits = be32(bytes, got, 20);
    if (header.clusterBits < 9 || header.clusterBits > 21)
        throw ConversionError::malformed(QStringLiteral("cluster bits %1").arg(header.clusterBits));
    if (be32(bytes, got, 32) != 0)
        throw ConversionError::unsupported(QStringLiteral("encryption"));
    if (be32(bytes, got, 60) != 0)
        throw ConversionError::unsupported(QStringLiteral("internal snapshots"));
    // Version 3 adds the incompatible feature bits at 72 and the header length at 100; any feature
    // bit at 32 or above is unknown and refused.
    if (header.version == 3) {
        if (got < 104)
            throw ConversionError::malformed(QStringLiteral("v3 header"));
        const quint64 incompatible = be64(bytes, got, 72);
        if (incompatible & 2)
            throw ConversionError::malformed(QStringLiteral("marked corrupt"));
        if (incompatible & 4)
            throw ConversionError::unsupported(QStringLiteral("external data file"));
        if (incompatible & 16)
            throw ConversionError::unsupported(QStringLiteral("extended L2 entries"));
        if (incompatible >= 32)
            throw ConversionError::unsupported(QStringLiteral("feature bits %1").arg(incompatible));
        const quint32 headerLength = be32(bytes, got, 100);
        // The compression-type byte exists only in headers at least 105 bytes long, and any value
        // other than 0 (zlib) is refused.
        if (headerLength >= 105 && got > 104 && bytes[104] != 0)
            throw ConversionError::unsupported(QStringLiteral("compression type %1").arg(bytes[104]));
    }
    header.size = be64(bytes, got, 24);
    // The raw file's length and every guest offset must fit the file system's signed offsets.
    if (header.size > quint64(std::numeric_limits<qint64>::max()))
        throw ConversionError::malformed(QStringLiteral("virtual size %1").arg(header.size));
    // The L1 size and offset are not checked here: convert() checks the size against what the
    // virtual size needs, and checkRead() bounds the table read.
    header.l1Size = be32(bytes, got, 36);
    header.l1TableOffset = be64(bytes, got, 40);
    return header;
}

Header readHeaderOf(int fd, const QString &path)
{
    uchar bytes[headerReadLength];
    // A file shorter than 112 bytes gives a smaller `got`, and parseHeader decides whether that is
    // enough.
    const qsizetype got = readImageAt(fd, path, reinterpret_cast<char *>(bytes), headerReadLength, 0);
    return parseHeader(bytes, got);
}

// Raw DEFLATE (no zlib header), reusing one stream for every cluster.
class Inflater
{
public:
    Inflater()
    {
        // A negative window-bits value makes zlib expect raw DEFLATE; a failure to initialise is
        // reported as bad_alloc.
        if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&m_stream); }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    qsizetype inflate(const char *input, qsizetype inputLength, char *output, qsizetype capacity)
    {
        // The reset clears the previous cluster's progress but keeps the stream's allocated state,
        // so one Inflater serves many clusters.
        inflateReset(&m_stream);
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input));
        m_stream.avail_in = uInt(inputLength);
        m_stream.next_out = reinterpret_cast<Bytef *>(output);
        m_stream.avail_out = uInt(capacity);
        const int status = ::inflate(&m_stream, Z_FINISH);
        // These are the bytes written into `output`. Zero bytes is an error even when the status
        // is accepted.
        const qsizetype produced = capacity - qsizetype(m_stream.avail_out);
        // A full buffer before the end of the stream, or a stream cut short, keeps what came out;
        // whether that is enough is the caller's question.
        if ((status != Z_STREAM_END && status != Z_BUF_ERROR && status != Z_OK) || produced == 0)
            throw ConversionError::malformed(QStringLiteral("deflate"));
        return produced;
    }

private:
    z_stream m_stream{};
};

class Converter
{
public:
    Converter(int fd, QString path, quint64 limit, const Header &header, RawSink &sink)
        : m_fd(fd), m_path(std::move(path)), m_limit(limit), m_header(header), m_sink(sink)
    {
        // For example, clusterBits 16 gives 64 KiB clusters and 8192 L2 entries, and one L1 entry
        // covers 512 MiB. A size of 1 GiB + 1 byte then needs 3 L1 entries and has 16385 clusters.
        m_clusterSize = quint64(1) << header.clusterBits;
        m_l2Entries = m_clusterSize / 8;
        const quint64 bytesPerL1 = m_clusterSize * m_l2Entries;
        m_requiredL1 = header.size / bytesPerL1 + (header.size % bytesPerL1 != 0);
        m_totalClusters = (header.size >> header.clusterBits)
                          + ((header.size & (m_clusterSize - 1)) != 0);
        // A compressed entry keeps its host offset in the low 70 − clusterBits bits and an extra
        // sector count above them, up to bit 61. With 64 KiB clusters the offset takes 54 bits.
        m_compressedShift = 70 - header.clusterBits;
        // hardware_concurrency may answer 0; the clamp turns that into one Inflater and caps the
        // count at four.
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, maximumInflateThreads);
        for (unsigned t = 0; t < threads; ++t)
            m_inflaters.push_back(std::make_unique<Inflater>());
    }

    quint64 requiredL1() const { return m_requiredL1; }

    void run(const Progress &progress)
    {
        // The whole L1 table is read once. Entries past requiredL1 are never looked at, and a
        // virtual size of 0 leaves the loop and progress untouched.
        const QByteArray l1 = readExactly(m_header.l1TableOffset, qint64(m_header.l1Size) * 8);
        const auto *l1Bytes = reinterpret_cast<const uchar *>(l1.constData());
        // One cluster-sized buffer holds each L2 table in turn.
        m_l2.resize(m_clusterSize);
        quint64 handled = 0;
        for (quint64 i = 0; i < m_requiredL1; ++i) {
            // The last span may be partial: with 16385 clusters, span 2 has min(8192, 16385 −
            // 16384) = 1 entry.
            const quint64 n = std::min(m_l2Entries, m_totalClusters - i * m_l2Entries);
            // A failing span is caught so that its progress is still reported before the exception
            // is rethrown; conversion stops at the first failure.
            std::exception_ptr failure;
            try {
                const quint64 l2Offset = be64(l1Bytes, l1.size(), qsizetype(i * 8)) & l1OffsetMask;
                // A zero L2 offset means the whole span is unallocated, so nothing is written for
                // its clusters.
                if (l2Offset != 0)
                    convertSpan(i, n, l2Offset);
            } catch (...) {
                failure = std::current_exception();
            }
            handled += n;
            if (progress)
                progress(double(handled) / double(m_totalClusters));
            if (failure)
                std::rethrow_exception(failure);
        }
    }

private:
    QByteArray readExactly(quint64 offset, qint64 count)
    {
        // The bounds check runs before the buffer is allocated, so an offset or length past the
        // source's end fails as malformed without allocating.
        checkRead(offset, count);
        QByteArray data(qsizetype(count), Qt::Uninitialized);
        readInto(offset, data.data(), count);
        return data;
    }

    void checkRead(quint64 offset, qint64 count) const
    {
        // Checking offset ≤ limit first lets `count > limit − offset` stand in for offset + count
        // > limit without overflow. With a limit of 1000, offset 900 and count 100 pass, but count
        // 101 fails.
        if (count < 0 || offset > m_limit || quint64(count) > m_limit - offset)
            throw ConversionError::malformed(QStringLiteral("read of %1 bytes at %2 beyond %3")
                                                 .arg(count).arg(offset).arg(m_limit));
    }

    void readInto(quint64 offset, char *buffer, qint64 count)
    {
        // Any read that returns fewer bytes than asked is reported as malformed with its offset.
        if (readImageAt(m_fd, m_path, buffer, qsizetype(count), offset) < count)
            throw ConversionError::malformed(QStringLiteral("short read at %1").arg(offset));
    }

    void writeIfNonZero(const char *data, qsizetype length, quint64 guestOffset)
    {
        if (!isAllZero(data, length))
            m_sink.write(guestOffset, data, length);
    }

    // Writes the non-zero clusters of a guest-contiguous run, joining neighbours into one write.
    void writeRun(const char *data, quint64 length, quint64 guestOffset)
    {
        // Clusters that are data, zero, data, data (64 KiB each) give two writes: 64 KiB at
        // guestOffset, then 128 KiB at guestOffset + 128 KiB.
        quint64 pendingStart = 0;
        quint64 pendingLength = 0;
        for (quint64 at = 0; at < length; at += m_clusterSize) {
            const quint64 piece = std::min(m_clusterSize, length - at);
            if (isAllZero(data + at, qsizetype(piece))) {
                if (pendingLength)
                    m_sink.write(guestOffset + pendingStart, data + pendingStart, qsizetype(pendingLength));
                pendingLength = 0;
                continue;
            }
            if (!pendingLength)
                pendingStart = at;
            pendingLength += piece;
        }
        if (pendingLength)
            m_sink.write(guestOffset + pendingStart, data + pendingStart, qsizetype(pendingLength));
    }

    quint64 allocatedOffset(quint64 entry) const
    {
        // Compressed, zero-flagged and unallocated entries all answer 0. In the run loop this
        // makes a compressed neighbour end the run.
        if (entry & compressedFlag || entry & zeroFlag)
            return 0;
        return entry & l2OffsetMask;
    }

    void convertSpan(quint64 i, quint64 n, quint64 l2Offset)
    {
        checkRead(l2Offset, qint64(m_clusterSize));
        readInto(l2Offset, m_l2.data(), qint64(m_clusterSize));
        const auto *l2 = reinterpret_cast<const uchar *>(m_l2.data());
        const auto l2Length = qsizetype(m_clusterSize);
        // j advances by one for an empty entry, past a whole batch for compressed entries, and
        // past a whole run for allocated ones.
        for (quint64 j = 0; j < n;) {
            const quint64 entry = be64(l2, l2Length, qsizetype(j * 8));
            // For example, with 64 KiB clusters, span i = 1 and entry j = 2 give guest offset
            // (8192 + 2) × 65536.
            const quint64 guest = (i * m_l2Entries + j) * m_clusterSize;
            // Only the very last cluster can be shorter than a cluster, when the virtual size is
            // not a multiple of the cluster size.
            const quint64 length = std::min(m_clusterSize, m_header.size - guest);
            if (entry & compressedFlag) {
                j = convertCompressedBatch(i, j, n, l2, l2Length);
                continue;
            }
            const quint64 dataOffset = allocatedOffset(entry);
            if (dataOffset == 0) {
                ++j;
                continue;
            }
            // Gather the clusters that follow this one both in the guest and in the file, so a
            // run of data costs one read. Each is checked against the end of the source on its
            // own, so a bad entry fails with its own offset.
            checkRead(dataOffset, qint64(length));
            quint64 runLength = length;
            quint64 k = j + 1;
            // A short final cluster never starts a run. A run also ends at 4 MiB, at the first
            // entry not stored right after the previous one, and after a short cluster.
            while (k < n && runLength + m_clusterSize <= readRunLimit && length == m_clusterSize) {
                const quint64 next = allocatedOffset(be64(l2, l2Length, qsizetype(k * 8)));
                if (next != dataOffset + runLength)
                    break;
                const quint64 nextGuest = (i * m_l2Entries + k) * m_clusterSize;
                const quint64 nextLength = std::min(m_clusterSize, m_header.size - nextGuest);
                // A neighbour past the source's end ends the run instead of failing it. It then
                // starts its own run, where checkRead reports its offset.
                if (next > m_limit || nextLength > m_limit - next)
                    break;
                runLength += nextLength;
                ++k;
                if (nextLength < m_clusterSize)
                    break;
            }
            // m_run only grows, and to at least one cluster, so later runs mostly reuse it.
            if (m_run.size() < qsizetype(runLength))
                m_run.resize(qsizetype(std::max(runLength, m_clusterSize)));
            readInto(dataOffset, m_run.data(), qint64(runLength));
            writeRun(m_run.constData(), runLength, guest);
            j = k;
        }
    }

    // One compressed cluster: where its data lies, what was read of it and what came out.
    struct CompressedSlot
    {
        quint64 guest = 0;
        quint64 length = 0;
        QByteArray compressed;
        QByteArray output;
        qsizetype produced = 0;
        std::exception_ptr failure;
    };

    // Converts the run of compressed clusters that starts at entry j of span i and answers
    // the entry after it. Inflating is the costly part of a cloud image, so the clusters of a
    // batch are inflated side by side; reads, writes and failures still happen in guest order,
    // as they would one cluster at a time.
    quint64 convertCompressedBatch(quint64 i, quint64 j, quint64 n, const uchar *l2, qsizetype l2Length)
    {
        // The batch holds 8 MiB of output, from 1 to 1024 clusters. 64 KiB clusters give 128 per
        // batch, 512-byte clusters are capped at 1024, and 2 MiB clusters give 4.
        const quint64 batchLimit = std::clamp<quint64>(compressedBatchBytes / m_clusterSize, 1, 1024);
        quint64 count = 0;
        for (quint64 k = j; k < n && count < batchLimit; ++k, ++count) {
            const quint64 entry = be64(l2, l2Length, qsizetype(k * 8));
            // The first entry that is not compressed ends the batch without being consumed;
            // convertSpan handles it next.
            if (!(entry & compressedFlag))
                break;
            CompressedSlot &slot = slotAt(count);
            slot.guest = (i * m_l2Entries + k) * m_clusterSize;
            slot.length = std::min(m_clusterSize, m_header.size - slot.guest);
            slot.produced = 0;
            slot.failure = nullptr;
            try {
                readCompressed(entry, slot.compressed);
            } catch (...) {
                // Nothing after a cluster that fails is needed.
                slot.failure = std::current_exception();
                // The failing cluster is still counted, so the loop below reaches it and rethrows
                // after writing every cluster before it.
                ++count;
                break;
            }
        }
        inflateSlots(count);
        // Results are used in guest order, so the first failure in guest order is the one thrown.
        for (quint64 s = 0; s < count; ++s) {
            const CompressedSlot &slot = m_slots[s];
            if (slot.failure)
                std::rethrow_exception(slot.failure);
            // Inflation that stops short of the cluster's guest length is malformed; bytes beyond
            // that length are never written.
            if (quint64(slot.produced) < slot.length)
                throw ConversionError::malformed(QStringLiteral("short compressed cluster at %1").arg(slot.guest));
            writeIfNonZero(slot.output.constData(), qsizetype(slot.length), slot.guest);
        }
        return j + count;
    }

    CompressedSlot &slotAt(quint64 index)
    {
        // Slots are kept across batches, so their compressed and output buffers are reused rather
        // than reallocated.
        if (m_slots.size() <= index)
            m_slots.resize(index + 1);
        CompressedSlot &slot = m_slots[index];
        if (quint64(slot.output.size()) != m_clusterSize)
            slot.output.resize(qsizetype(m_clusterSize));
        return slot;
    }

    void readCompressed(quint64 entry, QByteArray &into)
    {
        // For example, start = 1000 and a sector field of 2 give 3 sectors, so 3 × 512 − 1000 %
        // 512 = 1536 − 488 = 1048 bytes are read from offset 1000.
        const quint64 start = entry & ((quint64(1) << m_compressedShift) - 1);
        // Masking with 0x3FFF… drops the compressed flag and bit 63 before the offset bits are
        // shifted out.
        const quint64 sectors = ((entry & 0x3FFFFFFFFFFFFFFFull) >> m_compressedShift) + 1;
        const quint64 compressedLength = sectors * 512 - start % 512;
        if (start >= m_limit)
            throw ConversionError::malformed(QStringLiteral("compressed cluster beyond end"));
        // The last compressed cluster of a file may claim sectors past its end.
        const qint64 count = qint64(std::min(m_limit - start, compressedLength));
        checkRead(start, count);
        into.resize(qsizetype(count));
        readInto(start, into.data(), count);
    }

    void inflateSlots(quint64 count)
    {
        // Slots whose read already failed are skipped. An inflate error is stored in its slot
        // rather than thrown, because an exception leaving a std::thread function ends the
        // program.
        const auto inflateOne = [](CompressedSlot &slot, Inflater &inflater) {
            if (slot.failure)
                return;
            try {
                slot.produced = inflater.inflate(slot.compressed.constData(), slot.compressed.size(),
                                                 slot.output.data(), slot.output.size());
            } catch (...) {
                slot.failure = std::current_exception();
            }
        };
        const quint64 workers = std::min<quint64>(count, m_inflaters.size());
        // With one worker, or a single slot, everything runs on the calling thread.
        if (workers <= 1) {
            for (quint64 s = 0; s < count; ++s)
                inflateOne(m_slots[s], *m_inflaters[0]);
            return;
        }
        std::atomic<quint64> next{0};
        // Each worker, the caller included, takes the next free slot index from the shared atomic
        // counter, so every slot is inflated exactly once. Each worker uses its own Inflater,
        // because a z_stream cannot be shared.
        const auto work = [&](Inflater &inflater) {
            for (quint64 s = next++; s < count; s = next++)
                inflateOne(m_slots[s], inflater);
        };
        std::vector<std::thread> helpers;
        helpers.reserve(workers - 1);
        for (quint64 w = 1; w < workers; ++w)
            helpers.emplace_back(work, std::ref(*m_inflaters[w]));
        work(*m_inflaters[0]);
        // Joining before returning is required, because the helpers use `next`, `count` and the
        // slots by reference.
        for (std::thread &helper : helpers)
            helper.join();
    }

    int m_fd;
    QString m_path;
    quint64 m_limit;
    Header m_header;
    RawSink &m_sink;
    quint64 m_clusterSize = 0;
    quint64 m_l2Entries = 0;
    quint64 m_requiredL1 = 0;
    quint64 m_totalClusters = 0;
    quint32 m_compressedShift = 0;
    QByteArray m_l2;
    QByteArray m_run;
    std::vector<CompressedSlot> m_slots;
    std::vector<std::unique_ptr<Inflater>> m_inflaters;
};

// Writes the raw image into a file that is made afresh.
class FileSink final : public RawSink
{
public:
    explicit FileSink(QString path) : m_path(std::move(path)) {}
    ~FileSink() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    void begin() override
    {
        // The path is removed first so that O_EXCL can create a new file; a missing file makes the
        // unlink fail harmlessly. O_EXCL then fails the open if anything appeared at the path in
        // between, and 0600 limits access to the owner.
        const QByteArray native = QFile::encodeName(m_path);
        ::unlink(native.constData());
        m_fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            const int error = errno;
            throw FileError(FileError::Kind::WriteFailed, m_path, errnoText(error));
        }
    }

    void write(quint64 offset, const char *data, qsizetype length) override
    {
        qsizetype done = 0;
        while (done < length) {
            // Writes are positioned, so ranges skipped for zero clusters stay gaps that read as
            // zeros. Partial pwrite results are looped over and EINTR is retried.
            const ssize_t put = ::pwrite(m_fd, data + done, size_t(length - done), off_t(offset + quint64(done)));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                const int error = errno;
                throw FileError(FileError::Kind::WriteFailed, m_path, errnoText(error));
            }
            done += put;
        }
    }

    void finish(quint64 length) override
    {
        // ftruncate extends the file past its last written byte, so trailing zero clusters and any
        // padding up to the target size exist. A length beyond off_t reports EFBIG without calling
        // ftruncate.
        if (length > quint64(std::numeric_limits<off_t>::max()) || ::ftruncate(m_fd, off_t(length)) != 0) {
            const int error = length > quint64(std::numeric_limits<off_t>::max()) ? EFBIG : errno;
            throw FileError(FileError::Kind::WriteFailed, m_path, errnoText(error));
        }
    }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace

Header readHeader(QFile &file)
{
    // An open file with a native handle is needed because all reads use pread on it; the QFile's
    // own position plays no part.
    if (!file.isOpen() || file.handle() < 0)
        throw FileError(FileError::Kind::ReadFailed, file.fileName(), QStringLiteral("not open"));
    return readHeaderOf(file.handle(), file.fileName());
}

void convert(QFile &source, RawSink &sink, std::optional<quint64> size, const Progress &progress)
{
    const Header header = readHeader(source);
    // A target larger than the virtual size gives a raw image padded with zeros up to it; a
    // smaller one is refused.
    const quint64 target = size.value_or(header.size);
    if (target < header.size)
        throw ConversionError::destinationTooSmall(header.size);
    struct stat info {};
    if (::fstat(source.handle(), &info) != 0) {
        const int error = errno;
        throw FileError(FileError::Kind::ReadFailed, source.fileName(), errnoText(error));
    }
    // The source's size bounds every read, so a table or cluster offset past the end fails as
    // malformed.
    const quint64 limit = quint64(std::max<off_t>(info.st_size, 0));
    Converter converter(source.handle(), source.fileName(), limit, header, sink);
    // For example, 1 GiB + 1 byte with 64 KiB clusters needs 3 L1 entries, so an l1Size of 2 is
    // refused. All checks run before sink.begin(), so a refused image creates no output.
    if (header.l1Size > maximumL1Entries || header.l1Size < converter.requiredL1())
        throw ConversionError::malformed(QStringLiteral("L1 size %1").arg(header.l1Size));
    sink.begin();
    converter.run(progress);
    // finish() runs only after every span converted; an exception from run() propagates without
    // it.
    sink.finish(target);
}

void convert(const QString &source, const QString &destination, std::optional<quint64> size,
             const Progress &progress)
{
    QFile file(source);
    // The file is opened unbuffered because reads go through pread on its handle. A missing source
    // reports NotFound, and any other open failure reports ReadFailed.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw FileError(file.error() == QFileDevice::OpenError && !file.exists() ? FileError::Kind::NotFound
                                                                                 : FileError::Kind::ReadFailed,
                        source, file.errorString());
    }
    FileSink sink(destination);
    convert(file, sink, size, progress);
}

} // namespace halvane::QCOW2Image
