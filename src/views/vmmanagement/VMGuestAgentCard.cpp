/*
 * Shows the guest agent card: a status row from probing the guest and, when the presenter allows
 * it, up to three install options (shared-folder commands, an installer disc and install over
 * SSH). The VMGuestAgentCardPresenter, a Qt child of the card, holds the state and the actions.
 * Buttons connect straight to its slots, and each changed signal triggers rebuild, which throws
 * away the whole body and builds it again from the presenter's current values. Showing the card
 * marks the presenter shown and starts a probe; hiding it marks the presenter not shown.
 */
#include "views/vmmanagement/VMGuestAgentCard.h"

#include "models/VMRecord.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvTokens.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Text that came from the guest or from an error is shown as it is, never as markup.
QLabel *guestAgentCardCaption(const QString &text, Hv::SystemColor color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(label, color);
    return label;
}

QProgressBar *guestAgentCardSpinner(QWidget *parent)
{
    // A 0 to 0 range gives an indeterminate busy indicator, kept at 16 by 16 with no text so it
    // fits a caption line.
    auto *spinner = new QProgressBar(parent);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 16);
    return spinner;
}

} // namespace

VMGuestAgentCard::VMGuestAgentCard(VMDetailViewModel *viewModel, VMGuestAgentCardPresenter::Dependencies dependencies,
                                   QWidget *parent)
    : QWidget(parent), m_presenter(new VMGuestAgentCardPresenter(viewModel, dependencies, this))
{
    // content and m_column persist for the card's life; only m_body inside m_column is swapped on
    // each rebuild.
    auto *content = new QWidget;
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_card = new HvCard(content, tr("Guest Agent (no SSH needed)"), 16, 10, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
    // The Maximum vertical policy keeps the card at its size-hint height instead of stretching
    // into spare space.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    connect(m_presenter, &VMGuestAgentCardPresenter::changed, this, &VMGuestAgentCard::rebuild);
    // The first rebuild gives the card a body before the presenter emits anything.
    rebuild();
}

void VMGuestAgentCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Every show starts a fresh probe, so the status is checked again whenever the card comes into
    // view.
    m_presenter->setShown(true);
    m_presenter->probe();
}

void VMGuestAgentCard::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_presenter->setShown(false);
}

// Builds one titled option block. extra and controls are reparented into the box, so widgets
// created without a parent are destroyed along with the body on the next rebuild. The leading
// stretch right-aligns the controls.
QWidget *VMGuestAgentCard::option(const QString &heading, const QString &description, QWidget *extra,
                                  QList<QWidget *> controls)
{
    auto *box = new QWidget(m_body);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto *title = new QLabel(heading, box);
    title->setFont(Hv::font(Hv::TextStyle::caption, QFont::DemiBold));
    column->addWidget(title);
    column->addWidget(guestAgentCardCaption(description, Hv::SystemColor::secondaryLabel, box));
    if (extra) {
        extra->setParent(box);
        column->addWidget(extra);
    }
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    for (QWidget *control : controls) {
        control->setParent(box);
        row->addWidget(control);
    }
    column->addLayout(row);
    return box;
}

