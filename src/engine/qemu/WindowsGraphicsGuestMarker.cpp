#include "engine/qemu/WindowsGraphicsGuestMarker.h"

#include <QList>

namespace halvane {

QByteArray WindowsGraphicsGuestMarker::contents(bool accelerated)
{
    const QList<QByteArray> lines{
        accelerated ? QByteArrayLiteral("accelerated") : QByteArrayLiteral("basic"),
        QByteArray(),
        QByteArrayLiteral("Halvane rewrites this file at every boot. It tells the guest tools which"),
        QByteArrayLiteral("display driver to keep: viogpu3d when graphics acceleration is on,"),
        QByteArrayLiteral("viogpudo when it is off. Change the setting in Halvane, not here."),
        QByteArray(),
    };
    return lines.join("\r\n");
}

} // namespace halvane
