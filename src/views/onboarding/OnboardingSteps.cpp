/*
 * Builds the four onboarding pages: welcome, compatibility checks, notices and storage location.
 * Every page is an OnboardingStepContainer, a scroll area that stacks a title, a message and a
 * content widget in a column of limited width. Each page constructor fills pageContent() with
 * cards made by the helper functions here. The checks and storage pages read OnboardingViewModel
 * and rewrite their state in refresh on every stateChanged, and once at the end of construction.
 * They hand user actions back to the view model.
 */
#include "views/onboarding/OnboardingSteps.h"

#include "engine/qemu/WindowsGuestAvailability.h"
#include "viewmodels/OnboardingViewModel.h"
#include "views/ProductInfoCatalog.h"
#include "views/ProductNoticeSheetView.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Every text on these pages goes through hvTextLabel, so it is shown as plain wrapping text; the
// defaults give body text in the palette's colour.
QLabel *onboardingStepLabel(const QString &text, Hv::TextStyle style = Hv::TextStyle::body,
                  std::optional<Hv::SystemColor> color = std::nullopt, QWidget *parent = nullptr)
{
    return hvTextLabel(text, style, color, parent);
}

// The fixed square keeps the symbol from being stretched or squeezed by the row's layout.
QLabel *onboardingStepSymbol(const QString &symbol, Hv::SystemColor color, int size, QWidget *parent = nullptr)
{
    auto *label = new QLabel(parent);
    hvShowSymbol(label, symbol, size, hvSymbolColor(color));
    label->setFixedSize(size, size);
    return label;
}

// A symbol and a wrapping text in one colour, the platform's label.
QWidget *onboardingStepSymbolLabel(const QString &symbol, const QString &text, Hv::SystemColor color,
                         Hv::TextStyle style, QLabel **textLabel = nullptr)
{
    // The symbol's side is the text font's line height, and top alignment keeps it beside the
    // first line when the text wraps; the text takes all the remaining width. When textLabel is
    // given, it receives the text label, for callers that set the text later.
    auto *widget = new QWidget;
    auto *row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    QLabel *label = onboardingStepLabel(text, style, color);
    row->addWidget(onboardingStepSymbol(symbol, color, QFontMetrics(label->font()).height()), 0, Qt::AlignTop);
    row->addWidget(label, 1);
    if (textLabel)
        *textLabel = label;
    return widget;
}

// layout must point to a variable: it receives the new column's margin-free layout, which the
// caller then fills.
QWidget *onboardingStepColumn(int spacing, QVBoxLayout **layout)
{
    auto *widget = new QWidget;
    *layout = new QVBoxLayout(widget);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return widget;
}

HvCard *onboardingStepCard(QWidget *content, const QString &title = {})
{
    return new HvCard(content, title, 16, 10);
}

// The symbol is sized to a title3 line but placed in a fixed, centred 24-pixel slot, so every
// row's text starts at the same x whatever the symbol's width.
QWidget *onboardingFeatureRow(const QString &icon, const QString &text)
{
    auto *widget = new QWidget;
    auto *row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    const int side = QFontMetrics(Hv::font(Hv::TextStyle::title3)).height();
    QLabel *symbol = new QLabel;
    hvShowSymbol(symbol, icon, side, hvSymbolColor(QPalette::Highlight));
    symbol->setFixedWidth(24);
    symbol->setAlignment(Qt::AlignCenter);
    row->addWidget(symbol);
    row->addWidget(onboardingStepLabel(text), 1);
    return widget;
}

// A path in at most two lines, shortened in the middle so its start and last folder stay.
class OnboardingPathLabel final : public QLabel
{
public:
    // The Ignored horizontal size policy lets the layout give this label any width, so a long path
    // neither widens the column nor sets a minimum width.
    explicit OnboardingPathLabel(QWidget *parent = nullptr) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // A body font sized in points reports no pixel size, and 13 pixels is used in that case.
        mono.setPixelSize(Hv::font(Hv::TextStyle::body).pixelSize() > 0 ? Hv::font(Hv::TextStyle::body).pixelSize()
                                                                         : 13);
        setFont(mono);
    }

    // The full path stays in m_path, the tooltip and the accessible name; only the shown text is
    // shortened and broken up.
    void setPath(const QString &path)
    {
        m_path = path;
        setToolTip(path);
        setAccessibleName(path);
        relayout();
    }
    const QString &path() const { return m_path; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // Each new width shortens the path anew.
        QLabel::resizeEvent(event);
        relayout();
    }

