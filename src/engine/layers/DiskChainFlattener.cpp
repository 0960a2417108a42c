#include "engine/layers/DiskChainFlattener.h"

#include "core/host/HostSystem.h"
#include "engine/layers/DiskLayerTool.h"
#include "models/HalvaneError.h"
#include "platform/diskimage/DiskImageError.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace halvane {

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;

QString trDiskChainFlattener(const char *text)
{
    return QCoreApplication::translate("DiskChainFlattener", text);
}

bool isAllZero(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size_t(size - 1)) == 0);
}

// The destination file, closed on every way out.
class Destination
{
public:
    explicit Destination(const QString &path) : m_path(path)
    {
        do {
            m_fd = ::open(QFile::encodeName(path).constData(),
                          O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0)
            throw diskimage::makeSystemError(errno, path);
    }
    ~Destination() { ::close(m_fd); }

    void setSize(qint64 size)
    {
        if (::ftruncate(m_fd, off_t(size)) != 0)
            throw diskimage::makeSystemError(errno, m_path);
    }

    void write(qint64 offset, const QByteArray &bytes)
    {
        const char *data = bytes.constData();
        qint64 left = bytes.size();
        while (left > 0) {
            const ssize_t count = ::pwrite(m_fd, data, size_t(left), off_t(offset));
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                throw diskimage::makeSystemError(errno, m_path);
            }
            data += count;
            offset += count;
            left -= count;
        }
    }

    void synchronize()
    {
        while (::fdatasync(m_fd) != 0) {
            if (errno != EINTR)
                throw diskimage::makeSystemError(errno, m_path);
        }
    }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace

std::shared_ptr<const DiskChainFlattenerProtocol> DiskImageChainFlattener::availableOnHost()
{
    if (!HostSystem::current()->isPlatformAtLeast(27))
        return nullptr;
    return std::make_shared<DiskImageChainFlattener>();
}

void DiskImageChainFlattener::flatten(const QStringList &chain, const QString &destination,
                                      const Progress &progress, const IsCancelled &isCancelled) const
{
    if (chain.size() < 2)
        throw HalvaneError::vmSnapshotCompactFailed(trDiskChainFlattener("There is nothing to compact."));
    try {
        const diskimage::DiskImage image = DiskImageKitLayerTool::openChain(chain, false);
        const qint64 size = image.size();
        Destination output(destination);
        output.setSize(size);
        int reportedPercent = -1;
        for (qint64 offset = 0; offset < size; offset += ChunkSize) {
            if (isCancelled && isCancelled())
                throw CancelledError();
            const qint64 length = std::min(ChunkSize, size - offset);
            if (image.mayHoldData(offset, length)) {
                const QByteArray bytes = image.read(offset, length);
                if (!isAllZero(bytes))
                    output.write(offset, bytes);
            }
            const int percent = int((offset + length) * 100 / size);
            if (percent != reportedPercent && progress) {
                reportedPercent = percent;
                progress(percent / 100.0);
            }
        }
        output.synchronize();
        if (isCancelled && isCancelled())
            throw CancelledError();
    } catch (const CancelledError &) {
        throw;
    } catch (const HalvaneError &) {
        throw;
    } catch (const Error &error) {
        throw HalvaneError::vmSnapshotCompactFailed(
            trDiskChainFlattener("Halvane couldn't merge the disk layers: %1").arg(error.description()));
    }
}

} // namespace halvane
