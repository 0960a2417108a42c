#pragma once

#include "core/async/Task.h"
#include "viewmodels/CreateVMWizardViewModel.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace halvane {

class Clock;
class HvStepIndicator;
class MacSheetLayout;
class ModelContext;
class VMRecord;
class VMServiceProtocol;

// "Create Virtual Machine": the three-step wizard (System, Configuration, Review) over one
// model. Moves between the steps under the model's rules, runs the creation as one
// cancellable task and hands the new record to its presenter. While the creation runs the
// steps are locked and the sheet cannot be closed; Cancel (or Escape) then stops the creation
// and keeps the sheet, and closes it once nothing runs.
class CreateVMWizardView final : public QDialog
{
    Q_OBJECT

public:
    using CreatedHandler = std::function<void(std::shared_ptr<VMRecord>)>;

    // Takes ownership of `model`. When first shown the sheet hands the model `vmService` and
    // `modelContext` (both must outlive the sheet), then applies `preset`. `clock` drives the
    // review page's elapsed time (the system clock when null).
    CreateVMWizardView(CreateVMWizardViewModel *model, VMServiceProtocol *vmService, ModelContext *modelContext,
                       std::optional<CreateVMWizardPreset> preset, CreatedHandler onCreated,
                       QWidget *parent = nullptr, Clock *clock = nullptr);
    ~CreateVMWizardView() override;

    CreateVMWizardViewModel *model() const { return m_model; }
    bool isFormLocked() const;
    bool isCreationRunning() const { return m_creationTask.isValid() && !m_creationTask.isDone(); }
    HvStepIndicator *stepIndicator() const { return m_indicator; }
    QWidget *currentStepView() const { return m_page; }
    // The "Error" alert while it is open, else null.
    QMessageBox *errorAlert() const { return m_alert; }

    // A step chosen in the indicator: the next one only when the model lets the user go on,
    // any earlier one, never while locked.
    void selectStep(int target);

    static constexpr int sheetWidth = 720;
    static constexpr int sheetHeight = 640;

public Q_SLOTS:
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    static Task<void> runCreation(QPointer<CreateVMWizardView> self, CreateVMWizardViewModel *model,
                                  CreatedHandler onCreated);
    void startCreation();
    void refresh();
    void rebuildPage();
    void rebuildIndicator();
    void showErrorIfAsked();

    CreateVMWizardViewModel *m_model;
    VMServiceProtocol *m_vmService;
    ModelContext *m_modelContext;
    std::optional<CreateVMWizardPreset> m_preset;
    CreatedHandler m_onCreated;
    Clock *m_clock;
    bool m_configured = false;
    Task<void> m_creationTask;
    bool m_creationStored = false;

    MacSheetLayout *m_layout;
    QWidget *m_header;
    QVBoxLayout *m_headerLayout;
    HvStepIndicator *m_indicator = nullptr;
    bool m_indicatorLocked = false;
    QLabel *m_description;
    QVBoxLayout *m_pageHolder;
    QWidget *m_page = nullptr;
    int m_pageStep = -1;
    QPushButton *m_back;
    QPushButton *m_cancel;
    QPushButton *m_next;
    QMessageBox *m_alert = nullptr;
};

} // namespace halvane
