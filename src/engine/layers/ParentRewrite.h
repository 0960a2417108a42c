#pragma once

#include <QString>

namespace halvane {

// A backing-file reference that must change because a running capture moved an image into a
// snapshot folder.
struct ParentRewrite
{
    QString originalBacking; // what the moved image records now
    QString newBacking;      // what it must record from now on

    bool operator==(const ParentRewrite &) const = default;
};

} // namespace halvane
