#pragma once

#include "views/vmmanagement/VMDetailView.h"

#include <QUuid>

#include <functional>

namespace halvane {

// The detail pane's tab pages: Display, Logs and Snapshots. `openDisplay` opens (or brings
// forward) a VM's display window. Other identifiers give no page.
VMDetailView::TabFactory vmDetailTabPages(std::function<void(const QUuid &vmID)> openDisplay);

} // namespace halvane
