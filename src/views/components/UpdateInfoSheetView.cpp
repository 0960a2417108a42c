/*
 * Fills the NavigationSheet body with one column: a heading, then a glass group of cards, one per
 * item numbered from 1 (or one card saying there are no notes), and, for an available update with
 * an address, a download button under the cards. A final stretch keeps the column at the top of
 * the scroll area. The navigation bar's title comes from the kind of sheet, and the heading shows
 * the title passed in.
 */
#include "views/components/UpdateInfoSheetView.h"

#include "views/components/DesktopOpener.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvTokens.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Plain text, wrapped, and selectable with the mouse, so outside texts can be copied and are never
// read as markup.
QLabel *updateSheetLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

UpdateInfoSheetView::UpdateInfoSheetView(UpdateInfoSheet sheet, const QString &title,
                                         const QStringList &items,
                                         const std::optional<QUrl> &downloadURL, QWidget *parent,
                                         LinkOpener openLink)
    : NavigationSheet(halvane::title(sheet), QSize(580, 420), parent), m_sheet(sheet)
{
    setObjectName(QStringLiteral("updateInfoSheet"));
    auto *column = new QVBoxLayout(body());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    QLabel *heading = updateSheetLabel(title, body());
    heading->setObjectName(QStringLiteral("heading"));
    heading->setFont(Hv::font(Hv::TextStyle::title3, QFont::DemiBold));
    column->addWidget(heading);

    auto *cards = new QWidget;
    auto *cardColumn = new QVBoxLayout(cards);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(12);
    if (items.isEmpty()) {
        // An empty list gets one card with a notice in the secondary colour, and the loop below
        // runs zero times.
        QLabel *empty = updateSheetLabel(tr("No release notes provided for this build."), nullptr);
        Hv::setForegroundStyle(empty, Hv::SystemColor::secondaryLabel);
        auto *card = new HvCard(empty, QString(), 16, 10);
        card->setObjectName(QStringLiteral("itemCard"));
        cardColumn->addWidget(card);
    }
    for (qsizetype i = 0; i < items.size(); ++i) {
        auto *row = new QWidget;
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(10);
        // Numbered from 1: the first item reads "1.", the third "3.". The label's own font is made
        // demibold.
        QLabel *number = updateSheetLabel(QString::number(i + 1) + u'.', row);
        number->setObjectName(QStringLiteral("itemNumber"));
        QFont bold = number->font();
        bold.setWeight(QFont::DemiBold);
        number->setFont(bold);
        rowLayout->addWidget(number, 0, Qt::AlignTop);
        QLabel *text = updateSheetLabel(items.at(i), row);
        text->setObjectName(QStringLiteral("itemText"));
        // Both are top-aligned and the text takes the stretch, so the number stays beside the
        // first line of a wrapped item.
        rowLayout->addWidget(text, 1, Qt::AlignTop);
        auto *card = new HvCard(row, QString(), 16, 10);
        card->setObjectName(QStringLiteral("itemCard"));
        cardColumn->addWidget(card);
    }
    // The button needs both an available update and an address; otherwise downloadButton() stays
    // null.
    if (sheet == UpdateInfoSheet::updateAvailable && downloadURL) {
        m_download = new QPushButton(tr("Open Download Page"));
        m_download->setObjectName(QStringLiteral("openDownloadPage"));
        m_download->setAutoDefault(false);
        hvProminentButtonStyle(m_download);
        // The address is copied out of the optional so the click handler holds its own value.
        const QUrl url = *downloadURL;
        // With no opener given, DesktopOpener opens the address.
        if (!openLink)
            openLink = [](const QUrl &target) { DesktopOpener::shared().open(target); };
        // The opener and the address are captured by value.
        connect(m_download, &QPushButton::clicked, this, [openLink, url] { openLink(url); });
        // These 4 pixels add to the column's spacing of 12, leaving 16 above the button.
        cardColumn->addSpacing(4);
        cardColumn->addWidget(m_download, 0, Qt::AlignLeft);
    }
    column->addWidget(new HvGlassGroup(cards));
    column->addStretch(1);
}

} // namespace halvane
