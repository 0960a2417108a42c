/*
 * Configures and runs Qt's non-native QFileDialog from an Options struct. run makes the dialog,
 * saves its sidebar places, calls prepare and runs the dialog modally. It then restores the places
 * and stores the first chosen path as the kind's last folder through FilePanelFolders. prepare
 * sets mode, filters, start folder and the message, sizes the dialog and its columns, and calls
 * the caller's own prepare hook last, so the hook can override any of it. addMessage rebuilds the
 * dialog's grid to fit a label on top.
 */
#include "views/components/FilePanel.h"

#include "core/settings/UserDefaults.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTreeView>
#include <QUrl>

#include <algorithm>

namespace halvane {

void FilePanel::addMessage(QFileDialog &dialog, const QString &message)
{
    // With a layout that is not a grid, or an empty message, no label is added.
    auto *grid = qobject_cast<QGridLayout *>(dialog.layout());
    if (!grid || message.isEmpty())
        return;
    struct Placed
    {
        QLayoutItem *item;
        int row, column, rowSpan, columnSpan;
    };
    QList<Placed> placed;
    int columns = 1;
    // A grid row cannot be inserted, so every item is taken out with its position, and the column
    // count is its widest reach. An item at column 1 spanning 2 gives 3 columns.
    while (grid->count() > 0) {
        Placed entry{};
        // The position is read before takeAt(0), since taking an item shifts the indexes of the
        // rest.
        grid->getItemPosition(0, &entry.row, &entry.column, &entry.rowSpan, &entry.columnSpan);
        entry.item = grid->takeAt(0);
        columns = std::max(columns, entry.column + entry.columnSpan);
        placed.append(entry);
    }
    auto *label = new QLabel(message, &dialog);
    label->setObjectName(QStringLiteral("panelMessage"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // The label spans all columns of row 0; each item then goes back one row lower, with the same
    // column and spans.
    grid->addWidget(label, 0, 0, 1, columns);
    for (const Placed &entry : std::as_const(placed))
        grid->addItem(entry.item, entry.row + 1, entry.column, entry.rowSpan, entry.columnSpan);
}

void FilePanel::prepare(QFileDialog &dialog, const Options &options, UserDefaults &defaults)
{
    // Qt's own dialog on every desktop: a desktop's dialog would show neither the message
    // line nor, for some, the start folder.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowTitle(options.title);
    switch (options.mode) {
    case Mode::openFile:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        break;
    case Mode::openFolder:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        break;
    case Mode::saveFile:
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // DontConfirmOverwrite is the inverse of confirmsReplacing.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !options.confirmsReplacing);
        break;
    }
    if (options.showsHidden)
        dialog.setFilter(dialog.filter() | QDir::Hidden);
    if (!options.nameFilter.isEmpty())
        dialog.setNameFilter(options.nameFilter);
    if (!options.defaultSuffix.isEmpty())
        dialog.setDefaultSuffix(options.defaultSuffix);
    if (!options.prompt.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, options.prompt);
    // FilePanelFolders picks the start folder from the kind and preferredFolder.
    dialog.setDirectory(FilePanelFolders(defaults).startFolder(options.kind, options.preferredFolder));
    if (options.mode == Mode::saveFile && !options.proposedName.isEmpty())
        dialog.selectFile(options.proposedName);
    addMessage(dialog, options.message);
    // Room for the names, sizes and dates of the files (Qt's own size cuts them short), within
    // the screen.
    const QScreen *screen = dialog.parentWidget() ? dialog.parentWidget()->screen() : QGuiApplication::primaryScreen();
    // At least 780×500 but at most 90% of the screen's available area, and the bound wins: an
    // available 800×500 gives 720×450.
    QSize size = dialog.size().expandedTo(QSize(780, 500));
    if (screen)
        size = size.boundedTo(screen->availableGeometry().size() * 0.9);
    dialog.resize(size);
    // The list's columns keep their small default widths as the dialog grows: the name takes
    // the room, the others what their contents need.
    if (auto *details = dialog.findChild<QTreeView *>(QStringLiteral("treeView"))) {
        QHeaderView *header = details->header();
        header->setStretchLastSection(false);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    if (options.prepare)
        options.prepare(dialog);
}

std::optional<QString> FilePanel::run(QWidget *parent, const Options &options, UserDefaults &defaults)
{
    QFileDialog dialog(parent);
    // Set before the places are read, so that they come from Qt's own dialog, which prepare also
    // selects.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Qt keeps a dialog's places for every later file dialog: places added for this one go
    // with it.
    const QList<QUrl> places = dialog.sidebarUrls();
    prepare(dialog, options, defaults);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The places are restored whether the user accepted or cancelled.
    dialog.setSidebarUrls(places);
    if (!accepted)
        return std::nullopt;
    const QStringList picked = dialog.selectedFiles();
    // An empty first entry counts as a cancel, and nothing is remembered.
    if (picked.isEmpty() || picked.constFirst().isEmpty())
        return std::nullopt;
    FilePanelFolders(defaults).remember(options.kind, picked.constFirst());
    return picked.constFirst();
}

std::optional<QString> FilePanel::run(QWidget *parent, const Options &options)
{
    // Uses the application-wide defaults.
    return run(parent, options, UserDefaults::standard());
}

} // namespace halvane
