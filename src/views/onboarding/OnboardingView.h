#pragma once

#include "viewmodels/OnboardingViewModel.h"

#include <QWidget>

#include <memory>

class QPushButton;
class QStackedLayout;

namespace halvane {

class AppState;
class HvStepIndicator;
class OnboardingStepContainer;
class SettingsService;

// The first-run screen: one of the four pages above a footer with the step dots, Back and
// Continue, or Get Started on the last page. Get Started stores the storage folder, then marks
// onboarding complete in the application state. Return presses the primary button.
class OnboardingView final : public QWidget
{
    Q_OBJECT

public:
    // `appState` must outlive the view. The view model's settings service is the view's own,
    // over the state's user defaults; `modelDependencies` may replace the view model's probes
    // and panel (its settings service is ignored).
    explicit OnboardingView(AppState &appState, OnboardingViewModel::Dependencies modelDependencies = {},
                            QWidget *parent = nullptr);
    ~OnboardingView() override;

    OnboardingViewModel &viewModel() const { return *m_viewModel; }
    OnboardingStepContainer *currentPage() const { return m_page; }
    // Null on the first page.
    QPushButton *backButton() const;
    QPushButton *primaryButton() const { return m_primary; }
    HvStepIndicator *stepIndicator() const { return m_indicator; }

private:
    void showStep();
    void goBack();
    void pressPrimary();
    void finish();

    AppState &m_appState;
    std::unique_ptr<SettingsService> m_settings;
    std::unique_ptr<OnboardingViewModel> m_viewModel;
    QWidget *m_pageHost;
    OnboardingStepContainer *m_page = nullptr;
    HvStepIndicator *m_indicator;
    QPushButton *m_back;
    QPushButton *m_primary;
};

} // namespace halvane
