/*
 * A window-modal three-step dialog for creating a VM, built on a view model that holds the current
 * step, the form fields and the creation itself. A header with a step indicator and description,
 * one page for the current step, and Back, Cancel and Next buttons sit in a sheet. Every model
 * change signal runs refresh, which rebuilds the indicator and page only when the lock state or
 * step changed, then updates texts and button states. The model is configured with the service and
 * context on first show, before an optional preset is applied. Next on the last step starts a
 * coroutine that awaits the model's createVM, hands a created record to the callback and accepts
 * the dialog; while it runs the form is locked, Cancel stops the task and close requests are
 * refused.
 */
#include "views/vmmanagement/CreateVMWizardView.h"

#include "models/VMRecord.h"
#include "views/components/AlertSizing.h"
#include "views/components/WindowPlacement.h"
#include "views/components/MacSheetLayout.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvStepIndicator.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/Step1OSView.h"
#include "views/vmmanagement/Step2ConfigurationView.h"
#include "views/vmmanagement/Step3ReviewView.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

QStringList createWizardStepTitles()
{
    return {CreateVMWizardView::tr("System"), CreateVMWizardView::tr("Configuration"),
            CreateVMWizardView::tr("Review")};
}

// Steps 0 and 1 have fixed texts; any later step is the review, whose wording depends on the
// chosen system.
QString createWizardStepDescription(int step, VMOSType os)
{
    switch (step) {
    case 0:
        return CreateVMWizardView::tr("Choose the operating system for this VM, and Halvane will prepare the right "
                                      "runtime assets.");
    case 1:
        return CreateVMWizardView::tr("Set the VM name, CPU, memory, display, storage location, and any shared "
                                      "folders or attached images.");
    default:
        break;
    }
    // A Windows VM installs from the user's own disc image: nothing is downloaded for it.
    if (os == VMOSType::windows)
        return CreateVMWizardView::tr("Confirm the final configuration before Halvane creates the VM.");
    return CreateVMWizardView::tr("Confirm the final configuration before Halvane creates the VM and starts "
                                  "downloading any required media.");
}

} // namespace

