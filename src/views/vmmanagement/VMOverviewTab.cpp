/*
 * Lays out a VM's Overview tab as a scrolled column of cards, each held in a fixed slot that
 * starts hidden, so the cards keep one order whichever of them are present. A
 * VMOverviewTabPresenter decides which cards appear. Its changed signal leads to sync, which hides
 * the slots of absent cards and builds or updates the rest. The machine, storage, timeline and
 * agent activity cards are drawn straight from presenter data and rebuilt when a text signature of
 * that data changes. The other cards hold their own presenters and state and are built once.
 * Dependencies that were not supplied are filled with desktop defaults before any card is made.
 */
#include "views/vmmanagement/VMOverviewTab.h"

#include "models/VMRecord.h"
#include "viewmodels/VMDetailViewModel.h"
#include "views/components/AgentActivityList.h"
#include "views/components/DesktopOpener.h"
#include "views/components/ScheduleOnce.h"
#include "views/components/SteadyScrollArea.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvSectionCard.h"
#include "views/designsystem/HvSectionRow.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/DesktopFileRevealer.h"
#include "views/vmmanagement/LinuxGuestIdentityNotice.h"
#include "views/vmmanagement/VMGuestAgentCard.h"
#include "views/vmmanagement/VMNetworkCard.h"
#include "views/vmmanagement/VMNotesCard.h"
#include "views/vmmanagement/VMSSHCredentialsCard.h"
#include "views/vmmanagement/WindowsGuestToolsCard.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

using OverviewTabCard = VMOverviewTabPresenter::Card;

// This is the single order of cards: slots are stacked in it from top to bottom, and shownCards
// reports cards in it.
const QList<OverviewTabCard> &overviewTabAllCards()
{
    static const QList<OverviewTabCard> all{
        OverviewTabCard::machine,           OverviewTabCard::storage,            OverviewTabCard::network,
        OverviewTabCard::notes,             OverviewTabCard::timeline,           OverviewTabCard::startup,
        OverviewTabCard::windowsGuestTools, OverviewTabCard::linuxGuestIdentity, OverviewTabCard::guestAgent,
        OverviewTabCard::sshCredentials,    OverviewTabCard::agentActivity,
    };
    return all;
}

// The parts drawn from the presenter's rows, built again when their content changes; the
// other cards keep their own state and are built once.
bool overviewTabIsRebuilt(OverviewTabCard card)
{
    return card == OverviewTabCard::machine || card == OverviewTabCard::storage || card == OverviewTabCard::timeline
           || card == OverviewTabCard::agentActivity;
}

// Every field of every row goes into the text, so a change to any label, detail, value, divider or
// copyable flag changes the signature. The separator keeps field boundaries apart: fields "ab","c"
// and "a","bc" give different results.
QString overviewTabRowsSignature(const QList<VMOverviewTabPresenter::Row> &rows)
{
    QStringList parts;
    for (const VMOverviewTabPresenter::Row &row : rows)
        parts << row.label << row.detail << row.value << QString::number(row.showsDivider)
              << QString::number(row.isCopyable);
    return parts.join(QLatin1Char('\x1f'));
}

} // namespace

VMOverviewTab::VMOverviewTab(std::shared_ptr<VMRecord> vm, VMDetailViewModel &viewModel, Dependencies dependencies,
                             QWidget *parent)
    : QWidget(parent), m_vm(std::move(vm)), m_viewModel(viewModel), m_dependencies(std::move(dependencies))
{
    // A tab given no clipboard makes and owns one. The pointer handed to the cards then lives as
    // long as the tab.
    if (!m_dependencies.clipboard) {
        m_ownClipboard = std::make_unique<DesktopClipboard>(QGuiApplication::clipboard());
        m_dependencies.clipboard = m_ownClipboard.get();
    }
    if (!m_dependencies.openURL)
        m_dependencies.openURL = [](const QUrl &url) { DesktopOpener::shared().open(url); };
    // The presenter gets its share of the tab's dependencies and is created before build and sync,
    // which both read from it.
    VMOverviewTabPresenter::Dependencies d;
    d.viewModel = &m_viewModel;
    d.modelContext = m_dependencies.modelContext;
    d.mcpServer = m_dependencies.mcpServer;
    d.activityLog = m_dependencies.activityLog;
    d.operationGate = m_dependencies.operationGate;
    d.clock = m_dependencies.clock;
    m_presenter = std::make_unique<VMOverviewTabPresenter>(m_vm, d);
    build();
    // Connected before the first sync, which shows the starting state without waiting for a
    // change.
    connect(m_presenter.get(), &VMOverviewTabPresenter::changed, this, &VMOverviewTab::scheduleSync);
    sync();
}

