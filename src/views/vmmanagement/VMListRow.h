#pragma once

#include "viewmodels/VMStateWording.h"

#include <QLabel>
#include <QMetaObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QToolButton;

namespace halvane {

class HvOSGlyph;
class HvStatusBadge;
class VMRecord;

// A small indeterminate progress indicator: an arc that turns while it is visible (and stands
// still when the desktop turns animations off).
class SidebarActivityIndicator final : public QWidget
{
public:
    explicit SidebarActivityIndicator(int side, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_side;
    int m_angle = 0;
    QTimer *m_timer;
};

// A one-line label that shortens its text in the middle rather than wrapping or growing.
class SidebarMiddleElidedLabel final : public QLabel
{
public:
    explicit SidebarMiddleElidedLabel(QWidget *parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// One VM in the library sidebar: its system glyph, name with a favourite star, a summary of
// processors and memory with the Installer, Suspended (Suspending… while a suspend runs,
// Shutting Down… while the guest shuts down) and Sandbox badges, the status dot and, at the
// trailing edge, the busy indicator or the start/stop button. The row only shows: the list decides the button's action and symbol and whether the
// VM is busy or suspending. It follows the record's changes; a record that has left the library
// store draws nothing.
class VMListRow final : public QWidget
{
    Q_OBJECT

public:
    VMListRow(std::shared_ptr<VMRecord> vm, bool isActionInProgress, std::function<void()> onPrimaryAction,
              std::optional<QString> primaryActionIcon, QWidget *parent = nullptr);
    ~VMListRow() override;

    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }
    bool isActionInProgress() const { return m_isActionInProgress; }
    void setActionInProgress(bool inProgress);
    // A suspend is saving the VM's state: the row says so in place of its status.
    bool isSuspending() const { return m_isSuspending; }
    void setSuspending(bool suspending);
    // The guest shuts down (a graceful stop waits for it, or it finishes by itself after its
    // stop was called off): the row says so beside its status, as it names a suspend.
    bool isShuttingDown() const { return m_shutdownWait.has_value(); }
    const std::optional<VMStateWording::ShutdownWait> &shutdownWait() const { return m_shutdownWait; }
    void setShutdownWait(std::optional<VMStateWording::ShutdownWait> wait);
    // The quit holds the VM until the suspends before it are done: the row says it waits.
    bool isWaitingInQuit() const { return m_isWaitingInQuit; }
    void setWaitingInQuit(bool waiting);
    const std::optional<QString> &primaryActionIcon() const { return m_primaryActionIcon; }
    void setPrimaryAction(std::function<void()> action, std::optional<QString> icon);
    // Whether the list shows the row selected, on its highlight colour. The secondary texts,
    // the badges, the status dot and the button's symbol then change so that they stay
    // readable on it.
    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);

    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    std::shared_ptr<VMRecord> m_vm;
    bool m_isActionInProgress;
    bool m_isSuspending = false;
    std::optional<VMStateWording::ShutdownWait> m_shutdownWait;
    bool m_isWaitingInQuit = false;
    bool m_isSelected = false;
    std::function<void()> m_onPrimaryAction;
    std::optional<QString> m_primaryActionIcon;
    QMetaObject::Connection m_recordConnection;

    QWidget *m_content;
    HvOSGlyph *m_glyph;
    QLabel *m_star;
    SidebarMiddleElidedLabel *m_name;
    QLabel *m_summary;
    HvStatusBadge *m_installerBadge;
    HvStatusBadge *m_suspendedBadge;
    HvStatusBadge *m_sandboxBadge;
    QLabel *m_statusDot;
    SidebarActivityIndicator *m_busy;
    QToolButton *m_button;
};

} // namespace halvane
