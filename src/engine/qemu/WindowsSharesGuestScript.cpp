/*
 * Produces the address of a VM's WebDAV share as the guest sees it, and a batch script that maps
 * that share to a drive letter. The port and the token are checked before any text is built,
 * because both end up inside batch lines. The script waits for the WebClient service and first
 * removes earlier mappings to the host. It then tries free letters from Z down to S, using the
 * HTTP URL first and the UNC form second. If nothing works, it prints the URL so the user can map
 * it by hand.
 */
#include "engine/qemu/WindowsSharesGuestScript.h"

#include "models/HalvaneError.h"

namespace halvane::WindowsSharesGuestScript {

namespace {

const QString guestHost = QStringLiteral("10.0.2.2");

// The token becomes part of batch lines and of a URL. Tokens we make are lower-case hex; a
// hand-edited configuration must not smuggle batch syntax (& | % ...) into the guest.
bool isSafeToken(const QString &token)
{
    // An empty token would leave the URL pointing at the server root, so it is refused.
    if (token.isEmpty())
        return false;
    for (QChar c : token) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')
                             || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u'.';
        if (!allowed)
            return false;
    }
    // "." and ".." pass the character test but would act as path segments in the URL, so they are
    // refused on their own.
    return token != QStringLiteral(".") && token != QStringLiteral("..");
}

} // namespace

const QStringList &driveLetters()
{
    // Eight letters, Z to S; the script tries them in this order.
    static const QStringList letters{QStringLiteral("Z"), QStringLiteral("Y"), QStringLiteral("X"),
                                     QStringLiteral("W"), QStringLiteral("V"), QStringLiteral("U"),
                                     QStringLiteral("T"), QStringLiteral("S")};
    return letters;
}

QString guestURL(int port, const QString &token)
{
    return QStringLiteral("http://") + guestHost + QLatin1Char(':') + QString::number(port)
           + QLatin1Char('/') + token + QLatin1Char('/');
}

QString uncPath(int port, const QString &token)
{
    return QStringLiteral("\\\\") + guestHost + QLatin1Char('@') + QString::number(port)
           + QLatin1Char('\\') + token;
}

QString connectScript(int port, const QString &token)
{
    // Both checks throw before anything is built, so a bad configuration never produces a partial
    // script.
    if (port < 1 || port > 65535)
        throw HalvaneError::invalidConfiguration(
            QStringLiteral("The shared-folder port %1 is not a valid port.").arg(port));
    if (!isSafeToken(token))
        throw HalvaneError::invalidConfiguration(
            QStringLiteral("The shared-folder token holds characters other than letters, digits, "
                           "hyphens, underscores and periods."));

    const QString url = guestURL(port, token);
    const QString unc = uncPath(port, token);
    // The letters are joined with spaces to form a batch for-loop list, "Z Y X W V U T S".
    const QString letterList = driveLetters().join(QLatin1Char(' '));
    // In a batch file a loop variable is written with a doubled percent sign, which is why these
    // lines use "%%i" and "%%L".
    const QStringList lines{
        QStringLiteral("@echo off"),
        QStringLiteral("title Halvane Shared Folders"),
        QString(),
        QStringLiteral("rem The WebClient service backs Windows' built-in WebDAV client. Set to start"),
        QStringLiteral("rem automatically, it may still be starting at logon, so wait for it rather"),
        QStringLiteral("rem than failing on the first try."),
        QStringLiteral("set READY="),
        QStringLiteral("for /l %%i in (1,1,15) do ("),
        QStringLiteral("    if not defined READY ("),
        QStringLiteral("        sc query WebClient | find \"RUNNING\" >nul 2>&1"),
        QStringLiteral("        if not errorlevel 1 (set READY=1) else (timeout /t 2 /nobreak >nul)"),
        QStringLiteral("    )"),
        QStringLiteral(")"),
        QStringLiteral("if not defined READY goto nowebclient"),
        QString(),
        QStringLiteral("rem Drop any earlier mapping to this host first. Re-running the script after the"),
        QStringLiteral("rem host port changed would otherwise leave a dead drive letter behind."),
        QStringLiteral("for %%L in (") + letterList + QStringLiteral(") do ("),
        QStringLiteral("    net use %%L: 2>nul | findstr /i \"") + guestHost
            + QStringLiteral("\" >nul && net use %%L: /delete /y >nul 2>&1"),
        QStringLiteral(")"),
        QString(),
        QStringLiteral("for %%L in (") + letterList + QStringLiteral(") do ("),
        QStringLiteral("    if not exist %%L:\\ ("),
        QStringLiteral("        net use %%L: ") + url + QStringLiteral(" /persistent:no >nul 2>&1"),
        QStringLiteral("        if not errorlevel 1 ("),
        QStringLiteral("            echo Halvane shared folders are available as %%L:"),
        QStringLiteral("            exit /b 0"),
        QStringLiteral("        )"),
        QStringLiteral("        net use %%L: ") + unc + QStringLiteral(" /persistent:no >nul 2>&1"),
        QStringLiteral("        if not errorlevel 1 ("),
        QStringLiteral("            echo Halvane shared folders are available as %%L:"),
        QStringLiteral("            exit /b 0"),
        QStringLiteral("        )"),
        QStringLiteral("    )"),
        QStringLiteral(")"),
        QString(),
        QStringLiteral("echo Could not map the Halvane shared folders automatically."),
        QStringLiteral("echo In File Explorer choose \"Map network drive\" and enter:"),
        QStringLiteral("echo     ") + url,
        QStringLiteral("pause"),
        QStringLiteral("exit /b 1"),
        QString(),
        QStringLiteral(":nowebclient"),
        QStringLiteral("echo The WebClient service is not running."),
        QStringLiteral("echo Start it from a command prompt run as administrator, then run this"),
        QStringLiteral("echo script again:"),
        QStringLiteral("echo     sc config WebClient start= auto"),
        QStringLiteral("echo     net start WebClient"),
        QStringLiteral("pause"),
        QStringLiteral("exit /b 1"),
    };
    // Unlike the SSH script, this one ends with a CRLF after its last line.
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

} // namespace halvane::WindowsSharesGuestScript
