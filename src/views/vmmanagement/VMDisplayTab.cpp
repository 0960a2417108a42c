/*
 * Builds the Display tab as a stack of five pages (blank, not running, loading, ready, no display)
 * and shows the one matching the layout the presenter works out from the record and the view
 * model. The presenter owns every action, and the start, show and refresh buttons only forward to
 * it. Changes to the view model's display state, its aboutToChange signal and the record's changed
 * signal all go to scheduleSync. scheduleSync runs sync through scheduleOnce and the
 * m_syncScheduled flag. sync first updates the graceful-stop wait line and its one-second timer,
 * then fills in the chosen page from the presenter.
 */
#include "views/vmmanagement/VMDisplayTab.h"

#include "models/VMRecord.h"
#include "viewmodels/VMDetailViewModel.h"
#include "viewmodels/VMStopWording.h"
#include "views/components/ScheduleOnce.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/InfoRows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Plain text keeps any markup characters in the presenter's strings from being rendered; wrapping
// and centring suit the centred page columns.
QLabel *displayTabText(const QString &text, Hv::TextStyle style, Hv::SystemColor color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(Hv::font(style));
    Hv::setForegroundStyle(label, color);
    return label;
}

QLabel *displayTabSymbol(const QString &symbol, HvSymbolColor color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // The symbol is drawn at size 40 and centred so it lines up with the centred text below it.
    hvShowSymbol(label, symbol, 40, std::move(color));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// A centred column with stretch above and below.
QVBoxLayout *displayTabColumn(QWidget *page)
{
    // The leading stretch pairs with the addStretch(1) each page adds after its last widget, so
    // equal space above and below centres the content vertically; a page without the trailing
    // stretch would sink to the bottom.
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addStretch(1);
    return layout;
}

} // namespace