private:
    void relayout()
    {
        // The width is never taken as less than 80 pixels, even before layout. Example: a
        // 400-pixel label allows 800 − 50 = 750 pixels of text, and ElideMiddle fills that while
        // keeping both ends of the path.
        const int width = qMax(80, contentsRect().width());
        // Two lines' worth, less a little for the wrap's ragged edge.
        const QString shown = fontMetrics().elidedText(m_path, Qt::ElideMiddle, width * 2 - width / 8);
        // Break anywhere: a path has few spaces to wrap at.
        QString breakable;
        // A zero-width space after every character lets word wrap break the path at any point, so
        // the label's text() differs from path().
        for (const QChar c : shown)
            breakable += c, breakable += QChar(0x200B);
        // Setting the same text again is skipped, since relayout runs on every resize and a new
        // text can change the label's size.
        if (text() != breakable)
            setText(breakable);
    }

    QString m_path;
};

} // namespace

// The page follows the viewport's width and the horizontal scroll bar is off, so the page only
// scrolls vertically; the column is capped at 560 pixels.
OnboardingStepContainer::OnboardingStepContainer(int stepIndex, int totalSteps, const QString &title,
                                                 const QString &message, QWidget *content, QWidget *parent)
    : QScrollArea(parent), m_stepIndex(stepIndex), m_totalSteps(totalSteps)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto *page = new QWidget(this);
    auto *outer = new QHBoxLayout(page);
    outer->setContentsMargins(28, 24, 28, 28);
    outer->setSpacing(0);
    auto *column = new QWidget(page);
    column->setMaximumWidth(560);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(20);

    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    // The title's font is set again at DemiBold, replacing the plain title2 font that hvTextLabel
    // gave it.
    m_title = onboardingStepLabel(title, Hv::TextStyle::title2);
    m_title->setObjectName(QStringLiteral("stepTitle"));
    m_title->setFont(Hv::font(Hv::TextStyle::title2, QFont::DemiBold));
    m_message = onboardingStepLabel(message, Hv::TextStyle::body, Hv::SystemColor::secondaryLabel);
    m_message->setObjectName(QStringLiteral("stepMessage"));
    header->addWidget(m_title);
    header->addWidget(m_message);
    stack->addLayout(header);
    m_content = content;
    stack->addWidget(content);
    // The stretch keeps the header and content at the top when the page is taller than they are.
    stack->addStretch(1);
    // The column takes the width up to its maximum; the rest stays empty at the right.
    outer->addWidget(column, 1);
    outer->addStretch(0);
    setWidget(page);
    hvScrollEdgeEffect(this);
}

