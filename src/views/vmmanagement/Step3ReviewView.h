#pragma once

#include "engine/qemu/WindowsDriversDisc.h"

#include <QDateTime>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace halvane {

class Clock;
class ClockTimer;
class CreateVMWizardViewModel;

// A label and a value side by side: the label in a 132 px column, the value taking the rest,
// selectable so it can be copied. Values are shown as they are (plain text); file-system
// paths use the monospaced body font.
class ReviewRow final : public QWidget
{
    Q_OBJECT

public:
    ReviewRow(const QString &label, const QString &value, bool usesMonospacedValue, QWidget *parent = nullptr);

    QLabel *labelText() const { return m_label; }
    QLabel *valueText() const { return m_value; }
    bool usesMonospacedValue() const { return m_monospaced; }

    static constexpr int labelWidth = 132;

private:
    QLabel *m_label;
    QLabel *m_value;
    bool m_monospaced;
};

// The wizard's last page: what was chosen, what gets attached at each boot, and while the VM
// is being created its progress and a clock that counts from the creation's start. Edits
// nothing; it follows the model.
class Step3ReviewView final : public QWidget
{
    Q_OBJECT

public:
    // `model` and `clock` must outlive the page; a null clock is the system clock.
    explicit Step3ReviewView(CreateVMWizardViewModel &model, Clock *clock = nullptr, QWidget *parent = nullptr);
    ~Step3ReviewView() override;

    // The summary's rows, the attachment group (null while there is nothing to attach) and
    // the progress group (null while no VM is being created).
    QList<ReviewRow *> summaryRows() const;
    QWidget *attachmentsGroup() const { return m_attachments; }
    QWidget *progressGroup() const { return m_progress; }
    QProgressBar *progressBar() const { return m_progressBar; }
    // Null until the creation has a start time.
    QLabel *elapsedLabel() const { return m_elapsed; }

    // "mm:ss" of whole seconds from `since` to `now`; minutes are not capped.
    static QString elapsedTimeString(const QDateTime &since, const QDateTime &now);

public Q_SLOTS:
    // Rebuilds the page from the model.
    void refresh();
    // Sets the clock line from the clock's current time.
    void updateElapsed();

private:
    void buildSummary(QVBoxLayout *layout, QWidget *parent);
    void buildAttachments(QVBoxLayout *layout, QWidget *parent);
    void buildProgress(QVBoxLayout *layout, QWidget *parent);

    CreateVMWizardViewModel &m_model;
    Clock *m_clock;
    // The drivers disc a Windows VM made now would get, looked for once per page.
    std::optional<WindowsDriversDisc> m_driversDisc;
    QWidget *m_page = nullptr;
    QWidget *m_summary = nullptr;
    QWidget *m_attachments = nullptr;
    QWidget *m_progress = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QLabel *m_elapsed = nullptr;
    std::unique_ptr<ClockTimer> m_tick;
};

} // namespace halvane
