#pragma once

#include <QString>
#include <QStringList>

namespace halvane {

// The modal messages of the application shell (quit prompt, link alerts, the store notice),
// kept behind an interface so that the decisions around them run without a display. The
// widget implementation shows every text as plain text: link references and error texts come
// from outside.
class AppDialogs
{
public:
    enum class AlertStyle { warning, informational, critical };

    struct Alert
    {
        AlertStyle style = AlertStyle::warning;
        QString messageText;
        QString informativeText;
        // Titles in the order they are added; empty means the one default "OK" button. The
        // platform may lay them out in another order.
        QStringList buttons;

        bool operator==(const Alert &) const = default;
    };

    virtual ~AppDialogs() = default;

    // Shows the alert modally and returns when it is closed: the index in `alert.buttons` of
    // the button pressed (0 for the default button), or -1 when it was closed otherwise.
    virtual int runModal(const Alert &alert) = 0;
    // Closes the alerts shown now, as if they were closed without a button (their runModal
    // returns -1): for a question nobody is left to answer. The default shows none.
    virtual void closeOpenAlerts() {}

    // Selects the file in the desktop's file manager, or opens its folder where the file
    // manager cannot select items.
    virtual void revealInFileManager(const QString &path) = 0;
};

} // namespace halvane
