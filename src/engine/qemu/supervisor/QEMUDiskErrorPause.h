#pragma once

#include "core/errors/Error.h"
#include "engine/qemu/QMPValue.h"

#include <QCoreApplication>

#include <optional>

namespace halvane {

// QEMU paused the guest after an I/O error of one of its disks. Thrown by a resume that
// finds the guest paused again for the same error, so its description is what the user sees.
class QEMUDiskErrorPause final : public Error
{
    Q_DECLARE_TR_FUNCTIONS(QEMUDiskErrorPause)

public:
    static inline const QString Domain = QStringLiteral("Halvane.QEMUProcessSupervisor.DiskErrorPause");

    QEMUDiskErrorPause(bool isOutOfSpace, QString detail)
        : m_isOutOfSpace(isOutOfSpace), m_detail(std::move(detail))
    {
    }

    // From the data of a BLOCK_IO_ERROR event: a pause only when QEMU stopped the guest
    // ("action" "stop"); a missing or mistyped "nospace" counts as false, a missing
    // "reason" as empty.
    static std::optional<QEMUDiskErrorPause> from(const QMPObject &eventData);

    // The host disk that holds the VM is full.
    bool isOutOfSpace() const { return m_isOutOfSpace; }
    // QEMU's reason for the error; empty when it gave none.
    const QString &detail() const { return m_detail; }

    QString localizedReason() const;

    QString domain() const override { return Domain; }
    int code() const override { return m_isOutOfSpace ? 1 : 0; }
    QString description() const override { return localizedReason(); }
    void raise() const override { throw *this; }
    QEMUDiskErrorPause *clone() const override { return new QEMUDiskErrorPause(*this); }

    bool operator==(const QEMUDiskErrorPause &other) const
    {
        return m_isOutOfSpace == other.m_isOutOfSpace && m_detail == other.m_detail;
    }

private:
    bool m_isOutOfSpace;
    QString m_detail;
};

} // namespace halvane
