#include "views/LibraryView.h"

#include "viewmodels/VMMenuCommands.h"

#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/VMService.h"
#include "services/storage/SettingsService.h"
#include "viewmodels/MainViewModel.h"
#include "views/EmptyStateView.h"
#include "views/designsystem/HvBanner.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/VMSidebarView.h"

#include <QLabel>
#include <QSplitter>
#include <QVBoxLayout>

namespace halvane {

LibraryView::LibraryView(Dependencies dependencies, QWidget *parent)
    : QWidget(parent), m_deps(std::move(dependencies))
{
    Q_ASSERT(m_deps.appState && m_deps.modelContext);
    setObjectName(QStringLiteral("library"));
    AppState *state = m_deps.appState;
    ModelContext *context = m_deps.modelContext;
    m_viewModel = std::make_unique<MainViewModel>(MainViewModel::Dependencies{state, nullptr, context});

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setChildrenCollapsible(false);
    layout->addWidget(m_splitter);

    VMSidebarView::Dependencies d;
    d.settingsService = &state->settingsService();
    d.userDefaults = &state->userDefaults();
    d.modelContext = context;
    d.vmService = [state, context]() -> VMServiceProtocol * { return &state->sharedVMService(*context); };
    d.openDisplay = m_deps.openDisplay;
    d.sandboxService = [state]() -> EphemeralSandboxServicing * { return state->sandboxService(); };
    m_sidebar = new VMSidebarView(std::move(d), m_splitter);
    m_sidebar->setMinimumWidth(280);
    m_sidebar->setRefreshTrigger(m_viewModel->sidebarRefreshToken());
    m_splitter->addWidget(m_sidebar);

    auto *detail = new QWidget(m_splitter);
    detail->setObjectName(QStringLiteral("detailColumn"));
    auto *detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    m_bannerHost = new QWidget(detail);
    m_bannerLayout = new QVBoxLayout(m_bannerHost);
    m_bannerLayout->setContentsMargins(0, 0, 0, 0);
    m_bannerLayout->setSpacing(0);
    detailLayout->addWidget(m_bannerHost);
    m_contentHost = new QWidget(detail);
    auto *contentLayout = new QVBoxLayout(m_contentHost);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->addWidget(m_contentHost, 1);
    m_splitter->addWidget(detail);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({300, 900});

    connect(m_sidebar, &VMSidebarView::selectedVMChanged, this,
            [this] { m_viewModel->setSelectedVM(m_sidebar->selectedVM()); });
    connect(m_viewModel.get(), &MainViewModel::sidebarRefreshTokenChanged, m_sidebar,
            &VMSidebarView::setRefreshTrigger);
    connect(m_viewModel.get(), &MainViewModel::bannersChanged, this, &LibraryView::rebuildBanners);
    connect(m_viewModel.get(), &MainViewModel::contentChanged, this, &LibraryView::rebuildContent);
    rebuildBanners();
    rebuildContent();
}

LibraryView::~LibraryView()
{
    // The sidebar's model talks to the state's services; it goes before the view model.
    delete m_splitter;
}

QList<HvBanner *> LibraryView::banners() const
{
    return m_bannerHost->findChildren<HvBanner *>(QString(), Qt::FindDirectChildrenOnly);
}

EmptyStateView *LibraryView::emptyState() const
{
    return m_showsDetail ? nullptr : qobject_cast<EmptyStateView *>(m_content.data());
}

QWidget *LibraryView::detailPane() const
{
    return m_showsDetail ? m_content.data() : nullptr;
}

void LibraryView::rebuildBanners()
{
    for (HvBanner *banner : banners())
        delete banner;
    const QList<MainViewModel::Banner> banners = m_viewModel->banners();
    for (qsizetype i = 0; i < banners.size(); ++i) {
        const MainViewModel::Banner &banner = banners.at(i);
        const HvBanner::Kind kind =
            banner.kind == MainViewModel::Banner::Kind::error ? HvBanner::Kind::error : HvBanner::Kind::warning;
        std::function<void()> action;
        if (banner.actionLabel) {
            const int index = int(i);
            action = [this, index] { m_viewModel->triggerBannerAction(index); };
        }
        m_bannerLayout->addWidget(new HvBanner(kind, banner.message, banner.actionLabel, action, m_bannerHost));
    }
    m_bannerHost->setHidden(banners.isEmpty());
}

void LibraryView::rebuildContent()
{
    const bool showsDetail = m_viewModel->showsSelectedVM();
    const std::shared_ptr<VMRecord> vm = showsDetail ? m_viewModel->selectedVM() : nullptr;
    // A pane belongs to one VM: another selection builds a new one, the same keeps it.
    if (m_content && showsDetail == m_showsDetail && vm == m_contentVM)
        return;
    delete m_content.data();
    // A pane publishes its VM to the menu when shown; the one just deleted may have.
    if (m_deps.menuCommands)
        m_deps.menuCommands->setVM(std::nullopt);
    m_showsDetail = showsDetail;
    m_contentVM = vm;
    QWidget *content = nullptr;
    if (showsDetail) {
        if (m_deps.detailFactory)
            content = m_deps.detailFactory(vm);
        if (!content) {
            auto *label = new QLabel(vm->name());
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignCenter);
            label->setFont(Hv::font(Hv::TextStyle::title2));
            content = label;
        }
        content->setObjectName(QStringLiteral("detailPane"));
    } else {
        // The demo action arrives with the library's creation flows.
        content = new EmptyStateView();
    }
    m_content = content;
    m_contentHost->layout()->addWidget(content);
}

} // namespace halvane
