// The saved-state checks of VZEngine: the device fingerprint, the identity of writable media
// and the decision whether a launch may restore a suspended VM.
#include "engine/VZEngine.h"

#include "core/files/FileIO.h"
#include "core/text/StrictUtf8.h"
#include "models/VMSnapshot.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace halvane {

namespace {

// The companions hold a hash, a fingerprint or a few lines per disk; anything far larger is
// not one of ours.
constexpr qint64 maximumCompanionSize = 1024 * 1024;

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString storageKindName(VMDeviceSpec::StorageDevice::Kind kind)
{
    switch (kind) {
    case VMDeviceSpec::StorageDevice::Kind::virtioBlock:
        return QStringLiteral("virtioBlock");
    case VMDeviceSpec::StorageDevice::Kind::usbMassStorage:
        return QStringLiteral("usbMassStorage");
    }
    return QStringLiteral("virtioBlock");
}

// The companion's text, or nothing when it is missing, unreadable, too large or not UTF-8.
std::optional<QString> readCompanion(const VMBundle &bundle, const QString &name)
{
    QByteArray bytes;
    try {
        bytes = files::read(bundle.filePath(name), maximumCompanionSize);
    } catch (const FileError &) {
        return std::nullopt;
    }
    return decodeStrictUtf8(bytes);
}

} // namespace

QString VZEngine::deviceFingerprint(const VMDeviceSpec &spec,
                                    RosettaSupport::Availability rosettaAvailability)
{
    // Devices whose change a saved machine cannot survive; host paths are left out so that
    // moving a disk or a shared folder keeps the state usable.
    QStringList lines;
    for (const VMDeviceSpec::StorageDevice &device : spec.storageDevices)
        lines.append(QStringLiteral("storage %1 ro=%2").arg(storageKindName(device.kind), flag(device.isReadOnly)));
    for (const VMDeviceSpec::DirectoryShare &share : spec.directoryShares) {
        lines.append(QStringLiteral("share ") + share.tag);
        for (const VMDeviceSpec::SharedDirectory &directory : share.directories)
            lines.append(QStringLiteral("  dir %1 ro=%2").arg(directory.name, flag(directory.isReadOnly)));
    }
    if (spec.hasRosettaShare && rosettaAvailability != RosettaSupport::Availability::installed)
        lines.append(QStringLiteral("rosetta-unavailable"));
    if (spec.consoleLogPath)
        lines.append(QStringLiteral("serial"));
    if (spec.hasUSBController)
        lines.append(QStringLiteral("usb-controller"));
    const QByteArray digest =
        QCryptographicHash::hash(lines.join(u'\n').toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex());
}

std::optional<QString> VZEngine::recordedDeviceFingerprint(const VMBundle &bundle)
{
    const std::optional<QString> text = readCompanion(bundle, VMBundle::savedStateDevicesFileName);
    if (!text)
        return std::nullopt;
    return text->trimmed();
}

bool VZEngine::savedStateMatches(const VMBundle &bundle, const HalvaneVMConfig &config)
{
    const std::optional<QString> text = readCompanion(bundle, VMBundle::savedStateHashFileName);
    return text && text->trimmed() == VMSnapshot::configHash(config);
}

VZEngine::SavedStateDecision VZEngine::savedStateDecision(const VMBundle &bundle,
                                                          const HalvaneVMConfig &config,
                                                          const QString &deviceFingerprint)
{
    if (!QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)))
        return SavedStateDecision::coldBoot;
    if (!savedStateMatches(bundle, config))
        return SavedStateDecision::coldBoot;
    // A state saved before devices were recorded cannot be checked; it is trusted.
    const std::optional<QString> recorded = recordedDeviceFingerprint(bundle);
    if (!recorded || *recorded == deviceFingerprint)
        return SavedStateDecision::restoreSavedState;
    return SavedStateDecision::hardwareChanged;
}

QStringList VZEngine::writableMediaPaths(const VMDeviceSpec &spec)
{
    QStringList paths;
    for (const VMDeviceSpec::StorageDevice &device : spec.storageDevices) {
        if (device.kind == VMDeviceSpec::StorageDevice::Kind::usbMassStorage && !device.isReadOnly)
            paths.append(device.path);
    }
    return paths;
}

QString VZEngine::writableMediaIdentity(const QStringList &paths)
{
    // The device and inode of each disk: a different file put at the same path (whose
    // contents the saved guest knows nothing of) no longer matches. The device number is
    // written in full, as the host's 64-bit value; it is only ever compared with itself.
    QStringList lines;
    for (const QString &path : paths) {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
            lines.append(QStringLiteral("missing"));
            continue;
        }
        lines.append(QString::number(qint64(info.st_dev)) + u':' + QString::number(quint64(info.st_ino)));
    }
    return lines.join(u'\n');
}

bool VZEngine::writableMediaMatches(const VMBundle &bundle, const VMDeviceSpec &spec)
{
    const std::optional<QString> recorded = readCompanion(bundle, VMBundle::savedStateMediaFileName);
    if (!recorded)
        return true; // the save found no writable media and left no companion
    return *recorded == writableMediaIdentity(writableMediaPaths(spec));
}

} // namespace halvane