void VMGuestAgentCard::rebuild()
{
    // m_body is null only on the first rebuild. The old body leaves the layout and the view at
    // once, and its deletion is deferred. That keeps its buttons alive if the presenter emits
    // changed from inside one of their clicked handlers.
    if (m_body) {
        m_column->removeWidget(m_body);
        m_body->hide();
        m_body->deleteLater();
    }
    const auto &vm = m_presenter->vm();
    // The card hides when there is no record or the record is detached from the store, but the
    // body is still rebuilt.
    m_card->setVisible(vm && !vm->isDetachedFromStore());
    m_body = new QWidget(m_card->content());
    m_column->addWidget(m_body);
    auto *column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(guestAgentCardCaption(
        tr("Lets the MCP server's exec_shell and screenshot tools reach this guest over a virtual socket, with no "
           "network address and no SSH. Turn the socket device on in Edit Config, then install the agent inside the "
           "guest with any one of the options below."),
        Hv::SystemColor::secondaryLabel, m_body));

    // Status row.
    auto *status = new QHBoxLayout;
    status->setAlignment(Qt::AlignTop);
    // Each status kind fills only the left side; the stretch and the Check Again button after the
    // switch follow every case.
    switch (m_presenter->statusKind()) {
    case VMGuestAgentCardPresenter::StatusKind::probing: {
        status->addWidget(guestAgentCardSpinner(m_body));
        status->addWidget(guestAgentCardCaption(tr("Checking the guest\u2026"), Hv::SystemColor::secondaryLabel, m_body));
        break;
    }
    case VMGuestAgentCardPresenter::StatusKind::connected: {
        status->addWidget(new SymbolTextLabel(QStringLiteral("checkmark.circle.fill"), tr("Connected"),
                                              Hv::TextStyle::caption, Hv::SystemColor::green, m_body),
                          0, Qt::AlignTop);
        auto *details = new QVBoxLayout;
        details->setSpacing(2);
        details->addWidget(
            guestAgentCardCaption(m_presenter->detailsLine(), Hv::SystemColor::secondaryLabel, m_body));
        // The warning line appears only when the presenter has one, in orange under the details.
        if (!m_presenter->warning().isEmpty())
            details->addWidget(guestAgentCardCaption(m_presenter->warning(), Hv::SystemColor::orange, m_body));
        status->addLayout(details, 1);
        break;
    }
    case VMGuestAgentCardPresenter::StatusKind::unreachable: {
        auto *details = new QVBoxLayout;
        details->setSpacing(2);
        details->addWidget(new SymbolTextLabel(QStringLiteral("exclamationmark.triangle.fill"), tr("Not reachable"),
                                               Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_body));
        details->addWidget(guestAgentCardCaption(m_presenter->problem(), Hv::SystemColor::secondaryLabel, m_body));
        status->addLayout(details, 1);
        break;
    }
    }
    status->addStretch(1);
    auto *checkAgain = new QPushButton(tr("Check Again"), m_body);
    // Check Again stays clickable but disabled whenever the presenter says a new probe can't
    // start.
    checkAgain->setEnabled(m_presenter->canCheckAgain());
    connect(checkAgain, &QPushButton::clicked, m_presenter, &VMGuestAgentCardPresenter::probe);
    status->addWidget(checkAgain, 0, Qt::AlignTop);
    column->addLayout(status);

    // Without install options the card shows only the introduction and the status row.
    if (!m_presenter->showsInstallOptions())
        return;
    auto *divider = new QFrame(m_body);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    // The label has no parent until option() reparents it. The monospace family with a Monospace
    // style hint falls back to a fixed-width font, and mouse selection lets the lines be copied by
    // hand.
    auto *commands = new QLabel(VMGuestAgentCardPresenter::commands());
    commands->setTextFormat(Qt::PlainText);
    QFont mono = Hv::font(Hv::TextStyle::caption);
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    commands->setFont(mono);
    commands->setTextInteractionFlags(Qt::TextSelectableByMouse);
    commands->setMargin(8);
    commands->setStyleSheet(QStringLiteral("QLabel { background: rgba(128, 128, 128, 20); border-radius: 6px; }"));
    QList<QWidget *> copyControls;
    // The Copied marker is recreated on each rebuild, so it shows for as long as the presenter
    // reports a copy.
    if (m_presenter->didCopyCommands())
        copyControls.append(new SymbolTextLabel(QStringLiteral("checkmark.circle.fill"), tr("Copied"),
                                                Hv::TextStyle::caption, Hv::SystemColor::green));
    auto *copy = new QPushButton(tr("Copy Commands"));
    connect(copy, &QPushButton::clicked, m_presenter, &VMGuestAgentCardPresenter::copyCommands);
    copyControls.append(copy);
    column->addWidget(option(tr("Option 1 - Shared folder"),
                             tr("The agent files are already attached to this VM. Run these three lines in a "
                                "terminal inside the guest:"),
                             commands, copyControls));

    QList<QWidget *> discControls;
    // After a disc is attached, a reminder to restart sits before the disc button.
    if (m_presenter->didAttachDisc())
        discControls.append(guestAgentCardCaption(tr("Restart the VM for the disc to appear."),
                                                  Hv::SystemColor::orange, nullptr));
    // One button toggles between removing and attaching, depending on whether the presenter
    // reports a disc.
    if (m_presenter->hasDisc()) {
        auto *remove = new QPushButton(tr("Remove Disc"));
        connect(remove, &QPushButton::clicked, m_presenter, &VMGuestAgentCardPresenter::removeDisc);
        discControls.append(remove);
    } else {
        auto *attach = new QPushButton(tr("Attach Disc"));
        connect(attach, &QPushButton::clicked, m_presenter, &VMGuestAgentCardPresenter::attachDisc);
        discControls.append(attach);
    }
    column->addWidget(option(tr("Option 2 - Installer disc"),
                             tr("Attaches a small read-only disc that most desktop guests mount on their own, so you "
                                "can skip the mount command. Restart the VM after attaching it, then run: sudo sh "
                                "install.sh"),
                             nullptr, discControls));

    // While an install runs, a spinner sits before the button; whether the button is enabled comes
    // from the presenter.
    if (m_presenter->showsSSHOption()) {
        QList<QWidget *> sshControls;
        if (m_presenter->isInstalling())
            sshControls.append(guestAgentCardSpinner(nullptr));
        auto *install = new QPushButton(tr("Install Over SSH"));
        install->setEnabled(m_presenter->canInstallOverSSH());
        connect(install, &QPushButton::clicked, m_presenter, &VMGuestAgentCardPresenter::installOverSSH);
        sshControls.append(install);
        column->addWidget(option(tr("Option 3 - Install over SSH"),
                                 tr("Pushes the agent in using the SSH credentials below and installs it. Needs "
                                    "passwordless sudo in the guest. Once installed, this VM no longer needs SSH at "
                                    "all."),
                                 nullptr, sshControls));
    }
}

} // namespace halvane
