#pragma once

#include "core/async/Task.h"

#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <variant>

namespace halvane {

class AppDialogs;
class VMActivityRegistry;
class VMRecord;
class VMServiceProtocol;

// The three power actions that can lose work inside a guest, so every window asks first.
enum class VMPowerAction {
    stop,      // graceful stop
    forceStop, // immediate power-off
    restart,   // graceful stop, then start
};

// One stop, force stop or restart, pending or confirmed, with every text of its
// confirmation. Made once; two requests for the same VM and action are still different
// requests (each has an identifier of its own).
struct VMPowerActionRequest
{
    VMPowerActionRequest(std::shared_ptr<VMRecord> vm, VMPowerAction action);

    QUuid id;
    std::shared_ptr<VMRecord> vm;
    // The record's identity and name when the request was made.
    QUuid vmID;
    QString vmName;
    VMPowerAction action;
    QString title;
    QString message;
    QString confirmButtonTitle;
    // The VM's display window opens before the action, because the guest asks inside it.
    bool opensDisplayFirst;
};

// What became of a confirmed request.
struct VMPowerActionOutcome
{
    struct Completed
    {
        bool operator==(const Completed &) const = default;
    };
    // Another power action of the VM was registered; nothing was done.
    struct Busy
    {
        bool operator==(const Busy &) const = default;
    };
    // The guest did not shut down by itself and was powered off.
    struct ForcedStop
    {
        QString notice;
        bool operator==(const ForcedStop &) const = default;
    };
    struct Failed
    {
        QString message;
        bool operator==(const Failed &) const = default;
    };

    std::variant<Completed, Busy, ForcedStop, Failed> value;

    static VMPowerActionOutcome completed() { return {Completed{}}; }
    static VMPowerActionOutcome busy() { return {Busy{}}; }
    static VMPowerActionOutcome forcedStop(QString notice) { return {ForcedStop{std::move(notice)}}; }
    static VMPowerActionOutcome failed(QString message) { return {Failed{std::move(message)}}; }

    bool operator==(const VMPowerActionOutcome &) const = default;
};

// Runs confirmed stops, force stops and restarts the one way every window runs them: booked
// exclusively in the activity registry, the display opened first where the guest asks
// inside, the lifecycle core called, the result reduced to an outcome the window reports.
// Lives on the GUI thread.
class VMPowerActionCoordinator final
{
public:
    // Opens the display window of the VM with this identifier.
    using OpenDisplay = std::function<void(const QUuid &)>;

    // The shared registry when null; a given one must outlive every perform().
    explicit VMPowerActionCoordinator(VMActivityRegistry *registry = nullptr);

    // Runs a confirmed request through `service`, which must outlive the call. Never throws.
    Task<VMPowerActionOutcome> perform(VMPowerActionRequest request, VMServiceProtocol *service,
                                       OpenDisplay openDisplay) const;

    static QString title(VMPowerAction action);
    static QString confirmButtonTitle(VMPowerAction action);
    static QString message(VMPowerAction action, const VMRecord &vm);

    // The text a failed power action shows: the description, and for the two errors of a
    // saved state that cannot be resumed also their advice, after a blank line.
    static QString failureMessage(std::exception_ptr error);

    // Asks in an application-modal alert (the display windows and the menu-bar extra); true
    // when the confirm button was chosen, false for "Cancel" and Escape.
    static bool confirmModally(const VMPowerActionRequest &request, AppDialogs &dialogs);

private:
    static Task<VMPowerActionOutcome> run(QPointer<VMActivityRegistry> registry, VMPowerActionRequest request,
                                          VMServiceProtocol *service, OpenDisplay openDisplay);

    VMActivityRegistry *m_registry;
};

} // namespace halvane

Q_DECLARE_METATYPE(halvane::VMPowerAction)
