/*
 * Implements VMRecord: its two constructors, the per-field setters and the answers derived from
 * the stored fields. Every setter funnels through assign(), which writes the field and emits
 * changed() with the matching Field. The composite setters setBackendMode(), updateTimestamp() and
 * setBookmark() therefore notify as the field they write. Derived readers work from m_fields
 * alone, except hasSuspendedState(), which also looks for a file in the VM's bundle directory.
 */
#include "models/VMRecord.h"

#include <QDir>
#include <QFileInfo>

namespace halvane {

// Fills the fields directly rather than through the setters, so construction emits no changed()
// signal; every field not passed here keeps its Fields default.
VMRecord::VMRecord(const QUuid &id, const QString &name, VMOSType osType,
                   const std::optional<QString> &osVersionLabel, BackendMode backendMode,
                   const QString &vmPath, qint64 diskSizeBytes, int memoryMB, int cpuCount,
                   VMStatus status, const std::optional<QString> &imageSource,
                   const QList<SharedFolder> &sharedFolders,
                   const std::optional<QString> &pendingInstallerImagePath,
                   const std::optional<QStringList> &mountedImages,
                   const std::optional<QStringList> &usbStorageDevices,
                   const std::optional<DisplayResolution> &displayResolution, QObject *parent)
    : QObject(parent)
{
    m_fields.id = id;
    m_fields.name = name;
    m_fields.osType = osType;
    m_fields.osVersionLabel = osVersionLabel;
    // The mode is stored as its raw string; backendMode() reads it back, mapping anything other
    // than "native" to bundled.
    m_fields.backendModeRaw = rawValue(backendMode);
    m_fields.vmPath = vmPath;
    m_fields.diskSizeBytes = diskSizeBytes;
    m_fields.memoryMB = memoryMB;
    m_fields.cpuCount = cpuCount;
    m_fields.status = status;
    m_fields.createdAt = QDateTime::currentDateTimeUtc();
    m_fields.updatedAt = QDateTime::currentDateTimeUtc();
    m_fields.imageSource = imageSource;
    m_fields.sharedFolders = sharedFolders;
    m_fields.pendingInstallerImagePath = pendingInstallerImagePath;
    m_fields.mountedImages = mountedImages;
    m_fields.usbStorageDevices = usbStorageDevices;
    m_fields.displayResolution = displayResolution;
}

// Takes the stored values as they are, timestamps included, and emits nothing, so a rebuilt record
// keeps its stored updatedAt.
VMRecord::VMRecord(Fields fields, QObject *parent) : QObject(parent), m_fields(std::move(fields)) {}

template<typename T>
void VMRecord::assign(T &member, const T &value, Field field)
{
    // Plain assignment; both parameters share T, so each setter must pass exactly the field's own
    // type.
    member = value;
    // Every write notifies, as observers of the stored model expect, even when unchanged.
    Q_EMIT changed(field);
}

// Each setter pairs its field with the Field value of the same name; a mismatch would tell
// observers that the wrong field changed.
void VMRecord::setName(const QString &v) { assign(m_fields.name, v, Field::name); }
void VMRecord::setOsType(VMOSType v) { assign(m_fields.osType, v, Field::osType); }
void VMRecord::setOsVersionLabel(const std::optional<QString> &v) { assign(m_fields.osVersionLabel, v, Field::osVersionLabel); }
void VMRecord::setBackendModeRaw(const QString &v) { assign(m_fields.backendModeRaw, v, Field::backendModeRaw); }
void VMRecord::setVmPath(const QString &v) { assign(m_fields.vmPath, v, Field::vmPath); }
void VMRecord::setDiskSizeBytes(qint64 v) { assign(m_fields.diskSizeBytes, v, Field::diskSizeBytes); }
void VMRecord::setMemoryMB(int v) { assign(m_fields.memoryMB, v, Field::memoryMB); }
void VMRecord::setCpuCount(int v) { assign(m_fields.cpuCount, v, Field::cpuCount); }
void VMRecord::setStatus(VMStatus v) { assign(m_fields.status, v, Field::status); }
void VMRecord::setLastLaunchedAt(const std::optional<QDateTime> &v) { assign(m_fields.lastLaunchedAt, v, Field::lastLaunchedAt); }
void VMRecord::setCreatedAt(const QDateTime &v) { assign(m_fields.createdAt, v, Field::createdAt); }
void VMRecord::setUpdatedAt(const QDateTime &v) { assign(m_fields.updatedAt, v, Field::updatedAt); }
void VMRecord::setTags(const QStringList &v) { assign(m_fields.tags, v, Field::tags); }
void VMRecord::setIsFavorite(const std::optional<bool> &v) { assign(m_fields.isFavorite, v, Field::isFavorite); }
void VMRecord::setNotes(const std::optional<QString> &v) { assign(m_fields.notes, v, Field::notes); }
void VMRecord::setImageSource(const std::optional<QString> &v) { assign(m_fields.imageSource, v, Field::imageSource); }
void VMRecord::setSharedFolders(const QList<SharedFolder> &v) { assign(m_fields.sharedFolders, v, Field::sharedFolders); }
void VMRecord::setPendingInstallerImagePath(const std::optional<QString> &v) { assign(m_fields.pendingInstallerImagePath, v, Field::pendingInstallerImagePath); }
void VMRecord::setMountedImages(const std::optional<QStringList> &v) { assign(m_fields.mountedImages, v, Field::mountedImages); }
void VMRecord::setUsbStorageDevices(const std::optional<QStringList> &v) { assign(m_fields.usbStorageDevices, v, Field::usbStorageDevices); }
void VMRecord::setDisplayResolution(const std::optional<DisplayResolution> &v) { assign(m_fields.displayResolution, v, Field::displayResolution); }
void VMRecord::setBookmarksByPath(const std::optional<QMap<QString, QByteArray>> &v) { assign(m_fields.bookmarksByPath, v, Field::bookmarksByPath); }
void VMRecord::setSshUsername(const std::optional<QString> &v) { assign(m_fields.sshUsername, v, Field::sshUsername); }
void VMRecord::setSshPrivateKeyPath(const std::optional<QString> &v) { assign(m_fields.sshPrivateKeyPath, v, Field::sshPrivateKeyPath); }
void VMRecord::setSshPrivateKeyBookmark(const std::optional<QByteArray> &v) { assign(m_fields.sshPrivateKeyBookmark, v, Field::sshPrivateKeyBookmark); }
void VMRecord::setEphemeral(const std::optional<EphemeralInfo> &v) { assign(m_fields.ephemeral, v, Field::ephemeral); }
void VMRecord::setAutoSnapshotBeforeAgentStart(const std::optional<bool> &v) { assign(m_fields.autoSnapshotBeforeAgentStart, v, Field::autoSnapshotBeforeAgentStart); }
void VMRecord::setStartsWithHalvane(const std::optional<bool> &v) { assign(m_fields.startsWithHalvane, v, Field::startsWithHalvane); }

bool VMRecord::isExpired(const QDateTime &now) const
{
    // A record without ephemeral info never expires; at exactly expiresAt it already counts as
    // expired because of >=.
    return m_fields.ephemeral && now >= m_fields.ephemeral->expiresAt;
}

BackendMode VMRecord::backendMode() const
{
    // Only the exact string "native" maps to native; "bundled", an empty string or any unknown
    // value reads as bundled.
    return m_fields.backendModeRaw == QLatin1String("native") ? BackendMode::native : BackendMode::bundled;
}

void VMRecord::setBackendMode(BackendMode mode)
{
    // Routed through the raw setter, so observers see changed(backendModeRaw), the only field this
    // touches.
    setBackendModeRaw(rawValue(mode));
}

void VMRecord::updateTimestamp()
{
    // Stamps the current UTC time and emits changed(updatedAt); the other setters never touch
    // updatedAt, so callers invoke this themselves.
    setUpdatedAt(QDateTime::currentDateTimeUtc());
}

std::optional<LinuxDistribution> VMRecord::linuxDistribution() const
{
    // A non-Linux guest never has a distribution, whatever its label or image source says.
    if (m_fields.osType != VMOSType::linux)
        return std::nullopt;
    // Label and image source are joined with a space, either one missing counting as empty, then
    // lowercased; contains() is case-sensitive, so only lowercase raw values can match.
    const QString text = (m_fields.osVersionLabel.value_or(QString()) + u' '
                          + m_fields.imageSource.value_or(QString()))
                             .toLower();
    // The first distribution in allLinuxDistributions whose raw value appears anywhere in the text
    // wins. List order therefore decides when the text names more than one, and a match inside a
    // longer word also counts.
    for (LinuxDistribution distribution : allLinuxDistributions) {
        if (text.contains(rawValue(distribution)))
            return distribution;
    }
    return std::nullopt;
}

QString VMRecord::listIconName() const
{
    // A recognised distribution takes precedence; an unrecognised Linux guest falls through to the
    // generic Linux icon below.
    if (const auto distribution = linuxDistribution()) {
        switch (*distribution) {
        case LinuxDistribution::ubuntu: return QStringLiteral("circle.grid.3x3.fill");
        case LinuxDistribution::debian: return QStringLiteral("shippingbox.fill");
        case LinuxDistribution::fedora: return QStringLiteral("sparkles.rectangle.stack.fill");
        case LinuxDistribution::alpine: return QStringLiteral("leaf.fill");
        }
    }
    switch (m_fields.osType) {
    case VMOSType::macOS: return QStringLiteral("apple.logo");
    case VMOSType::linux: return QStringLiteral("server.rack");
    case VMOSType::windows: return QStringLiteral("pc");
    }
    // Reached only when osType is none of the three handled values; the empty name means no icon.
    return {};
}

QString VMRecord::listOSDisplayName() const
{
    // Same precedence as listIconName(): the distribution name first, then the OS family.
    if (const auto distribution = linuxDistribution()) {
        switch (*distribution) {
        case LinuxDistribution::ubuntu: return QStringLiteral("Ubuntu");
        case LinuxDistribution::debian: return QStringLiteral("Debian");
        case LinuxDistribution::fedora: return QStringLiteral("Fedora");
        case LinuxDistribution::alpine: return QStringLiteral("Alpine");
        }
    }
    switch (m_fields.osType) {
    case VMOSType::macOS: return QStringLiteral("macOS");
    case VMOSType::linux: return QStringLiteral("Linux");
    case VMOSType::windows: return QStringLiteral("Windows");
    }
    return {};
}

bool VMRecord::canModifyBundleFiles() const
{
    // Only a stopped or failed VM may have its bundle files changed; every other status returns
    // false.
    return m_fields.status == VMStatus::stopped || m_fields.status == VMStatus::error;
}

QMap<QString, QByteArray> VMRecord::resolvedBookmarksByPath() const
{
    // An unset map reads as empty, so callers need not tell "never stored" from "stored empty".
    return m_fields.bookmarksByPath.value_or(QMap<QString, QByteArray>());
}

void VMRecord::setBookmark(const QByteArray &bookmark, const QString &path)
{
    // Copies the whole map, inserts or replaces the entry for path, and writes it back. That emits
    // one changed(bookmarksByPath) and turns an unset map into a set one.
    QMap<QString, QByteArray> map = resolvedBookmarksByPath();
    map.insert(path, bookmark);
    setBookmarksByPath(map);
}

QStringList VMRecord::resolvedMountedImages() const
{
    // Unset reads as an empty list, as in resolvedUSBStorageDevices() below.
    return m_fields.mountedImages.value_or(QStringList());
}

QStringList VMRecord::resolvedUSBStorageDevices() const
{
    return m_fields.usbStorageDevices.value_or(QStringList());
}

bool VMRecord::hasSuspendedState() const
{
    // Tested first, so a VM whose status allows no bundle edits reports no saved state without
    // touching the disk.
    if (!canModifyBundleFiles())
        return false;
    // Looks for "state.vzvmsave" directly inside vmPath; QDir treats an empty vmPath as the
    // current directory.
    return QFileInfo::exists(QDir(m_fields.vmPath).filePath(QStringLiteral("state.vzvmsave")));
}

bool VMRecord::hasPendingInstallerImage() const
{
    // An empty or whitespace-only path counts as no pending image.
    return m_fields.pendingInstallerImagePath && !m_fields.pendingInstallerImagePath->trimmed().isEmpty();
}

} // namespace halvane
