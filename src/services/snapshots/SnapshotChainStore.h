#pragma once

#include "engine/layers/ParentRewrite.h"

namespace halvane {

// The qcow2 overlay chains of a VM's snapshots. So far only the value the engines pass
// through a live snapshot is here; the store itself comes with the snapshot chain work.
class SnapshotChainStore
{
public:
    // The engines take it through VMEngineProtocol, below this layer.
    using ParentRewrite = halvane::ParentRewrite;
};

} // namespace halvane
