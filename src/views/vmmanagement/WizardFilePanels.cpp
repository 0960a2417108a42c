#include "views/vmmanagement/WizardFilePanels.h"

#include <QFileDialog>

namespace halvane {

std::optional<QString> WizardFilePanels::choosePath(const Request &request)
{
    QFileDialog dialog(m_parent);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(request.choosesDirectories ? QFileDialog::Directory : QFileDialog::ExistingFile);
    if (request.choosesDirectories)
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // Qt's dialog has no message line; its window title carries the message.
    dialog.setWindowTitle(request.message);
    dialog.setLabelText(QFileDialog::Accept, request.prompt);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList picked = dialog.selectedFiles();
    if (picked.isEmpty() || picked.first().isEmpty())
        return std::nullopt;
    return picked.first();
}

} // namespace halvane
