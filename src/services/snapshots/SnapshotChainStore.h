#pragma once

#include <QString>

namespace halvane {

// The qcow2 overlay chains of a VM's snapshots. So far only the value the engines pass
// through a live snapshot is here; the store itself comes with the snapshot chain work.
class SnapshotChainStore
{
public:
    // A backing-file reference that must change because a running capture moved an image
    // into a snapshot folder.
    struct ParentRewrite
    {
        QString originalBacking; // what the moved image records now
        QString newBacking;      // what it must record from now on

        bool operator==(const ParentRewrite &) const = default;
    };
};

} // namespace halvane
