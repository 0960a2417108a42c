/*
 * Builds the About tab as a centred column that scrolls only vertically. The constructor works out
 * the version text once, from the given info dictionary or the build's own, and makes sure a link
 * opener exists. It then stacks the shadowed icon, the name, the version, the description, a card
 * of three notice buttons and one flat button for each entry of links(). Notice buttons call
 * showNotice, which keeps at most one sheet reachable through a guarded pointer and hands it the
 * same opener. Link buttons pass their address to the opener only when its scheme is https.
 */
#include "views/settings/AboutSettingsView.h"

#include "services/app/BuildInfo.h"
#include "viewmodels/SettingsViewModel.h"
#include "views/components/DesktopOpener.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvCard.h"
#include "views/settings/SettingsFormParts.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

AboutSettingsView::AboutSettingsView(std::optional<JsonObject> infoDictionary, NoticeLinkOpener openLink,
                                     QWidget *parent)
    : QScrollArea(parent),
      m_appVersion(SettingsViewModel::appVersionText(infoDictionary ? *infoDictionary : BuildInfo::infoDictionary())),
      m_openLink(std::move(openLink))
{
    setObjectName(QStringLiteral("aboutSettings"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // This runs before any button is wired, so every click handler and every sheet receives a
    // callable opener.
    if (!m_openLink)
        m_openLink = [](const QUrl &url) { DesktopOpener::shared().open(url); };

    auto *column = new QWidget(this);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(20);
    layout->setAlignment(Qt::AlignHCenter);

    auto *icon = new QLabel(column);
    icon->setObjectName(QStringLiteral("applicationIcon"));
    // Without a window icon the pixmap is null, and the label stays blank while still taking its
    // fixed 96 by 96 space.
    icon->setPixmap(QApplication::windowIcon().pixmap(96, 96));
    icon->setFixedSize(96, 96);
    auto *shadow = new QGraphicsDropShadowEffect(icon);
    // An alpha of 51 out of 255 gives black at about 20 percent opacity.
    shadow->setColor(QColor(0, 0, 0, 51));
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 3);
    icon->setGraphicsEffect(shadow);
    layout->addWidget(icon, 0, Qt::AlignHCenter);

    auto *name = new QLabel(QStringLiteral("Halvane"), column);
    name->setFont(Hv::font(Hv::TextStyle::title, QFont::Bold));
    layout->addWidget(name, 0, Qt::AlignHCenter);

    m_version = settingsform::text(tr("Version %1").arg(m_appVersion), Hv::TextStyle::body,
                                   Hv::SystemColor::secondaryLabel, column, false);
    m_version->setObjectName(QStringLiteral("versionLabel"));
    layout->addWidget(m_version, 0, Qt::AlignHCenter);

    QLabel *summary = settingsform::text(
        tr("The easiest native desktop app for running Linux and Windows VMs on your Linux computer."),
        Hv::TextStyle::body, Hv::SystemColor::secondaryLabel, column);
    summary->setAlignment(Qt::AlignHCenter);
    summary->setContentsMargins(40, 0, 40, 0);
    layout->addWidget(summary);

    auto *notices = new QWidget;
    auto *noticesColumn = new QVBoxLayout(notices);
    noticesColumn->setContentsMargins(0, 0, 0, 0);
    noticesColumn->setSpacing(12);
    noticesColumn->addWidget(settingsform::text(tr("Review Halvane's current system requirements, legal notices, and "
                                                   "open source attributions directly inside the app."),
                                                Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, notices));
    auto *grid = new QGridLayout;
    grid->setSpacing(12);
    const ProductNoticeSheet sheets[] = {ProductNoticeSheet::systemRequirements, ProductNoticeSheet::legalNotices,
                                         ProductNoticeSheet::openSource};
    const QString labels[] = {tr("System Requirements"), tr("Legal Notices"), tr("Open Source Notices")};
    // Indices map to cells by i / 2 and i % 2: 0 to (0, 0), 1 to (0, 1), and 2 to (1, 0), so the
    // third button sits alone on the second row.
    for (int i = 0; i < 3; ++i) {
        auto *button = new QPushButton(labels[i], notices);
        button->setObjectName(toString(sheets[i]) + QStringLiteral("Button"));
        hvSecondaryButtonStyle(button);
        button->setMinimumWidth(180);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The sheet is copied out so that the lambda captures its value instead of depending on
        // the loop.
        const ProductNoticeSheet sheet = sheets[i];
        connect(button, &QPushButton::clicked, this, [this, sheet] { showNotice(sheet); });
        grid->addWidget(button, i / 2, i % 2);
        m_noticeButtons.append(button);
    }
    noticesColumn->addLayout(grid);
    auto *card = new HvCard(notices, tr("Product Notices"), 16, 10, column);
    card->setObjectName(QStringLiteral("productNoticesCard"));
    card->setMaximumWidth(480);
    layout->addWidget(card, 0, Qt::AlignHCenter);

    auto *linkColumn = new QVBoxLayout;
    linkColumn->setSpacing(8);
    for (const Link &link : links()) {
        auto *button = new QPushButton(link.label, column);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(Hv::font(Hv::TextStyle::caption));
        button->setToolTip(link.url.toString());
        // The address is copied because the list returned by links() is a temporary that is gone
        // once the constructor ends, long before any click.
        const QUrl url = link.url;
        connect(button, &QPushButton::clicked, this, [this, url] {
            // Only the product's own https pages are ever opened from here.
            if (url.scheme() == QLatin1String("https"))
                m_openLink(url);
        });
        linkColumn->addWidget(button, 0, Qt::AlignHCenter);
        m_linkButtons.append(button);
    }
    layout->addLayout(linkColumn);
    // The stretch keeps the content at the top when the viewport is taller than the column.
    layout->addStretch(1);
    setWidget(column);
}

QList<AboutSettingsView::Link> AboutSettingsView::links()
{
    return {
        {tr("Website"), QUrl(QStringLiteral("https://halvane.app"))},
        {tr("Privacy Policy"), QUrl(QStringLiteral("https://halvane.app/privacy"))},
        {tr("Terms of Service"), QUrl(QStringLiteral("https://halvane.app/terms"))},
        {tr("Third-Party Components"), QUrl(QStringLiteral("https://halvane.app/open-source"))},
    };
}

void AboutSettingsView::showNotice(ProductNoticeSheet sheet)
{
    // A sheet that is still open is scheduled for deletion, so pressing a second notice replaces
    // the first sheet instead of stacking a new one.
    if (m_activeSheet)
        m_activeSheet->deleteLater();
    // The sheet is parented to the top-level window, not to this scroll area, and gets the
    // catalogue's default requirements rather than results checked on this machine.
    m_activeSheet = new ProductNoticeSheetView(sheet, ProductInfoCatalog::defaultSystemRequirements(), window(),
                                               m_openLink);
    // Closing the sheet deletes it, and the guarded pointer then reads null, so activeSheet()
    // returns null after a close.
    m_activeSheet->setAttribute(Qt::WA_DeleteOnClose);
    m_activeSheet->open();
}

} // namespace halvane
