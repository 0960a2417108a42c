/*
 * Builds a one-row widget that shows a backup's progress: a bar or a spinner, a status label and a
 * Cancel button. The constructor builds the children once. Every change of progress goes through
 * setProgress, which stores the report and calls refresh. refresh derives one clamped fraction
 * from the report, and from it chooses which of bar and spinner is visible, sets the bar and
 * rewrites the label. The static statusText gives the same text for any report without needing a
 * widget.
 */
#include "views/components/BackupProgressIndicator.h"

#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/VMListRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>

namespace halvane {

namespace {

// A fraction the bar and the percentage can show: finite, and kept within 0 to 1.
std::optional<double> backupIndicatorFraction(const std::optional<VMBackupProgress> &progress)
{
    // No report, no fraction, or a NaN or infinite fraction all give nullopt, which refresh shows
    // as the spinner. A fraction of 1.4 becomes 1.0 and one of -0.2 becomes 0.0.
    if (!progress || !progress->fraction || !std::isfinite(*progress->fraction))
        return std::nullopt;
    return std::clamp(*progress->fraction, 0.0, 1.0);
}

} // namespace

BackupProgressIndicator::BackupProgressIndicator(std::optional<VMBackupProgress> progress,
                                                 std::function<void()> onCancel, QWidget *parent)
    : QWidget(parent), m_progress(std::move(progress)), m_onCancel(std::move(onCancel))
{
    setObjectName(QStringLiteral("backupProgressIndicator"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("backupProgressBar"));
    // A range of 0 to 1000 gives the bar steps of a tenth of a percent; refresh maps the fraction
    // onto it.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setFixedWidth(barWidth);
    layout->addWidget(m_bar, 0, Qt::AlignVCenter);

    m_spinner = new SidebarActivityIndicator(14, this);
    layout->addWidget(m_spinner, 0, Qt::AlignVCenter);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("backupStatusText"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setFont(Hv::monospacedDigits(Hv::font(Hv::TextStyle::caption)));
    m_status->setWordWrap(false);
    // With a fixed policy the label takes exactly the width of its text, so refresh calls
    // adjustSize after each new text to make that width follow.
    m_status->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    Hv::setForegroundStyle(m_status, Hv::SystemColor::secondaryLabel);
    layout->addWidget(m_status, 0, Qt::AlignVCenter);

    m_cancel = new QPushButton(tr("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("backupCancelButton"));
    hvSecondaryButtonStyle(m_cancel);
    hvSetSmallControlSize(m_cancel);
    layout->addWidget(m_cancel, 0, Qt::AlignVCenter);
    // The callback is checked at click time: an empty function leaves the button clickable but
    // doing nothing.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_onCancel)
            m_onCancel();
    });

    // Runs once here so that the first report shows before any setProgress.
    refresh();
}

void BackupProgressIndicator::setProgress(const std::optional<VMBackupProgress> &progress)
{
    m_progress = progress;
    refresh();
}

QString BackupProgressIndicator::statusText(const std::optional<VMBackupProgress> &progress)
{
    if (!progress)
        return tr("Preparing backup…");
    QString text;
    switch (progress->phase) {
    case VMBackupProgress::Phase::preparing:
        text = tr("Preparing backup…");
        break;
    case VMBackupProgress::Phase::compressing:
        text = tr("Compressing…");
        break;
    case VMBackupProgress::Phase::extracting:
        text = tr("Extracting…");
        break;
    case VMBackupProgress::Phase::installing:
        text = tr("Adding to library…");
        break;
    }
    const std::optional<double> fraction = backupIndicatorFraction(progress);
    if (!fraction)
        return text;
    // floor, not rounding: 0.456 gives "Compressing… 45%", and 0.996 reads 99%, so 100% shows only
    // when the fraction is exactly 1.
    return text + QStringLiteral(" %1%").arg(qint64(std::floor(*fraction * 100)));
}

QProgressBar *BackupProgressIndicator::bar() const
{
    // isHidden reflects refresh's choice even before the widget itself is shown, unlike isVisible.
    return m_bar->isHidden() ? nullptr : m_bar;
}

QWidget *BackupProgressIndicator::spinner() const
{
    return m_spinner->isHidden() ? nullptr : m_spinner;
}

void BackupProgressIndicator::refresh()
{
    const std::optional<double> fraction = backupIndicatorFraction(m_progress);
    // Exactly one of bar and spinner is hidden at any time.
    m_bar->setHidden(!fraction);
    m_spinner->setHidden(fraction.has_value());
    if (fraction)
        m_bar->setValue(int(std::lround(*fraction * 1000)));
    m_status->setText(statusText());
    m_status->adjustSize();
}

} // namespace halvane
