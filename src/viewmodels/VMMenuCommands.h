#pragma once

#include "viewmodels/VMCommandActions.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// One entry of the Virtual Machine menu as the menu bar shows it.
struct VMMenuItem
{
    enum class Kind { action, separator };
    Kind kind = Kind::action;
    QString title;
    // Portable key sequence text from AppShortcuts ("Ctrl+Alt+R"); empty for none.
    QString shortcut;
    bool isEnabled = false;
    // Reads the window's value again when chosen and does nothing when it is gone by then.
    std::function<void()> trigger;
};

// The Virtual Machine menu of one window: the window publishes its VMCommandActions (and, when
// it shows a guest's screen, GuestDisplayActions) here, and the window's menu bar renders
// items() again at every changed(). A disabled entry stays disabled in the menu bar, so its
// shortcut cannot fire. Lives on the GUI thread.
class VMMenuCommands final : public QObject
{
    Q_OBJECT

public:
    explicit VMMenuCommands(QObject *parent = nullptr);

    static QString menuTitle();

    const std::optional<VMCommandActions> &vm() const { return m_vm; }
    const std::optional<GuestDisplayActions> &display() const { return m_display; }
    // Each call publishes a new value (also an equal one: its actions may capture new state).
    void setVM(std::optional<VMCommandActions> vm);
    void setDisplay(std::optional<GuestDisplayActions> display);

    // The entries for the values published now, in menu order.
    QList<VMMenuItem> items() const;

Q_SIGNALS:
    void changed();

private:
    std::optional<VMCommandActions> m_vm;
    std::optional<GuestDisplayActions> m_display;
};

} // namespace halvane
