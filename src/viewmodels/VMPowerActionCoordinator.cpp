/*
 * Turns a confirmed stop, force stop or restart of a VM into a single outcome and supplies every
 * text its confirmation shows. The request captures the titles, message and display choice when it
 * is built; confirmModally asks with those texts; perform then books the VM in the activity
 * registry, opens the display if needed, calls the lifecycle service and releases the booking.
 * Failures are reduced to a message through failureMessage, and a graceful stop or restart that
 * ended in a forced power-off becomes a ForcedStop outcome with its notice.
 */
#include "viewmodels/VMPowerActionCoordinator.h"

#include "core/errors/Error.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/AppDialogs.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMStopWording.h"

#include <QCoreApplication>

namespace halvane {

namespace {
// Every string here uses the "VMPowerActionCoordinator" translation context.
QString trPowerCoordinator(const char *text)
{
    return QCoreApplication::translate("VMPowerActionCoordinator", text);
}
} // namespace

// The initializers after `vm` read the moved-in member, not `record`; this holds only because `vm`
// is declared before vmID, vmName and the texts.
VMPowerActionRequest::VMPowerActionRequest(std::shared_ptr<VMRecord> record, VMPowerAction powerAction)
    : id(QUuid::createUuid()),
      vm(std::move(record)),
      vmID(vm->id()),
      vmName(vm->name()),
      action(powerAction),
      title(VMPowerActionCoordinator::title(powerAction)),
      message(VMPowerActionCoordinator::message(powerAction, *vm)),
      confirmButtonTitle(VMPowerActionCoordinator::confirmButtonTitle(powerAction)),
      opensDisplayFirst(powerAction != VMPowerAction::forceStop && vm->shutdownAsksInsideGuest())
{
}

VMPowerActionCoordinator::VMPowerActionCoordinator(VMActivityRegistry *registry)
    : m_registry(registry ? registry : &VMActivityRegistry::shared())
{
}

QString VMPowerActionCoordinator::title(VMPowerAction action)
{
    switch (action) {
    case VMPowerAction::stop:
        return trPowerCoordinator("Stop Virtual Machine?");
    case VMPowerAction::forceStop:
        return trPowerCoordinator("Force Stop Virtual Machine?");
    case VMPowerAction::restart:
        return trPowerCoordinator("Restart Virtual Machine?");
    }
    // Reached only for a value outside the enum; the caller then gets an empty title.
    return {};
}

QString VMPowerActionCoordinator::confirmButtonTitle(VMPowerAction action)
{
    switch (action) {
    case VMPowerAction::stop:
        return trPowerCoordinator("Stop");
    case VMPowerAction::forceStop:
        return trPowerCoordinator("Force Stop");
    case VMPowerAction::restart:
        return trPowerCoordinator("Restart");
    }
    return {};
}

// For restart the wording depends on whether the guest asks inside its own window before shutting
// down.
QString VMPowerActionCoordinator::message(VMPowerAction action, const VMRecord &vm)
{
    switch (action) {
    case VMPowerAction::stop:
        return VMStopWording::confirmation(vm);
    case VMPowerAction::forceStop:
        return trPowerCoordinator("Force stopping \"%1\" is equivalent to unplugging it. Unsaved data inside "
                                  "the guest will be lost.")
            .arg(vm.name());
    case VMPowerAction::restart:
        if (vm.shutdownAsksInsideGuest())
            return trPowerCoordinator("Restarting \u201c%1\u201d presses its power button. macOS then asks inside "
                                      "the VM whether to shut down: click Shut Down in the VM's window. If nobody "
                                      "does within 30 seconds, Halvane powers it off and unsaved work may be lost. "
                                      "The VM then starts again.")
                .arg(vm.name());
        return trPowerCoordinator("Restarting \u201c%1\u201d asks the guest to shut down and then starts it again. "
                                  "Unsaved work inside it may be lost.")
            .arg(vm.name());
    }
    return {};
}

QString VMPowerActionCoordinator::failureMessage(std::exception_ptr error)
{
    try {
        // Rethrowing is how the error's type is recovered from the exception_ptr.
        std::rethrow_exception(error);
    } catch (const HalvaneError &halvaneError) {
        if (halvaneError.kind() == HalvaneError::Kind::suspendedStateHardwareChanged
            || halvaneError.kind() == HalvaneError::Kind::suspendedStateRestoreFailed) {
            QStringList parts;
            const QString description = halvaneError.errorDescription();
            // An empty description is left out, so a suggestion "B" alone reads "B", while
            // description "A" with suggestion "B" reads "A\n\nB".
            if (!description.isEmpty())
                parts.append(description);
            if (const std::optional<QString> suggestion = halvaneError.recoverySuggestion())
                parts.append(*suggestion);
            return parts.join(QStringLiteral("\n\n"));
        }
        return halvaneError.errorDescription();
    } catch (...) {
        // Anything that is not a HalvaneError falls back to the generic error description.
        return ErrorInfo::from(std::current_exception()).description;
    }
}

bool VMPowerActionCoordinator::confirmModally(const VMPowerActionRequest &request, AppDialogs &dialogs)
{
    AppDialogs::Alert alert;
    alert.style = AppDialogs::AlertStyle::warning;
    alert.messageText = request.title;
    alert.informativeText = request.message;
    alert.buttons = {request.confirmButtonTitle, trPowerCoordinator("Cancel")};
    // The confirm button is listed first, so index 0 means it was chosen; Cancel and Escape give
    // any other index.
    return dialogs.runModal(alert) == 0;
}

Task<VMPowerActionOutcome> VMPowerActionCoordinator::perform(VMPowerActionRequest request,
                                                             VMServiceProtocol *service,
                                                             OpenDisplay openDisplay) const
{
    // run is static and gets its own copies, so the suspended coroutine touches nothing of the
    // coordinator itself; the QPointer empties if the registry is destroyed meanwhile.
    return run(QPointer<VMActivityRegistry>(m_registry), std::move(request), service, std::move(openDisplay));
}

Task<VMPowerActionOutcome> VMPowerActionCoordinator::run(QPointer<VMActivityRegistry> registry,
                                                         VMPowerActionRequest request,
                                                         VMServiceProtocol *service, OpenDisplay openDisplay)
{
    // Read before the action, so a record that leaves the store while the action runs can be told
    // apart from one that was never in it.
    const bool belongedToStore = !request.vm->isDetachedFromStore();
    // A registry already gone, or a VM already booked, ends here as Busy, with nothing opened or
    // stopped.
    if (!registry || !registry->beginPowerAction(request.vmID, true))
        co_return VMPowerActionOutcome::busy();

    if (request.opensDisplayFirst && openDisplay)
        openDisplay(request.vmID);

    // The wait of a graceful stop reaches the windows from the lifecycle core, which notes it
    // for every road that stops a VM.
    std::exception_ptr failure;
    try {
        switch (request.action) {
        case VMPowerAction::stop: {
            Task<void> stopping = service->stopVM(request.vm, false);
            co_await stopping;
            break;
        }
        case VMPowerAction::forceStop: {
            Task<void> stopping = service->stopVM(request.vm, true);
            co_await stopping;
            break;
        }
        case VMPowerAction::restart: {
            Task<void> restarting = service->restartVM(request.vm);
            co_await restarting;
            break;
        }
        }
    } catch (...) {
        // The failure is kept rather than returned from the handler, so every path past the
        // booking still reaches the release below.
        failure = std::current_exception();
    }

    VMPowerActionOutcome outcome = VMPowerActionOutcome::completed();
    if (failure) {
        outcome = VMPowerActionOutcome::failed(failureMessage(failure));
    } else if (request.action != VMPowerAction::forceStop) {
        // A record deleted during the action is not asked whether its stop was forced.
        const bool deletedMeanwhile = belongedToStore && request.vm->isDetachedFromStore();
        if (!deletedMeanwhile && service->lastStopWasForced(*request.vm))
            outcome = VMPowerActionOutcome::forcedStop(VMStopWording::forcedNotice(*request.vm));
    }
    // The registry may have been destroyed while the action was awaited; the booking is then not
    // released.
    if (registry)
        registry->endPowerAction(request.vmID);
    co_return outcome;
}

} // namespace halvane
