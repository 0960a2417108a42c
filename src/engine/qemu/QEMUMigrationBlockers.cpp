#include "engine/qemu/QEMUMigrationBlockers.h"

#include "engine/usb/USBPassthroughAvailability.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "utilities/ListFormatter.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace halvane::QEMUMigrationBlockers {

namespace {

QString trBlockers(const char *text)
{
    return QCoreApplication::translate("QEMUMigrationBlockers", text);
}

} // namespace

QString userReason(const QString &qemuReason)
{
    // "Migration is disabled when VirtFS export path '<path>' is mounted in the guest using
    // mount_tag '<tag>'": a 9p share, for as long as the guest has it mounted.
    static const QRegularExpression ninePMount(QStringLiteral("VirtFS export path .* mount_tag '([^']*)'"));
    if (const QRegularExpressionMatch match = ninePMount.match(qemuReason); match.hasMatch()) {
        if (match.captured(1) == GuestAgentPayloadStore::shareTag)
            return trBlockers("the guest has the guest agent's folder mounted (unmount it with "
                              "\u201csudo umount /mnt/halvane-agent\u201d)");
        return trBlockers("the guest has a shared folder mounted");
    }
    // "non-migratable device: <device path>", or the migration's "State blocked by
    // non-migratable device '<device path>'"; the path ends in the device's type
    // ("0000:00:02.0:00.0/vhost-user-fs", "0000:00:01.0/1/usb-uas").
    static const QRegularExpression device(QStringLiteral("non-migratable device:?\\s*'?([^']*)"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = device.match(qemuReason);
    const QString type = match.hasMatch() ? match.captured(1).trimmed().section(u'/', -1).toLower() : QString();
    if (type == QStringLiteral("vhost-user-fs"))
        return trBlockers("a shared folder is attached");
    if (type == QStringLiteral("usb-host"))
        return usbDeviceConnectedClause();
    if (type == QStringLiteral("nvme"))
        return trBlockers("its system disk is an NVMe drive, which QEMU cannot save");
    if (!type.isEmpty())
        return trBlockers("a device QEMU cannot save is attached (%1)").arg(type);
    return trBlockers("QEMU cannot save it (%1)").arg(qemuReason.trimmed());
}

std::optional<QString> userReasons(const QStringList &qemuReasons)
{
    QStringList clauses;
    for (const QString &reason : qemuReasons) {
        const QString clause = userReason(reason);
        if (!clauses.contains(clause))
            clauses.append(clause);
    }
    return joined(clauses);
}

std::optional<QString> joined(const QStringList &clauses)
{
    if (clauses.isEmpty())
        return std::nullopt;
    return ListFormatter::conjunction(clauses);
}

} // namespace halvane::QEMUMigrationBlockers
