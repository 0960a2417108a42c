/*
 * Shows the Network card of the VM detail pane from the content a VMNetworkCardPresenter gives.
 * Each presenter change discards the whole HvSectionCard and builds a new one. The new card holds
 * the mode row, the IP address row, an SSH row when there is an endpoint, the port forward rules
 * or a row saying there are none, and the Add Port Forward row. Every button calls back into the
 * presenter, and the widget keeps no state besides the current card. For a VM that is missing or
 * detached from the store, the card is still built but hidden.
 */
#include "views/vmmanagement/VMNetworkCard.h"

#include "models/VMRecord.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvSectionCard.h"
#include "views/designsystem/HvSectionRow.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/designsystem/HvTokens.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

QToolButton *networkCardIconButton(const QString &symbol, const QString &tip, QWidget *parent)
{
    // The button has an icon and no text, so the tip also serves as its accessible name.
    auto *button = new QToolButton(parent);
    button->setIcon(hvSymbolIcon(symbol));
    button->setAutoRaise(true);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    return button;
}

// A thin line inset from the leading edge, as between the rule rows.
class NetworkCardInsetDivider final : public QWidget
{
public:
    explicit NetworkCardInsetDivider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // One pixel tall, running from the rows' leading margin to the right edge.
        painter.fillRect(QRect(HvSectionRow::margin, 0, width() - HvSectionRow::margin, 1),
                         Hv::systemColor(Hv::SystemColor::separator, palette()));
    }
};

} // namespace

VMNetworkCard::VMNetworkCard(VMDetailViewModel *viewModel, VMNetworkCardPresenter::Dependencies dependencies,
                             QWidget *parent)
    : QWidget(parent), m_presenter(new VMNetworkCardPresenter(viewModel, std::move(dependencies), this)),
      m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    // A Maximum vertical policy keeps the card from stretching taller than its rows.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    connect(m_presenter, &VMNetworkCardPresenter::changed, this, &VMNetworkCard::rebuild);
    rebuild();
}

void VMNetworkCard::rebuild()
{
    // The content is read before the old card goes, since it is all the new card is built from.
    const VMNetworkCardPresenter::Content content = m_presenter->content();
    if (m_card) {
        // A click in the old card may be what changed the content: let its signal finish.
        m_layout->removeWidget(m_card);
        // Hiding the old card keeps it from showing beside the new one until deleteLater removes
        // it.
        m_card->hide();
        m_card->deleteLater();
    }
    auto *card = new HvSectionCard(tr("Network"), this);
    // m_card must point at the new card before ruleRow runs, because rule boxes are parented to
    // m_card.
    m_card = card;

    card->addRow(new HvSectionRow(tr("Mode"), content.modeDetail, false,
                                  new HvSectionValue(content.networkLabel), card));

    // With an address there is a selectable label and a Copy button. Without one, an Unavailable
    // value and the presenter's detail text take their place.
    if (content.ipAddress) {
        auto *trailing = new QWidget(card);
        auto *line = new QHBoxLayout(trailing);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto *address = new QLabel(*content.ipAddress, trailing);
        address->setObjectName(QStringLiteral("ipAddress"));
        address->setTextFormat(Qt::PlainText);
        address->setFont(Hv::monospacedDigits(Hv::font(Hv::TextStyle::body)));
        // Selectable so the address can also be copied by hand.
        address->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *copy = networkCardIconButton(QStringLiteral("doc.on.doc"), tr("Copy"), trailing);
        connect(copy, &QToolButton::clicked, m_presenter, &VMNetworkCardPresenter::copyAddress);
        line->addWidget(address);
        line->addWidget(copy);
        card->addRow(new HvSectionRow(content.addressLabel, QString(), true, trailing, card));
    } else {
        card->addRow(new HvSectionRow(tr("IP Address"), content.addressDetail, true,
                                      new HvSectionValue(tr("Unavailable")), card));
    }

    // The SSH row appears only when the presenter gives an endpoint.
    if (content.sshEndpoint) {
        auto *trailing = new QWidget(card);
        auto *line = new QHBoxLayout(trailing);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto *endpoint = new QLabel(*content.sshEndpoint, trailing);
        endpoint->setObjectName(QStringLiteral("sshEndpoint"));
        endpoint->setTextFormat(Qt::PlainText);
        endpoint->setFont(Hv::monospacedDigits(Hv::font(Hv::TextStyle::body)));
        endpoint->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *copy = networkCardIconButton(QStringLiteral("doc.on.doc"), tr("Copy"), trailing);
        connect(copy, &QToolButton::clicked, m_presenter, &VMNetworkCardPresenter::copySSHEndpoint);
        line->addWidget(endpoint);
        line->addWidget(copy);
        card->addRow(new HvSectionRow(tr("SSH"), tr("The guest's SSH server, forwarded to this computer for this run."),
                                      true, trailing, card));
    }

    // No rules give a single empty-state row. Otherwise each rule gets its own row, with the
    // optional isolation caption after the last.
    if (content.rules.isEmpty()) {
        card->addRow(new HvSectionRow(tr("Port Forwarding"), VMNetworkCardPresenter::emptyPortForwardsDetail(), true,
                                      new HvSectionValue(tr("No port forwards configured")), card));
    } else {
        for (const auto &row : content.rules)
            card->addRow(ruleRow(row));
        if (content.showsIsolationCaption) {
            auto *caption = new QLabel(VMNetworkCardPresenter::isolationNotice(), card);
            caption->setObjectName(QStringLiteral("isolationCaption"));
            caption->setTextFormat(Qt::PlainText);
            caption->setWordWrap(true);
            caption->setFont(Hv::font(Hv::TextStyle::caption));
            Hv::setForegroundStyle(caption, Hv::SystemColor::secondaryLabel);
            // The 16-pixel side margins line the caption up with the rows' text.
            caption->setContentsMargins(16, 0, 16, 8);
            card->addRow(caption);
        }
    }

    auto *addRow = new QWidget(card);
    auto *addLine = new QHBoxLayout(addRow);
    addLine->setContentsMargins(16, 10, 16, 10);
    auto *add = new QPushButton(tr("Add Port Forward"), addRow);
    add->setObjectName(QStringLiteral("addPortForward"));
    add->setEnabled(content.canAddPortForward);
    add->setToolTip(content.addPortForwardTooltip);
    // A disabled button shows no tooltip of its own; the row carries it.
    addRow->setToolTip(content.addPortForwardTooltip);
    connect(add, &QPushButton::clicked, m_presenter, &VMNetworkCardPresenter::addPortForward);
    addLine->addWidget(add);
    addLine->addStretch(1);
    card->addRow(addRow);

    m_layout->addWidget(card);
    // A deleted VM's card draws nothing.
    const auto &vm = m_presenter->vm();
    // The card is always built and added but hidden for a deleted VM, so a later rebuild can show
    // it again.
    card->setVisible(vm && !vm->isDetachedFromStore());
}

