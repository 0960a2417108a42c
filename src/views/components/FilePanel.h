#pragma once

#include "viewmodels/FilePanelFolders.h"

#include <QString>

#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

namespace halvane {

class UserDefaults;

// The application's file dialogs. Each is Qt's own dialog, so that what it says shows the same
// on every desktop: a short title that a title bar holds, the sentence of what to choose as a
// line above the folders (a desktop's own dialog would drop it), and a start folder that means
// something to the user (FilePanelFolders), never the folder the process was started in.
namespace FilePanel {

enum class Mode {
    openFile,   // one existing file
    openFolder, // one existing folder
    saveFile,   // a name for a file to write
};

struct Options
{
    FilePanelFolders::Kind kind = FilePanelFolders::Kind::sharedFolders;
    Mode mode = Mode::openFile;
    QString title;   // a few words
    QString message; // the sentence of what to choose; none when empty
    QString prompt;  // the confirm button; Qt's own when empty
    QString nameFilter;
    QString proposedName; // saveFile: the name field
    QString defaultSuffix;
    // saveFile: the dialog asks before an existing file is replaced.
    bool confirmsReplacing = true;
    // Hidden files and folders are listed (an SSH key folder, an earlier version's folder).
    bool showsHidden = false;
    // Where the dialog opens before anything was chosen for its kind.
    std::optional<QString> preferredFolder;
    // Last touches to the dialog before it runs (places of its own).
    std::function<void(QFileDialog &)> prepare;
};

// Runs the dialog modally over `parent` and returns the chosen path, or nothing when the user
// cancelled. A choice becomes the kind's last folder in `defaults`.
std::optional<QString> run(QWidget *parent, const Options &options, UserDefaults &defaults);
std::optional<QString> run(QWidget *parent, const Options &options);

// Sets the dialog up as run() does, without running it (for the tests of what it shows).
void prepare(QFileDialog &dialog, const Options &options, UserDefaults &defaults);

// Puts `message` above everything else in Qt's own file dialog, as the label "panelMessage".
void addMessage(QFileDialog &dialog, const QString &message);

} // namespace FilePanel

} // namespace halvane
