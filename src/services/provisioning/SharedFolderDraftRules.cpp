/*
 * Validates and normalizes shared-folder rows in one pass: resolve() walks the rows in order,
 * trims each path and mount point, and returns the translated message of the first problem it
 * meets. For Windows guests an empty mount point becomes a default share name taken from the
 * folder's last path component, every name is passed through WindowsShareName::validate, and a
 * lower-cased set catches names that differ only in letter case. Other guests need only a
 * non-empty mount point.
 */
#include "services/provisioning/SharedFolderDraftRules.h"

#include "engine/qemu/WindowsShareName.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace halvane::SharedFolderDraftRules {

namespace {

QString trSharedFolderDraftRules(const char *text)
{
    return QCoreApplication::translate("SharedFolderDraftRules", text);
}

// The folder's own name as a file URL's last path component gives it: trailing slashes do not
// count, and the root folder is "/".
QString sharedFolderDraftLastComponent(const QString &path)
{
    // cleanPath drops trailing and doubled slashes, so "/Users/a/Docs/" gives "Docs".
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned == QLatin1String("/"))
        return cleaned;
    return QFileInfo(cleaned).fileName();
}

QString sharedFolderDraftDefaultShareName(const QString &path)
{
    // When the validator returns an error instead of a name, the fixed name "Shared" is used.
    const WindowsShareName::Validation checked = WindowsShareName::validate(sharedFolderDraftLastComponent(path));
    if (const QString *name = std::get_if<QString>(&checked))
        return *name;
    return QStringLiteral("Shared");
}

} // namespace

Resolution resolve(const QList<SharedFolder> &folders, VMOSType osType)
{
    QList<SharedFolder> cleaned;
    cleaned.reserve(folders.size());
    QSet<QString> seenNames;
    for (const SharedFolder &folder : folders) {
        const QString path = folder.localPath.trimmed();
        if (path.isEmpty())
            return Problem{trSharedFolderDraftRules(
                "A shared folder has no folder chosen. Choose a folder for it, or remove that row.")};
        QString mountPoint = folder.mountPoint.trimmed();
        if (osType == VMOSType::windows) {
            if (mountPoint.isEmpty())
                mountPoint = sharedFolderDraftDefaultShareName(path);
            // A default name goes through the same check as a typed one.
            const WindowsShareName::Validation checked = WindowsShareName::validate(mountPoint);
            if (const auto *error = std::get_if<WindowsShareName::ValidationError>(&checked))
                return Problem{WindowsShareName::description(*error)};
            // Stores the name as the validator returned it, which may differ from what was typed.
            mountPoint = std::get<QString>(checked);
            // Duplicates are compared lower-cased, so "Docs" and "docs" collide; the message shows
            // the later row's spelling.
            const QString key = mountPoint.toLower();
            if (seenNames.contains(key))
                return Problem{trSharedFolderDraftRules("Two shared folders are both named \"%1\". Give them "
                                                        "different names.")
                                   .arg(mountPoint)};
            seenNames.insert(key);
        } else if (mountPoint.isEmpty()) {
            return Problem{trSharedFolderDraftRules("Enter a mount point for the shared folder \u201c%1\u201d, or "
                                                    "remove that row.")
                               .arg(sharedFolderDraftLastComponent(path))};
        }
        // Copies the row so the caller's list stays unchanged; fields other than the path and
        // mount point carry over as they are.
        SharedFolder row = folder;
        row.localPath = path;
        row.mountPoint = mountPoint;
        cleaned.append(row);
    }
    return cleaned;
}

} // namespace halvane::SharedFolderDraftRules
