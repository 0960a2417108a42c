#pragma once

#include <QString>

namespace halvane {

// Opening Halvane at login, as an XDG autostart entry: the desktop file "halvane.desktop" in
// the "autostart" folder of the user's configuration folder ($XDG_CONFIG_HOME, else
// ~/.config). The entry is the whole state: it exists exactly while the item is on. The
// desktop has no approval step, so a written entry is in force at once.
namespace LoginItem {

// The entry's file name inside the autostart folder.
inline constexpr const char *entryFileName = "halvane.desktop";

// Where the entry lives for the current environment.
QString entryPath();

// Whether the entry exists.
bool isEnabled();

// Writes the entry for the running program (replacing an earlier one in one step) or removes
// it. Removing an entry that is not there succeeds. Throws the file system's error when the
// folder or the file cannot be written or removed, and a PlatformError when the program's
// path cannot be written into an entry (control characters).
void setEnabled(bool enabled);
// The same for a given program.
void setEnabled(bool enabled, const QString &programPath);

// The entry's "Exec" value for a program: the path as one quoted argument with the Desktop
// Entry escapes (backslash before '"', '`', '$' and '\\' inside the quotes, '%' doubled), then
// the string escape of the key file (every backslash doubled).
QString execValue(const QString &programPath);

// The whole entry for a program.
QByteArray entryContents(const QString &programPath);

} // namespace LoginItem

} // namespace halvane
