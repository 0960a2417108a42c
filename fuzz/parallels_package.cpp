// The two documents of a Parallels Desktop package on arbitrary bytes: the element tree, the
// fixed paths inspection queries and the disk descriptor's judgement. Nothing may crash, and
// an accepted descriptor names an image inside the disk folder.
#include "services/backup/ParallelsVMPackage.h"
#include "services/backup/ParallelsXmlDocument.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<halvane::ParallelsXmlDocument> document = halvane::ParallelsXmlDocument::parse(input);
    if (!document)
        return 0;
    for (const QString &path : {QStringLiteral("/ParallelsVirtualMachine/Settings/General/OsType"),
                                QStringLiteral("/ParallelsVirtualMachine/Identification/VmName"),
                                QStringLiteral("/ParallelsVirtualMachine/Hardware/Cpu/Number")})
        (void)document->text(path);
    for (const halvane::ParallelsXmlDocument::Node hdd :
         document->select(QStringLiteral("/ParallelsVirtualMachine/Hardware/Hdd"))) {
        (void)document->text(QStringLiteral("SystemName"), hdd);
        (void)document->text(QStringLiteral("StackIndex"), hdd);
    }
    try {
        const halvane::ParallelsVMPackage::DiskImage image =
            halvane::ParallelsVMPackage::parseDescriptor(*document, QStringLiteral("/disk.hdd"));
        if (!image.imagePath.startsWith(QStringLiteral("/disk.hdd/")))
            std::abort();
    } catch (const halvane::ParallelsImportError &) {
    }
    return 0;
}
