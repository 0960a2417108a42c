// A layer image of an earlier version's format ("HVLAYER") on arbitrary bytes, as the
// conversion of old bundles reads it: the header is checked, the file opened, and every run of
// its clusters read. Each is refused or read within the file without crashing.
#include "platform/diskimage/LayerFile.h"
#include "platform/diskimage/LayerImageFormat.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <exception>
#include <unistd.h>

namespace {

QString layerImagePath()
{
    static const QString path = QDir::temp().filePath(QStringLiteral("fuzz-layer-%1.asif").arg(::getpid()));
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)halvane::diskimage::LayerImageHeader::decode(input);
    {
        QFile file(layerImagePath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(input) != input.size())
            return 0;
    }
    try {
        const auto layer =
            halvane::diskimage::LayerFile::open(layerImagePath(), halvane::diskimage::LayerFile::Access::readOnly);
        // Only small disks are walked whole: a header may describe terabytes of holes.
        const quint64 total = layer->size();
        if (total <= quint64(64) << 20) {
            QByteArray buffer(64 * 1024, Qt::Uninitialized);
            for (quint64 offset = 0; offset < total;) {
                const auto run = layer->runAt(offset, total - offset);
                if (run.allocated)
                    layer->readAllocated(offset, buffer.data(), std::min<quint64>(run.length, quint64(buffer.size())));
                offset += run.length;
            }
        }
    } catch (const std::exception &) {
    }
    return 0;
}
