/*
 * Turns a creation-wizard request into FilePanel options and runs the panel over the parent
 * window. A directory request opens a folder chooser, any other a file chooser, and FilePanel's
 * optional path is returned as it is.
 */
#include "views/vmmanagement/WizardFilePanels.h"

#include "views/components/FilePanel.h"

namespace halvane {

std::optional<QString> WizardFilePanels::choosePath(const Request &request)
{
    FilePanel::Options options;
    options.kind = request.kind;
    options.mode = request.choosesDirectories ? FilePanel::Mode::openFolder : FilePanel::Mode::openFile;
    options.title = request.title;
    options.message = request.message;
    options.prompt = request.prompt;
    options.preferredFolder = request.preferredFolder;
    return FilePanel::run(m_parent, options);
}

} // namespace halvane
