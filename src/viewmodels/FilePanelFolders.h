#pragma once

#include <QString>

#include <optional>

namespace halvane {

class UserDefaults;

// Where the application's file dialogs open. A dialog given no folder opens wherever the
// process happened to be started, which means nothing to the user; each dialog here opens in
// the folder last used for its kind of file, else in the folder the desktop keeps for that
// kind (Documents, Downloads, Pictures, the home folder), never in the working folder.
//
// The last folder of each kind is kept in the user defaults under DefaultsKey, a map from the
// kind's name to a folder path. GUI thread only.
class FilePanelFolders final
{
public:
    static inline const QString DefaultsKey = QStringLiteral("HalvaneFilePanelFolders");

    enum class Kind {
        backups,        // backup packages, saved and restored: Documents
        diagnostics,    // diagnostics bundles: Documents
        diskImages,     // installer discs and disk images to attach: Downloads
        sharedFolders,  // folders shared with guests: home
        vmStorage,      // where VMs are stored: home
        importedVMs,    // virtual machines of other programs and earlier versions: home
        sshKeys,        // SSH private keys: ~/.ssh
        screenshots,    // guest screenshots: Pictures
    };

    // `defaults` must outlive the object.
    explicit FilePanelFolders(UserDefaults &defaults);

    // The folder a dialog for `kind` opens in: the one last used for the kind while it still
    // is a folder; else `preferred` (what the dialog itself suggests) or, when that does not
    // exist, the nearest folder above it that does; else usualFolder(kind) when it exists;
    // else the home folder. Always an absolute path.
    QString startFolder(Kind kind, const std::optional<QString> &preferred = std::nullopt) const;

    // Keeps the folder that holds `chosenPath` (a picked file, a picked folder, a file saved)
    // as the kind's last folder: the next dialog shows the chosen item among its neighbours.
    void remember(Kind kind, const QString &chosenPath);

    // The desktop's folder for the kind (XDG user folders), whether it exists or not.
    static QString usualFolder(Kind kind);
    // The kind's name in the defaults map.
    static QString name(Kind kind);

private:
    UserDefaults &m_defaults;
};

} // namespace halvane
