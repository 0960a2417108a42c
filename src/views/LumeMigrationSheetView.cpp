/*
 * Builds a window-modal sheet that reports migration results. The constructor stacks an optional
 * authorization banner and one card per result into a column. It wraps that column in a glass
 * group inside a scroll area and adds an OK footer. It hands title, message, list and footer to a
 * MacSheetLayout whose wording depends on prompt mode. It then fixes the width at sheetWidth and
 * derives a fixed height from the header's measured height plus the list's height, capped by the
 * screen's available height. makeBanner and makeCard build the pieces from outcomeText and the
 * local symbol-and-colour lookup.
 */
#include "views/LumeMigrationSheetView.h"

#include "views/components/MacSheetLayout.h"
#include "views/components/SymbolTextLabel.h"
#include "views/components/WindowPlacement.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace halvane {

namespace {

// The symbol name and system colour a result card shows for one outcome kind.
struct LumeMigrationOutcomeLook
{
    QString symbol;
    Hv::SystemColor color;
};

// Skipped and failed get their own look; migrated breaks out of the switch, so it and any value
// outside the three cases reach the green checkmark.
LumeMigrationOutcomeLook lumeMigrationOutcomeLook(LumeMigrationOutcome::Kind kind)
{
    switch (kind) {
    case LumeMigrationOutcome::Kind::skipped:
        return {QStringLiteral("exclamationmark.triangle.fill"), Hv::SystemColor::orange};
    case LumeMigrationOutcome::Kind::failed:
        return {QStringLiteral("xmark.circle.fill"), Hv::SystemColor::red};
    case LumeMigrationOutcome::Kind::migrated:
        break;
    }
    return {QStringLiteral("checkmark.circle.fill"), Hv::SystemColor::green};
}

} // namespace

LumeMigrationSheetView::LumeMigrationSheetView(QList<LumeMigrationResult> results, bool needsAuthorization,
                                               std::function<void()> onAuthorize, QWidget *parent)
    : QDialog(parent),
      m_results(std::move(results)),
      m_needsAuthorization(needsAuthorization),
      m_onAuthorize(std::move(onAuthorize))
{
    setObjectName(QStringLiteral("lumeMigrationSheet"));
    // Window-modal blocks only the parent window, not the rest of the application.
    setWindowModality(Qt::WindowModal);

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("resultsScroll"));
    // A resizable widget takes the viewport's width, so wrapped card texts follow it, and with the
    // horizontal bar off the list never scrolls sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    hvScrollEdgeEffect(scroll);

    auto *stack = new QWidget;
    stack->setObjectName(QStringLiteral("resultsStack"));
    auto *column = new QVBoxLayout(stack);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    // The banner is built only when access is needed and goes above every card; otherwise m_banner
    // stays null.
    if (m_needsAuthorization) {
        m_banner = makeBanner(stack);
        column->addWidget(m_banner);
    }
    // The position becomes part of each card's object name, so resultCard0, resultCard1 and so on
    // follow the order of m_results and m_cards.
    for (int position = 0; position < m_results.size(); ++position) {
        QWidget *card = makeCard(m_results[position], position, stack);
        m_cards.append(card);
        column->addWidget(card);
    }
    // When the sheet is taller than the list, this stretch keeps the cards at the top.
    column->addStretch(1);
    // The group, not the bare stack, is what the scroll area shows and what the height calculation
    // below measures.
    auto *group = new HvGlassGroup(stack);
    scroll->setWidget(group);

    auto *footer = new QWidget;
    auto *buttons = new QHBoxLayout(footer);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    m_ok = new QPushButton(tr("OK"), footer);
    m_ok->setObjectName(QStringLiteral("okButton"));
    // Return activates OK; the banner's button turns off auto-default so it cannot take this role.
    m_ok->setDefault(true);
    hvProminentButtonStyle(m_ok);
    buttons->addWidget(m_ok);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

    // Prompt mode means no results but access needed, so the title and message ask for access
    // instead of reporting.
    const bool prompt = isPromptMode();
    const QString title = prompt ? tr("Migrate Older Virtual Machines") : tr("Virtual Machines Migrated");
    const QString message =
        prompt ? tr("Halvane can migrate virtual machines from an earlier version once you grant access to the "
                    "folder that holds them.")
               : tr("Halvane found virtual machines created by an earlier version and migrated them to the new "
                    "engine.");
    m_layout = new MacSheetLayout(title, message, QStringLiteral("arrow.up.bin"), scroll, footer, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_layout);
    // As wide as the design says and as high as the banner and cards need, within the screen's
    // room: a long list scrolls, a short one leaves no empty space above the button.
    setFixedWidth(sheetWidth);
    // The header's texts wrap at the sheet's width; the list is measured at the width it has
    // beside a scroll bar, which at worst leaves a line's room to spare.
    const int frame = outer->hasHeightForWidth() ? outer->heightForWidth(sheetWidth) : outer->sizeHint().height();
    // Everything but the list: for example, a frame of 400 with a scroll hint of 150 leaves 250
    // for the header and footer.
    const int chrome = frame - scroll->sizeHint().height();
    // With a 15-pixel scroll bar, the list is measured at 465 rather than 480, so its texts wrap
    // as if the bar were present.
    const int listWidth = sheetWidth - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    const int list = group->hasHeightForWidth() ? group->heightForWidth(listWidth) : group->sizeHint().height();
    // With no screen found, the height is left uncapped.
    int room = QWIDGETSIZE_MAX;
    // The parent's screen is preferred so the sheet fits where it opens; the primary screen serves
    // when there is no parent or it has no screen.
    if (const QScreen *screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen())
        room = screen->availableGeometry().height() - WindowPlacement::decorationAllowance;
    // Chrome 250 and list 300 with no frame give 550; a list of 700 would give 950, capped to a
    // room of 800, and the list then scrolls.
    setFixedHeight(std::min(chrome + list + 2 * scroll->frameWidth(), room));
}

