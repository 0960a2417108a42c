#include "views/LibraryFilePanels.h"

#include <QFileDialog>

namespace halvane {

namespace {

std::optional<QString> libraryPanelRun(QFileDialog &dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

std::optional<QString> LibraryFilePanels::chooseBackupPackage()
{
    QFileDialog dialog(m_parent, QObject::tr("Choose a VM backup package to restore."));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QObject::tr("VM backups (*.halvanebackup)"));
    dialog.setLabelText(QFileDialog::Accept, QObject::tr("Restore"));
    return libraryPanelRun(dialog);
}

std::optional<QString> LibraryFilePanels::chooseParallelsPackage(const std::optional<QString> &startDirectory)
{
    QFileDialog dialog(m_parent, QObject::tr("Choose a Parallels Desktop virtual machine (.pvm) to import."),
                       startDirectory.value_or(QString()));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setNameFilter(QObject::tr("Parallels Desktop virtual machines (*.pvm)"));
    dialog.setLabelText(QFileDialog::Accept, QObject::tr("Import"));
    return libraryPanelRun(dialog);
}

std::optional<QString> LibraryFilePanels::chooseMigrationFolder(const std::optional<QString> &startDirectory)
{
    QFileDialog dialog(m_parent,
                       QObject::tr("Choose a folder that holds virtual machines from an earlier version (for "
                                   "example ~/.lume)."),
                       startDirectory.value_or(QString()));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, QObject::tr("Migrate"));
    return libraryPanelRun(dialog);
}

} // namespace halvane
