/*
 * Shows the Guest Tools card of a Windows VM as a list of status lines drawn from a presenter. The
 * constructor wraps a vertical layout in an HvCard, creates the presenter over the view model, and
 * connects the presenter's changed signal to refresh. Each refresh empties the list and adds the
 * basic display and driver lines when the presenter supplies them, then the guest tools line. Each
 * line is a symbol label, orange when it is a warning, optionally followed by a wrapped caption.
 * The card is hidden when the presenter has no VM or the VM is detached from the store.
 */
#include "views/vmmanagement/WindowsGuestToolsCard.h"

#include "models/VMRecord.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvTokens.h"

#include <QLabel>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Adds one presenter line to `lines`. The widgets are parented to the card's content widget, so
// they sit inside the card.
void guestToolsCardAddLine(QVBoxLayout *lines, const WindowsGuestToolsCardPresenter::Line &line, QWidget *parent)
{
    auto *label = new SymbolTextLabel(line.symbol, line.text, Hv::TextStyle::caption,
                                      line.isWarning ? Hv::SystemColor::orange : Hv::SystemColor::secondaryLabel,
                                      parent);
    lines->addWidget(label);
    // A line with empty secondText takes one widget, otherwise two.
    if (!line.secondText.isEmpty()) {
        auto *second = new QLabel(line.secondText, parent);
        second->setWordWrap(true);
        second->setFont(Hv::font(Hv::TextStyle::caption));
        Hv::setForegroundStyle(second, Hv::SystemColor::secondaryLabel);
        lines->addWidget(second);
    }
}

} // namespace

WindowsGuestToolsCard::WindowsGuestToolsCard(VMDetailViewModel *viewModel,
                                             WindowsGuestToolsCardPresenter::Dependencies dependencies,
                                             QWidget *parent)
    : QWidget(parent)
{
    auto *content = new QWidget;
    m_lines = new QVBoxLayout(content);
    m_lines->setContentsMargins(0, 0, 0, 0);
    m_lines->setSpacing(8);
    m_card = new HvCard(content, tr("Guest Tools"), 16, 10, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);

    // The presenter is parented to the card, so it is deleted with it.
    m_presenter = new WindowsGuestToolsCardPresenter(viewModel, std::move(dependencies), this);
    connect(m_presenter, &WindowsGuestToolsCardPresenter::changed, this, &WindowsGuestToolsCard::refresh);
    // Draws once now, since the presenter has not signalled any change yet.
    refresh();
}

void WindowsGuestToolsCard::refresh()
{
    // Empties the layout so that each refresh starts from nothing. Widgets are scheduled for
    // deletion and the layout items are freed at once.
    while (QLayoutItem *item = m_lines->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const auto &vm = m_presenter->vm();
    // Only the card is hidden; the lines below are still rebuilt.
    m_card->setVisible(vm && !vm->isDetachedFromStore());
    const WindowsGuestToolsCardPresenter::Content content = m_presenter->content();
    QWidget *parent = m_card->content();
    if (content.basicDisplay)
        guestToolsCardAddLine(m_lines, *content.basicDisplay, parent);
    if (content.driver)
        guestToolsCardAddLine(m_lines, *content.driver, parent);
    // The guest tools line is added in every case.
    guestToolsCardAddLine(m_lines, content.guestTools, parent);
}

} // namespace halvane
