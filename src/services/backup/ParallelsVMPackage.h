#pragma once

#include "core/errors/Error.h"

#include <QString>

namespace halvane {

class ParallelsXmlDocument;

// Why a Parallels Desktop package cannot be imported. Only a description, no payload.
class ParallelsImportError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.parallels-import");

    enum class Kind {
        notAParallelsPackage,
        unsupportedGuest,
        noHardDisk,
        diskOutsidePackage,
        unsupportedDiskLayout,
        hasSnapshots,
        encrypted,
        suspended,
    };

    explicit ParallelsImportError(Kind kind) : m_kind(kind) {}

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    bool operator==(const ParallelsImportError &other) const { return m_kind == other.m_kind; }

    void raise() const override { throw *this; }
    ParallelsImportError *clone() const override { return new ParallelsImportError(*this); }

private:
    Kind m_kind;
};

// The facts of an importable Windows VM made with Parallels Desktop, as inspection found them
// in its ".pvm" package; the import converts its system disk.
struct ParallelsVMPackage
{
    QString packagePath;       // the ".pvm" folder as chosen
    QString name;              // display name in Parallels Desktop
    int cpuCount = 4;          // as configured, not limited yet
    int memoryMB = 4096;       // as configured, not limited yet
    QString diskImagePath;     // the system disk's image, inside the package
    QString diskImageFormat;   // qemu-img's name of its format: "parallels" or "raw"
    quint64 diskSizeBytes = 0; // virtual size
    quint64 diskAllocatedBytes = 0; // space the image occupies; the virtual size when unknown
    int skippedDiskCount = 0;  // enabled disks besides the system disk, left behind

    bool operator==(const ParallelsVMPackage &) const = default;

    struct DiskImage
    {
        QString imagePath;
        QString format;
        quint64 sizeBytes = 0;
    };

    // Reads the package without changing it and judges it. Throws ParallelsImportError only.
    // Symbolic links inside the package are resolved: a disk folder or image that resolves
    // outside the package is refused as diskOutsidePackage.
    static ParallelsVMPackage inspect(const QString &packagePath);

    // The image, format and size a disk descriptor names, relative to `diskDirectory`.
    // Throws ParallelsImportError only; reads no file.
    static DiskImage parseDescriptor(const ParallelsXmlDocument &descriptor, const QString &diskDirectory);
};

} // namespace halvane
