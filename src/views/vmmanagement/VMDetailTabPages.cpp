#include "views/vmmanagement/VMDetailTabPages.h"

#include "views/vmmanagement/VMDisplayTab.h"
#include "views/vmmanagement/VMLogsTab.h"
#include "views/vmmanagement/VMSnapshotsTab.h"

namespace halvane {

VMDetailView::TabFactory vmDetailTabPages(std::function<void(const QUuid &vmID)> openDisplay)
{
    return [openDisplay = std::move(openDisplay)](int tabID, const std::shared_ptr<VMRecord> &vm,
                                                  VMDetailViewModel &viewModel, QWidget *parent) -> QWidget * {
        switch (tabID) {
        case 1:
            return new VMDisplayTab(vm, viewModel, openDisplay, parent);
        case 3:
            return new VMLogsTab(viewModel, parent);
        case 4:
            return new VMSnapshotsTab(vm, viewModel, parent);
        default:
            return nullptr;
        }
    };
}

} // namespace halvane
