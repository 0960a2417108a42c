#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace halvane {

// Texts for a QEMU run that ended badly, built from its exit and the tail of its standard
// error. Pure.
class QEMUStartupFailure final
{
    Q_DECLARE_TR_FUNCTIONS(QEMUStartupFailure)

public:
    static constexpr int maximumDetailLines = 5;
    static constexpr int maximumLineLength = 300;

    // At most the last five non-empty lines of `stderrText`, trimmed, each without a leading
    // "qemu-system-…:" program name, each cut to 300 characters plus "...".
    static QStringList detailLines(const QString &stderrText);

    // QEMU died while the run was starting: a headline with the status (or signal), then
    // the detail lines, one per line.
    static QString reason(qint64 terminationStatus, bool wasSignaled, const QString &stderrText);

    // QEMU exited with a non-zero status after the start: the detail lines, or a headline
    // with the status when there are none.
    static QString exitReason(qint64 terminationStatus, const QString &stderrText);
};

} // namespace halvane