// setStatus builds the mark for the status at the end, after the stretch, so the mark sits at the
// row's right edge.
CheckRow::CheckRow(const QString &title, CheckStatus status, QWidget *parent)
    : QWidget(parent), m_status(status)
{
    setObjectName(QStringLiteral("checkRow"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    m_title = onboardingStepLabel(title);
    m_title->setWordWrap(false);
    row->addWidget(m_title);
    row->addStretch(1);
    setStatus(status);
}

QString CheckRow::title() const
{
    return m_title->text();
}

void CheckRow::setStatus(CheckStatus status)
{
    // Skips only when a mark already exists. The constructor stored this status before calling
    // here, so the first call must build the mark anyway.
    if (m_mark && status == m_status)
        return;
    m_status = status;
    // The old mark, of either kind, is deleted and replaced; deleting it also takes it out of the
    // layout.
    delete m_mark;
    if (status == CheckStatus::running) {
        auto *progress = new QProgressBar(this);
        // A range of 0 to 0 turns the bar into a busy indicator with no value.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(32, 6);
        m_mark = progress;
    } else {
        // Any status that is not running, failed or warning falls back to the green passed mark.
        QString symbol = QStringLiteral("checkmark.circle.fill");
        Hv::SystemColor color = Hv::SystemColor::green;
        QString name = tr("Passed");
        if (status == CheckStatus::failed) {
            symbol = QStringLiteral("xmark.circle.fill");
            color = Hv::SystemColor::red;
            name = tr("Failed");
        } else if (status == CheckStatus::warning) {
            symbol = QStringLiteral("exclamationmark.triangle.fill");
            color = Hv::SystemColor::orange;
            name = tr("Warning");
        }
        QLabel *mark = onboardingStepSymbol(symbol, color, 16, this);
        mark->setAccessibleName(name);
        // The object name and accessible name tell the states apart without looking at the symbol.
        mark->setObjectName(toString(status));
        m_mark = mark;
    }
    static_cast<QHBoxLayout *>(layout())->addWidget(m_mark, 0, Qt::AlignVCenter);
}

void CheckRow::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    // The background is the quaternary label colour at half its opacity, in a rounded rectangle of
    // radius 6. It is resolved from the palette on every paint, so it follows the appearance.
    painter.fillPath(path, Hv::withOpacity(Hv::systemColor(Hv::SystemColor::quaternaryLabel, palette()), 0.5));
}

// Step 1 of 4. When windowsProblem is set, an orange warning with its reason is added to the needs
// card, and m_windowsWarning is set only then.
WelcomeStepView::WelcomeStepView(std::optional<WindowsGuestAvailability::Unavailable> windowsProblem,
                                 QWidget *parent)
    : OnboardingStepContainer(1, 4, tr("Welcome to Halvane"),
                              tr("Halvane helps you run Linux and Windows virtual machines with safe "
                                 "defaults and a small operational surface."),
                              new QWidget, parent)
{
    QWidget *content = pageContent();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    auto *intro = new QHBoxLayout;
    intro->setSpacing(18);
    auto *icon = new QLabel;
    icon->setObjectName(QStringLiteral("applicationIcon"));
    // The window icon is drawn at 72 pixels with a soft black shadow (alpha 51 of 255, blur 12) 3
    // pixels below it.
    icon->setPixmap(QApplication::windowIcon().pixmap(72, 72));
    icon->setFixedSize(72, 72);
    auto *shadow = new QGraphicsDropShadowEffect(icon);
    shadow->setColor(QColor(0, 0, 0, 51));
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 3);
    icon->setGraphicsEffect(shadow);
    intro->addWidget(icon, 0, Qt::AlignVCenter);
    QVBoxLayout *introTexts = nullptr;
    QWidget *introColumn = onboardingStepColumn(6, &introTexts);
    introTexts->addWidget(onboardingStepLabel(tr("Before you create your first VM, Halvane will confirm that your "
                                       "computer is compatible, review system requirements, and let you "
                                       "choose where VM data should live.")));
    introTexts->addWidget(onboardingStepLabel(tr("You can change the storage location later in Settings."),
                                    Hv::TextStyle::subheadline, Hv::SystemColor::secondaryLabel));
    intro->addWidget(introColumn, 1, Qt::AlignVCenter);
    column->addLayout(intro);

    QVBoxLayout *cards = nullptr;
    QWidget *cardColumn = onboardingStepColumn(16, &cards);
    QVBoxLayout *features = nullptr;
    QWidget *featureColumn = onboardingStepColumn(12, &features);
    features->addWidget(onboardingFeatureRow(
        QStringLiteral("server.rack"),
        tr("Create Linux VMs and Windows 11 on ARM VMs, run by QEMU on this computer")));
    features->addWidget(onboardingFeatureRow(QStringLiteral("bolt.fill"),
                                             tr("Start from safe defaults and adjust configuration when needed")));
    features->addWidget(onboardingFeatureRow(QStringLiteral("wrench.and.screwdriver.fill"),
                                             tr("Use built-in diagnostics, backups, and recovery workflows")));
    cards->addWidget(onboardingStepCard(featureColumn, tr("What you can do")));

    QVBoxLayout *needs = nullptr;
    QWidget *needsColumn = onboardingStepColumn(8, &needs);
    needs->addWidget(onboardingStepLabel(tr("QEMU for ARM64 guests is required, KVM on an ARM64 computer makes "
                                  "guests fast, and the selected storage location should have enough free "
                                  "space for VM images and downloads."),
                               Hv::TextStyle::subheadline));
    needs->addWidget(onboardingStepLabel(tr("Halvane runs its guests on QEMU, accelerated by KVM where the "
                                  "processor allows it. QEMU, swtpm and the AAVMF firmware come from "
                                  "Debian's packages."),
                               Hv::TextStyle::subheadline, Hv::SystemColor::secondaryLabel));
    if (windowsProblem) {
        QWidget *warning = onboardingStepSymbolLabel(QStringLiteral("exclamationmark.triangle"),
                                                     windowsProblem->localizedReason(),
                                           Hv::SystemColor::orange, Hv::TextStyle::subheadline,
                                           &m_windowsWarning);
        m_windowsWarning->setObjectName(QStringLiteral("windowsWarning"));
        needs->addWidget(warning);
    }
    cards->addWidget(onboardingStepCard(needsColumn, tr("What Halvane needs")));
    column->addWidget(new HvGlassGroup(cardColumn));
}