CreateVMWizardView::CreateVMWizardView(CreateVMWizardViewModel *model, VMServiceProtocol *vmService,
                                       ModelContext *modelContext, std::optional<CreateVMWizardPreset> preset,
                                       CreatedHandler onCreated, QWidget *parent, Clock *clock)
    : QDialog(parent),
      m_model(model),
      m_vmService(vmService),
      m_modelContext(modelContext),
      m_preset(preset),
      m_onCreated(std::move(onCreated)),
      m_clock(clock)
{
    setObjectName(QStringLiteral("createVMWizard"));
    // Window-modal: only the parent window is blocked while the sheet is open.
    setWindowModality(Qt::WindowModal);
    // As a child of the dialog the model is deleted with it.
    m_model->setParent(this);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The header holds the description; rebuildIndicator inserts the step indicator above it at
    // index 0.
    m_header = new QWidget(content);
    m_header->setObjectName(QStringLiteral("stepHeader"));
    m_headerLayout = new QVBoxLayout(m_header);
    m_headerLayout->setContentsMargins(24, 20, 24, 8);
    m_headerLayout->setSpacing(16);
    m_description = new QLabel(m_header);
    m_description->setObjectName(QStringLiteral("stepDescription"));
    m_description->setWordWrap(true);
    m_description->setAlignment(Qt::AlignHCenter);
    m_description->setFont(Hv::font(Hv::TextStyle::subheadline));
    Hv::setForegroundStyle(m_description, Hv::SystemColor::secondaryLabel);
    m_headerLayout->addWidget(m_description);
    column->addWidget(m_header);
    // Pages go into this stretching layout, and rebuildPage swaps them.
    m_pageHolder = new QVBoxLayout;
    m_pageHolder->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_pageHolder, 1);

    auto *footer = new QWidget;
    auto *buttons = new QHBoxLayout(footer);
    buttons->setContentsMargins(0, 0, 0, 0);
    m_back = new QPushButton(tr("Back"), footer);
    m_back->setObjectName(QStringLiteral("backButton"));
    // Only Next is the default button, so Return advances or creates; Back and Cancel never take
    // the default when focused.
    m_back->setAutoDefault(false);
    buttons->addWidget(m_back);
    buttons->addStretch(1);
    m_cancel = new QPushButton(tr("Cancel"), footer);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    m_next = new QPushButton(footer);
    m_next->setObjectName(QStringLiteral("nextButton"));
    m_next->setDefault(true);
    hvProminentButtonStyle(m_next);
    buttons->addWidget(m_next);

    m_layout = new MacSheetLayout(tr("Create Virtual Machine"),
                                  tr("Use the assistant to choose a system, configure resources, and review "
                                     "everything before Halvane creates the VM."),
                                  QStringLiteral("plus.rectangle.on.rectangle"), content, footer, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_layout);
    m_layout->setContentFillsHeight();
    // The sheet's size, within the screen it opens on (a 1280 x 800 laptop has less room below
    // its panels than the sheet's height).
    int height = sheetHeight;
    // The parent's screen is used when there is one, else the primary screen; when its available
    // height minus the window decoration allowance is below sheetHeight, that smaller value
    // becomes the height.
    if (const QScreen *screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen())
        height = std::min(height, screen->availableGeometry().height() - WindowPlacement::decorationAllowance);
    setFixedSize(sheetWidth, height);

    connect(m_back, &QPushButton::clicked, this, [this] {
        // Back does nothing while the form is locked or on the first step.
        if (!isFormLocked() && m_model->currentStep() > 0)
            m_model->setCurrentStep(m_model->currentStep() - 1);
    });
    connect(m_cancel, &QPushButton::clicked, this, &CreateVMWizardView::reject);
    connect(m_next, &QPushButton::clicked, this, [this] {
        // On the review step Next creates, with startCreation applying its own guards; earlier it
        // advances only when the model allows and the form is free.
        if (m_model->currentStep() > 1) {
            startCreation();
        } else if (m_model->canProceed() && !isFormLocked()) {
            m_model->setCurrentStep(m_model->currentStep() + 1);
        }
    });

    using M = CreateVMWizardViewModel;
    // Every field change re-runs refresh, since button enablement and page state depend on them.
    for (const auto signal :
         {&M::currentStepChanged, &M::isCreatingChanged, &M::isSubmittingChanged, &M::selectedOSChanged,
          &M::selectedLinuxDistributionChanged, &M::vmNameChanged, &M::windowsISOPathChanged,
          &M::windowsMediaStatusChanged, &M::storagePathChanged, &M::sharedFoldersChanged, &M::accountUsernameChanged,
          &M::accountPasswordChanged, &M::accountPasswordConfirmChanged, &M::accountFullNameChanged,
          &M::autoSetupAccountChanged, &M::linuxUsernameChanged, &M::linuxPasswordChanged,
          &M::linuxPasswordConfirmChanged, &M::linuxUsesCloudImageChanged, &M::windowsAutoSetupChanged,
          &M::windowsUsernameChanged, &M::windowsPasswordChanged, &M::windowsPasswordConfirmChanged,
          &M::memoryMBChanged, &M::diskSizeGBChanged, &M::cpuCountChanged})
        connect(m_model, signal, this, &CreateVMWizardView::refresh);
    connect(m_model, &M::showErrorChanged, this, &CreateVMWizardView::showErrorIfAsked);
    // This first refresh builds the step 0 page before the model is configured on show.
    refresh();
}

CreateVMWizardView::~CreateVMWizardView()
{
    // The pages observe the model: they go first, those waiting for deletion included.
    delete m_layout;
    m_page = nullptr;
}

bool CreateVMWizardView::isFormLocked() const
{
    // Locked while the model creates or submits, and from startCreation until the creation task
    // finishes.
    return m_model->isCreating() || m_model->isSubmitting() || m_creationStored;
}

void CreateVMWizardView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Configuration runs once, on the first show, not each time the dialog reappears.
    if (m_configured)
        return;
    m_configured = true;
    // The preset comes last, so its name is made unique against the VMs that exist.
    m_model->configure(m_vmService);
    m_model->setModelContext(m_modelContext);
    if (m_preset)
        m_model->apply(*m_preset);
    refresh();
}

void CreateVMWizardView::selectStep(int target)
{
    if (isFormLocked())
        return;
    const int current = m_model->currentStep();
    // Clicks move forward only one step and only when the model allows; any earlier step is
    // reachable directly.
    if ((target == current + 1 && m_model->canProceed()) || target < current)
        m_model->setCurrentStep(target);
}

void CreateVMWizardView::reject()
{
    // A running creation is stopped first; the sheet closes on the next Cancel.
    if (m_creationStored) {
        // The task then clears m_creationStored itself when it ends, after which Cancel closes.
        m_creationTask.cancel();
        return;
    }
    QDialog::reject();
}

