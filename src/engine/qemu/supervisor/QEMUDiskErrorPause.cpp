/*
 * Builds a disk-error pause from the data of a QEMU I/O error event and turns it into the text the
 * user sees. A full host disk gets a fixed message; any other error gets a generic sentence
 * followed by QEMU's own reason.
 */
#include "engine/qemu/supervisor/QEMUDiskErrorPause.h"

namespace halvane {

std::optional<QEMUDiskErrorPause> QEMUDiskErrorPause::from(const QMPObject &eventData)
{
    const QMPValue *action = findMember(eventData, QStringLiteral("action"));
    if (!action || action->stringValue() != QStringLiteral("stop"))
        return std::nullopt;
    const QMPValue *nospace = findMember(eventData, QStringLiteral("nospace"));
    const QMPValue *reason = findMember(eventData, QStringLiteral("reason"));
    return QEMUDiskErrorPause(nospace ? nospace->boolValue().value_or(false) : false,
                              reason ? reason->stringValue().value_or(QString()) : QString());
}

QString QEMUDiskErrorPause::localizedReason() const
{
    // When the disk is full, QEMU's detail is not shown; the fixed text already says what to do.
    if (m_isOutOfSpace)
        return tr("The disk that holds this VM is full, so the VM was paused to protect its "
                  "data. Free up space on that disk, then resume the VM.");
    QString text = tr("The VM was paused because of a disk error on the computer.");
    // The detail is added after a space only when QEMU gave one, so an empty reason leaves the
    // generic sentence unchanged.
    if (!m_detail.isEmpty())
        text += QLatin1Char(' ') + m_detail;
    return text;
}

} // namespace halvane