// Step 2 of 4. Builds one CheckRow per key, one card per host check and a disk card; refresh
// decides which cards and which summary are shown.
CompatibilityCheckView::CompatibilityCheckView(OnboardingViewModel &viewModel, QWidget *parent)
    : OnboardingStepContainer(2, 4, tr("System Compatibility"),
                              tr("Halvane checks your computer before the first VM is created so missing "
                                 "programs, storage or directory issues are visible up front."),
                              new QWidget, parent),
      m_viewModel(viewModel)
{
    QWidget *content = pageContent();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    QVBoxLayout *cards = nullptr;
    QWidget *cardColumn = onboardingStepColumn(16, &cards);
    QVBoxLayout *rows = nullptr;
    QWidget *rowColumn = onboardingStepColumn(8, &rows);
    const QList<QPair<QString, QString>> checks{
        {tr("Virtualization"), OnboardingViewModel::VirtualizationKey},
        {tr("QEMU and Tools"), OnboardingViewModel::EngineKey},
        {tr("Operating System"), OnboardingViewModel::SystemKey},
        {tr("Disk Space"), OnboardingViewModel::DiskKey},
        {tr("Permissions"), OnboardingViewModel::PermissionsKey},
    };
    for (const auto &[title, key] : checks) {
        // A check with no status yet shows as running.
        auto *row = new CheckRow(title, viewModel.checkStatus(key).value_or(CheckStatus::running));
        row->setObjectName(QStringLiteral("checkRow-") + key);
        rows->addWidget(row);
        // m_rows keeps each key with its row, so refresh and row() find a row by its view-model
        // key.
        m_rows.append({key, row});
    }
    cards->addWidget(onboardingStepCard(rowColumn, tr("Compatibility Checks")));

    // One card for each host check that did not pass, saying what it means and what to install.
    const QList<std::tuple<QString, QString, QString>> hostCards{
        {OnboardingViewModel::VirtualizationKey, QStringLiteral("bolt.horizontal.circle"), tr("Virtualization")},
        {OnboardingViewModel::EngineKey, QStringLiteral("shippingbox"), tr("QEMU and Tools")},
        {OnboardingViewModel::SystemKey, QStringLiteral("info.circle"), tr("Operating System")},
    };
    // Each host card starts with an empty message; refresh fills it and hides the card while
    // hostCheckMessage has nothing for its key.
    for (const auto &[key, symbol, title] : hostCards) {
        QVBoxLayout *lines = nullptr;
        QWidget *linesColumn = onboardingStepColumn(6, &lines);
        QLabel *heading = nullptr;
        lines->addWidget(onboardingStepSymbolLabel(symbol, title, Hv::SystemColor::orange, Hv::TextStyle::headline,
                                                   &heading));
        QLabel *message = onboardingStepLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel);
        message->setObjectName(QStringLiteral("hostMessage-") + key);
        // The explanation can be selected with the mouse, so its text can be copied.
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(message);
        QWidget *card = onboardingStepCard(linesColumn);
        card->setObjectName(QStringLiteral("hostCard-") + key);
        cards->addWidget(card);
        m_hostCards.append({key, {card, message}});
    }

    QVBoxLayout *disk = nullptr;
    QWidget *diskColumn = onboardingStepColumn(6, &disk);
    QLabel *diskTitle = nullptr;
    QWidget *diskHeading = onboardingStepSymbolLabel(QStringLiteral("externaldrive.badge.exclamationmark"), tr("Disk Space"),
                                           Hv::SystemColor::orange, Hv::TextStyle::headline, &diskTitle);
    disk->addWidget(diskHeading);
    m_diskMessage = onboardingStepLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel);
    m_diskMessage->setObjectName(QStringLiteral("diskMessage"));
    disk->addWidget(m_diskMessage);
    m_diskCard = onboardingStepCard(diskColumn);
    m_diskCard->setObjectName(QStringLiteral("diskCard"));
    cards->addWidget(m_diskCard);
    column->addWidget(new HvGlassGroup(cardColumn));

    m_summary = onboardingStepLabel(QString());
    m_summary->setObjectName(QStringLiteral("summary"));
    column->addWidget(m_summary);

    // Connected before the first refresh, so no state change after construction is missed.
    connect(&viewModel, &OnboardingViewModel::stateChanged, this, &CompatibilityCheckView::refresh);
    refresh();
}

