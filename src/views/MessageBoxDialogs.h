#pragma once

#include "services/app/AppDialogs.h"

#include <QList>
#include <QPointer>

#include <memory>

class QMessageBox;
class QWidget;

namespace halvane {

class DesktopFileRevealer;

// The application shell's alerts as QMessageBox. Texts are plain text (link references and
// error texts come from outside), and the pressed button is found by its pointer, since the
// desktop's style may order the buttons differently from the order they were added in.
class MessageBoxDialogs final : public AppDialogs
{
public:
    // Which window an alert opens over.
    enum class Anchor {
        // The window the user acted in (WindowPlacement::dialogParent), else the parent.
        actedInWindow,
        // The application window the user is in (WindowPlacement::frontWindow), else the
        // parent while it is shown: for alerts of the tray's menu, which is no window of its
        // own, so no window is active while it is used.
        frontWindow,
    };

    // `parent` may be null (application-modal alerts without a window).
    explicit MessageBoxDialogs(QWidget *parent = nullptr, Anchor anchor = Anchor::actedInWindow);
    ~MessageBoxDialogs() override;

    int runModal(const Alert &alert) override;
    void closeOpenAlerts() override;
    void updateOpenAlert(const Alert &shown, const Alert &updated) override;
    // A QProgressDialog without a bar's end, over the same window an alert would open over.
    std::function<void()> showProgress(const QString &text, std::function<void()> cancelled) override;
    void revealInFileManager(const QString &path) override;

    void setParent(QWidget *parent) { m_parent = parent; }

    // The window the next alert opens over, or null.
    QWidget *alertParent() const;

private:
    QWidget *m_parent;
    Anchor m_anchor;
    // The alerts runModal shows now, innermost last, with what each shows.
    struct OpenAlert
    {
        QPointer<QMessageBox> box;
        Alert alert;
    };
    QList<OpenAlert> m_open;
    std::unique_ptr<DesktopFileRevealer> m_revealer;
};

} // namespace halvane
