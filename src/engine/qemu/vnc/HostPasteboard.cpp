/*
 * Sorts a host clipboard's MIME types into the kinds the guest bridge can carry, and supplies the
 * marker types that cancel the whole clipboard. kinds() checks each type against the markers
 * before classifying it, so one marker anywhere empties the result.
 */
#include "engine/qemu/vnc/HostPasteboard.h"

namespace halvane {

QStringList HostPasteboard::confidentialMarkerTypes()
{
    return {QStringLiteral("org.nspasteboard.ConcealedType"),
            QStringLiteral("org.nspasteboard.TransientType"),
            // What KDE's clipboard and the Linux password managers (KeePassXC and others)
            // set on secrets.
            QStringLiteral("x-kde-passwordManagerHint")};
}

QSet<HostClipboardKind> HostPasteboard::kinds(const QStringList &types)
{
    const QStringList markers = confidentialMarkerTypes();
    QSet<HostClipboardKind> kinds;
    for (const QString &type : types) {
        // Returns at once and drops kinds already found. For {"text/plain",
        // "org.nspasteboard.ConcealedType"} the answer is empty, not {text}.
        if (markers.contains(type))
            return {};
        if (type == plainTextType || type == QLatin1String("text/plain")
            || type == QLatin1String("UTF8_STRING"))
            kinds.insert(HostClipboardKind::text);
        else if (type == pngType || type.startsWith(QLatin1String("image/")))
            kinds.insert(HostClipboardKind::image);
        else if (type == fileURLType)
            kinds.insert(HostClipboardKind::files);
    }
    return kinds;
}

} // namespace halvane
