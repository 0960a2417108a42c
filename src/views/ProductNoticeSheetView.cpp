/*
 * Builds the three product-notice sheets from the catalog: system requirements with status pills,
 * legal notices, and the open-source list. Each sheet is a NavigationSheet holding one content
 * widget, laid out as an introduction above a glass group of cards. Link buttons go through an
 * injectable opener, which defaults to the desktop opener. A licence button opens a separate
 * licence sheet over the window. The free functions convert sheet kinds to and from stable names
 * and give their titles and status labels.
 */
#include "views/ProductNoticeSheetView.h"

#include "views/components/DesktopOpener.h"
#include "views/components/FlowLayout.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTextPill.h"
#include "views/designsystem/HvTokens.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Reorders the arguments for hvTextLabel so the colour can be left out.
QLabel *productNoticeLabel(const QString &text, QWidget *parent, Hv::TextStyle style,
                    std::optional<Hv::SystemColor> color = std::nullopt)
{
    return hvTextLabel(text, style, color, parent);
}

// The frame the three contents share: the introduction, then a glass group of cards.
QVBoxLayout *productNoticeCardColumn(QWidget *view, const QString &introduction)
{
    // The introduction and the glass group go into `view`'s own layout. The caller gets the inner
    // column and adds its cards to it.
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    QLabel *intro = productNoticeLabel(introduction, view, Hv::TextStyle::body, Hv::SystemColor::secondaryLabel);
    intro->setObjectName(QStringLiteral("introduction"));
    column->addWidget(intro);
    auto *cards = new QWidget;
    auto *cardColumn = new QVBoxLayout(cards);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(12);
    column->addWidget(new HvGlassGroup(cards));
    return cardColumn;
}

QPushButton *productNoticeLinkButton(const QString &text, QWidget *parent)
{
    // Shown as written: "Build Scripts & Patches" has no mnemonic.
    auto *button = new QPushButton(QString(text).replace(u'&', QStringLiteral("&&")), parent);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(Hv::font(Hv::TextStyle::subheadline));
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    QPalette palette = button->palette();
    // The text takes the palette's accent colour so the flat button reads as a link.
    palette.setColor(QPalette::ButtonText, Hv::accentColor(palette));
    button->setPalette(palette);
    return button;
}

// A null opener is replaced by one that hands the address to the desktop; tests can pass their
// own.
NoticeLinkOpener productNoticeOpener(NoticeLinkOpener openLink)
{
    if (openLink)
        return openLink;
    return [](const QUrl &url) { DesktopOpener::shared().open(url); };
}

} // namespace

QString toString(ProductNoticeSheet sheet)
{
    switch (sheet) {
    case ProductNoticeSheet::systemRequirements:
        return QStringLiteral("systemRequirements");
    case ProductNoticeSheet::legalNotices:
        return QStringLiteral("legalNotices");
    case ProductNoticeSheet::openSource:
        return QStringLiteral("openSource");
    }
    return QString();
}

// Matches the names toString gives, so the two round-trip. Any other text, the empty string
// included, gives nullopt.
std::optional<ProductNoticeSheet> productNoticeSheetFromString(const QString &text)
{
    for (ProductNoticeSheet sheet : {ProductNoticeSheet::systemRequirements,
                                     ProductNoticeSheet::legalNotices, ProductNoticeSheet::openSource}) {
        if (text == toString(sheet))
            return sheet;
    }
    return std::nullopt;
}

QString title(ProductNoticeSheet sheet)
{
    switch (sheet) {
    case ProductNoticeSheet::systemRequirements:
        return QCoreApplication::translate("ProductNoticeSheet", "System Requirements");
    case ProductNoticeSheet::legalNotices:
        return QCoreApplication::translate("ProductNoticeSheet", "Legal Notices");
    case ProductNoticeSheet::openSource:
        return QCoreApplication::translate("ProductNoticeSheet", "Open Source Notices");
    }
    return QString();
}

