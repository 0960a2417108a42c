/*
 * Builds a Windows batch script that installs a single ed25519 public key as the administrators'
 * authorized key for OpenSSH Server and turns that service on. authorizedKey reduces the caller's
 * key text to its type and base64 body. configureScript refuses any key that authorizedKey
 * rejects, then writes that reduced form into an echo line. The script itself checks for
 * administrator rights and an installed sshd before it writes the file, sets its permissions,
 * starts the service and reports the result.
 */
#include "engine/qemu/WindowsSSHGuestScript.h"

#include "models/HalvaneError.h"

#include <QRegularExpression>
#include <QStringList>

namespace halvane::WindowsSSHGuestScript {

namespace {

const QString keyFilePath = QStringLiteral("%ProgramData%\\ssh\\administrators_authorized_keys");

} // namespace

QString authorizedKey(const QString &publicKey)
{
    // cmd.exe gives & | < > ^ % ( ) " meaning even inside an echo line, and a comment is free
    // text. The type and a base64 body are all sshd needs, and neither can hold those signs.
    static const QRegularExpression keyForm(QStringLiteral(
        "\\Assh-ed25519[ \\t]+((?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?)"
        "(?:[ \\t]+[^\\r\\n]*)?\\z"));
    // Spaces and line breaks at either end are removed first, so a key read from a file with a
    // trailing newline still matches.
    const QRegularExpressionMatch match = keyForm.match(publicKey.trimmed());
    // The base64 group may match nothing, as in "ssh-ed25519  comment" with two spaces, where the
    // comment alone follows the type; the length test rejects that case.
    if (!match.hasMatch() || match.capturedLength(1) == 0)
        return {};
    // Only the captured body is kept, so any comment is dropped. For example, "ssh-ed25519 AAAA
    // user@host" becomes "ssh-ed25519 AAAA".
    return QStringLiteral("ssh-ed25519 ") + match.captured(1);
}

QString configureScript(const QString &publicKey)
{
    // The key is checked before any line is built, so no script is produced for text that fails
    // the check.
    const QString key = authorizedKey(publicKey);
    if (key.isEmpty())
        throw HalvaneError::invalidConfiguration(
            QStringLiteral("The VM's SSH public key is not an ed25519 OpenSSH key."));

    // The quotes keep the path as one argument even if the expanded folder name holds spaces.
    const QString quotedKeyFile = QLatin1Char('"') + keyFilePath + QLatin1Char('"');
    // Each entry is one batch line. An empty QString becomes a blank line once the list is joined.
    const QStringList lines{
        QStringLiteral("@echo off"),
        QStringLiteral("title Halvane SSH Access"),
        QStringLiteral("setlocal"),
        QString(),
        QStringLiteral("rem /quiet is for a caller that runs this script unattended. Without it the"),
        QStringLiteral("rem pause at the end would block forever behind the caller's output"),
        QStringLiteral("rem redirection, with nothing on screen to explain why."),
        QStringLiteral("set HLVQUIET="),
        QStringLiteral("if /i \"%~1\"==\"/quiet\" set HLVQUIET=1"),
        QString(),
        QStringLiteral("net session >nul 2>&1"),
        QStringLiteral("if errorlevel 1 ("),
        QStringLiteral("  echo This script must run as administrator."),
        QStringLiteral("  echo Right-click it and choose \"Run as administrator\"."),
        QStringLiteral("  if not defined HLVQUIET pause"),
        QStringLiteral("  exit /b 1"),
        QStringLiteral(")"),
        QString(),
        QStringLiteral("sc query sshd >nul 2>&1"),
        QStringLiteral("if errorlevel 1 ("),
        QStringLiteral("  echo OpenSSH Server is not installed yet."),
        QStringLiteral("  echo Add OpenSSH Server in Settings, System, Optional features, then run this"),
        QStringLiteral("  echo script again."),
        QStringLiteral("  if not defined HLVQUIET pause"),
        QStringLiteral("  exit /b 1"),
        QStringLiteral(")"),
        QString(),
        QStringLiteral("if not exist \"%ProgramData%\\ssh\" mkdir \"%ProgramData%\\ssh\""),
        QStringLiteral("echo ") + key + QStringLiteral("> ") + quotedKeyFile,
        QString(),
        QStringLiteral("rem Grant by SID, not by name: group names are localized, and on a German"),
        QStringLiteral("rem or French Windows \"Administrators\" does not resolve, which would leave"),
        QStringLiteral("rem the file readable by SYSTEM alone."),
        QStringLiteral("icacls ") + quotedKeyFile + QStringLiteral(" /reset >nul"),
        QStringLiteral("icacls ") + quotedKeyFile
            + QStringLiteral(" /inheritance:r /grant:r \"*S-1-5-32-544:F\" \"*S-1-5-18:F\" >nul"),
        QString(),
        QStringLiteral("sc config sshd start= auto >nul"),
        QStringLiteral("net start sshd >nul 2>&1"),
        QString(),
        QStringLiteral("echo."),
        QStringLiteral("echo Checking the result:"),
        QStringLiteral("sc query sshd | find \"RUNNING\" >nul && (echo   sshd: RUNNING) || "
                       "(echo   sshd: NOT RUNNING - see the Event Viewer)"),
        QStringLiteral("icacls ") + quotedKeyFile
            + QStringLiteral(" | find /i \"Users:\" >nul && (echo   key file: TOO PERMISSIVE - sshd "
                             "will ignore it) || (echo   key file: ok)"),
        QStringLiteral("echo."),
        QStringLiteral("echo Halvane can now run commands inside this VM."),
        QStringLiteral("if not defined HLVQUIET pause"),
    };
    // Joining with CRLF leaves no break after the last line, unlike the shares script, which adds
    // one.
    return lines.join(QStringLiteral("\r\n"));
}

} // namespace halvane::WindowsSSHGuestScript
