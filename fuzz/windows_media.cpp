// The outside-input parsers of Windows install media: the WIM header and its XML resource, a
// UDF directory's file identifier descriptors and the image XML. The first byte picks one.
// Each must refuse or accept without crashing or reading outside the bytes it was given.
#include "engine/qemu/UDFReader.h"
#include "engine/qemu/WindowsInstallMedia.h"

#include <cstdint>
#include <cstdlib>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        try {
            // The resource is read from the same bytes, the way it follows the header in a file.
            const QString xml = WIMHeader::xmlFromHeader(input, [&](quint64 offset, qint64 length) {
                if (length < 0 || offset > quint64(input.size()) || quint64(input.size()) - offset < quint64(length))
                    throw WindowsInstallMedia::InspectionError::malformed(QStringLiteral("short"));
                return input.mid(qsizetype(offset), qsizetype(length));
            });
            (void)WindowsInstallMedia::parse(xml);
        } catch (const WindowsInstallMedia::InspectionError &) {
        }
        break;
    case 1:
        // Each descriptor takes at least 40 bytes (38 rounded up to 4).
        if (UDFReader::parseDirectory(input).size() > input.size() / 40)
            std::abort();
        break;
    default: {
        const WindowsInstallMedia media = WindowsInstallMedia::parse(QString::fromUtf8(input));
        for (qsizetype i = 1; i < media.editions.size(); ++i) {
            if (media.editions.at(i - 1).index > media.editions.at(i).index)
                std::abort();
        }
        break;
    }
    }
    return 0;
}