// Unset status, an entry not yet checked, reads "Required". Translated under the pill's context.
QString requirementStatusLabel(const std::optional<CheckStatus> &status)
{
    const char *text = "Required";
    if (status) {
        switch (*status) {
        case CheckStatus::running:
            text = "Checking";
            break;
        case CheckStatus::passed:
            text = "Ready";
            break;
        case CheckStatus::failed:
            text = "Failed";
            break;
        case CheckStatus::warning:
            text = "Warning";
            break;
        }
    }
    return QCoreApplication::translate("RequirementStatusPill", text);
}

HvTextPill *makeRequirementStatusPill(const std::optional<CheckStatus> &status, QWidget *parent)
{
    // Unchecked entries stay in the secondary label colour; each check result has its own tint.
    Hv::SystemColor tint = Hv::SystemColor::secondaryLabel;
    if (status) {
        switch (*status) {
        case CheckStatus::running:
            tint = Hv::SystemColor::yellow;
            break;
        case CheckStatus::passed:
            tint = Hv::SystemColor::green;
            break;
        case CheckStatus::failed:
            tint = Hv::SystemColor::red;
            break;
        case CheckStatus::warning:
            tint = Hv::SystemColor::orange;
            break;
        }
    }
    auto *pill = new HvTextPill(requirementStatusLabel(status), Hv::dynamicSystemColor(tint), parent);
    pill->setObjectName(QStringLiteral("requirementStatusPill"));
    return pill;
}

