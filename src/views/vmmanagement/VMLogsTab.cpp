/*
 * Builds the Logs tab of the VM detail pane and keeps it in step with the view model. The tab owns
 * a DetailLogsTabModel over the view model and a VMLogsTabPresenter over that model. The widgets
 * read only the presenter, and Refresh goes to the model. Four view model signals all lead to
 * sync(), which shows either the spinner page or the loaded page with its failure line, crash
 * banner and log text. m_model is declared before m_presenter, so the presenter is built on a
 * finished model and destroyed before it.
 */
#include "views/vmmanagement/VMLogsTab.h"

#include "viewmodels/VMDetailViewModel.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace halvane {

namespace {

QFont logsTabMonospaced(Hv::TextStyle style)
{
    // Uses the system's fixed-pitch font at the point size of the given text style, so log text
    // matches the size of the labels around it.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(Hv::font(style).pointSizeF());
    return font;
}

// The orange card behind the crash banner.
class LogsTabBannerCard final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // A 12% orange fill with 8-pixel rounded corners and no outline.
        painter.setBrush(Hv::withOpacity(Hv::systemColor(Hv::SystemColor::orange, palette()), 0.12));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

} // namespace

VMLogsTab::VMLogsTab(VMDetailViewModel &viewModel, QWidget *parent)
    : QWidget(parent),
      m_model(std::make_unique<DetailLogsTabModel>(viewModel)),
      m_presenter(std::make_unique<VMLogsTabPresenter>(*m_model))
{
    setObjectName(QStringLiteral("logsTab"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("logsHeader"));
    Hv::fillWithBarMaterial(bar);
    auto *header = new QHBoxLayout(bar);
    header->setContentsMargins(16, 8, 16, 8);
    auto *caption = hvTextLabel(VMLogsTabPresenter::headerText(), Hv::TextStyle::caption,
                                 Hv::SystemColor::secondaryLabel, bar);
    // The header caption is capped at two lines plus two pixels, so longer text cannot push the
    // bar taller.
    caption->setMaximumHeight(caption->fontMetrics().lineSpacing() * 2 + 2);
    header->addWidget(caption, 1);
    auto *refresh = new QPushButton(tr("Refresh"), bar);
    refresh->setObjectName(QStringLiteral("logsRefreshButton"));
    refresh->setFlat(true);
    // Refresh only asks the model. New text arrives through the view model signals connected
    // below, which call sync.
    connect(refresh, &QPushButton::clicked, this, [this] { m_model->refreshLogs(); });
    header->addWidget(refresh);
    auto *copy = new QPushButton(tr("Copy"), bar);
    copy->setObjectName(QStringLiteral("logsCopyButton"));
    copy->setFlat(true);
    connect(copy, &QPushButton::clicked, this, [this] {
        // Replaces whatever the clipboard held with the one plain text.
        auto *data = new QMimeData;
        data->setText(m_presenter->copyText());
        QGuiApplication::clipboard()->clear();
        // The clipboard takes ownership of the QMimeData, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(data);
    });
    header->addWidget(copy);
    layout->addWidget(bar);

    // Two pages: the spinner while logs load, and everything else once they have loaded.
    m_content = new QStackedWidget(this);
    m_progress = new QWidget(m_content);
    m_progress->setObjectName(QStringLiteral("logsProgress"));
    auto *progress = new QVBoxLayout(m_progress);
    progress->addStretch(1);
    auto *spinner = new QProgressBar(m_progress);
    // A range of 0 to 0 turns the progress bar into an indeterminate busy indicator.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    progress->addWidget(spinner, 0, Qt::AlignHCenter);
    progress->addStretch(1);
    m_content->addWidget(m_progress);

    m_loaded = new QWidget(m_content);
    auto *loaded = new QVBoxLayout(m_loaded);
    loaded->setContentsMargins(16, 16, 16, 16);
    loaded->setSpacing(8);
    m_failure = hvTextLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::red, m_loaded);
    m_failure->setObjectName(QStringLiteral("logsFailure"));
    loaded->addWidget(m_failure);

    m_banner = new LogsTabBannerCard(m_loaded);
    m_banner->setObjectName(QStringLiteral("guestCrashBanner"));
    auto *banner = new QVBoxLayout(m_banner);
    banner->setContentsMargins(12, 12, 12, 12);
    banner->setSpacing(8);
    auto *summaryRow = new QHBoxLayout;
    auto *symbol = new QLabel(m_banner);
    hvShowSymbol(symbol, QStringLiteral("exclamationmark.triangle.fill"), 16, hvSymbolColor(Hv::SystemColor::orange));
    summaryRow->addWidget(symbol);
    m_bannerSummary = hvTextLabel(QString(), Hv::TextStyle::callout, Hv::SystemColor::orange, m_banner);
    m_bannerSummary->setObjectName(QStringLiteral("crashSummary"));
    m_bannerSummary->setFont(Hv::font(Hv::TextStyle::callout, QFont::DemiBold));
    summaryRow->addWidget(m_bannerSummary, 1);
    banner->addLayout(summaryRow);
    m_bannerAdvice = hvTextLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::primaryLabel, m_banner);
    m_bannerAdvice->setObjectName(QStringLiteral("crashAdvice"));
    banner->addWidget(m_bannerAdvice);
    m_bannerEvidence = hvTextLabel(QString(), Hv::TextStyle::caption2, Hv::SystemColor::secondaryLabel, m_banner);
    m_bannerEvidence->setObjectName(QStringLiteral("crashEvidence"));
    m_bannerEvidence->setFont(logsTabMonospaced(Hv::TextStyle::caption2));
    m_bannerEvidence->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long line without blanks still wraps instead of widening the banner.
    m_bannerEvidence->setWordWrap(true);
    // A minimum width of 1 lets both labels narrow below their text's width, so they wrap rather
    // than widen the tab.
    m_bannerEvidence->setMinimumWidth(1);
    m_bannerAdvice->setMinimumWidth(1);
    banner->addWidget(m_bannerEvidence);
    loaded->addWidget(m_banner);

    m_text = new QPlainTextEdit(m_loaded);
    m_text->setObjectName(QStringLiteral("logsText"));
    m_text->setReadOnly(true);
    m_text->setFont(logsTabMonospaced(Hv::TextStyle::caption));
    m_text->setFrameShape(QFrame::NoFrame);
    // The scroll bar is always shown, so the text's width does not jump when the log grows past
    // one screen.
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    loaded->addWidget(m_text, 1);
    m_content->addWidget(m_loaded);
    layout->addWidget(m_content, 1);

    // sync reads all of the state each time, so any one of these signals redraws the whole tab.
    for (auto signal : {&VMDetailViewModel::logsChanged, &VMDetailViewModel::isLoadingLogsChanged,
                        &VMDetailViewModel::guestCrashChanged, &VMDetailViewModel::logsErrorMessageChanged})
        connect(&viewModel, signal, this, &VMLogsTab::sync);
    sync();
}

VMLogsTab::~VMLogsTab() = default;

void VMLogsTab::sync()
{
    // While loading, the loaded page is left as it was, so the old text is still there when
    // loading ends.
    if (m_presenter->showsProgress()) {
        m_content->setCurrentWidget(m_progress);
        return;
    }
    m_content->setCurrentWidget(m_loaded);
    const std::optional<QString> failure = m_presenter->failureText();
    m_failure->setText(failure.value_or(QString()));
    // The failure line is hidden whenever the presenter gives no failure text.
    m_failure->setVisible(failure.has_value());
    const std::optional<VMLogsTabPresenter::Banner> banner = m_presenter->banner();
    m_banner->setVisible(banner.has_value());
    // The banner's texts are only replaced when there is a banner. A hidden banner keeps its last
    // texts.
    if (banner) {
        m_bannerSummary->setText(banner->summary);
        m_bannerAdvice->setText(banner->advice);
        m_bannerEvidence->setText(banner->evidence);
    }
    const QString text = m_presenter->text();
    // setPlainText resets scrolling and selection, so it is only called when the text actually
    // differs.
    if (m_text->toPlainText() != text)
        m_text->setPlainText(text);
}

} // namespace halvane