// Members initialise in declaration order (m_vm, m_viewModel, m_model, m_presenter), so m_model
// exists before the presenter is handed a reference to it, and m_vm is already moved in when the
// presenter copies it.
VMDisplayTab::VMDisplayTab(std::shared_ptr<VMRecord> vm, VMDetailViewModel &viewModel,
                           std::function<void(const QUuid &)> openDisplay, QWidget *parent)
    : QWidget(parent),
      m_vm(std::move(vm)),
      m_viewModel(viewModel),
      m_model(std::make_unique<DetailDisplayTabModel>(viewModel)),
      m_presenter(std::make_unique<VMDisplayTabPresenter>(m_vm, *m_model, std::move(openDisplay)))
{
    setObjectName(QStringLiteral("displayTab"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    outer->addWidget(m_pages);
    const HvSymbolColor secondary = hvSymbolColor(Hv::SystemColor::secondaryLabel);

    // The blank page shown for the presenter's nothing layout.
    m_nothing = new QWidget(m_pages);
    m_pages->addWidget(m_nothing);

    m_notRunning = new QWidget(m_pages);
    m_notRunning->setObjectName(QStringLiteral("displayNotRunning"));
    QVBoxLayout *column = displayTabColumn(m_notRunning);
    column->addWidget(displayTabSymbol(QStringLiteral("display"), secondary, m_notRunning));
    // Title, description and button text start empty; sync fills them from the presenter each time
    // the not-running page is chosen.
    m_notRunningTitle = displayTabText(QString(), Hv::TextStyle::title3, Hv::SystemColor::primaryLabel, m_notRunning);
    m_notRunningTitle->setObjectName(QStringLiteral("displayTitle"));
    column->addWidget(m_notRunningTitle);
    m_notRunningText = displayTabText(QString(), Hv::TextStyle::body, Hv::SystemColor::secondaryLabel, m_notRunning);
    m_notRunningText->setObjectName(QStringLiteral("displayDescription"));
    column->addWidget(m_notRunningText);
    m_start = new QPushButton(m_notRunning);
    m_start->setObjectName(QStringLiteral("startWithDisplayButton"));
    hvProminentButtonStyle(m_start);
    connect(m_start, &QPushButton::clicked, this, [this] { m_presenter->startWithDisplay(); });
    column->addWidget(m_start, 0, Qt::AlignHCenter);
    column->addStretch(1);
    m_pages->addWidget(m_notRunning);

    m_loading = new QWidget(m_pages);
    m_loading->setObjectName(QStringLiteral("displayLoading"));
    column = displayTabColumn(m_loading);
    auto *spinner = new QProgressBar(m_loading);
    // A 0 to 0 range makes QProgressBar an indeterminate busy indicator.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addWidget(displayTabText(tr("Loading display information\u2026"), Hv::TextStyle::body,
                                     Hv::SystemColor::secondaryLabel, m_loading));
    column->addStretch(1);
    m_pages->addWidget(m_loading);

    m_ready = new QWidget(m_pages);
    m_ready->setObjectName(QStringLiteral("displayReady"));
    column = displayTabColumn(m_ready);
    column->setSpacing(24);
    column->addWidget(displayTabSymbol(QStringLiteral("display.2"), hvSymbolColor(QPalette::Highlight), m_ready));
    auto *title = displayTabText(tr("Display ready"), Hv::TextStyle::title3, Hv::SystemColor::primaryLabel, m_ready);
    title->setFont(Hv::font(Hv::TextStyle::title3, QFont::DemiBold));
    column->addWidget(title);
    // A graceful stop waits for the guest; the line says so and when Halvane powers it off.
    m_stopWait = displayTabText(QString(), Hv::TextStyle::callout, Hv::SystemColor::secondaryLabel, m_ready);
    m_stopWait->setObjectName(QStringLiteral("stopWait"));
    m_stopWait->setVisible(false);
    column->addWidget(m_stopWait);
    // The timer is created stopped; syncStopWait starts it only while a countdown is shown and
    // stops it otherwise.
    m_stopWaitTimer = new QTimer(this);
    m_stopWaitTimer->setInterval(1000);
    connect(m_stopWaitTimer, &QTimer::timeout, this, &VMDisplayTab::syncStopWait);
    // m_rows has no parent here; it is handed to the card below, and sync refills its layout.
    m_rows = new QWidget;
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(8);
    auto *card = new HvCard(m_rows, QString(), 12, 10, m_ready);
    card->setObjectName(QStringLiteral("displayCard"));
    card->setMaximumWidth(460);
    // Centred, the card takes its size hint, in which the rows' elided values count for next to
    // nothing: a floor keeps an address and its buttons readable.
    card->setMinimumWidth(380);
    column->addWidget(card, 0, Qt::AlignHCenter);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto *show = new QPushButton(tr("Show Display"), m_ready);
    show->setObjectName(QStringLiteral("showDisplayButton"));
    hvProminentButtonStyle(show);
    connect(show, &QPushButton::clicked, this, [this] { m_presenter->showDisplay(); });
    buttons->addWidget(show);
    auto *refresh = new QPushButton(tr("Refresh"), m_ready);
    refresh->setObjectName(QStringLiteral("refreshDisplayButton"));
    hvSecondaryButtonStyle(refresh);
    connect(refresh, &QPushButton::clicked, this, [this] { m_presenter->refresh(); });
    buttons->addWidget(refresh);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);
    m_pages->addWidget(m_ready);

    m_noDisplay = new QWidget(m_pages);
    m_noDisplay->setObjectName(QStringLiteral("displayUnavailable"));
    column = displayTabColumn(m_noDisplay);
    column->addWidget(displayTabSymbol(QStringLiteral("display.slash"), secondary, m_noDisplay));
    column->addWidget(displayTabText(tr("No display available"), Hv::TextStyle::title3,
                                     Hv::SystemColor::primaryLabel, m_noDisplay));
    m_noDisplayText = displayTabText(QString(), Hv::TextStyle::body, Hv::SystemColor::secondaryLabel, m_noDisplay);
    m_noDisplayText->setObjectName(QStringLiteral("noDisplayDescription"));
    column->addWidget(m_noDisplayText);
    auto *retry = new QPushButton(tr("Refresh"), m_noDisplay);
    retry->setObjectName(QStringLiteral("retryDisplayButton"));
    hvSecondaryButtonStyle(retry);
    connect(retry, &QPushButton::clicked, this, [this] { m_presenter->refresh(); });
    column->addWidget(retry, 0, Qt::AlignHCenter);
    column->addStretch(1);
    m_pages->addWidget(m_noDisplay);

    // The four view-model signals share one slot, so any mix of them in a burst is handled by
    // scheduleSync.
    for (auto signal : {&VMDetailViewModel::isLoadingDisplayChanged, &VMDetailViewModel::displayInfoChanged,
                        &VMDetailViewModel::displayErrorMessageChanged, &VMDetailViewModel::aboutToChange})
        connect(&viewModel, signal, this, &VMDisplayTab::scheduleSync);
    // Without a record, only the view model's signals trigger a redraw.
    if (m_vm) {
        connect(m_vm.get(), &VMRecord::changed, this, &VMDisplayTab::scheduleSync);
    }
    // An initial sync picks the right page before any signal arrives.
    sync();
}

