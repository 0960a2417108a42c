#pragma once

#include "core/async/CancellationToken.h"
#include "services/backup/BackupArchiveListing.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <memory>

struct stat;

namespace halvane {

// Writes a zip archive front to back, never seeking back: each file is one deflate stream
// followed by a data descriptor, with ZIP64 records where sizes or offsets need them, and the
// central directory at the end.
//
// A file is read by its data extents (SEEK_DATA/SEEK_HOLE): holes are never read and go out
// as ready-made zero blocks (DeflateZeroRuns), with their CRC-32 combined rather than
// computed; data is read in 1 MiB pieces that worker threads deflate independently, and
// zero runs of 16 KiB or more inside them become zero blocks too. Every piece begins on a
// byte boundary and refers to nothing before it, so the central directory can record groups
// of pieces that a reader inflates side by side (BackupArchiveListing::GroupIndex).
//
// Not thread-safe; the worker threads are its own. Throws FileError when reading or writing
// fails and CancelledError once `token` is cancelled (checked before every piece).
class BackupArchiveWriter final
{
public:
    struct Options
    {
        CancellationToken token;
        // Bytes of file data read so far, for progress; may be null.
        std::atomic<quint64> *bytesRead = nullptr;
        // 0: one per processor.
        int threads = 0;
        int level = 1;
    };

    // `fd` is the archive being written, from its start; it must outlive the writer.
    BackupArchiveWriter(int fd, QString archivePath, Options options);
    ~BackupArchiveWriter();
    BackupArchiveWriter(const BackupArchiveWriter &) = delete;
    BackupArchiveWriter &operator=(const BackupArchiveWriter &) = delete;

    // `name` ends with "/"; `info` gives its mode and time.
    void addDirectory(const QByteArray &name, const struct stat &info);
    // The regular file open at `fd` (size, mode and time from `info`; `path` for messages).
    void addFile(const QByteArray &name, int fd, const struct stat &info, const QString &path);
    // Writes the central directory and end records, and everything still buffered.
    void finish();

    quint64 bytesWritten() const { return m_written + quint64(m_buffer.size()); }

private:
    struct Central;
    struct Stream;
    struct Pool;

    void append(const QByteArray &bytes);
    void flush();
    void writeLocalHeader(const Central &entry, bool zip64);
    Stream deflateFile(int fd, qint64 size, const QString &path);

    int m_fd;
    QString m_archivePath;
    Options m_options;
    QByteArray m_buffer;
    quint64 m_written = 0;
    QList<Central> m_entries;
    std::unique_ptr<Pool> m_pool;
};

} // namespace halvane