void CreateVMWizardView::closeEvent(QCloseEvent *event)
{
    // Window close requests are refused while creation runs.
    if (m_model->isCreating() || m_creationStored) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void CreateVMWizardView::startCreation()
{
    // Guards against a second start; e.g. a double click on Create VM starts one task.
    if (m_creationStored || m_model->isCreating() || !m_model->canCreate())
        return;
    // Set before the task starts so refresh locks the form and disables Create VM at once.
    m_creationStored = true;
    refresh();
    // The task is given a QPointer to the dialog, the model and the handler, so it can finish
    // after the dialog is gone.
    m_creationTask = runCreation(QPointer<CreateVMWizardView>(this), m_model, m_onCreated);
}

Task<void> CreateVMWizardView::runCreation(QPointer<CreateVMWizardView> self, CreateVMWizardViewModel *model,
                                           CreatedHandler onCreated)
{
    std::shared_ptr<VMRecord> record;
    try {
        record = co_await model->createVM();
    } catch (const std::exception &) {
        // createVM() reports its own failures; a cancellation of this task ends here silently.
    }
    // The handler hears of a created VM even when the dialog has gone meanwhile.
    if (record && onCreated)
        onCreated(record);
    // After the await the dialog may be gone; its members are touched only while it lives.
    if (!self)
        co_return;
    self->m_creationStored = false;
    if (record) {
        // Success closes the dialog; a failure unlocks the form and refreshes.
        self->accept();
        co_return;
    }
    self->refresh();
}

void CreateVMWizardView::showErrorIfAsked()
{
    // One alert at a time; further requests while it shows are ignored.
    if (!m_model->showError() || m_alert)
        return;
    m_alert = new QMessageBox(QMessageBox::Warning, tr("Error"), tr("Error"), QMessageBox::Ok, this);
    m_alert->setObjectName(QStringLiteral("errorAlert"));
    m_alert->setInformativeText(m_model->errorMessage());
    // Error texts carry names and paths.
    m_alert->setTextFormat(Qt::PlainText);
    fitAlertToText(m_alert);
    m_alert->setWindowModality(Qt::WindowModal);
    // Dismissing clears the model's flag, so a later error can open a new alert.
    connect(m_alert, &QMessageBox::finished, this, [this] {
        m_alert->deleteLater();
        m_alert = nullptr;
        m_model->setShowError(false);
    });
    m_alert->open();
}

void CreateVMWizardView::rebuildIndicator()
{
    const bool locked = isFormLocked();
    // The click handler is fixed when the indicator is built, so it is rebuilt only when the lock
    // state flips; otherwise only its current step moves.
    if (m_indicator && m_indicatorLocked == locked) {
        m_indicator->setCurrentIndex(m_model->currentStep());
        return;
    }
    // Clicks on the steps are offered only while the form is free.
    delete m_indicator;
    m_indicatorLocked = locked;
    std::function<void(int)> onSelect;
    if (!locked)
        onSelect = [this](int target) { selectStep(target); };
    m_indicator = new HvStepIndicator(3, m_model->currentStep(), createWizardStepTitles(),
                                      HvStepIndicator::Style::numbered, onSelect, m_header);
    m_indicator->setObjectName(QStringLiteral("stepIndicator"));
    m_headerLayout->insertWidget(0, m_indicator, 0, Qt::AlignHCenter);
}

void CreateVMWizardView::rebuildPage()
{
    const int step = m_model->currentStep();
    if (m_page && m_pageStep == step)
        return;
    // Each visit of a step builds its page anew.
    if (m_page) {
        // The old page is hidden at once so it never shows beside the new one, and deleted later
        // by the event loop.
        m_page->hide();
        m_page->deleteLater();
    }
    m_pageStep = step;
    if (step == 0)
        m_page = new Step1OSView(*m_model);
    else if (step == 1)
        m_page = new Step2ConfigurationView(*m_model);
    else
        m_page = new Step3ReviewView(*m_model, m_clock);
    m_pageHolder->addWidget(m_page);
}

void CreateVMWizardView::refresh()
{
    const int step = m_model->currentStep();
    const bool locked = isFormLocked();
    rebuildIndicator();
    rebuildPage();
    m_description->setText(createWizardStepDescription(step, m_model->selectedOS()));
    m_back->setVisible(step >= 1);
    m_back->setEnabled(!locked);
    // On the review step Next reads Create VM and needs canCreate with no creation running;
    // earlier it reads Continue and needs canProceed on a free form.
    if (step > 1) {
        m_next->setText(tr("Create VM"));
        m_next->setEnabled(!m_model->isCreating() && !m_creationStored && m_model->canCreate());
    } else {
        m_next->setText(tr("Continue"));
        m_next->setEnabled(m_model->canProceed() && !locked);
    }
}

} // namespace halvane
