/*
 * Decides whether the program may open at login by writing or removing an XDG autostart desktop
 * entry. entryPath() derives the file's place from the configuration home, and isEnabled() only
 * asks whether that file exists, so the file is the whole state. setEnabled() either unlinks it or
 * checks the program path, creates the autostart folder and writes entryContents(), whose Exec
 * line carries the path as escaped by execValue().
 */
#include "services/app/LoginItem.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

namespace halvane {

namespace {

const QString loginItemErrorDomain = QStringLiteral("com.halvane.loginitem");

QString loginItemConfigHome()
{
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty or relative value falls back to "~/.config"; cleanPath drops a trailing slash, so
    // "/tmp/cfg/" becomes "/tmp/cfg" and the appended "/autostart/" leaves a single separator.
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return QDir::cleanPath(configured);
    return QDir::homePath() + QStringLiteral("/.config");
}

// Finds characters below 0x20 and 0x7f; a newline in the path would end the Exec line and start
// another key in the entry.
bool loginItemHasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

} // namespace

QString LoginItem::entryPath()
{
    return loginItemConfigHome() + QStringLiteral("/autostart/") + QString::fromLatin1(entryFileName);
}

bool LoginItem::isEnabled()
{
    return QFileInfo::exists(entryPath());
}

QString LoginItem::execValue(const QString &programPath)
{
    QString quoted;
    // The extra 8 only leaves room for the quotes and a few escapes; the string still grows if
    // more are needed.
    quoted.reserve(programPath.size() + 8);
    quoted += QLatin1Char('"');
    // Worked example: the path /a/b"c%d becomes "/a/b\"c%%d" here, and after the backslash
    // doubling below the stored value is "/a/b\\"c%%d".
    for (const QChar c : programPath) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        // '%' starts a field code in Exec, so a literal one is written twice.
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // The key file reads "\\" as one backslash before the Exec rules see the value.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

QByteArray LoginItem::entryContents(const QString &programPath)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Halvane\n");
    text += QStringLiteral("Comment=Create, run and manage virtual machines\n");
    text += QStringLiteral("Exec=") + execValue(programPath) + QLatin1Char('\n');
    text += QStringLiteral("Icon=computer\n");
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

void LoginItem::setEnabled(bool enabled)
{
    setEnabled(enabled, QCoreApplication::applicationFilePath());
}

void LoginItem::setEnabled(bool enabled, const QString &programPath)
{
    const QString path = entryPath();
    // unlink is called directly so that ENOENT, an entry already absent, counts as success; any
    // other errno is thrown as a write failure.
    if (!enabled) {
        const QByteArray native = QFile::encodeName(path);
        if (::unlink(native.constData()) != 0 && errno != ENOENT)
            throw FileError::fromErrno(errno, path, FileError::Kind::WriteFailed);
        return;
    }
    // The path is rejected before any file is touched, so an entry already on disk stays as it
    // was.
    if (programPath.isEmpty() || !QDir::isAbsolutePath(programPath) || loginItemHasControlCharacter(programPath)) {
        throw PlatformError(loginItemErrorDomain, 1,
                            QCoreApplication::translate("LoginItem",
                                                        "Halvane cannot open at login from the folder it runs in."));
    }
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        throw FileError(FileError::Kind::WriteFailed, folder,
                        QCoreApplication::translate("LoginItem", "The folder could not be created."));
    files::writeAtomically(path, entryContents(programPath));
}

} // namespace halvane
