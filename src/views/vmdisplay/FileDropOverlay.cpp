/*
 * Builds a small rounded, shadowed panel with an icon, a title, a progress bar, a file count and a
 * cancel button. setState maps a FileDropPresentation onto these widgets, and the only value it
 * keeps is the chosen icon name. The static title and fraction functions hold the rules for text
 * and fill. The accessors read back what the widgets currently show.
 */
#include "views/vmdisplay/FileDropOverlay.h"

#include "views/designsystem/HvIcons.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvane {

FileDropOverlay::FileDropOverlay(std::function<void()> onCancel, QWidget *parent)
    : QFrame(parent), m_onCancel(std::move(onCancel))
{
    setObjectName(QStringLiteral("FileDropOverlay"));
    setMaximumWidth(panelMaximumWidth);
    setAutoFillBackground(true);
    // The object-name selector limits the rounded corners and window-colored background to the
    // panel itself, not its child widgets.
    setStyleSheet(QStringLiteral("#FileDropOverlay { border-radius: 10px; background: palette(window); }"));
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 84));
    shadow->setBlurRadius(16);
    // A zero offset spreads the shadow evenly around all edges.
    shadow->setOffset(0, 0);
    setGraphicsEffect(shadow);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(20, 20);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    QFont font = m_title->font();
    font.setWeight(QFont::Medium);
    // The title is 85% of the default point size, in medium weight.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    m_title->setFont(font);
    // Two lines at most; longer names are cut by the height.
    m_title->setMaximumHeight(QFontMetrics(font).lineSpacing() * 2 + 2);
    column->addWidget(m_title);
    m_bar = new QProgressBar(this);
    // A range of 0 to 1000 gives per-mille steps. For example, a fraction of 0.25 becomes the
    // value 250.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setFixedWidth(barWidth);
    column->addWidget(m_bar);
    m_count = new QLabel(this);
    m_count->setTextFormat(Qt::PlainText);
    column->addWidget(m_count);
    row->addLayout(column, 1);

    m_cancel = new QToolButton(this);
    m_cancel->setAutoRaise(true);
    m_cancel->setIcon(hvSymbolIcon(QStringLiteral("xmark.circle.fill")));
    m_cancel->setToolTip(tr("Cancel the transfer"));
    m_cancel->setAccessibleName(tr("Cancel the transfer"));
    // An empty callback is skipped, so the button does nothing in that case.
    connect(m_cancel, &QToolButton::clicked, this, [this] {
        if (m_onCancel)
            m_onCancel();
    });
    row->addWidget(m_cancel, 0, Qt::AlignVCenter);
    // Applies the default presentation: the "Copying…" title, a running-copy icon, and the bar,
    // count and cancel button all hidden.
    setState({});
}

// Picks the title by precedence: an explicit message, then the current file's name, then the
// finished text, then the copying text. A message therefore overrides a file name even
// mid-transfer.
QString FileDropOverlay::title(const FileDropPresentation &state)
{
    if (state.message)
        return *state.message;
    if (state.progress)
        return state.progress->fileName;
    if (state.isFinished)
        return tr("Copied to the Windows desktop.");
    return tr("Copying to the Windows desktop\u2026");
}

// A zero total counts as complete, which avoids a division by zero. Sending more than the total
// still fills the bar only to 1. For example, 300 of 1200 bytes gives 0.25.
double FileDropOverlay::fraction(const VDAgentFileTransfer::Progress &progress)
{
    if (progress.bytesTotal == 0)
        return 1;
    return std::min(1.0, double(progress.bytesSent) / double(progress.bytesTotal));
}

void FileDropOverlay::setState(const FileDropPresentation &state)
{
    // An error takes precedence over finished, and finished over running, for both the icon and
    // its color.
    if (state.isError)
        m_iconName = QStringLiteral("exclamationmark.triangle.fill");
    else if (state.isFinished)
        m_iconName = QStringLiteral("checkmark.circle.fill");
    else
        m_iconName = QStringLiteral("arrow.down.doc.fill");
    hvShowSymbol(m_icon, m_iconName, 20,
                 state.isError      ? hvSymbolColor(HvDynamicColor(QColor(0xFF, 0x95, 0x00)))
                 : state.isFinished ? hvSymbolColor(HvDynamicColor(QColor(0x34, 0xC7, 0x59)))
                                    : hvSymbolColor(QPalette::PlaceholderText));

    m_title->setText(title(state));
    m_bar->setVisible(state.progress.has_value());
    // The count appears only for two or more files, for example "File 2 of 3". A single file hides
    // it.
    m_count->setVisible(state.progress && state.progress->total >= 2);
    // Without progress, the bar value and count text keep their old contents, but both are hidden.
    if (state.progress) {
        m_bar->setValue(int(fraction(*state.progress) * 1000));
        m_count->setText(tr("File %1 of %2").arg(state.progress->index).arg(state.progress->total));
    }
    // Cancel is offered only while progress exists and the transfer has not finished.
    m_cancel->setVisible(state.progress && !state.isFinished);
}

QString FileDropOverlay::titleText() const
{
    return m_title->text();
}

bool FileDropOverlay::showsBar() const
{
    // isHidden reports the bar's own state even when the panel itself is not on screen.
    return !m_bar->isHidden();
}

int FileDropOverlay::barValue() const
{
    return m_bar->value();
}

QString FileDropOverlay::countText() const
{
    // A hidden count reads as empty, even though the label keeps its last text.
    return m_count->isHidden() ? QString() : m_count->text();
}

bool FileDropOverlay::showsCancel() const
{
    return !m_cancel->isHidden();
}

} // namespace halvane