VMDisplayTab::~VMDisplayTab() = default;

void VMDisplayTab::scheduleSync()
{
    scheduleOnce(this, m_syncScheduled, [this] { sync(); });
}

void VMDisplayTab::syncStopWait()
{
    // The line comes from the shutdown wait and the forced-stop time measured against the current
    // UTC time. With both a line and a forced-stop time, the timer runs and each tick recomputes
    // the line against the new time. Once waitLine returns nothing, the label hides and the timer
    // stops.
    const std::optional<QDateTime> forcedAt = m_viewModel.gracefulStopForcedAt();
    const std::optional<QString> line =
        VMStopWording::waitLine(m_viewModel.shutdownWait(), forcedAt, QDateTime::currentDateTimeUtc());
    m_stopWait->setVisible(line.has_value());
    m_stopWait->setText(line.value_or(QString()));
    // Only a countdown changes by itself.
    if (!line || !forcedAt) {
        m_stopWaitTimer->stop();
        return;
    }
    // QTimer::start restarts a running timer, so calling it on every sync would keep pushing the
    // next tick back; the check leaves a running countdown alone.
    if (!m_stopWaitTimer->isActive())
        m_stopWaitTimer->start();
}

void VMDisplayTab::sync()
{
    // Runs before the switch so the wait line and timer follow the view model even while another
    // page is current.
    syncStopWait();
    // Every non-ready case returns, so the row rebuild below only happens when the ready page is
    // shown.
    switch (m_presenter->layout()) {
    case VMDisplayTabPresenter::Layout::nothing:
        m_pages->setCurrentWidget(m_nothing);
        return;
    case VMDisplayTabPresenter::Layout::notRunning:
        m_notRunningTitle->setText(m_presenter->notRunningTitle());
        m_notRunningText->setText(m_presenter->notRunningDescription());
        m_start->setText(m_presenter->startButtonTitle());
        m_pages->setCurrentWidget(m_notRunning);
        return;
    case VMDisplayTabPresenter::Layout::loading:
        m_pages->setCurrentWidget(m_loading);
        return;
    case VMDisplayTabPresenter::Layout::noDisplay:
        m_noDisplayText->setText(m_presenter->noDisplayDescription());
        m_pages->setCurrentWidget(m_noDisplay);
        return;
    case VMDisplayTabPresenter::Layout::ready:
        break;
    }
    // Empties the layout from the front until takeAt returns null. hide removes each row from view
    // at once, deleteLater defers its destruction to the event loop, and delete frees only the
    // layout item.
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        if (QWidget *row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    // Rows marked copyable become CopyableInfoRow with their secondary copy value; the rest are
    // plain InfoRow, all in the presenter's order.
    for (const VMDisplayTabPresenter::Row &row : m_presenter->rows()) {
        if (row.isCopyable)
            m_rowsLayout->addWidget(new CopyableInfoRow(row.label, row.value, row.secondaryCopy, m_rows));
        else
            m_rowsLayout->addWidget(new InfoRow(row.label, row.value, m_rows));
    }
    m_pages->setCurrentWidget(m_ready);
}

} // namespace halvane
