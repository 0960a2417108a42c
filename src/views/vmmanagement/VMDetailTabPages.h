#pragma once

#include "views/vmmanagement/VMDetailView.h"
#include "views/vmmanagement/VMOverviewTab.h"

#include <QUuid>

#include <functional>

namespace halvane {

// The detail pane's tab pages: Overview, Display, Shared Folders, Logs and Snapshots.
// `openDisplay` opens (or brings forward) a VM's display window; `overview` holds what the
// Overview tab reads besides the record and the pane's model (its configuration-editor action
// is the pane's own). Other identifiers give no page.
VMDetailView::TabFactory vmDetailTabPages(std::function<void(const QUuid &vmID)> openDisplay,
                                          VMOverviewTab::Dependencies overview = {});

} // namespace halvane
