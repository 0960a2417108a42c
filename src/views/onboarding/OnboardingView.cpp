/*
 * Builds the first-run screen and replaces its page whenever the view model's current step
 * changes. The constructor gives the view model a settings service that the view owns, places a
 * page host above a divider and a footer, and wires Back, the primary button and Return or Enter
 * to step changes. showStep builds a new page for each step, so a page never keeps state from an
 * earlier visit. Past step 2 the primary button finishes instead of advancing: the view model
 * stores first, then the application state is told from a zero-delay timer.
 */
#include "views/onboarding/OnboardingView.h"

#include "services/app/AppState.h"
#include "services/storage/SettingsService.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvStepIndicator.h"
#include "views/designsystem/HvTokens.h"
#include "views/onboarding/OnboardingSteps.h"

#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace halvane {

namespace {

// The footer's bar material behind the dots and buttons.
class OnboardingFooter final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        Q_UNUSED(event);
        QPainter painter(this);
        painter.fillRect(rect(), Hv::barMaterial(palette()));
    }
};

} // namespace

OnboardingView::OnboardingView(AppState &appState, OnboardingViewModel::Dependencies modelDependencies,
                               QWidget *parent)
    : QWidget(parent), m_appState(appState)
{
    setObjectName(QStringLiteral("onboarding"));
    // Onboarding keeps a settings service of its own, with access to the stored folder open.
    m_settings = std::make_unique<SettingsService>(appState.userDefaults());
    m_settings->restoreStoragePathAccess();
    modelDependencies.settingsService = m_settings.get();
    m_viewModel = std::make_unique<OnboardingViewModel>(std::move(modelDependencies));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_pageHost = new QWidget(this);
    auto *pageLayout = new QVBoxLayout(m_pageHost);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_pageHost, 1);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);

    auto *footer = new OnboardingFooter(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto *grid = new QGridLayout(footer);
    grid->setContentsMargins(20, 14, 20, 14);
    m_indicator = new HvStepIndicator(4, 0, {}, HvStepIndicator::Style::dots, {}, footer);
    auto *buttons = new QHBoxLayout;
    m_back = new QPushButton(tr("Back"), footer);
    m_back->setObjectName(QStringLiteral("back"));
    // Auto-default is off so that focus never makes either button claim Return; Return reaches the
    // primary button only through the shortcuts below.
    m_back->setAutoDefault(false);
    hvSecondaryButtonStyle(m_back);
    m_primary = new QPushButton(footer);
    m_primary->setObjectName(QStringLiteral("primary"));
    m_primary->setAutoDefault(false);
    hvProminentButtonStyle(m_primary);
    buttons->addWidget(m_back);
    buttons->addStretch(1);
    buttons->addWidget(m_primary);
    // The dots share cell (0, 0) with the button row, so they sit centred over the footer whatever
    // the widths of Back and the primary button.
    grid->addLayout(buttons, 0, 0);
    grid->addWidget(m_indicator, 0, 0, Qt::AlignCenter);
    column->addWidget(footer);

    connect(m_back, &QPushButton::clicked, this, &OnboardingView::goBack);
    connect(m_primary, &QPushButton::clicked, this, &OnboardingView::pressPrimary);
    // Both the main Return key and the keypad Enter key click the primary button, which then runs
    // pressPrimary like a mouse click.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(key, this);
        // The window's shortcut: after a page is replaced no widget of the view may hold focus.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, m_primary, &QPushButton::click);
    }
    // Every later page comes from this signal; the direct call below builds the first page.
    connect(m_viewModel.get(), &OnboardingViewModel::currentStepChanged, this, &OnboardingView::showStep);
    showStep();
}

// Members are destroyed after this body, and QWidget deletes its children only after that, so
// without this delete the page would outlive the view model it watches.
OnboardingView::~OnboardingView()
{
    // The pages observe the view model; they go first.
    delete m_page;
}

QPushButton *OnboardingView::backButton() const
{
    // Hidden exactly while the step is below 1, as set in showStep.
    return m_back->isHidden() ? nullptr : m_back;
}

void OnboardingView::showStep()
{
    const int step = m_viewModel->currentStep();
    OnboardingStepContainer *page = nullptr;
    switch (step) {
    case 0:
        page = new WelcomeStepView(WindowsGuestAvailability::componentProblem(QEMURuntimeResources::locate()));
        break;
    case 1:
        page = new CompatibilityCheckView(*m_viewModel);
        break;
    case 2:
        page = new RequirementsAndNoticesStepView(*m_viewModel);
        break;
    // Every step outside 0 to 2 builds the storage page.
    default:
        page = new StorageLocationView(*m_viewModel);
        break;
    }
    // The new page is built before the old one is deleted; on the first call m_page is null and
    // the delete does nothing.
    delete m_page;
    m_page = page;
    m_pageHost->layout()->addWidget(page);
    // A negative step is clamped to the first dot.
    m_indicator->setCurrentIndex(qMax(0, step));
    m_back->setHidden(step < 1);
    // Steps 0 to 2 read Continue and step 3 reads Get Started, matching the test in pressPrimary.
    m_primary->setText(step <= 2 ? tr("Continue") : tr("Get Started"));
}

void OnboardingView::goBack()
{
    // No lower bound is checked here; Back is hidden on step 0.
    m_viewModel->setCurrentStep(m_viewModel->currentStep() - 1);
}

void OnboardingView::pressPrimary()
{
    // For example, step 2 advances to 3, and step 3 calls finish.
    if (m_viewModel->currentStep() <= 2)
        m_viewModel->setCurrentStep(m_viewModel->currentStep() + 1);
    else
        finish();
}

void OnboardingView::finish()
{
    // The folder is stored before completion is announced, so the library finds it in place.
    m_viewModel->completeOnboarding();
    AppState *state = &m_appState;
    // The lambda captures the state, not this, and uses the state as the timer's context, so it is
    // dropped if the state is destroyed first; it runs only after the click handler has returned.
    QTimer::singleShot(0, state, [state] { state->completeOnboarding(QDateTime::currentDateTimeUtc()); });
}

} // namespace halvane
