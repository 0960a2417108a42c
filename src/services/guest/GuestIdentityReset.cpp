#include "services/guest/GuestIdentityReset.h"

#include "core/files/FileIO.h"
#include "core/logging/Logger.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

#include <cerrno>
#include <unistd.h>

namespace halvane::GuestIdentityReset {

bool isValidToken(const QString &text)
{
    if (text.isEmpty() || text.size() > maximumTokenLength)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
                             || u == u'-';
        if (!allowed)
            return false;
    }
    return true;
}

QString makeToken()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString markerPath(const VMBundle &bundle)
{
    return bundle.filePath(VMBundle::guestIdentityResetFileName);
}

void markPending(const VMBundle &bundle, VMOSType os)
{
    if (os != VMOSType::linux) {
        clear(bundle);
        return;
    }
    files::writeAtomically(markerPath(bundle), makeToken().toUtf8());
}

std::optional<QString> pendingToken(const VMBundle &bundle)
{
    const QString path = markerPath(bundle);
    // A dangling link is a marker too: its content cannot be read, so a fresh token follows.
    if (!QFile::exists(path) && !QFileInfo(path).isSymLink())
        return std::nullopt;
    QString text;
    try {
        // The marker is a token of at most 64 characters; anything far larger is damage, and
        // reading it whole would only cost memory.
        text = QString::fromUtf8(files::read(path, 4096)).trimmed();
    } catch (const std::exception &) {
        text.clear();
    }
    if (isValidToken(text))
        return text;
    return makeToken();
}

void clear(const VMBundle &bundle)
{
    // unlink(2) removes a link itself and never follows it; every failure is ignored.
    (void)::unlink(QFile::encodeName(markerPath(bundle)).constData());
}

QString script(const QString &token)
{
    // The token stands unquoted in the script. Callers hand only tokens from pendingToken();
    // anything else would be shell text, so it is replaced rather than inserted.
    QString safeToken = token;
    if (!isValidToken(safeToken)) {
        Logger(LogCategory).fault(QStringLiteral("Refused an invalid identity reset token; using a new one"));
        safeToken = makeToken();
    }
    const QStringList lines{
        QStringLiteral("set -u"),
        QStringLiteral("stamp=") + stampPath,
        QStringLiteral("token=") + safeToken,
        QStringLiteral("if [ \"$(cat \"$stamp\" 2>/dev/null)\" != \"$token\" ]; then"),
        QStringLiteral("    new_id=$(tr -d '-' < /proc/sys/kernel/random/uuid) || exit 10"),
        QStringLiteral("    [ ${#new_id} -eq 32 ] || exit 11"),
        QStringLiteral("    printf '%s\\n' \"$new_id\" > /etc/machine-id.halvane-new || exit 12"),
        QStringLiteral("    chmod 0444 /etc/machine-id.halvane-new || exit 12"),
        QStringLiteral("    mv -f /etc/machine-id.halvane-new /etc/machine-id || exit 12"),
        QStringLiteral("    if [ -f /var/lib/dbus/machine-id ] && [ ! -L /var/lib/dbus/machine-id ]; then"),
        QStringLiteral("        printf '%s\\n' \"$new_id\" > /var/lib/dbus/machine-id || exit 13"),
        QStringLiteral("    fi"),
        QStringLiteral("    mkdir -p \"$(dirname \"$stamp\")\" && printf '%s\\n' \"$token\" > \"$stamp\" || exit 14"),
        QStringLiteral("fi"),
        QStringLiteral("if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet systemd-networkd; then"),
        QStringLiteral("    rm -f /run/systemd/netif/leases/*"),
        QStringLiteral("    systemctl restart systemd-networkd || exit 20"),
        QStringLiteral("elif command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet NetworkManager; then"),
        QStringLiteral("    rm -f /var/lib/NetworkManager/*.lease"),
        QStringLiteral("    systemctl restart NetworkManager || exit 21"),
        QStringLiteral("fi"),
        QStringLiteral("i=0"),
        QStringLiteral("while [ $i -lt 15 ]; do"),
        QStringLiteral("    ip -4 -o addr show scope global 2>/dev/null | grep -q inet && break"),
        QStringLiteral("    i=$((i + 1))"),
        QStringLiteral("    sleep 1"),
        QStringLiteral("done"),
        QStringLiteral("echo ") + successSentinel,
    };
    return lines.join(u'\n');
}

} // namespace halvane::GuestIdentityReset
