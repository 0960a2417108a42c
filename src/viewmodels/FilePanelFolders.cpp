/*
 * Picks the folder each kind of file dialog opens in and records where the user last picked,
 * falling back from the remembered folder to the caller's suggestion or its nearest existing
 * parent, then the desktop's location, then home. The helpers at the top turn paths into clean
 * absolute form, so stored and compared paths match. remember() and startFolder() share one map
 * value in the user defaults, keyed by name(kind), so renaming a kind's string leaves whatever was
 * stored under the old name unread.
 */
#include "viewmodels/FilePanelFolders.h"

#include "core/settings/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace halvane {

namespace {

// Absolute and clean; empty stays empty.
QString filePanelClean(const QString &path)
{
    // QDir("") would stand for the working folder, so an empty path is returned untouched rather
    // than resolved. Otherwise a relative path is resolved against the working folder and cleaned,
    // e.g. "/home/u/../u/Docs/" becomes "/home/u/Docs".
    return path.isEmpty() ? path : QDir::cleanPath(QDir(path).absolutePath());
}

bool filePanelIsFolder(const QString &path)
{
    // The absolute-path test keeps an empty or relative value from passing by resolving against
    // the working folder; isDir is false both for missing paths and for files.
    return !path.isEmpty() && QDir::isAbsolutePath(path) && QFileInfo(path).isDir();
}

QString filePanelStandard(QStandardPaths::StandardLocation location)
{
    // writableLocation can return an empty string when the location cannot be determined; cleaning
    // keeps it empty, and filePanelIsFolder then rejects it.
    return filePanelClean(QStandardPaths::writableLocation(location));
}

QString filePanelHome()
{
    return filePanelClean(QDir::homePath());
}

} // namespace

FilePanelFolders::FilePanelFolders(UserDefaults &defaults) : m_defaults(defaults) {}

QString FilePanelFolders::name(Kind kind)
{
    // No default branch, so a compiler can warn when a kind is added without a name; the return
    // after the switch is reached only for a value outside the enum.
    switch (kind) {
    case Kind::backups:
        return QStringLiteral("backups");
    case Kind::diagnostics:
        return QStringLiteral("diagnostics");
    case Kind::diskImages:
        return QStringLiteral("diskImages");
    case Kind::sharedFolders:
        return QStringLiteral("sharedFolders");
    case Kind::vmStorage:
        return QStringLiteral("vmStorage");
    case Kind::importedVMs:
        return QStringLiteral("importedVMs");
    case Kind::sshKeys:
        return QStringLiteral("sshKeys");
    case Kind::screenshots:
        return QStringLiteral("screenshots");
    }
    return {};
}

QString FilePanelFolders::usualFolder(Kind kind)
{
    switch (kind) {
    case Kind::backups:
    case Kind::diagnostics:
        return filePanelStandard(QStandardPaths::DocumentsLocation);
    case Kind::diskImages:
        return filePanelStandard(QStandardPaths::DownloadLocation);
    case Kind::screenshots:
        return filePanelStandard(QStandardPaths::PicturesLocation);
    case Kind::sshKeys:
        // Built from the cleaned home whether or not ~/.ssh exists; startFolder checks existence
        // and falls back to home.
        return QDir(filePanelHome()).filePath(QStringLiteral(".ssh"));
    case Kind::sharedFolders:
    case Kind::vmStorage:
    case Kind::importedVMs:
        // These three kinds leave the switch and take the home folder below.
        break;
    }
    return filePanelHome();
}

QString FilePanelFolders::startFolder(Kind kind, const std::optional<QString> &preferred) const
{
    if (const std::optional<UserDefaultsValue::Map> folders = m_defaults.map(DefaultsKey)) {
        const auto last = folders->find(name(kind));
        if (last != folders->end()) {
            // A stored value that is not text becomes an empty string, which fails the folder test
            // and falls through to the next choice.
            const QString path = filePanelClean(last->second.toText().value_or(QString()));
            if (filePanelIsFolder(path))
                return path;
        }
    }
    if (preferred && QDir::isAbsolutePath(*preferred)) {
        // A folder that is not made yet (Documents/Halvane before the first VM): the nearest
        // one above it.
        QString path = filePanelClean(*preferred);
        // Climbs one parent at a time until a folder exists, e.g. missing
        // "/home/u/Documents/Halvane" gives "/home/u/Documents". The absolute path of the root is
        // the root itself, so parent == path ends the climb there.
        while (!filePanelIsFolder(path)) {
            const QString parent = QFileInfo(path).absolutePath();
            if (parent == path)
                break;
            path = parent;
        }
        // Checked again because the climb can stop at a root that is not a usable folder; the
        // caller's suggestion is then dropped.
        if (filePanelIsFolder(path))
            return path;
    }
    const QString usual = usualFolder(kind);
    // The desktop location may be missing, e.g. no Pictures folder, so it is tested before use.
    if (filePanelIsFolder(usual))
        return usual;
    // The last resort is returned without an existence test.
    return filePanelHome();
}

void FilePanelFolders::remember(Kind kind, const QString &chosenPath)
{
    // Empty or relative paths are ignored, so a path depending on the working folder is never
    // stored.
    if (chosenPath.isEmpty() || !QDir::isAbsolutePath(chosenPath))
        return;
    // Cleaning first strips a trailing separator, so a picked folder "/a/b/" gives its parent "/a"
    // instead of "/a/b".
    const QString folder = filePanelClean(QFileInfo(filePanelClean(chosenPath)).absolutePath());
    // Reads the whole map and writes it back, so entries of the other kinds are kept; when nothing
    // is stored yet it starts from an empty map.
    UserDefaultsValue::Map folders = m_defaults.map(DefaultsKey).value_or(UserDefaultsValue::Map());
    // Replaces any earlier entry for the same kind.
    folders.insert_or_assign(name(kind), UserDefaultsValue(folder));
    m_defaults.setValue(DefaultsKey, UserDefaultsValue(std::move(folders)));
}

} // namespace halvane
