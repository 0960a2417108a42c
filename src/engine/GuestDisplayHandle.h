#pragma once

#include "engine/GuestDisplaySource.h"
#include "engine/qemu/AcceleratedDriverProbe.h"
#include "models/RecordValueTypes.h"

#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// How to show a running VM's screen: what a display window needs to open it.
struct GuestDisplayHandle
{
    // The current state of the guest's accelerated graphics driver, asked on the owner's
    // thread; it answers nothing when the run behind it is gone or has nothing to report.
    using AcceleratedDriverStatusFunction =
        std::function<std::optional<AcceleratedDriverProbe::Status>()>;

    QString name; // the VM's display name
    VMOSType os = VMOSType::linux;
    GuestDisplaySource source = GuestDisplaySource::vnc({});
    bool sharesClipboard = false;
    bool acceptsFileDrops = false;
    // Empty for engines without such a driver.
    AcceleratedDriverStatusFunction acceleratedDriverStatus;
    bool followsWindowSize = false; // the guest's resolution follows the window size
};

} // namespace halvane
