/*
 * Implements the library's three choose-a-path panels by filling a FilePanel::Options and handing
 * it to FilePanel::run over the stored parent, returning its result unchanged. The panels differ
 * only in kind, open mode, texts and, for the migration panel, hidden folders and an extra sidebar
 * place. The parent is held through QPointer, so a deleted parent reads as null rather than
 * dangling when a panel runs.
 */
#include "views/LibraryFilePanels.h"

#include "views/components/FilePanel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

namespace halvane {

std::optional<QString> LibraryFilePanels::chooseBackupPackage()
{
    FilePanel::Options options;
    options.kind = FilePanelFolders::Kind::backups;
    options.mode = FilePanel::Mode::openFile;
    options.title = QObject::tr("Restore Backup");
    options.message = QObject::tr("Choose a VM backup package to restore.");
    options.prompt = QObject::tr("Restore");
    // Only files matching this pattern are listed; the filter is translated text, so a translation
    // must keep the pattern inside the parentheses.
    options.nameFilter = QObject::tr("VM backups (*.halvanebackup)");
    return FilePanel::run(m_parent, options);
}

std::optional<QString> LibraryFilePanels::chooseParallelsPackage(const std::optional<QString> &startDirectory)
{
    // A Parallels Desktop package is a folder here.
    FilePanel::Options options;
    options.kind = FilePanelFolders::Kind::importedVMs;
    options.mode = FilePanel::Mode::openFolder;
    options.title = QObject::tr("Import from Parallels Desktop");
    options.message = QObject::tr("Choose a Parallels Desktop virtual machine (.pvm) to import.");
    options.prompt = QObject::tr("Import");
    options.preferredFolder = startDirectory;
    return FilePanel::run(m_parent, options);
}

std::optional<QString> LibraryFilePanels::chooseMigrationFolder(const std::optional<QString> &startDirectory)
{
    // The folder earlier versions used is a hidden one, so hidden folders are listed, and it
    // is among the places when it exists.
    FilePanel::Options options;
    options.kind = FilePanelFolders::Kind::importedVMs;
    options.mode = FilePanel::Mode::openFolder;
    options.title = QObject::tr("Import Older Virtual Machines");
    options.message = QObject::tr("Choose a folder that holds virtual machines from an earlier version "
                                  "(for example ~/.lume).");
    options.prompt = QObject::tr("Migrate");
    options.showsHidden = true;
    options.preferredFolder = startDirectory;
    // The prepare callback receives the dialog itself and appends the folder after the dialog's
    // existing sidebar places, never replacing them.
    options.prepare = [](QFileDialog &dialog) {
        const QString earlierVersions = QDir::home().filePath(QStringLiteral(".lume"));
        // isDir is false both for a missing path and for a plain file with that name, so in either
        // case no place is added.
        if (QFileInfo(earlierVersions).isDir())
            dialog.setSidebarUrls(dialog.sidebarUrls() + QList<QUrl>{QUrl::fromLocalFile(earlierVersions)});
    };
    return FilePanel::run(m_parent, options);
}

} // namespace halvane
