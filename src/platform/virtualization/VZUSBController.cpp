/*
 * Tracks the USB devices passed through to one machine's guest. Each controller adds itself to a
 * mutex-guarded global set for its lifetime, so that hostDeviceDisconnected can queue a drop to
 * every controller. attach and detach are coroutines. With a backend they await the emulator and
 * then update m_devices. Without one, they schedule a simulated step after the configured delay
 * that honours injected failures and settles a Completion the coroutine awaits. A QPointer taken
 * before each suspension detects a controller destroyed meanwhile, which then fails with
 * operationCancelled. dropDevice removes an unplugged device, can tell the emulator to let go of
 * it, and informs the delegate.
 */
#include "platform/virtualization/VZUSBController.h"

#include "platform/virtualization/VZError.h"
#include "core/async/Completion.h"
#include "platform/virtualization/VZMachineBackend.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QPointer>

#include <mutex>
#include <set>

namespace halvane {

namespace {

// Every live controller, so the host's USB layer can report an unplugged device to all.
std::mutex &registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::set<VZUSBController *> &registry()
{
    static std::set<VZUSBController *> controllers;
    return controllers;
}

// Used on every path that finds the controller gone after a suspension or a scheduled delay.
PlatformError usbControllerDestroyedError()
{
    return vzError::make(vzError::operationCancelled,
                         QStringLiteral("The virtual machine was destroyed before the operation finished."));
}

} // namespace

// Each instance gets a fresh random UUID, even for the same host device.
VZUSBPassthroughDevice::VZUSBPassthroughDevice(VZUSBPassthroughDeviceConfiguration configuration)
    : m_configuration(std::move(configuration)), m_uuid(QUuid::createUuid())
{
    // Registry ID 0 is refused, so no recorded device ever has ID 0.
    if (m_configuration.device().registryID == 0)
        throw vzError::make(vzError::deviceInitializationFailure,
                            QStringLiteral("The USB device “%1” cannot be used: it has no identity on this host.")
                                .arg(m_configuration.device().name));
}

// Parented to the machine, so Qt deletes it along with the machine.
VZUSBController::VZUSBController(VZVirtualMachine *machine) : QObject(machine), m_machine(machine)
{
    std::lock_guard lock(registryMutex());
    registry().insert(this);
}

VZUSBController::~VZUSBController()
{
    // Erasing under the lock that hostDeviceDisconnected holds while it walks the set means that
    // walk never sees a controller whose destructor has finished.
    std::lock_guard lock(registryMutex());
    registry().erase(this);
}

// Matches by host registry ID, so two device objects for the same host device count as one.
bool VZUSBController::holds(quint64 registryID) const
{
    for (const auto &device : m_devices) {
        if (device->configuration().device().registryID == registryID)
            return true;
    }
    return false;
}

Task<void> VZUSBController::attach(std::shared_ptr<VZUSBPassthroughDevice> device)
{
    if (!device)
        throw vzError::make(vzError::deviceNotFound, QStringLiteral("No USB device was given."));
    // Checked before any suspension. A paused machine is refused here, although a machine that
    // pauses during the attach still keeps the device.
    if (m_machine->state() != VZVirtualMachine::State::running)
        throw vzError::make(vzError::invalidVirtualMachineState,
                            QStringLiteral("USB devices can only be attached while the virtual machine runs."));
    const quint64 registryID = device->configuration().device().registryID;
    // Refuses both the same object and any other object for the same host device.
    if (m_devices.contains(device) || holds(registryID))
        throw vzError::make(vzError::deviceAlreadyAttached,
                            QStringLiteral("The USB device “%1” is already attached.")
                                .arg(device->configuration().device().name));
    QPointer<VZUSBController> self(this);
    if (VZMachineBackend *backend = m_machine->backend()) {
        Task<void> attaching = backend->attachUSBDevice(device->configuration().device());
        // The controller may be destroyed while the emulator works, hence the QPointer check after
        // resuming.
        co_await attaching;
        if (!self)
            throw usbControllerDestroyedError();
        const VZVirtualMachine::State state = m_machine->state();
        if (state != VZVirtualMachine::State::running && state != VZVirtualMachine::State::paused)
            co_return; // the guest went away meanwhile, and the device with it
        // Another attach of the same host device may have finished during the suspension. The
        // later one is rejected, and the first one stays recorded.
        if (holds(registryID)) {
            // Attached twice over by callers that did not wait for each other: one stays.
            throw vzError::make(vzError::deviceAlreadyAttached, QStringLiteral("The USB device “%1” is already attached.")
                                                                     .arg(device->configuration().device().name));
        }
        m_devices.append(device);
        co_return;
    }
    Completion<std::monostate> done;
    // The second callable rejects with the destroyed error, so if scheduleStep runs it instead of
    // the step, the await below ends with an error.
    m_machine->scheduleStep(
        m_machine->timings().usbAttach,
        [self, done, device, registryID] {
            if (!self) {
                done.reject(usbControllerDestroyedError());
                return;
            }
            // An injected failure is consumed and wins over every state check.
            if (auto failure = self->m_machine->takeInjectedFailure(VZSimulatedOperation::usbAttach)) {
                done.reject(*failure);
                return;
            }
            // A guest that went away meanwhile takes nothing; the framework still reports the
            // attach as done.
            if (self->m_machine->state() == VZVirtualMachine::State::running
                || self->m_machine->state() == VZVirtualMachine::State::paused) {
                // Checked again at step time, because another attach may have recorded the device
                // during the delay.
                if (self->holds(registryID)) {
                    done.reject(vzError::make(vzError::deviceAlreadyAttached,
                                              QStringLiteral("The USB device “%1” is already attached.")
                                                  .arg(device->configuration().device().name)));
                    return;
                }
                self->m_devices.append(device);
            }
            // Also resolves when the guest went away and nothing was recorded, so the attach still
            // reports success.
            done.resolve({});
        },
        [done] { done.reject(usbControllerDestroyedError()); });
    co_await done;
}

Task<void> VZUSBController::detach(std::shared_ptr<VZUSBPassthroughDevice> device)
{
    // Only objects recorded by this controller can be detached; membership compares the shared
    // pointer, not the registry ID.
    if (!device || !m_devices.contains(device))
        throw vzError::make(vzError::deviceNotFound, QStringLiteral("The USB device is not attached."));
    QPointer<VZUSBController> self(this);
    if (VZMachineBackend *backend = m_machine->backend()) {
        Task<void> detaching = backend->detachUSBDevice(device->configuration().device());
        co_await detaching;
        // Removed once the emulator is done, whatever the machine's state is by then.
        if (self)
            self->m_devices.removeOne(device); // unless it left meanwhile
        co_return;
    }
    Completion<std::monostate> done;
    m_machine->scheduleStep(
        m_machine->timings().usbDetach,
        [self, done, device] {
            if (!self) {
                done.reject(usbControllerDestroyedError());
                return;
            }
            if (auto failure = self->m_machine->takeInjectedFailure(VZSimulatedOperation::usbDetach)) {
                done.reject(*failure);
                return;
            }
            // Fails when the device left during the delay, for example through dropDevice or
            // another detach.
            if (!self->m_devices.removeOne(device)) {
                done.reject(vzError::make(vzError::deviceNotFound, QStringLiteral("The USB device is not attached.")));
                return;
            }
            done.resolve({});
        },
        [done] { done.reject(usbControllerDestroyedError()); });
    co_await done;
}

// May be called from any thread. The lock is held only while posting, and each drop runs later on
// its controller's own thread.
void VZUSBController::hostDeviceDisconnected(quint64 registryID)
{
    std::lock_guard lock(registryMutex());
    for (VZUSBController *controller : registry()) {
        // Queued to the controller's own thread; the controller may be gone by then.
        QPointer<VZUSBController> target(controller);
        QMetaObject::invokeMethod(
            controller,
            [target, registryID] {
                if (target)
                    target->dropDevice(registryID);
            },
            Qt::QueuedConnection);
    }
}

// Only the first device with a matching ID is removed. releaseFromEmulator decides whether the
// backend is asked to detach it, and that task is never awaited.
void VZUSBController::dropDevice(quint64 registryID, bool releaseFromEmulator)
{
    for (qsizetype i = 0; i < m_devices.size(); ++i) {
        if (m_devices.at(i)->configuration().device().registryID != registryID)
            continue;
        // Taken out before the delegate is called, so the delegate already sees the device as no
        // longer held.
        const std::shared_ptr<VZUSBPassthroughDevice> device = m_devices.takeAt(i);
        if (VZMachineBackend *backend = m_machine->backend(); backend && releaseFromEmulator) {
            // The emulator keeps waiting for a device that was unplugged; nobody awaits this.
            Task<void> releasing = backend->detachUSBDevice(device->configuration().device());
            (void)releasing;
        }
        if (m_delegate)
            m_delegate->usbPassthroughDeviceDidDisconnect(this, device);
        return;
    }
}

} // namespace halvane
