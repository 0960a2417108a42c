// Feeds arbitrary bytes to the qcow2 converter as an image file. The raw image goes to a sink
// that only checks the converter's promises (one begin, writes inside the target size, no
// write after finish), so the fuzzer cannot fill the disk.

#include "core/files/FileIO.h"
#include "services/provisioning/QCOW2Image.h"

#include <QFile>

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace {

class CheckingSink final : public halvane::QCOW2Image::RawSink
{
public:
    explicit CheckingSink(quint64 limit) : m_limit(limit) {}

    void begin() override
    {
        if (m_begun)
            std::abort();
        m_begun = true;
    }
    void write(quint64 offset, const char *data, qsizetype length) override
    {
        if (!m_begun || m_finished || length <= 0 || offset > m_limit || quint64(length) > m_limit - offset)
            std::abort();
        // Touch the bytes so a read past the converter's buffers shows up.
        volatile char sum = 0;
        for (qsizetype i = 0; i < length; i += 512)
            sum = char(sum + data[i]);
        sum = char(sum + data[length - 1]);
    }
    void finish(quint64) override
    {
        if (!m_begun || m_finished)
            std::abort();
        m_finished = true;
    }

private:
    quint64 m_limit;
    bool m_begun = false;
    bool m_finished = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = ::memfd_create("qcow2", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put <= 0)
            break;
        done += size_t(put);
    }
    QFile file;
    if (file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        quint64 target = 0;
        try {
            target = halvane::QCOW2Image::readHeader(file).size;
        } catch (const std::exception &) {
        }
        CheckingSink sink(target);
        try {
            halvane::QCOW2Image::convert(file, sink);
        } catch (const halvane::QCOW2Image::ConversionError &) {
        } catch (const halvane::FileError &) {
        }
    }
    ::close(fd);
    return 0;
}
