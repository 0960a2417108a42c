/*
 * Draws a Windows VM's shared-folders status card: a rounded panel in the palette's base colour
 * whose content comes from a presenter. The constructor gives the presenter a clipboard copyText
 * when none is passed, then connects the presenter's changed signal to sync. Sync sets the card's
 * visibility and updates the restart button's enabled state. It rebuilds the content only when the
 * presenter's Content differs from the last one drawn. A rebuild replaces the whole content widget
 * and clears the restart, copy and address pointers. Only the state that has those widgets sets
 * them again, so the accessors return null in other states.
 */
#include "views/vmmanagement/WindowsSharesStatusCard.h"

#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/DesktopFileRevealer.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Padding on all four sides of the card's layout; the radius is that of the painted corners.
constexpr int sharesStatusCardPadding = 12;
constexpr qreal sharesStatusCardRadius = 8;

// Plain text, so a notice's characters are shown as they are and never read as rich text.
QLabel *sharesStatusCardText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(label, Hv::SystemColor::secondaryLabel);
    return label;
}

// The bundled symbols that stand in for those this set does not have.
QString sharesStatusCardSymbol(const QString &symbol)
{
    // Built once. value() falls back to the name itself, so "folder" stays "folder" while
    // "folder.badge.questionmark" becomes "folder".
    static const QHash<QString, QString> standIns{
        {QStringLiteral("xmark.circle"), QStringLiteral("xmark.circle.fill")},
        {QStringLiteral("folder.badge.questionmark"), QStringLiteral("folder")},
        {QStringLiteral("arrow.clockwise.circle"), QStringLiteral("arrow.counterclockwise.circle")},
        {QStringLiteral("clock.arrow.circlepath"), QStringLiteral("arrow.triangle.2.circlepath")},
    };
    return standIns.value(symbol, symbol);
}

SymbolTextLabel *sharesStatusCardLine(const QString &symbol, const QString &text, QWidget *parent)
{
    return new SymbolTextLabel(sharesStatusCardSymbol(symbol), text, Hv::TextStyle::caption,
                               Hv::SystemColor::secondaryLabel, parent);
}

} // namespace

WindowsSharesStatusCard::WindowsSharesStatusCard(std::shared_ptr<VMRecord> vm, VMDetailViewModel *viewModel,
                                                 WindowsSharesStatusCardPresenter::Dependencies dependencies,
                                                 QWidget *parent)
    : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("windowsSharesStatusCard"));
    // Filled in only when the caller gave no copyText of its own.
    if (!dependencies.copyText)
        dependencies.copyText = [](const QString &text) {
            DesktopClipboard(QGuiApplication::clipboard()).replaceWithPlainText(text);
        };
    // Created after the default is set, so the presenter receives it.
    m_presenter = new WindowsSharesStatusCardPresenter(std::move(vm), viewModel, std::move(dependencies), this);
    m_layout->setContentsMargins(sharesStatusCardPadding, sharesStatusCardPadding, sharesStatusCardPadding,
                                 sharesStatusCardPadding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    connect(m_presenter, &WindowsSharesStatusCardPresenter::changed, this, &WindowsSharesStatusCard::sync);
    sync();
}

void WindowsSharesStatusCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Fills the whole widget. The corners outside the radius of 8 are left unpainted.
    shape.addRoundedRect(QRectF(rect()), sharesStatusCardRadius, sharesStatusCardRadius);
    // The control background of the platform: the palette's base colour.
    painter.fillPath(shape, palette().color(QPalette::Base));
}

void WindowsSharesStatusCard::sync()
{
    setVisible(m_presenter->isShown());
    const WindowsSharesStatusCardPresenter::Content content = m_presenter->content();
    // m_shown starts empty, so the first sync always rebuilds. Later syncs with equal content keep
    // the existing widgets.
    if (m_shown != content)
        rebuild(content);
    // Checked on every sync, whether or not a rebuild happened.
    if (m_restart)
        m_restart->setEnabled(m_presenter->canRestart());
}

void WindowsSharesStatusCard::rebuild(const WindowsSharesStatusCardPresenter::Content &content)
{
    using State = WindowsSharesStatusCardPresenter::State;
    m_shown = content;
    if (m_content) {
        // A click in the old content may be what changed it: let its signal finish.
        m_layout->removeWidget(m_content);
        m_content->hide();
        m_content->deleteLater();
    }
    // Cleared before building. Only the running branch sets the copy button and address label, and
    // only the needsRestart branch sets the restart button.
    m_restart = nullptr;
    m_copy = nullptr;
    m_address = nullptr;
    m_content = new QWidget(this);
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    // A spacing of 8 for the restart prompt and 4 for every other state.
    layout->setSpacing(content.state == State::needsRestart ? 8 : 4);
    layout->addWidget(sharesStatusCardLine(content.symbol, content.text, m_content));

    if (content.state == State::running) {
        if (content.showsSetupHint)
            layout->addWidget(sharesStatusCardLine(
                QStringLiteral("clock.arrow.circlepath"),
                tr("Windows has not connected to the shared folders yet. Run Connect-Halvane-Shares from the "
                   "HALVANE drive inside Windows."),
                m_content));
        auto *addressRow = new QHBoxLayout;
        addressRow->setSpacing(4);
        m_address = new QLabel(content.address, m_content);
        m_address->setObjectName(QStringLiteral("shareAddress"));
        m_address->setTextFormat(Qt::PlainText);
        m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // A fixed-width font at the caption's size. The pixel size is used when the caption is set
        // in pixels (pixelSize() > 0); otherwise the point size is used.
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        const QFont caption = Hv::font(Hv::TextStyle::caption);
        if (caption.pixelSize() > 0)
            mono.setPixelSize(caption.pixelSize());
        else
            mono.setPointSizeF(caption.pointSizeF());
        m_address->setFont(mono);
        addressRow->addWidget(m_address, 0, Qt::AlignVCenter);
        m_copy = new QToolButton(m_content);
        m_copy->setObjectName(QStringLiteral("copyShareAddressButton"));
        m_copy->setIcon(hvSymbolIcon(QStringLiteral("doc.on.doc")));
        m_copy->setAutoRaise(true);
        m_copy->setToolTip(tr("Copy the address"));
        m_copy->setAccessibleName(tr("Copy the address"));
        // The copy goes through the presenter, which holds the copyText dependency.
        connect(m_copy, &QToolButton::clicked, this, [this] { m_presenter->copyAddress(); });
        addressRow->addWidget(m_copy, 0, Qt::AlignVCenter);
        // The stretch keeps the address and its button at the left edge.
        addressRow->addStretch(1);
        layout->addLayout(addressRow);
        // Either notice appears only when the presenter supplies it.
        if (content.portNotice)
            layout->addWidget(sharesStatusCardText(*content.portNotice, m_content));
        if (content.skippedNotice)
            layout->addWidget(sharesStatusCardText(*content.skippedNotice, m_content));
    } else if (content.state == State::needsRestart) {
        m_restart = new QPushButton(tr("Restart"), m_content);
        m_restart->setObjectName(QStringLiteral("restartForSharesButton"));
        hvSecondaryButtonStyle(m_restart);
        connect(m_restart, &QPushButton::clicked, this, [this] { m_presenter->restart(); });
        layout->addWidget(m_restart, 0, Qt::AlignLeft);
    }
    // The new content takes the place in the layout that the removed widget left.
    m_layout->addWidget(m_content);
}

} // namespace halvane