void CompatibilityCheckView::showEvent(QShowEvent *event)
{
    OnboardingStepContainer::showEvent(event);
    // The checks run again every time the page is shown, not only the first time.
    m_viewModel.runCompatibilityChecks();
}

CheckRow *CompatibilityCheckView::row(const QString &key) const
{
    // Linear search over the rows built in the constructor; an unknown key gives null.
    for (const auto &[rowKey, row] : m_rows) {
        if (rowKey == key)
            return row;
    }
    return nullptr;
}

QWidget *CompatibilityCheckView::diskCard() const
{
    // A hidden card counts as absent, so callers get null rather than a widget they cannot see.
    return m_diskCard->isHidden() ? nullptr : m_diskCard;
}

QWidget *CompatibilityCheckView::hostCard(const QString &key) const
{
    for (const auto &[cardKey, card] : m_hostCards) {
        if (cardKey == key)
            return card.first->isHidden() ? nullptr : card.first;
    }
    return nullptr;
}

QString CompatibilityCheckView::summaryText() const
{
    // Empty while the summary is hidden, whatever text it last held.
    return m_summary->isHidden() ? QString() : m_summary->text();
}

void CompatibilityCheckView::refresh()
{
    for (const auto &[key, row] : std::as_const(m_rows))
        row->setStatus(m_viewModel.checkStatus(key).value_or(CheckStatus::running));

    const std::optional<QString> message = m_viewModel.diskSpaceCompatibilityMessage();
    const std::optional<CheckStatus> disk = m_viewModel.checkStatus(OnboardingViewModel::DiskKey);
    // The disk card needs both a message and a failed or warning status; a message with a passed
    // or missing status stays hidden.
    const bool showsDisk = message && (disk == CheckStatus::failed || disk == CheckStatus::warning);
    m_diskMessage->setText(message.value_or(QString()));
    m_diskCard->setHidden(!showsDisk);
    for (const auto &[key, card] : std::as_const(m_hostCards)) {
        const std::optional<QString> explanation = m_viewModel.hostCheckMessage(key);
        card.second->setText(explanation.value_or(QString()));
        // Each host card is shown exactly when the view model has an explanation for its key.
        card.first->setHidden(!explanation);
    }

    // The all-passed check is tested first; when neither branch holds, the summary is hidden.
    // Font, margins and colour are set in each branch because one label serves both texts, and
    // setForegroundStyle reuses its follower, changing only the colour.
    if (m_viewModel.allChecksPassed()) {
        m_summary->setText(tr("Your computer is compatible!"));
        m_summary->setFont(Hv::font(Hv::TextStyle::headline));
        m_summary->setContentsMargins(0, 4, 0, 0);
        Hv::setForegroundStyle(m_summary, Hv::SystemColor::green);
        m_summary->show();
    } else if (m_viewModel.hasCheckFailures()) {
        m_summary->setText(tr("Some checks failed. You may still be able to use Halvane with limitations."));
        m_summary->setFont(Hv::font(Hv::TextStyle::subheadline));
        m_summary->setContentsMargins(0, 0, 0, 0);
        Hv::setForegroundStyle(m_summary, Hv::SystemColor::orange);
        m_summary->show();
    } else {
        m_summary->hide();
    }
}

