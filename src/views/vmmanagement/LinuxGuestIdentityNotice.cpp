/*
 * Shows a card for a VM whose Linux guest still has the machine ID of the VM it was copied from.
 * The card holds the reset command to run in the guest and buttons to copy it or dismiss the card.
 * The widget only lays out the content. The presenter handles both buttons and decides whether the
 * card is shown and what the copy button says; it emits changed whenever refresh should read those
 * again.
 */
#include "views/vmmanagement/LinuxGuestIdentityNotice.h"

#include "models/VMRecord.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvTokens.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

LinuxGuestIdentityNotice::LinuxGuestIdentityNotice(VMDetailViewModel *viewModel,
                                                   LinuxGuestIdentityNoticePresenter::Dependencies dependencies,
                                                   QWidget *parent)
    : QWidget(parent)
{
    // The content widget is built without a parent and handed to HvCard below as its body.
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *warning = new SymbolTextLabel(
        QStringLiteral("exclamationmark.triangle"),
        tr("This VM is a copy of another Linux VM and still has its machine ID. If both run at the same time, they "
           "get the same IP address."),
        Hv::TextStyle::caption, Hv::SystemColor::orange, content);
    column->addWidget(warning);
    auto *hint = new QLabel(tr("Turn on the guest agent in this VM's settings and Halvane fixes this on the next "
                               "start, or run this command inside the VM:"),
                            content);
    hint->setWordWrap(true);
    hint->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(hint, Hv::SystemColor::secondaryLabel);
    column->addWidget(hint);
    // The command is plain text in a monospace font and selectable with the mouse, so it can be
    // read and selected exactly as the presenter gives it.
    auto *command = new QLabel(LinuxGuestIdentityNoticePresenter::resetCommand(), content);
    command->setObjectName(QStringLiteral("resetCommand"));
    command->setTextFormat(Qt::PlainText);
    command->setWordWrap(true);
    QFont mono = Hv::font(Hv::TextStyle::caption);
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    command->setFont(mono);
    command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(command);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_copy = new QPushButton(content);
    m_dismiss = new QPushButton(tr("Dismiss"), content);
    // Both buttons share the callout font. The copy button gets its title only in refresh.
    for (QPushButton *button : {m_copy, m_dismiss})
        button->setFont(Hv::font(Hv::TextStyle::callout));
    buttons->addWidget(m_copy);
    buttons->addWidget(m_dismiss);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The card is the only child of the outer layout, so hiding it in refresh leaves the widget
    // empty.
    m_card = new HvCard(content, tr("Network Identity"), 16, 10, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
    // The maximum vertical policy keeps the notice from taking more height than the card needs.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);

    // Built last: setting the VM starts a check that may finish at once.
    m_presenter = new LinuxGuestIdentityNoticePresenter(viewModel, std::move(dependencies), this);
    connect(m_copy, &QPushButton::clicked, m_presenter, &LinuxGuestIdentityNoticePresenter::copyCommand);
    connect(m_dismiss, &QPushButton::clicked, m_presenter, &LinuxGuestIdentityNoticePresenter::dismiss);
    // refresh also runs once right away: a change the presenter emitted while it was built came
    // before this connection and was missed.
    connect(m_presenter, &LinuxGuestIdentityNoticePresenter::changed, this, &LinuxGuestIdentityNotice::refresh);
    refresh();
}

void LinuxGuestIdentityNotice::refresh()
{
    const auto &vm = m_presenter->vm();
    // The card shows only when the presenter wants it, a VM is set and that VM is still attached
    // to the store.
    m_card->setVisible(m_presenter->isShown() && vm && !vm->isDetachedFromStore());
    // The title is read again on every change, so the button always shows what the presenter
    // currently reports.
    m_copy->setText(m_presenter->copyButtonTitle());
}

} // namespace halvane
