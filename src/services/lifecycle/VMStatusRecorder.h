#pragma once

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "models/RecordValueTypes.h"

#include <QUuid>

#include <optional>

namespace halvane {

class VMEngineProtocol;
class VMRecord;

// The one writer of VMRecord::status in the lifecycle core, and the judge of when a Linux
// installation has finished: a Linux VM that still carries a pending installer image and
// comes to rest with an installed, bootable system on its raw system disk loses the
// installer image, so that its next start boots the installed system.
//
// A value copied into each service that records statuses; copies share only the engine and
// the clock. Never saves the library store. Used on the GUI thread; the evidence check reads
// a few regions of "disk.img" synchronously.
class VMStatusRecorder
{
public:
    struct Outcome
    {
        // The status written differs from the one the record held.
        bool statusChanged = false;
        // This call completed a Linux installation.
        bool installationCompleted = false;
        bool operator==(const Outcome &) const = default;
    };

    // `engine` (may be null) and `clock` must outlive every copy.
    explicit VMStatusRecorder(VMEngineProtocol *engine,
                              Logger logger = Logger(QStringLiteral("VMService")),
                              Clock &clock = Clock::system());

    // The engine, for the services that reconcile records with its statuses; the recorder
    // itself never asks.
    VMEngineProtocol *engine() const { return m_engine; }
    const Logger &logger() const { return m_logger; }

    // Writes `status` into the record, also when unchanged (observers see the write). With
    // `completingInstallation` true, a Linux installation that is seen finished is completed.
    // Callers pass true only when a VM comes to rest (a stop, the engine's status stream, an
    // inventory refresh).
    Outcome record(VMStatus status, VMRecord &vm, bool completingInstallation) const;

    // Before a start: drops the pending installer image of a Linux VM whose system disk
    // already boots, whatever its status and launch history. True when it dropped it.
    bool dropInstallerImageIfSystemIsBootable(VMRecord &vm) const;

private:
    bool autoCompleteLinuxInstallationIfDetected(VMRecord &vm) const;
    static bool shouldAttemptAutomaticLinuxInstallationCompletion(const VMRecord &vm);
    static bool linuxSystemDiskShowsInstallationEvidence(const VMRecord &vm);

    VMEngineProtocol *m_engine;
    Logger m_logger;
    Clock *m_clock;
};

} // namespace halvane
