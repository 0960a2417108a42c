#pragma once

#include "core/async/CancellationToken.h"
#include "core/errors/Error.h"
#include "services/backup/BackupArchiveListing.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace halvane {

// Why a zip archive cannot be unpacked as a backup package. The description is a full
// sentence for the user.
class BackupArchiveError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.backup-archive");

    enum class Kind {
        Damaged,     // cut short, or its records or data contradict each other
        NotAPackage, // an entry outside the package's layout or content rule
        Unsupported, // encrypted, or compressed with a method other than deflate
    };

    BackupArchiveError(Kind kind, QString detail);

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    const QString &detail() const { return m_detail; }

    void raise() const override { throw *this; }
    BackupArchiveError *clone() const override { return new BackupArchiveError(*this); }

private:
    Kind m_kind;
    QString m_detail;
};

// The bytes of an archive, read at any offset from any thread.
class BackupArchiveSource
{
public:
    virtual ~BackupArchiveSource() = default;
    virtual quint64 size() const = 0;
    // Exactly `length` bytes at `offset`; throws BackupArchiveError (Damaged) past the end and
    // FileError when reading fails.
    virtual void read(quint64 offset, char *into, qint64 length) const = 0;
};

class BackupArchiveFile final : public BackupArchiveSource
{
public:
    // Throws FileError when the file cannot be opened.
    explicit BackupArchiveFile(const QString &path);
    ~BackupArchiveFile() override;
    BackupArchiveFile(const BackupArchiveFile &) = delete;
    BackupArchiveFile &operator=(const BackupArchiveFile &) = delete;

    quint64 size() const override { return m_size; }
    void read(quint64 offset, char *into, qint64 length) const override;

private:
    QString m_path;
    int m_fd = -1;
    quint64 m_size = 0;
};

class BackupArchiveBytes final : public BackupArchiveSource
{
public:
    explicit BackupArchiveBytes(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    quint64 size() const override { return quint64(m_bytes.size()); }
    void read(quint64 offset, char *into, qint64 length) const override;

private:
    QByteArray m_bytes;
};

// Reads a backup package as a zip archive, without any outside tool.
//
// Opening judges the whole archive before anything is written: the central directory is the
// authority, every entry must keep to the package's layout and content rule
// (BackupArchiveListing::packageEntryProblem), no name may appear twice or be both a file and
// a folder, and every local header must agree with its directory record, with the entries'
// data following one another without overlap. Unpacking then reads the entries front to
// back and writes each file sparsely (SparseFiles' hole rule): zero blocks of the writer
// (DeflateZeroRuns) are recognised in the compressed bytes and skipped, groups of an entry's
// stream that its directory record lists are inflated side by side, and every file's CRC-32
// and size are checked. Archives written by other tools (Info-ZIP zip, older exports) take
// the same road, inflated in one stream.
class BackupArchiveReader final
{
public:
    struct Member
    {
        BackupArchiveListing::Entry entry;
        QString path; // without a trailing "/"
        bool isDirectory = false;
        quint64 dataOffset = 0;
    };

    // Receives the bytes of a member that are not in zero blocks, at their offset in the
    // member; called from several threads at once for separate ranges. May throw.
    using Sink = std::function<void(qint64 offset, const char *data, qint64 length)>;

    struct Options
    {
        CancellationToken token;
        // Uncompressed bytes dealt with so far, holes included, for progress; may be null.
        std::atomic<quint64> *bytesDone = nullptr;
        // 0: one per processor.
        int threads = 0;
    };

    // Throws BackupArchiveError, or FileError when the source cannot be read.
    explicit BackupArchiveReader(std::shared_ptr<const BackupArchiveSource> source);

    // In the order of their data in the archive.
    const QList<Member> &members() const { return m_members; }
    // Bytes the unpacked files will take on the volume, by the hole rule: what the writer
    // recorded, else the files' sizes in whole blocks.
    quint64 allocationEstimate() const { return m_allocationEstimate; }

    // Streams one member's content into `sink` and checks its size and CRC-32. `restart` is
    // called when a parallel attempt failed and everything will be sent again from the start.
    // Throws BackupArchiveError, CancelledError, or what the sink throws.
    void decode(const Member &member, const Sink &sink, const Options &options,
                const std::function<void()> &restart = {}) const;

    // Unpacks every member into `folder` (an existing folder that holds none of the names):
    // folders, then files written sparsely with their length set at the end, their mode (no
    // set-id bits, no write bits for others) and modification time. Throws like decode(), and
    // FileError when writing fails; what it wrote stays for the caller to remove.
    void extractAll(const QString &folder, const Options &options) const;

private:
    std::shared_ptr<const BackupArchiveSource> m_source;
    QList<Member> m_members;
    quint64 m_allocationEstimate = 0;
};

} // namespace halvane