// The context string matches the class name, so these texts share a context with the class's tr()
// calls; a migrated outcome ignores its reason.
QString LumeMigrationSheetView::outcomeText(const LumeMigrationOutcome &outcome)
{
    // The wording is looked up first and the reason put in afterwards, so a reason is never
    // itself taken for a text to translate.
    switch (outcome.kind) {
    case LumeMigrationOutcome::Kind::skipped:
        return QCoreApplication::translate("LumeMigrationSheetView", "Skipped: %1").arg(outcome.reason);
    case LumeMigrationOutcome::Kind::failed:
        return QCoreApplication::translate("LumeMigrationSheetView", "Failed: %1").arg(outcome.reason);
    case LumeMigrationOutcome::Kind::migrated:
        break;
    }
    return QCoreApplication::translate("LumeMigrationSheetView", "Migrated to the new engine.");
}

// A blue glass card with a headline, an explanation and a button that calls the presenter's
// authorize callback.
QWidget *LumeMigrationSheetView::makeBanner(QWidget *parent)
{
    auto *banner = new QWidget(parent);
    banner->setObjectName(QStringLiteral("authorizationBanner"));
    hvGlassCard(banner, Hv::dynamicSystemColor(Hv::SystemColor::blue), 10);
    auto *layout = new QVBoxLayout(banner);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto *headline = new SymbolTextLabel(QStringLiteral("lock.shield"),
                                         tr("Some virtual machines may be outside Halvane's reach"),
                                         Hv::TextStyle::subheadline, QFont::Medium, Hv::SystemColor::blue, banner);
    headline->setObjectName(QStringLiteral("bannerHeadline"));
    layout->addWidget(headline);
    auto *explanation = new QLabel(tr("If you used an earlier Halvane or the lume command line, grant access to "
                                      "that folder (for example ~/.lume) so Halvane can migrate those VMs too."),
                                   banner);
    explanation->setObjectName(QStringLiteral("bannerExplanation"));
    explanation->setWordWrap(true);
    explanation->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(explanation, Hv::SystemColor::secondaryLabel);
    layout->addWidget(explanation);
    auto *choose = new QPushButton(tr("Choose Folder to Migrate\u2026"), banner);
    choose->setObjectName(QStringLiteral("chooseFolderButton"));
    // Without this, the button could become the default and take Return away from OK.
    choose->setAutoDefault(false);
    hvSecondaryButtonStyle(choose);
    hvSetSmallControlSize(choose);
    // Leading alignment keeps the button at its natural width instead of stretching it across the
    // banner.
    layout->addWidget(choose, 0, Qt::AlignLeading);
    // The check lets an empty callback be passed; clicking then does nothing.
    connect(choose, &QPushButton::clicked, this, [this] {
        if (m_onAuthorize)
            m_onAuthorize();
    });
    return banner;
}

QWidget *LumeMigrationSheetView::makeCard(const LumeMigrationResult &result, int position, QWidget *parent)
{
    const LumeMigrationOutcomeLook look = lumeMigrationOutcomeLook(result.outcome.kind);
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const QFont nameFont = Hv::font(Hv::TextStyle::body, QFont::Medium);
    auto *symbol = new QLabel(row);
    symbol->setObjectName(QStringLiteral("outcomeSymbol"));
    symbol->setProperty("symbolName", look.symbol);
    // These properties keep the chosen look on the label by name, readable without looking at the
    // drawn symbol.
    symbol->setProperty("systemColor", int(look.color));
    // The symbol is as tall as one line of the name's font, and top alignment keeps it beside the
    // name when the detail wraps to several lines.
    hvShowSymbol(symbol, look.symbol, QFontMetrics(nameFont).height(), hvSymbolColor(look.color));
    layout->addWidget(symbol, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Names and reasons come from the migrated bundles: plain text only.
    auto *name = new QLabel(result.name, row);
    name->setObjectName(QStringLiteral("resultName"));
    // Under QLabel's default AutoText, a name like "<b>x</b>" could be shown as markup instead of
    // its literal characters.
    name->setTextFormat(Qt::PlainText);
    name->setFont(nameFont);
    texts->addWidget(name);
    auto *detail = new QLabel(outcomeText(result.outcome), row);
    detail->setObjectName(QStringLiteral("resultOutcome"));
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    detail->setFont(Hv::font(Hv::TextStyle::subheadline));
    Hv::setForegroundStyle(detail, Hv::SystemColor::secondaryLabel);
    texts->addWidget(detail);
    // Stretch 1 gives the text column all the spare width, so the detail wraps at the card's edge.
    layout->addLayout(texts, 1);

    auto *card = new HvCard(row, QString(), 12, 10, parent);
    card->setObjectName(QStringLiteral("resultCard%1").arg(position));
    return card;
}

} // namespace halvane