// Step 3 of 4. Shows at most the first three legal notices as cards, then one button per notice
// sheet.
RequirementsAndNoticesStepView::RequirementsAndNoticesStepView(OnboardingViewModel &viewModel, QWidget *parent)
    : OnboardingStepContainer(3, 4, tr("Important Notices"),
                              tr("A few things to know before you create your first VM."), new QWidget, parent),
      m_viewModel(viewModel)
{
    QWidget *content = pageContent();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    QVBoxLayout *cards = nullptr;
    QWidget *cardColumn = onboardingStepColumn(12, &cards);
    const QList<NoticeEntry> &notices = ProductInfoCatalog::legalNotices();
    for (qsizetype i = 0; i < notices.size() && i < 3; ++i) {
        QVBoxLayout *texts = nullptr;
        QWidget *textColumn = onboardingStepColumn(4, &texts);
        QLabel *title = onboardingStepLabel(notices.at(i).title, Hv::TextStyle::subheadline);
        // The notice title is set again in DemiBold over its subheadline font.
        title->setFont(Hv::font(Hv::TextStyle::subheadline, QFont::DemiBold));
        texts->addWidget(title);
        texts->addWidget(onboardingStepLabel(notices.at(i).detail, Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel));
        HvCard *card = onboardingStepCard(textColumn);
        card->setObjectName(QStringLiteral("noticeCard"));
        cards->addWidget(card);
    }
    column->addWidget(new HvGlassGroup(cardColumn));

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    const QList<QPair<QString, ProductNoticeSheet>> sheets{
        {tr("System Requirements"), ProductNoticeSheet::systemRequirements},
        {tr("Legal Notices"), ProductNoticeSheet::legalNotices},
        {tr("Open Source Notices"), ProductNoticeSheet::openSource},
    };
    for (const auto &[text, sheet] : sheets) {
        auto *button = new QPushButton(text);
        button->setObjectName(toString(sheet));
        // Auto-default is off, so focusing one of these buttons never makes it the button that
        // Enter presses.
        button->setAutoDefault(false);
        hvSecondaryButtonStyle(button);
        // The structured binding is copied into a plain variable so the lambda can capture it by
        // value.
        const ProductNoticeSheet kind = sheet;
        connect(button, &QPushButton::clicked, this, [this, kind] { showSheet(kind); });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
}

void RequirementsAndNoticesStepView::showSheet(ProductNoticeSheet sheet)
{
    // Opening a sheet while another is tracked schedules the earlier one for deletion, so only the
    // newest is kept in m_activeSheet.
    if (m_activeSheet)
        m_activeSheet->deleteLater();
    // The sheet is parented to the window, not to this page, and deletes itself when closed.
    m_activeSheet = new ProductNoticeSheetView(sheet, m_viewModel.requirementEntries(), window());
    m_activeSheet->setAttribute(Qt::WA_DeleteOnClose);
    m_activeSheet->open();
}

// Step 4 of 4. Shows the storage path, the free space and any warning, with a Change button that
// calls the view model; refresh rewrites all three on each state change.
StorageLocationView::StorageLocationView(OnboardingViewModel &viewModel, QWidget *parent)
    : OnboardingStepContainer(4, 4, tr("Storage Location"),
                              tr("Choose where Halvane should store virtual machines, downloads, logs, and "
                                 "backup metadata."),
                              new QWidget, parent),
      m_viewModel(viewModel)
{
    QWidget *content = pageContent();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);

    QVBoxLayout *cards = nullptr;
    QWidget *cardColumn = onboardingStepColumn(16, &cards);

    QVBoxLayout *current = nullptr;
    QWidget *currentColumn = onboardingStepColumn(12, &current);
    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    // As on the welcome page, the folder symbol is sized to a title3 line inside a fixed-width
    // slot.
    const int side = QFontMetrics(Hv::font(Hv::TextStyle::title3)).height();
    auto *folder = new QLabel;
    hvShowSymbol(folder, QStringLiteral("folder"), side, hvSymbolColor(QPalette::Highlight));
    folder->setFixedWidth(28);
    folder->setAccessibleName(QString());
    row->addWidget(folder, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    // refresh casts m_path back to OnboardingPathLabel, which holds because it is built here.
    auto *path = new OnboardingPathLabel;
    m_path = path;
    m_path->setObjectName(QStringLiteral("storagePath"));
    texts->addWidget(m_path);
    m_space = onboardingStepLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel);
    m_space->setObjectName(QStringLiteral("availableSpace"));
    texts->addWidget(m_space);
    row->addLayout(texts, 1);
    m_change = new QPushButton(tr("Change…"));
    m_change->setObjectName(QStringLiteral("changeStorageLocation"));
    m_change->setAutoDefault(false);
    hvSecondaryButtonStyle(m_change);
    // The button only calls the view model; this page shows the result when refresh runs.
    connect(m_change, &QPushButton::clicked, &viewModel, &OnboardingViewModel::selectStorageLocation);
    row->addWidget(m_change, 0, Qt::AlignTop);
    current->addLayout(row);
    // The warning row starts with empty text; refresh sets the text and shows or hides the row.
    m_warning = onboardingStepSymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(), Hv::SystemColor::orange,
                                Hv::TextStyle::caption, &m_warningText);
    m_warningText->setObjectName(QStringLiteral("storageWarning"));
    current->addWidget(m_warning);
    cards->addWidget(onboardingStepCard(currentColumn, tr("Current Location")));

    QVBoxLayout *guidance = nullptr;
    QWidget *guidanceColumn = onboardingStepColumn(8, &guidance);
    guidance->addWidget(onboardingStepLabel(tr("Virtual machines can grow quickly once system images, Linux installers, "
                                     "diagnostics, and backups are added."),
                                  Hv::TextStyle::subheadline));
    // The recommended size comes from the view model's constant and is formatted as a byte count.
    guidance->addWidget(onboardingStepLabel(tr("Choose a location with at least %1 of free space, or more if you plan "
                                               "to keep multiple VMs at once.")
                                                .arg(OnboardingViewModel::formattedByteCount(
                                                    OnboardingViewModel::RecommendedDiskSpace)),
                                  Hv::TextStyle::subheadline, Hv::SystemColor::secondaryLabel));
    cards->addWidget(onboardingStepCard(guidanceColumn, tr("Guidance")));
    column->addWidget(new HvGlassGroup(cardColumn));

    connect(&viewModel, &OnboardingViewModel::stateChanged, this, &StorageLocationView::refresh);
    refresh();
}

QLabel *StorageLocationView::warningLabel() const
{
    // Returns the text label only while its row is shown.
    return m_warning->isHidden() ? nullptr : m_warningText;
}

void StorageLocationView::refresh()
{
    static_cast<OnboardingPathLabel *>(m_path)->setPath(m_viewModel.storagePath());
    m_space->setText(tr("Available now: %1").arg(OnboardingViewModel::formattedByteCount(m_viewModel.availableSpace())));
    // A path error takes precedence over the unwritable-folder message; with neither, the warning
    // row is hidden.
    if (const auto &error = m_viewModel.storagePathError()) {
        m_warningText->setText(*error);
        m_warning->show();
    } else if (m_viewModel.isStorageLocationUnwritable()) {
        m_warningText->setText(OnboardingViewModel::unwritableFolderMessage());
        m_warning->show();
    } else {
        m_warning->hide();
    }
}

} // namespace halvane
