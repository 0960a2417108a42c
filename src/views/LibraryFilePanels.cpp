#include "views/LibraryFilePanels.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QUrl>

#include <algorithm>

namespace halvane {

namespace {

std::optional<QString> libraryPanelRun(QFileDialog &dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

// Puts `message` above everything else in Qt's own file dialog.
void libraryPanelAddMessage(QFileDialog &dialog, const QString &message)
{
    auto *grid = qobject_cast<QGridLayout *>(dialog.layout());
    if (!grid)
        return;
    struct Placed
    {
        QLayoutItem *item;
        int row, column, rowSpan, columnSpan;
    };
    QList<Placed> placed;
    int columns = 1;
    while (grid->count() > 0) {
        Placed entry{};
        grid->getItemPosition(0, &entry.row, &entry.column, &entry.rowSpan, &entry.columnSpan);
        entry.item = grid->takeAt(0);
        columns = std::max(columns, entry.column + entry.columnSpan);
        placed.append(entry);
    }
    auto *label = new QLabel(message, &dialog);
    label->setObjectName(QStringLiteral("panelMessage"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    grid->addWidget(label, 0, 0, 1, columns);
    for (const Placed &entry : std::as_const(placed))
        grid->addItem(entry.item, entry.row + 1, entry.column, entry.rowSpan, entry.columnSpan);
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
    // A title bar has room for a title only: the instructions go above the folders. The folder
    // earlier versions used is a hidden one, so hidden folders are listed, and it is among the
    // places when it exists.
    QFileDialog dialog(m_parent, QObject::tr("Import Older Virtual Machines"), startDirectory.value_or(QString()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFilter(dialog.filter() | QDir::Hidden);
    dialog.setLabelText(QFileDialog::Accept, QObject::tr("Migrate"));
    // Qt keeps a dialog's places for every later file dialog: the folder is offered here only.
    const QList<QUrl> places = dialog.sidebarUrls();
    const QString earlierVersions = QDir::home().filePath(QStringLiteral(".lume"));
    if (QFileInfo(earlierVersions).isDir())
        dialog.setSidebarUrls(places + QList<QUrl>{QUrl::fromLocalFile(earlierVersions)});
    libraryPanelAddMessage(dialog, QObject::tr("Choose a folder that holds virtual machines from an earlier version "
                                               "(for example ~/.lume)."));
    const std::optional<QString> chosen = libraryPanelRun(dialog);
    dialog.setSidebarUrls(places);
    return chosen;
}

} // namespace halvane
