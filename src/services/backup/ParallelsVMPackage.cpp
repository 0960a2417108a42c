/*
 * Reads a Parallels Desktop .pvm package and either returns what an import needs (image path,
 * format, logical and allocated sizes, CPU, memory, name) or throws a ParallelsImportError whose
 * kind names the refusal. inspect reads config.pvs, checks the guest family, looks for suspend
 * files, picks the system disk by StackIndex and confirms through resolved paths that the disk
 * lies inside the package. parseDescriptor then reads that disk's DiskDescriptor.xml for
 * encryption, suspension, snapshots, layout and size. Numbers in either document must be whole
 * decimal text; anything else counts as absent. Nothing in the package is written.
 */
#include "services/backup/ParallelsVMPackage.h"

#include "core/files/FileIO.h"
#include "services/backup/ParallelsXmlDocument.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace halvane {

namespace {

using ParallelsPackageKind = ParallelsImportError::Kind;

// The only OsType value inspect accepts; any other value, and a missing or non-numeric one,
// refuses as unsupportedGuest.
constexpr int parallelsPackageWindowsFamily = 8;
const QString parallelsPackageNoEncryption = QStringLiteral("{00000000-0000-0000-0000-000000000000}");

[[noreturn]] void parallelsPackageRefuse(ParallelsPackageKind kind)
{
    throw ParallelsImportError(kind);
}

// A whole decimal number with an optional sign and nothing around it.
std::optional<qint64> parallelsPackageInteger(const std::optional<QString> &text)
{
    // The anchored pattern rejects spaces, decimals and hex, so " 8" or "8.0" give nothing. A
    // value beyond qint64 fails the conversion and gives nothing too.
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    if (!text || !pattern.match(*text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<quint64> parallelsPackageUnsigned(const std::optional<QString> &text)
{
    // No minus sign is accepted, so a negative sector count or sector size gives nothing.
    static const QRegularExpression pattern(QStringLiteral("^\\+?[0-9]+$"));
    if (!text || !pattern.match(*text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const quint64 value = text->toULongLong(&ok);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

// Any failure in reading or parsing becomes nothing, and each caller maps that to its own kind:
// notAParallelsPackage for config.pvs, unsupportedDiskLayout for the descriptor.
std::optional<ParallelsXmlDocument> parallelsPackageReadXml(const QString &path)
{
    try {
        return ParallelsXmlDocument::parse(files::read(path, ParallelsXmlDocument::MaximumSize));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The path with every link resolved; nothing when it does not exist.
std::optional<QString> parallelsPackageRealPath(const QString &path)
{
    // realpath allocates its result, which is freed below once copied into a QString. It fails for
    // a path that does not exist.
    char *resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved)
        return std::nullopt;
    const QString result = QFile::decodeName(resolved);
    std::free(resolved);
    return result;
}

// A whole-component prefix test. With root "/v/a.pvm", "/v/a.pvm/h.hdd" is inside but
// "/v/a.pvm2/h.hdd" is not, and the root itself does not count as inside.
bool parallelsPackageInside(const QString &path, const QString &root)
{
    return path.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

// Saturates into int, so a count such as 9999999999 becomes INT_MAX instead of wrapping.
int parallelsPackageClamp(qint64 value)
{
    return int(std::clamp<qint64>(value, INT_MIN, INT_MAX));
}

} // namespace

// Each kind maps to a fixed message, translated under the "ParallelsImportError" context.
QString ParallelsImportError::description() const
{
    const char *text = "";
    switch (m_kind) {
    case Kind::notAParallelsPackage:
        text = "This is not a Parallels Desktop virtual machine.";
        break;
    case Kind::unsupportedGuest:
        text = "Halvane can import Windows virtual machines from Parallels Desktop. This one runs a different "
               "operating system.";
        break;
    case Kind::noHardDisk:
        text = "This virtual machine has no hard disk to import.";
        break;
    case Kind::diskOutsidePackage:
        text = "This virtual machine's hard disk is stored outside its .pvm package, so Halvane cannot read it.";
        break;
    case Kind::unsupportedDiskLayout:
        text = "Halvane cannot read this virtual machine's hard disk. Split disks and disks from very old versions "
               "of Parallels Desktop are not supported.";
        break;
    case Kind::hasSnapshots:
        text = "This virtual machine has snapshots. Delete them in Parallels Desktop first, which merges them into "
               "the disk, then import again.";
        break;
    case Kind::encrypted:
        text = "This virtual machine is encrypted. Remove the encryption in Parallels Desktop first, then import "
               "again.";
        break;
    case Kind::suspended:
        text = "This virtual machine is suspended in Parallels Desktop. Start it there and shut Windows down, then "
               "import again.";
        break;
    }
    return QCoreApplication::translate("ParallelsImportError", text);
}

ParallelsVMPackage ParallelsVMPackage::inspect(const QString &packagePath)
{
    const QDir package(packagePath);
    // An unreadable or unparsable config.pvs means the folder is not a package at all.
    const std::optional<ParallelsXmlDocument> config = parallelsPackageReadXml(package.filePath(QStringLiteral("config.pvs")));
    if (!config)
        parallelsPackageRefuse(ParallelsPackageKind::notAParallelsPackage);

    if (parallelsPackageInteger(config->text(QStringLiteral("/ParallelsVirtualMachine/Settings/General/OsType")))
        != parallelsPackageWindowsFamily)
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedGuest);

    // A saved memory image beside the configuration: Parallels keeps suspended machines so.
    for (const QString &entry : package.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // Only the extension matters, compared case-insensitively, so "Windows.SAV" refuses as
        // suspended.
        const QString extension = QFileInfo(entry).suffix().toLower();
        if (extension == QStringLiteral("sav") || extension == QStringLiteral("mem"))
            parallelsPackageRefuse(ParallelsPackageKind::suspended);
    }

    // Pairs an enabled disk with its StackIndex; a missing or non-numeric index sorts as 0.
    struct Disk
    {
        ParallelsXmlDocument::Node node;
        qint64 stackIndex;
    };
    QList<Disk> disks;
    for (const ParallelsXmlDocument::Node hdd : config->select(QStringLiteral("/ParallelsVirtualMachine/Hardware/Hdd"))) {
        // Only an explicit "0" disables a disk; a disk with no Enabled value is kept.
        if (config->text(QStringLiteral("Enabled"), hdd) == QStringLiteral("0"))
            continue;
        disks.append({hdd, parallelsPackageInteger(config->text(QStringLiteral("StackIndex"), hdd)).value_or(0)});
    }
    // The sort is stable, so disks with equal StackIndex keep document order; the first disk after
    // sorting is taken as the system disk.
    std::stable_sort(disks.begin(), disks.end(),
                     [](const Disk &a, const Disk &b) { return a.stackIndex < b.stackIndex; });
    if (disks.isEmpty())
        parallelsPackageRefuse(ParallelsPackageKind::noHardDisk);
    // SystemName is the folder, relative to the package, that holds the disk's DiskDescriptor.xml.
    // An empty one is treated like no disk.
    const std::optional<QString> systemName = config->text(QStringLiteral("SystemName"), disks.first().node);
    if (!systemName || systemName->isEmpty())
        parallelsPackageRefuse(ParallelsPackageKind::noHardDisk);
    // Absolute paths and any ".." are refused by their text before anything is resolved.
    if (systemName->startsWith(u'/') || systemName->contains(QStringLiteral("..")))
        parallelsPackageRefuse(ParallelsPackageKind::diskOutsidePackage);

    // Links inside the package could still lead elsewhere; whatever is read must resolve
    // inside the package as it is on disk now.
    const QString diskDirectory = package.filePath(*systemName);
    const std::optional<QString> realPackage = parallelsPackageRealPath(packagePath);
    const std::optional<QString> realDiskDirectory = parallelsPackageRealPath(diskDirectory);
    // When either path cannot be resolved, this check is skipped; a missing disk folder then fails
    // the descriptor read below as unsupportedDiskLayout.
    if (realPackage && realDiskDirectory && !parallelsPackageInside(*realDiskDirectory, *realPackage))
        parallelsPackageRefuse(ParallelsPackageKind::diskOutsidePackage);
    const std::optional<ParallelsXmlDocument> descriptor =
        parallelsPackageReadXml(QDir(diskDirectory).filePath(QStringLiteral("DiskDescriptor.xml")));
    // realPackage is needed for the image check below, so a package path that cannot be resolved
    // refuses here.
    if (!descriptor || !realPackage)
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedDiskLayout);

    const DiskImage image = parseDescriptor(*descriptor, diskDirectory);
    const std::optional<QString> realImage = parallelsPackageRealPath(image.imagePath);
    // An image file that does not exist refuses as a layout problem, not as a disk outside the
    // package.
    if (!realImage)
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedDiskLayout);
    if (!parallelsPackageInside(*realImage, *realPackage))
        parallelsPackageRefuse(ParallelsPackageKind::diskOutsidePackage);

    ParallelsVMPackage result;
    result.packagePath = packagePath;
    result.diskImagePath = image.imagePath;
    result.diskImageFormat = image.format;
    result.diskSizeBytes = image.sizeBytes;
    struct stat info {};
    // Allocated bytes come from st_blocks in 512-byte units; for example, 2000000 blocks is
    // 1024000000 bytes. When stat fails, the logical size is used instead.
    result.diskAllocatedBytes = ::stat(QFile::encodeName(image.imagePath).constData(), &info) == 0
                                    ? quint64(info.st_blocks) * 512
                                    : image.sizeBytes;

    const QString name = config->text(QStringLiteral("/ParallelsVirtualMachine/Identification/VmName"))
                             .value_or(QString())
                             .trimmed();
    // Without a usable VmName, the package folder's name is used: "/VMs/Win 11.pvm/" cleans to
    // "/VMs/Win 11.pvm" and gives "Win 11".
    result.name = name.isEmpty() ? QFileInfo(QDir::cleanPath(packagePath)).completeBaseName() : name;
    // A missing or non-numeric count defaults to 4 CPUs and 4096 MB; the importer limits both
    // further.
    result.cpuCount = parallelsPackageClamp(
        parallelsPackageInteger(config->text(QStringLiteral("/ParallelsVirtualMachine/Hardware/Cpu/Number"))).value_or(4));
    result.memoryMB = parallelsPackageClamp(
        parallelsPackageInteger(config->text(QStringLiteral("/ParallelsVirtualMachine/Hardware/Memory/RAM")))
            .value_or(4096));
    // Each enabled disk after the system disk is left behind and counted here.
    result.skippedDiskCount = int(disks.size() - 1);
    return result;
}

ParallelsVMPackage::DiskImage ParallelsVMPackage::parseDescriptor(const ParallelsXmlDocument &descriptor,
                                                                  const QString &diskDirectory)
{
    // An Engine that is present, non-empty and different from the no-encryption constant refuses
    // the import.
    const std::optional<QString> engine =
        descriptor.text(QStringLiteral("/Parallels_disk_image/Disk_Parameters/Encryption/Engine"));
    if (engine && !engine->isEmpty() && *engine != parallelsPackageNoEncryption)
        parallelsPackageRefuse(ParallelsPackageKind::encrypted);

    const std::optional<QString> suspendState =
        descriptor.text(QStringLiteral("/Parallels_disk_image/Disk_Parameters/Miscellaneous/SuspendState"));
    // Any SuspendState other than "0" refuses; a missing one means not suspended.
    if (suspendState && *suspendState != QStringLiteral("0"))
        parallelsPackageRefuse(ParallelsPackageKind::suspended);

    // One Shot is accepted; two or more refuse as hasSnapshots.
    if (descriptor.select(QStringLiteral("/Parallels_disk_image/Snapshots/Shot")).size() >= 2)
        parallelsPackageRefuse(ParallelsPackageKind::hasSnapshots);

    const QList<ParallelsXmlDocument::Node> storages =
        descriptor.select(QStringLiteral("/Parallels_disk_image/StorageData/Storage"));
    // Exactly one Storage holding exactly one Image is accepted; any other count refuses as
    // unsupportedDiskLayout.
    if (storages.size() != 1)
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedDiskLayout);
    const QList<ParallelsXmlDocument::Node> images = descriptor.select(QStringLiteral("Image"), storages.first());
    if (images.size() != 1)
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedDiskLayout);

    const std::optional<QString> file = descriptor.text(QStringLiteral("File"), images.first());
    // The image must be a bare file name in the disk folder, because a slash would let it name
    // another folder.
    if (!file || file->isEmpty() || file->contains(u'/'))
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedDiskLayout);

    const std::optional<QString> type = descriptor.text(QStringLiteral("Type"), images.first());
    QString format;
    // Maps Type to the format name handed to the image converter: Compressed becomes "parallels"
    // and Plain becomes "raw". Any other type refuses.
    if (type == QStringLiteral("Compressed"))
        format = QStringLiteral("parallels");
    else if (type == QStringLiteral("Plain"))
        format = QStringLiteral("raw");
    else
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedDiskLayout);

    // A missing, invalid or zero sector count refuses.
    const quint64 sectors =
        parallelsPackageUnsigned(descriptor.text(QStringLiteral("/Parallels_disk_image/Disk_Parameters/Disk_size")))
            .value_or(0);
    if (sectors == 0)
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedDiskLayout);
    // A missing sector size means 512. For example, 134217728 sectors × 512 = 68719476736 bytes,
    // which is 64 GiB.
    const quint64 sectorSize =
        parallelsPackageUnsigned(
            descriptor.text(QStringLiteral("/Parallels_disk_image/Disk_Parameters/LogicSectorSize")))
            .value_or(512);
    quint64 size = 0;
    // A size beyond 64 bits is no disk anyone made; refusing beats a wrapped-around size.
    if (__builtin_mul_overflow(sectors, sectorSize, &size))
        parallelsPackageRefuse(ParallelsPackageKind::unsupportedDiskLayout);

    // The image path is not resolved here; inspect resolves it next and checks that it lies inside
    // the package.
    return {QDir(diskDirectory).filePath(*file), format, size};
}

} // namespace halvane