VMOverviewTab::~VMOverviewTab() = default;

void VMOverviewTab::build()
{
    setObjectName(QStringLiteral("overviewTab"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // A card drawn again for a new state moves the focus on; the page stays where it is.
    m_scroll = new SteadyScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("overviewScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    hvScrollEdgeEffect(m_scroll);
    outer->addWidget(m_scroll);

    auto *stack = new QWidget;
    m_stack = new QVBoxLayout(stack);
    m_stack->setContentsMargins(16, 16, 16, 16);
    m_stack->setSpacing(12);
    // Each card gets one slot, added once and hidden until sync shows it. The stretch after the
    // slots keeps the cards at the top when they are shorter than the view.
    for (OverviewTabCard card : overviewTabAllCards()) {
        auto *slot = new QWidget(stack);
        auto *slotLayout = new QVBoxLayout(slot);
        slotLayout->setContentsMargins(0, 0, 0, 0);
        slot->hide();
        m_stack->addWidget(slot);
        m_slots.insert(card, slot);
    }
    m_stack->addStretch(1);
    auto *group = new HvGlassGroup(stack);
    m_scroll->setWidget(group);
}

void VMOverviewTab::scheduleSync()
{
    scheduleOnce(this, m_syncScheduled, [this] { sync(); });
}

QWidget *VMOverviewTab::cardWidget(VMOverviewTabPresenter::Card card) const
{
    QWidget *slot = m_slots.value(card);
    // A card counts as shown only while its slot is visible. A built card in a hidden slot gives
    // null, so it is left out of shownCards.
    return slot && !slot->isHidden() ? m_cards.value(card).data() : nullptr;
}

QList<VMOverviewTabPresenter::Card> VMOverviewTab::shownCards() const
{
    QList<OverviewTabCard> shown;
    for (OverviewTabCard card : overviewTabAllCards())
        if (cardWidget(card))
            shown << card;
    return shown;
}

void VMOverviewTab::sync()
{
    const bool isShown = m_presenter->isShown();
    m_scroll->setVisible(isShown);
    const QList<OverviewTabCard> cards = m_presenter->cards();
    for (OverviewTabCard card : overviewTabAllCards()) {
        QWidget *slot = m_slots.value(card);
        // A card the presenter no longer lists keeps its widget and only its slot is hidden. If it
        // is listed again, a built-once card comes back with its state.
        if (!cards.contains(card)) {
            slot->hide();
            continue;
        }
        // This is a reference into m_cards, so assigning to current stores the new card for this
        // kind.
        QPointer<QWidget> &current = m_cards[card];
        if (overviewTabIsRebuilt(card)) {
            const QString now = signature(card);
            // With unchanged data and an existing card, the slot is only shown and nothing is
            // rebuilt.
            if (current && m_signatures.value(card) == now) {
                slot->show();
                continue;
            }
            // An assistant's calls move the activity list along a row at a time: the card stays
            // and its list keeps the rows of entries still shown.
            if (current && card == OverviewTabCard::agentActivity) {
                const QList<AgentActivityEntry> entries = m_presenter->activityEntries();
                // With no entries the in-place update is skipped and the card is rebuilt.
                // makeActivityCard then returns null, and the slot ends up hidden.
                if (auto *list = current->findChild<AgentActivityList *>(); list && !entries.isEmpty()) {
                    m_signatures.insert(card, now);
                    list->setEntries(entries);
                    slot->show();
                    continue;
                }
            }
            if (current) {
                // A click in the old card may be what changed it: let its signal finish.
                slot->layout()->removeWidget(current);
                current->hide();
                current->deleteLater();
            }
            // The signature is stored before the card is made, so the next sync compares against
            // the data this card was built from.
            m_signatures.insert(card, now);
            current = makeCard(card);
        } else if (!current) {
            current = makeCard(card);
        } else {
            slot->show();
            continue;
        }
        if (current) {
            slot->layout()->addWidget(current);
            // At once: the layout would only show it from the event loop.
            current->show();
        }
        // A null card, such as the activity card with no entries, leaves its slot hidden.
        slot->setVisible(current != nullptr);
    }
    if (m_startupSwitch) {
        // The blocker keeps setChecked from emitting toggled, which would otherwise hand the same
        // value back to the presenter as if the user had clicked.
        const QSignalBlocker blocker(m_startupSwitch);
        m_startupSwitch->setChecked(m_presenter->startsWithHalvane());
    }
}

QString VMOverviewTab::signature(VMOverviewTabPresenter::Card card) const
{
    switch (card) {
    case OverviewTabCard::machine:
        return overviewTabRowsSignature(m_presenter->machineRows());
    case OverviewTabCard::timeline:
        return overviewTabRowsSignature(m_presenter->timelineRows());
    case OverviewTabCard::storage: {
        QString text = overviewTabRowsSignature(m_presenter->storageRows());
        // The reclaim state is appended after a record separator. A missing notice or error
        // becomes a fixed marker, so a missing one and an empty one give different signatures.
        if (const std::optional<VMOverviewTabPresenter::ReclaimRow> reclaim = m_presenter->reclaimRow())
            text += QStringLiteral("\x1e%1\x1f%2\x1f%3\x1f%4\x1f%5")
                        .arg(int(reclaim->state))
                        .arg(reclaim->detail, reclaim->percentText, reclaim->notice.value_or(QStringLiteral("\x01")),
                             reclaim->error.value_or(QStringLiteral("\x01")));
        return text;
    }
    case OverviewTabCard::agentActivity: {
        // Only entry ids count: the card is rebuilt when the set or order of ids changes, not when
        // an entry with the same id changes.
        QStringList ids;
        for (const AgentActivityEntry &entry : m_presenter->activityEntries())
            ids << entry.id.toString();
        return ids.join(QLatin1Char(','));
    }
    // Built-once cards never need a signature, and they all get the empty string.
    default:
        return {};
    }
}

QWidget *VMOverviewTab::makeCard(VMOverviewTabPresenter::Card card)
{
    QWidget *slot = m_slots.value(card);
    switch (card) {
    case OverviewTabCard::machine:
        return makeRowsCard(tr("Machine"), m_presenter->machineRows());
    case OverviewTabCard::storage:
        return makeStorageCard();
    case OverviewTabCard::timeline:
        return makeRowsCard(tr("Timeline"), m_presenter->timelineRows());
    case OverviewTabCard::startup:
        return makeStartupCard();
    case OverviewTabCard::agentActivity:
        return makeActivityCard();
    case OverviewTabCard::network: {
        // Cards with their own presenter are parented to their slot and given the VM right after
        // construction. The rows cards stay parentless until sync adds them to the slot's layout.
        VMNetworkCardPresenter::Dependencies d{m_dependencies.onEditConfigurationRequested, m_dependencies.openURL,
                                               m_dependencies.clipboard};
        auto *made = new VMNetworkCard(&m_viewModel, d, slot);
        made->presenter()->setVM(m_vm);
        return made;
    }
    case OverviewTabCard::notes: {
        auto *made = new VMNotesCard({m_dependencies.modelContext, m_dependencies.clock, 8, 24}, slot);
        made->presenter()->setVM(m_vm);
        return made;
    }
    case OverviewTabCard::windowsGuestTools: {
        WindowsGuestToolsCardPresenter::Dependencies d;
        d.clock = m_dependencies.clock;
        auto *made = new WindowsGuestToolsCard(&m_viewModel, d, slot);
        made->presenter()->setVM(m_vm);
        return made;
    }
    case OverviewTabCard::linuxGuestIdentity: {
        LinuxGuestIdentityNoticePresenter::Dependencies d;
        d.clipboard = m_dependencies.clipboard;
        auto *made = new LinuxGuestIdentityNotice(&m_viewModel, d, slot);
        made->presenter()->setVM(m_vm);
        return made;
    }
    case OverviewTabCard::guestAgent: {
        auto *made = new VMGuestAgentCard(&m_viewModel, {m_dependencies.clock, m_dependencies.clipboard}, slot);
        made->presenter()->setVM(m_vm);
        return made;
    }
    case OverviewTabCard::sshCredentials: {
        VMSSHCredentialsCardPresenter::Dependencies d;
        d.clock = m_dependencies.clock;
        auto *made = new VMSSHCredentialsCard(&m_viewModel, d, slot);
        made->presenter()->setVM(m_vm);
        return made;
    }
    }
    // Reached only for a value the switch does not handle. sync then leaves that slot hidden.
    return nullptr;
}

HvSectionCard *VMOverviewTab::makeRowsCard(const QString &title, const QList<VMOverviewTabPresenter::Row> &rows)
{
    auto *card = new HvSectionCard(title);
    // One section row per presenter row. The flag decides whether the value can be copied.
    for (const VMOverviewTabPresenter::Row &row : rows)
        card->addRow(new HvSectionRow(row.label, row.detail, row.showsDivider,
                                      new HvSectionValue(row.value, row.isCopyable), card));
    return card;
}

HvSectionCard *VMOverviewTab::makeStorageCard()
{
    using State = VMOverviewTabPresenter::ReclaimRow::State;
    HvSectionCard *card = makeRowsCard(tr("Storage"), m_presenter->storageRows());
    const std::optional<VMOverviewTabPresenter::ReclaimRow> reclaim = m_presenter->reclaimRow();
    // Without a reclaim row, storage is a plain rows card.
    if (!reclaim)
        return card;
    QWidget *trailing = nullptr;
    // The trailing widget depends on the state. offer gives a button that calls reclaimDiskSpace.
    // refuse gives an empty value, so the row shows only its detail. compacting gives a progress
    // bar, a percent label and a Cancel button.
    switch (reclaim->state) {
    case State::offer: {
        auto *button = new QPushButton(tr("Reclaim Space\u2026"));
        button->setObjectName(QStringLiteral("reclaimSpaceButton"));
        hvSetSmallControlSize(button);
        connect(button, &QPushButton::clicked, this, [this] { m_presenter->reclaimDiskSpace(); });
        m_reclaimButton = button;
        trailing = button;
        break;
    }
    case State::refuse:
        trailing = new HvSectionValue(QString());
        break;
    case State::compacting: {
        trailing = new QWidget;
        auto *row = new QHBoxLayout(trailing);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto *bar = new QProgressBar(trailing);
        bar->setObjectName(QStringLiteral("reclaimProgress"));
        bar->setRange(0, 1000);
        // Progress is scaled to 0–1000 for finer steps than whole percents: a progress of 0.4237
        // sets the bar to 423.
        bar->setValue(int(reclaim->progress * 1000));
        bar->setTextVisible(false);
        bar->setFixedWidth(140);
        row->addWidget(bar, 0, Qt::AlignVCenter);
        m_reclaimBar = bar;
        auto *percent = hvTextLabel(reclaim->percentText, Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel,
                                        trailing);
        percent->setObjectName(QStringLiteral("reclaimPercent"));
        percent->setWordWrap(false);
        // Room for "100%", so that the bar does not move while the digits change.
        percent->setMinimumWidth(percent->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
        percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(percent, 0, Qt::AlignVCenter);
        auto *cancel = new QPushButton(tr("Cancel"), trailing);
        cancel->setObjectName(QStringLiteral("cancelReclaimButton"));
        hvSetSmallControlSize(cancel);
        connect(cancel, &QPushButton::clicked, this, [this] { m_presenter->cancelReclaim(); });
        row->addWidget(cancel, 0, Qt::AlignVCenter);
        m_cancelReclaimButton = cancel;
        break;
    }
    }
    card->addRow(new HvSectionRow(tr("Reclaim Space"), reclaim->detail, true, trailing, card));
    // The notice and then the error each become a caption row under the reclaim row, only when
    // present, with the error drawn in red.
    const std::pair<std::optional<QString>, bool> lines[] = {{reclaim->notice, false}, {reclaim->error, true}};
    for (const auto &[line, isError] : lines) {
        if (!line)
            continue;
        auto *holder = new QWidget(card);
        auto *layout = new QVBoxLayout(holder);
        layout->setContentsMargins(16, 0, 16, 8);
        auto *label = hvTextLabel(*line, Hv::TextStyle::caption,
                                      isError ? Hv::SystemColor::red : Hv::SystemColor::secondaryLabel, holder);
        label->setObjectName(isError ? QStringLiteral("reclaimError") : QStringLiteral("reclaimNotice"));
        layout->addWidget(label);
        card->addRow(holder);
    }
    return card;
}

HvSectionCard *VMOverviewTab::makeStartupCard()
{
    auto *card = new HvSectionCard(tr("Startup"));
    auto *row = new QWidget(card);
    auto *texts = new QVBoxLayout(row);
    texts->setContentsMargins(HvSectionRow::margin, 4, HvSectionRow::margin, 4);
    texts->setSpacing(2);
    // The words stand beside the box and belong to it: a click on them turns it on or off.
    m_startupSwitch = new QCheckBox(tr("Start when Halvane opens"), row);
    m_startupSwitch->setObjectName(QStringLiteral("startsWithHalvaneSwitch"));
    m_startupSwitch->setChecked(m_presenter->startsWithHalvane());
    texts->addWidget(m_startupSwitch);
    auto *detail = hvTextLabel(tr("Runs in the background without opening a window. To have it running after "
                                  "you log in, also turn on Open Halvane at Login in Settings."),
                               Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, row);
    // Under the words, not under the box.
    QStyleOptionButton option;
    option.initFrom(m_startupSwitch);
    // SE_CheckBoxContents is the rectangle of the box's text, so its left edge is where the words
    // begin, and the detail is indented by that much.
    const QRect words = m_startupSwitch->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, m_startupSwitch);
    detail->setContentsMargins(words.left(), 0, 0, 0);
    texts->addWidget(detail);
    connect(m_startupSwitch, &QCheckBox::toggled, this, [this](bool on) {
        m_presenter->setStartsWithHalvane(on);
        // A refused save puts the stored choice back.
        const QSignalBlocker blocker(m_startupSwitch);
        // Reading the stored value back after the save shows whether it was refused. The blocker
        // stops this setChecked from running the lambda again.
        m_startupSwitch->setChecked(m_presenter->startsWithHalvane());
    });
    card->addRow(row);
    return card;
}

HvSectionCard *VMOverviewTab::makeActivityCard()
{
    const QList<AgentActivityEntry> entries = m_presenter->activityEntries();
    // No entries means no card, and sync then keeps the activity slot hidden.
    if (entries.isEmpty())
        return nullptr;
    auto *card = new HvSectionCard(tr("Agent Activity"));
    auto *list = new AgentActivityList(entries, false, card);
    list->setObjectName(QStringLiteral("overviewActivityList"));
    card->addRow(list);
    return card;
}

} // namespace halvane
