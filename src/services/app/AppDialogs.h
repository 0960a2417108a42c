#pragma once

#include <QString>
#include <QStringList>

#include <functional>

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
    // Rewords an alert runModal shows now: the innermost one shown as `shown` takes the
    // message and informative texts of `updated`; its buttons stay. For a question whose facts
    // change while it waits for an answer. Nothing when no such alert is shown. The default
    // shows none.
    virtual void updateOpenAlert(const Alert &shown, const Alert &updated)
    {
        Q_UNUSED(shown);
        Q_UNUSED(updated);
    }

    // Shows at once, without waiting, that work the user asked for is under way: `text` with
    // a busy indicator and a Cancel button. The returned function closes it; `cancelled` runs
    // when the user closes it first (and not after the returned function ran). The default
    // shows nothing.
    virtual std::function<void()> showProgress(const QString &text, std::function<void()> cancelled)
    {
        Q_UNUSED(text);
        Q_UNUSED(cancelled);
        return [] {};
    }

    // Selects the file in the desktop's file manager, or opens its folder where the file
    // manager cannot select items.
    virtual void revealInFileManager(const QString &path) = 0;
};

} // namespace halvane
