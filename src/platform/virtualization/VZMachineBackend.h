#pragma once

#include "core/async/Task.h"
#include "core/errors/Error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace halvane {

struct VZSavedMachineState;
class VZVirtualMachineConfiguration;

// What runs the guest of a VZVirtualMachine when it is not simulated. The machine keeps the
// states, checks and delegate calls; a backend only does the work of each operation and
// reports what the guest does by itself. Every operation completes when the work is done and
// throws PlatformError when it fails; the machine decides the state that follows.
class VZMachineBackend
{
public:
    struct Events
    {
        // The guest powered itself off (also after an accepted stop request).
        std::function<void()> guestStopped;
        // The guest or its emulator failed.
        std::function<void(const PlatformError &)> failed;
    };

    virtual ~VZMachineBackend() = default;

    void setEvents(Events events) { m_events = std::move(events); }

    // Boots the guest; it runs when the task completes.
    virtual Task<void> start() = 0;
    virtual Task<void> pause() = 0;
    virtual Task<void> resume() = 0;
    // Asks the guest to shut down and returns once the request is delivered.
    virtual Task<void> requestStop() = 0;
    // Ends the guest at once; nothing runs any more when the task completes.
    virtual Task<void> stop() = 0;
    // Writes `record` and the paused guest's state to a new file at `path`.
    virtual Task<void> save(QString path, VZSavedMachineState record) = 0;
    // Boots the guest from a state saved by save(); the guest is paused when the task
    // completes. `check` sees the record before anything starts and throws to refuse it.
    virtual Task<VZSavedMachineState> restore(QString path,
                                              std::function<void(const VZSavedMachineState &)> check) = 0;

    // How machines get an emulator to run their guest. The layer that has one installs it
    // once; without it every guest is simulated.
    struct EmulatorProvider
    {
        // Whether a guest of this configuration can run on the emulator on this host.
        std::function<bool(const VZVirtualMachineConfiguration &)> canRun;
        // A backend for the machine; `runtimeDirectory` is its private folder (0700).
        std::function<std::unique_ptr<VZMachineBackend>(const VZVirtualMachineConfiguration &,
                                                        const QString &runtimeDirectory)>
            make;
    };
    static void installEmulatorProvider(EmulatorProvider provider);
    static EmulatorProvider emulatorProvider();

protected:
    Events m_events;
};

} // namespace halvane
