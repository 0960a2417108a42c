/*
 * Links the library window's state to the application state: backend availability and the battery
 * guard feed the banners, VM-list revisions renew the sidebar token, and store changes decide
 * whether the selection can still show. m_showsSelectedVM keeps the last visibility sent out, so
 * contentChanged fires on selection changes and on real visibility changes only. Banners are
 * rebuilt on every call, and triggerBannerAction looks up its index in a fresh list.
 */
#include "viewmodels/MainViewModel.h"

#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/power/BatteryGuardService.h"
#include "services/storage/ModelContext.h"

namespace halvane {

MainViewModel::MainViewModel(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(dependencies)
{
    // Q_ASSERT checks only in debug builds; everything below dereferences appState.
    Q_ASSERT(m_deps.appState);
    if (!m_deps.batteryGuard)
        m_deps.batteryGuard = &m_deps.appState->batteryGuardService();
    connect(m_deps.appState, &AppState::backendAvailabilityChanged, this, &MainViewModel::bannersChanged);
    connect(m_deps.batteryGuard, &BatteryGuardService::activeNoticeChanged, this,
            &MainViewModel::bannersChanged);
    connect(m_deps.appState, &AppState::vmListRevisionChanged, this, [this] {
        m_sidebarRefreshToken = QUuid::createUuid();
        Q_EMIT sidebarRefreshTokenChanged(m_sidebarRefreshToken);
        // A membership change can remove the selected VM, so its visibility is checked again too.
        refreshContent();
    });
    connect(m_deps.appState, &AppState::newVMRequestChanged, this, &MainViewModel::consumeNewVMRequest);
    connect(m_deps.appState, &AppState::parallelsImportRequestChanged, this,
            &MainViewModel::consumeParallelsImportRequest);
    connect(m_deps.appState, &AppState::backendAvailabilityChanged, this, &MainViewModel::flowsChanged);
    if (m_deps.modelContext)
        connect(m_deps.modelContext, &ModelContext::contentsChanged, this, &MainViewModel::refreshContent);
}

MainViewModel::~MainViewModel() = default;

void MainViewModel::setSelectedVM(std::shared_ptr<VMRecord> vm)
{
    if (vm == m_selectedVM)
        return;
    m_selectedVM = std::move(vm);
    // The cache is refreshed on every selection change, and contentChanged always fires then.
    m_showsSelectedVM = showsSelectedVM();
    Q_EMIT contentChanged();
}

bool MainViewModel::showsSelectedVM() const
{
    return m_selectedVM && !m_selectedVM->isDetachedFromStore();
}

void MainViewModel::refreshContent()
{
    const bool shows = showsSelectedVM();
    // Emits only when visibility flips, e.g. when the selected VM is deleted from the store.
    if (shows == m_showsSelectedVM)
        return;
    m_showsSelectedVM = shows;
    Q_EMIT contentChanged();
}

QList<MainViewModel::Banner> MainViewModel::banners() const
{
    QList<Banner> banners;
    const AppState &state = *m_deps.appState;
    // An unknown availability shows no banner; only a known "unavailable" does, with the backend's
    // message or the generic text.
    if (state.isBackendAvailable() == false) {
        banners.append({Banner::Kind::error,
                        state.backendAlertMessage().value_or(virtualizationUnavailableText()),
                        std::nullopt});
    }
    if (const auto &notice = m_deps.batteryGuard->activeNotice()) {
        banners.append({Banner::Kind::warning, notice->message,
                        notice->isCancellable ? std::optional<QString>(tr("Cancel")) : std::nullopt});
    }
    return banners;
}

void MainViewModel::triggerBannerAction(int index)
{
    const QList<Banner> current = banners();
    // The index and the label are checked against a fresh list, so a stale index does nothing;
    // only the warning banner's action has an effect.
    if (index < 0 || index >= current.size() || !current.at(index).actionLabel)
        return;
    if (current.at(index).kind == Banner::Kind::warning)
        m_deps.batteryGuard->cancelPendingProtection();
}

QString MainViewModel::virtualizationUnavailableText()
{
    return tr("Virtualization is not available.");
}

} // namespace halvane
