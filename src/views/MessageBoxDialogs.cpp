/*
 * Shows the application's alerts, progress windows and folder reveals with Qt widgets. runModal
 * adds each alert it shows to m_open and removes it once exec() has returned. closeOpenAlerts and
 * updateOpenAlert reach those nested alerts through that list. alertParent() picks the window that
 * alerts and progress windows open over.
 */
#include "views/MessageBoxDialogs.h"

#include "views/components/AlertSizing.h"
#include "views/components/WindowPlacement.h"
#include "views/vmmanagement/DesktopFileRevealer.h"

#include <QAbstractButton>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPointer>
#include <QPushButton>

#include <memory>

namespace halvane {

namespace {

// Maps the alert style to the message box's icon; a value outside the three cases falls back to
// Warning.
QMessageBox::Icon messageBoxIcon(AppDialogs::AlertStyle style)
{
    switch (style) {
    case AppDialogs::AlertStyle::warning:
        return QMessageBox::Warning;
    case AppDialogs::AlertStyle::informational:
        return QMessageBox::Information;
    case AppDialogs::AlertStyle::critical:
        return QMessageBox::Critical;
    }
    return QMessageBox::Warning;
}

} // namespace

MessageBoxDialogs::MessageBoxDialogs(QWidget *parent, Anchor anchor) : m_parent(parent), m_anchor(anchor) {}

MessageBoxDialogs::~MessageBoxDialogs() = default;

// actedInWindow always defers to WindowPlacement::dialogParent. frontWindow uses the front window
// if there is one, else the parent only while it is visible, else null, so the alert is not tied
// to a hidden window.
QWidget *MessageBoxDialogs::alertParent() const
{
    if (m_anchor == Anchor::actedInWindow)
        return WindowPlacement::dialogParent(m_parent);
    if (QWidget *front = WindowPlacement::frontWindow())
        return front;
    return m_parent && m_parent->isVisible() ? m_parent : nullptr;
}

int MessageBoxDialogs::runModal(const Alert &alert)
{
    QMessageBox box(alertParent());
    box.setObjectName(QStringLiteral("halvaneAlert"));
    box.setIcon(messageBoxIcon(alert.style));
    box.setWindowTitle(QStringLiteral("Halvane"));
    box.setTextFormat(Qt::PlainText);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    // The informative text is a label of its own; make it plain text as well.
    fitAlertToText(&box);

    // With no titles given, a single translated "OK" button is shown, so the result is 0 when it
    // is pressed.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QObject::tr("OK")} : alert.buttons;
    QList<QAbstractButton *> buttons;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        const QString &title = titles.at(i);
        // The first button is the default; one titled "Cancel" answers Escape.
        const bool isCancel = i > 0 && title == QObject::tr("Cancel");
        QPushButton *button = box.addButton(title, i == 0 ? QMessageBox::AcceptRole
                                                   : isCancel ? QMessageBox::RejectRole
                                                              : QMessageBox::ActionRole);
        if (i == 0)
            box.setDefaultButton(button);
        if (isCancel)
            box.setEscapeButton(button);
        buttons.append(button);
    }
    m_open.append({&box, alert});
    box.exec();
    // Removes this alert and also any entry whose box is already gone, so stale pointers do not
    // pile up.
    m_open.removeIf([&box](const OpenAlert &open) { return open.box == &box || !open.box; });
    // Position in the caller's list of titles, found by pointer; -1 when no listed button was
    // clicked, as after closeOpenAlerts.
    return int(buttons.indexOf(box.clickedButton()));
}

void MessageBoxDialogs::closeOpenAlerts()
{
    // Innermost first: each one's exec() returns before the one it runs inside.
    for (qsizetype i = m_open.size() - 1; i >= 0; --i) {
        if (QMessageBox *box = m_open.at(i).box)
            box->done(-1);
    }
}

void MessageBoxDialogs::updateOpenAlert(const Alert &shown, const Alert &updated)
{
    // Only the innermost alert equal to `shown` is changed. Its stored texts take the new ones, so
    // a later update must pass `updated` as the shown alert.
    for (qsizetype i = m_open.size() - 1; i >= 0; --i) {
        OpenAlert &open = m_open[i];
        if (!open.box || open.alert != shown)
            continue;
        open.box->setText(updated.messageText);
        open.box->setInformativeText(updated.informativeText);
        fitAlertToText(open.box);
        open.alert.messageText = updated.messageText;
        open.alert.informativeText = updated.informativeText;
        return;
    }
}

// Shows the window at once and returns a function that ends it without calling `cancelled`. The
// caller may call that function after the user has closed the window.
std::function<void()> MessageBoxDialogs::showProgress(const QString &text, std::function<void()> cancelled)
{
    auto *dialog = new QProgressDialog(alertParent());
    dialog->setObjectName(QStringLiteral("halvaneProgress"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Halvane"));
    dialog->setLabelText(text);
    dialog->setRange(0, 0); // busy: how long it takes is not known
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumWidth(360);
    // The dialog deletes itself on close, so the returned function reaches it only through this
    // guarded pointer.
    QPointer<QProgressDialog> guarded(dialog);
    // Closing the window counts as Cancel too; closing it then says canceled once more.
    auto ended = std::make_shared<bool>(false);
    // The shared flag lets `cancelled` run at most once. Without it, close() would emit canceled
    // again and call it a second time.
    const auto cancel = [dialog, cancelled, ended] {
        if (*ended)
            return;
        *ended = true;
        if (cancelled)
            cancelled();
        dialog->close();
    };
    QObject::connect(dialog, &QProgressDialog::canceled, dialog, cancel);
    QObject::connect(dialog, &QDialog::rejected, dialog, cancel); // Escape
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    // Sets the flag before closing, so closing from this side is not reported as a cancel.
    return [guarded, ended] {
        *ended = true;
        if (guarded)
            guarded->close();
    };
}

void MessageBoxDialogs::revealInFileManager(const QString &path)
{
    // Asked without waiting on the session bus; a folder that cannot be shown says so.
    if (!m_revealer)
        m_revealer = std::make_unique<DesktopFileRevealer>();
    m_revealer->reveal(path);
}

} // namespace halvane
