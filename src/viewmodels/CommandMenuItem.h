#pragma once

#include <QList>
#include <QString>

namespace halvane {

// One entry of a menu that a model describes and a view draws (the File menu's commands, the
// library's "New" menu), so that what the menus offer and when is decided without widgets.
struct CommandMenuItem
{
    enum class Shortcut { none, newItem };

    // The model's own command number; unused for a separator.
    int command = -1;
    QString title;
    bool isEnabled = true;
    bool isSeparator = false;
    Shortcut shortcut = Shortcut::none;

    static CommandMenuItem separator()
    {
        CommandMenuItem item;
        item.isSeparator = true;
        return item;
    }

    bool operator==(const CommandMenuItem &) const = default;
};

} // namespace halvane
