#pragma once

#include "engine/qemu/WindowsGuestAvailability.h"
#include "viewmodels/RequirementStatusEntry.h"
#include "views/ProductNoticeSheetView.h"

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace halvane {

class OnboardingViewModel;
class ProductNoticeSheetView;
enum class ProductNoticeSheet;

// The frame of every onboarding page: a scrolling text column at most 560 wide at the left,
// the title and message above the page's content.
class OnboardingStepContainer : public QScrollArea
{
    Q_OBJECT

public:
    // Takes ownership of `content`.
    OnboardingStepContainer(int stepIndex, int totalSteps, const QString &title, const QString &message,
                            QWidget *content, QWidget *parent = nullptr);

    int stepIndex() const { return m_stepIndex; }
    int totalSteps() const { return m_totalSteps; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }
    QWidget *pageContent() const { return m_content; }

private:
    QWidget *m_content = nullptr;
    int m_stepIndex;
    int m_totalSteps;
    QLabel *m_title;
    QLabel *m_message;
};

// One check with its status mark: a small progress indicator while it runs, else a coloured
// symbol that names the result to assistive technology.
class CheckRow final : public QWidget
{
    Q_OBJECT

public:
    CheckRow(const QString &title, CheckStatus status, QWidget *parent = nullptr);

    CheckStatus status() const { return m_status; }
    void setStatus(CheckStatus status);
    QString title() const;
    // The mark shown for the status (a progress bar or a symbol label).
    QWidget *mark() const { return m_mark; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_title;
    QWidget *m_mark = nullptr;
    CheckStatus m_status;
};

// Page 1: welcome, what the application does and needs; the Windows warning when the
// components Windows guests need are not installed.
class WelcomeStepView final : public OnboardingStepContainer
{
    Q_OBJECT

public:
    // `windowsProblem`: why Windows guests cannot be made here, nothing when they can.
    explicit WelcomeStepView(std::optional<WindowsGuestAvailability::Unavailable> windowsProblem,
                             QWidget *parent = nullptr);

    // Null when this host can run Windows guests.
    QLabel *windowsWarning() const { return m_windowsWarning; }

private:
    QLabel *m_windowsWarning = nullptr;
};

// Page 2: the four compatibility checks, run each time the page is shown, the disk card and
// the summary line.
class CompatibilityCheckView final : public OnboardingStepContainer
{
    Q_OBJECT

public:
    // `viewModel` must outlive the page.
    explicit CompatibilityCheckView(OnboardingViewModel &viewModel, QWidget *parent = nullptr);

    CheckRow *row(const QString &key) const;
    // Null while hidden.
    QWidget *diskCard() const;
    QLabel *diskMessage() const { return m_diskMessage; }
    // The card that explains a host check that did not pass; null while hidden.
    QWidget *hostCard(const QString &key) const;
    // Empty while no summary shows.
    QString summaryText() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    OnboardingViewModel &m_viewModel;
    QList<QPair<QString, CheckRow *>> m_rows;
    QWidget *m_diskCard;
    QLabel *m_diskMessage;
    QList<QPair<QString, QPair<QWidget *, QLabel *>>> m_hostCards;
    QLabel *m_summary;
};

// Page 3: the first legal notices and the buttons to the three notice sheets.
class RequirementsAndNoticesStepView final : public OnboardingStepContainer
{
    Q_OBJECT

public:
    explicit RequirementsAndNoticesStepView(OnboardingViewModel &viewModel, QWidget *parent = nullptr);

    // Opens the sheet for `sheet` with this machine's check results.
    void showSheet(ProductNoticeSheet sheet);
    ProductNoticeSheetView *activeSheet() const { return m_activeSheet.data(); }

private:
    OnboardingViewModel &m_viewModel;
    QPointer<ProductNoticeSheetView> m_activeSheet;
};

// Page 4: the storage folder with its free space, "Change…", and the guidance.
class StorageLocationView final : public OnboardingStepContainer
{
    Q_OBJECT

public:
    explicit StorageLocationView(OnboardingViewModel &viewModel, QWidget *parent = nullptr);

    QLabel *pathLabel() const { return m_path; }
    QLabel *spaceLabel() const { return m_space; }
    QPushButton *changeButton() const { return m_change; }
    // Null while no warning shows.
    QLabel *warningLabel() const;

private:
    void refresh();

    OnboardingViewModel &m_viewModel;
    QLabel *m_path;
    QLabel *m_space;
    QPushButton *m_change;
    QWidget *m_warning;
    QLabel *m_warningText;
};

} // namespace halvane
