#pragma once

#include "core/async/Task.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// Converts disk images to qcow2 with qemu-img, reporting progress.
namespace QEMUImageConverter {

// Receives progress as a fraction from 0 to 1, on the thread that runs the conversion task.
using ProgressHandler = std::function<void(double fraction)>;

// Reads the "(12.50/100%)" reports of "qemu-img convert -p" from standard output pieces as
// they arrive. A report cut between two pieces is joined; of several reports only the newest
// counts.
class ProgressParser
{
public:
    // The newest fraction completed by this piece, if any.
    std::optional<double> feed(const QByteArray &piece);

private:
    QByteArray m_pending;
};

// Converts `source` (a qemu-img format name in `sourceFormat`) into a new qcow2 file at
// `destination`: qemu-img convert -p -f FORMAT -O qcow2 SOURCE DESTINATION.
// Throws HalvaneError::vmImportFailed with "The disk image tool is missing from this build."
// when no file is at `tool` (nothing is started); PlatformError (QEMUImageTool's process
// domain) when it cannot be started; vmImportFailed with the tool's trimmed standard error, or
// "The disk conversion exited with status N." when it printed nothing, for another exit status
// than 0; vmImportFailed "The disk conversion ended by signal N." when something else killed
// the tool. Cancelling the task ends the tool and throws CancelledError; whatever the tool
// wrote to `destination` stays for the caller to remove.
Task<void> convertToQcow2(QString tool, QString source, QString sourceFormat, QString destination,
                          ProgressHandler progress);

} // namespace QEMUImageConverter

} // namespace halvane
