/*
 * Builds the detail pane's tab factory: a closure that makes the page for one tab identifier, as a
 * child of the given parent, each time the pane asks.
 */
#include "views/vmmanagement/VMDetailTabPages.h"

#include "views/vmmanagement/VMDisplayTab.h"
#include "views/vmmanagement/VMLogsTab.h"
#include "views/vmmanagement/VMSharedFoldersTab.h"
#include "views/vmmanagement/VMSnapshotsTab.h"

#include <QPointer>

namespace halvane {

VMDetailView::TabFactory vmDetailTabPages(std::function<void(const QUuid &vmID)> openDisplay,
                                          VMOverviewTab::Dependencies overview)
{
    // Both arguments are moved into the closure, and case 0 copies `overview` on each call so the
    // stored one stays untouched for later pages.
    return [openDisplay = std::move(openDisplay), overview = std::move(overview)](
               int tabID, const std::shared_ptr<VMRecord> &vm, VMDetailViewModel &viewModel,
               QWidget *parent) -> QWidget * {
        switch (tabID) {
        case 0: {
            VMOverviewTab::Dependencies d = overview;
            // The pane that hosts the page opens the configuration editor.
            QWidget *host = parent;
            // Walks up from the parent to the nearest VMDetailView. If the page is not inside one,
            // `pane` stays null and the edit action does nothing.
            while (host && !qobject_cast<VMDetailView *>(host))
                host = host->parentWidget();
            QPointer<VMDetailView> pane = qobject_cast<VMDetailView *>(host);
            // Guarded by QPointer, so the action is a no-op once the pane has been destroyed.
            d.onEditConfigurationRequested = [pane] {
                if (pane)
                    pane->presentConfigurationEditor();
            };
            return new VMOverviewTab(vm, viewModel, std::move(d), parent);
        }
        case 1:
            return new VMDisplayTab(vm, viewModel, openDisplay, parent);
        case 2:
            return new VMSharedFoldersTab(vm, viewModel, {}, parent);
        case 3:
            return new VMLogsTab(viewModel, parent);
        case 4:
            return new VMSnapshotsTab(vm, viewModel, parent);
        // Any other identifier, e.g. 7, gives no page, and VMDetailView then puts a placeholder
        // page in its place.
        default:
            return nullptr;
        }
    };
}

} // namespace halvane