OpenSourceLicenseSheetView::OpenSourceLicenseSheetView(const OpenSourceEntry &entry, QWidget *parent)
    : NavigationSheet(tr("%1 License").arg(entry.licenseName.value_or(entry.name)), QSize(620, 480), parent)
{
    setObjectName(QStringLiteral("licenseSheet"));
    auto *column = new QVBoxLayout(body());
    column->setContentsMargins(0, 0, 0, 0);
    m_text = new QPlainTextEdit(body());
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setPlainText(entry.licenseText.value_or(QString()));
    m_text->setFrameShape(QFrame::NoFrame);
    // Monospaced system font at the sheet's size: in pixels when the font was set in pixels
    // (pixelSize() is positive), otherwise in points.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font().pixelSize() > 0)
        mono.setPixelSize(font().pixelSize());
    else
        mono.setPointSizeF(font().pointSizeF());
    m_text->setFont(mono);
    column->addWidget(m_text);
    // The text view scrolls itself.
    scrollArea()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

OpenSourceNoticesContentView::OpenSourceNoticesContentView(const QList<OpenSourceEntry> &entries,
                                                           NoticeLinkOpener openLink, QWidget *parent)
    : QWidget(parent)
{
    // Resolved once and copied into each button's handler below.
    const NoticeLinkOpener opener = productNoticeOpener(std::move(openLink));
    QVBoxLayout *cards = productNoticeCardColumn(
        this, tr("This MVP intentionally keeps a minimal dependency footprint. The main open source "
                 "projects used in the app are listed below."));
    for (const OpenSourceEntry &entry : entries) {
        auto *content = new QWidget;
        auto *stack = new QVBoxLayout(content);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        stack->addWidget(productNoticeLabel(entry.name, content, Hv::TextStyle::headline));
        stack->addWidget(productNoticeLabel(entry.detail, content, Hv::TextStyle::subheadline,
                                     Hv::SystemColor::secondaryLabel));
        auto *links = new QWidget(content);
        links->setObjectName(QStringLiteral("links"));
        // The links wrap onto a second line where they do not fit the sheet's width.
        auto *row = new FlowLayout(links, 16, 6);
        // Each handler copies the address and opener, so it stays valid after this loop and
        // constructor end.
        const auto addLink = [&](const QString &text, const QUrl &url) {
            QPushButton *button = productNoticeLinkButton(text, links);
            connect(button, &QPushButton::clicked, this, [opener, url] { opener(url); });
            row->addWidget(button);
        };
        // The homepage link is always added; the other links appear only when their field is set.
        addLink(tr("Open Project Homepage"), entry.destination);
        if (entry.repositoryURL)
            addLink(tr("View Source Repository"), *entry.repositoryURL);
        if (entry.sourceOfferURL)
            addLink(tr("Download Sources for This Version"), *entry.sourceOfferURL);
        if (entry.buildRecipesURL)
            addLink(tr("Build Scripts & Patches"), *entry.buildRecipesURL);
        // A set licence text adds the button even if the text read from the resource was empty.
        if (entry.licenseText) {
            QPushButton *button =
                productNoticeLinkButton(tr("View %1 License").arg(entry.licenseName.value_or(entry.name)), links);
            button->setObjectName(QStringLiteral("licenseButton"));
            // Captures the entry by value, so the button keeps its own copy of the licence text.
            connect(button, &QPushButton::clicked, this, [this, entry] { showLicense(entry); });
            row->addWidget(button);
        }
        stack->addWidget(links);
        auto *card = new HvCard(content, QString(), 16, 10);
        card->setObjectName(QStringLiteral("noticeCard"));
        cards->addWidget(card);
    }
}

void OpenSourceNoticesContentView::showLicense(const OpenSourceEntry &entry)
{
    // Only one licence sheet at a time: opening another replaces the earlier one.
    if (m_licenseSheet)
        m_licenseSheet->deleteLater();
    // Parented to the top-level window, so the sheet opens over the whole window and not over this
    // content widget.
    m_licenseSheet = new OpenSourceLicenseSheetView(entry, window());
    m_licenseSheet->setAttribute(Qt::WA_DeleteOnClose);
    m_licenseSheet->open();
}

ProductNoticeSheetView::ProductNoticeSheetView(ProductNoticeSheet sheet,
                                               const QList<RequirementStatusEntry> &requirementEntries,
                                               QWidget *parent, NoticeLinkOpener openLink)
    : NavigationSheet(title(sheet), QSize(620, 480), parent), m_sheet(sheet)
{
    setObjectName(QStringLiteral("productNoticeSheet"));
    auto *column = new QVBoxLayout(body());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    auto *content = new QWidget(body());
    // Only the requirements sheet uses `requirementEntries`; the other two read the catalog, and
    // only the open-source sheet uses `openLink`.
    switch (sheet) {
    case ProductNoticeSheet::systemRequirements: {
        QVBoxLayout *cards = productNoticeCardColumn(
            content, tr("Halvane v1 is designed for local, single-user virtualization on a Linux "
                        "desktop. The key runtime requirements are listed below."));
        for (const RequirementStatusEntry &entry : requirementEntries) {
            auto *row = new QWidget;
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(12);
            rowLayout->addWidget(makeRequirementStatusPill(entry.status, row), 0, Qt::AlignTop);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(4);
            texts->addWidget(productNoticeLabel(entry.title, row, Hv::TextStyle::headline));
            texts->addWidget(productNoticeLabel(entry.detail, row, Hv::TextStyle::subheadline,
                                         Hv::SystemColor::secondaryLabel));
            rowLayout->addLayout(texts, 1);
            auto *card = new HvCard(row, QString(), 16, 10);
            card->setObjectName(QStringLiteral("noticeCard"));
            cards->addWidget(card);
        }
        break;
    }
    case ProductNoticeSheet::legalNotices: {
        QVBoxLayout *cards = productNoticeCardColumn(
            content, tr("The following notices help users understand the legal, platform, and data "
                        "boundaries of Halvane in v1."));
        for (const NoticeEntry &entry : ProductInfoCatalog::legalNotices()) {
            auto *texts = new QWidget;
            auto *stack = new QVBoxLayout(texts);
            stack->setContentsMargins(0, 0, 0, 0);
            stack->setSpacing(6);
            stack->addWidget(productNoticeLabel(entry.title, texts, Hv::TextStyle::headline));
            stack->addWidget(productNoticeLabel(entry.detail, texts, Hv::TextStyle::subheadline,
                                         Hv::SystemColor::secondaryLabel));
            auto *card = new HvCard(texts, QString(), 16, 10);
            card->setObjectName(QStringLiteral("noticeCard"));
            cards->addWidget(card);
        }
        break;
    }
    case ProductNoticeSheet::openSource: {
        auto *layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        m_openSource = new OpenSourceNoticesContentView(ProductInfoCatalog::openSourceEntries(),
                                                        std::move(openLink), content);
        layout->addWidget(m_openSource);
        break;
    }
    }
    column->addWidget(content);
    // The stretch keeps the cards at the top when the sheet is taller than its content.
    column->addStretch(1);
}

} // namespace halvane
