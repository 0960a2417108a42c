#pragma once

#include <QString>

namespace halvane {

// The desktop's clipboard as the sidebar uses it: one plain text replaces whatever it held.
class PlainTextClipboard
{
public:
    virtual ~PlainTextClipboard() = default;
    virtual void replaceWithPlainText(const QString &text) = 0;
};

// Shows a file or folder selected in the desktop's file manager. Nothing is reported: the
// desktop tells the user itself when the path is gone.
class FileRevealing
{
public:
    virtual ~FileRevealing() = default;
    virtual void reveal(const QString &path) = 0;
};

} // namespace halvane
