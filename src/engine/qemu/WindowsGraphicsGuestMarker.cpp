/*
 * Builds the marker file's bytes: the mode word on the first line, then fixed ASCII notes for
 * anyone who opens the file.
 */
#include "engine/qemu/WindowsGraphicsGuestMarker.h"

#include <QList>

namespace halvane {

QByteArray WindowsGraphicsGuestMarker::contents(bool accelerated)
{
    const QList<QByteArray> lines{
        accelerated ? QByteArrayLiteral("accelerated") : QByteArrayLiteral("basic"),
        QByteArray(),
        QByteArrayLiteral("Halvane rewrites this file at every boot. Its first line says whether"),
        QByteArrayLiteral("this boot has graphics acceleration (accelerated) or not (basic)."),
        QByteArrayLiteral("Nothing Halvane puts in Windows reads it. Change the setting in Halvane."),
        QByteArray(),
    };
    // Joining with CR LF after the trailing empty element makes the text end with exactly one CR
    // LF after the last note line.
    return lines.join("\r\n");
}

} // namespace halvane