QWidget *VMNetworkCard::ruleRow(const VMNetworkCardPresenter::RuleRow &row)
{
    auto *box = new QWidget(m_card);
    box->setObjectName(QStringLiteral("portForwardRule"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Each rule begins with an inset divider, which separates it from the row above.
    column->addWidget(new NetworkCardInsetDivider(box));

    auto *line = new QHBoxLayout;
    line->setContentsMargins(16, 10, 16, 10);
    line->setSpacing(8);
    // The transport name is shown in capitals.
    auto *transport = new QLabel(PortForwardRule::toString(row.rule.transport).toUpper(), box);
    QFont mono = Hv::font(Hv::TextStyle::caption);
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    transport->setFont(mono);
    Hv::setForegroundStyle(transport, Hv::SystemColor::secondaryLabel);
    auto *host = new QLabel(QString::number(row.rule.hostPort), box);
    host->setFont(Hv::monospacedDigits(Hv::font(Hv::TextStyle::body)));
    auto *arrow = new QLabel(QStringLiteral("\u2192"), box);
    arrow->setFont(Hv::font(Hv::TextStyle::caption));
    arrow->setAccessibleName(QString());
    Hv::setForegroundStyle(arrow, Hv::SystemColor::secondaryLabel);
    auto *guest = new QLabel(QString::number(row.rule.guestPort), box);
    guest->setFont(Hv::monospacedDigits(Hv::font(Hv::TextStyle::body)));
    line->addWidget(transport);
    line->addWidget(host);
    line->addWidget(arrow);
    line->addWidget(guest);
    line->addSpacing(12);
    line->addStretch(1);
    // Open in Browser appears only for an active rule that has a browser URL.
    if (row.isActive && row.browserURL) {
        auto *open = networkCardIconButton(QStringLiteral("arrow.up.right.square"), tr("Open in Browser"), box);
        open->setObjectName(QStringLiteral("openInBrowser"));
        // The row is captured by value, so the lambda keeps its own copy even after the
        // presenter's content has been replaced.
        connect(open, &QToolButton::clicked, m_presenter, [this, row] { m_presenter->openInBrowser(row); });
        line->addWidget(open);
    }
    // Copy URL is offered on every rule, active or not.
    auto *copy = networkCardIconButton(QStringLiteral("doc.on.doc"), tr("Copy URL"), box);
    copy->setObjectName(QStringLiteral("copyURL"));
    connect(copy, &QToolButton::clicked, m_presenter, [this, row] { m_presenter->copyURL(row); });
    line->addWidget(copy);
    column->addLayout(line);

    // An inactive rule is faded to the presenter's opacity, and only it gets the tooltip that
    // explains why.
    if (!row.isActive) {
        auto *faded = new QGraphicsOpacityEffect(box);
        faded->setOpacity(VMNetworkCardPresenter::inactiveRuleOpacity);
        box->setGraphicsEffect(faded);
        box->setToolTip(row.tooltip);
    }
    return box;
}

} // namespace halvane
