#include "viewmodels/VMMenuCommands.h"

#include "viewmodels/AppShortcuts.h"

#include <QPointer>

namespace halvane {

VMMenuCommands::VMMenuCommands(QObject *parent) : QObject(parent) {}

QString VMMenuCommands::menuTitle()
{
    return tr("Virtual Machine");
}

void VMMenuCommands::setVM(std::optional<VMCommandActions> vm)
{
    m_vm = std::move(vm);
    Q_EMIT changed();
}

void VMMenuCommands::setDisplay(std::optional<GuestDisplayActions> display)
{
    m_display = std::move(display);
    Q_EMIT changed();
}

QList<VMMenuItem> VMMenuCommands::items() const
{
    const bool hasVM = m_vm.has_value();
    const VMStatus status = hasVM ? m_vm->status : VMStatus::stopped;
    const bool busy = hasVM ? m_vm->isBusy : true;
    const bool canSelectTabs = hasVM && m_vm->canSelectTabs;
    const bool connected = m_display && m_display->isConnected;
    // Every status test fails without a VM.
    auto is = [hasVM, status](std::initializer_list<VMStatus> wanted) {
        return hasVM && std::find(wanted.begin(), wanted.end(), status) != wanted.end();
    };

    // Each entry reads the value published at the moment of the choice, not the one captured
    // here: the window may have moved on (or gone) since the menu was built.
    QPointer<const VMMenuCommands> self(this);
    auto vmCall = [self](std::function<void()> VMCommandActions::*member) {
        return [self, member] {
            if (!self || !self->m_vm)
                return;
            const std::function<void()> action = (*self->m_vm).*member;
            if (action)
                action();
        };
    };

    QList<VMMenuItem> items;
    const bool paused = hasVM && status == VMStatus::paused;
    // Without a VM nothing is offered; with one, what every other menu offers it.
    const VMPowerCommands power = VMPowerCommands::of(status, busy, hasVM && m_vm->isShuttingDownByItself);
    // Start or Resume is decided by the status the menu was built from; a suspended VM's start
    // resumes it, and is named so as its window names it.
    const bool resumes = paused || (hasVM && m_vm->hasSuspendedState);
    items.append({VMMenuItem::Kind::action, resumes ? tr("Resume") : tr("Start"), AppShortcuts::keys(AppShortcuts::Command::startOrResume),
                  hasVM && (power.start || power.resume),
                  vmCall(paused ? &VMCommandActions::resume : &VMCommandActions::start)});
    items.append({VMMenuItem::Kind::action, tr("Show Display"), AppShortcuts::keys(AppShortcuts::Command::showDisplay),
                  is({VMStatus::running, VMStatus::paused}), vmCall(&VMCommandActions::showDisplay)});
    items.append({VMMenuItem::Kind::separator, {}, {}, false, {}});
    items.append({VMMenuItem::Kind::action, tr("Pause"), {}, hasVM && power.pause, vmCall(&VMCommandActions::pause)});
    items.append({VMMenuItem::Kind::action, tr("Restart…"), {}, hasVM && power.restart,
                  vmCall(&VMCommandActions::restart)});
    items.append({VMMenuItem::Kind::action, tr("Shut Down…"), AppShortcuts::keys(AppShortcuts::Command::shutDown),
                  hasVM && power.shutDown, vmCall(&VMCommandActions::stop)});
    items.append({VMMenuItem::Kind::action, tr("Force Stop…"), {}, hasVM && power.forceStop,
                  vmCall(&VMCommandActions::forceStop)});
    items.append({VMMenuItem::Kind::separator, {}, {}, false, {}});
    items.append({VMMenuItem::Kind::action, tr("Send Ctrl+Alt+Delete"), GuestDisplayActions::controlAltDeleteShortcut(),
                  connected, [self] {
                      if (!self || !self->m_display || !self->m_display->sendControlAltDelete)
                          return;
                      const std::function<void()> action = self->m_display->sendControlAltDelete;
                      action();
                  }});
    items.append({VMMenuItem::Kind::separator, {}, {}, false, {}});
    const QList<VMDetailTabs::Tab> &tabs = VMDetailTabs::all();
    for (qsizetype position = 0; position < tabs.size(); ++position) {
        const int id = tabs.at(position).id;
        items.append({VMMenuItem::Kind::action, tabs.at(position).title,
                      AppShortcuts::keys(AppShortcuts::Command::selectTab, int(position)), canSelectTabs, [self, id] {
                          if (!self || !self->m_vm || !self->m_vm->selectTab)
                              return;
                          const std::function<void(int)> action = self->m_vm->selectTab;
                          action(id);
                      }});
    }
    return items;
}

} // namespace halvane
