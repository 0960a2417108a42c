#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "models/VMConfiguration.h"
#include "services/lifecycle/QEMUResourcesFunction.h"

#include <memory>

namespace halvane {

class VMOperationGate;
class VMRecord;
class VMRecordStore;

// Applies an edit to a shut-down VM: checks the requested changes, rewrites the bundle's
// "config.json", grows the system disk when a larger size is asked for, and updates the
// record. Every field of the edit is optional; an absent one leaves its setting as it is.
// Fields of one guest family are ignored for the others, and the creation-time fields
// (storage path, setup drafts, cloud image) are ignored altogether.
//
// Every check runs before anything is changed, and the disk grows only once they all passed,
// right before "config.json" is written: a refused edit leaves the disk, the configuration and
// the record as they were. The VM is held in the operation gate for the whole call.
//
// Lives on the GUI thread; the disk growth runs on the thread pool.
class VMConfigurationUpdater final
{
public:
    // `store` and `gate` (the application's when null) must outlive the updater and its calls.
    VMConfigurationUpdater(VMRecordStore &store, QEMUResourcesFunction qemuResources,
                           Clock &clock = Clock::system(), VMOperationGate *gate = nullptr);

    // Refusals are HalvaneError::invalidConfiguration with the user's message (or the range
    // check's, or the gate's vmBusy); reading or writing the bundle and saving the store fail
    // with their own errors. A VM whose folder is gone has only its record updated.
    Task<void> updateVMConfiguration(std::shared_ptr<VMRecord> vm, VMConfiguration configuration);

private:
    VMRecordStore *m_store;
    QEMUResourcesFunction m_qemuResources;
    Clock *m_clock;
    VMOperationGate *m_gate;
};

} // namespace halvane
