/*
 * Builds the wizard's first page inside a scroll area and rebuilds it from the model whenever the
 * model changes. refresh empties the page layout and recreates everything from the model: the
 * heading texts, the row of guest-system cards, the notes on why macOS or Windows cannot be
 * chosen, and one section for the selected system. Model change signals go through
 * scheduleRefresh, which folds a burst of them into one queued refresh, so a card is never deleted
 * inside its own click handler. Card clicks only write to the model; the page redraws when the
 * model signals the change. Cards carry object names built from rawValue, which is how osCard and
 * distributionCard find them after each rebuild.
 */
#include "views/vmmanagement/Step1OSView.h"

#include "engine/qemu/WindowsDriversDisc.h"
#include "viewmodels/CreateVMWizardViewModel.h"
#include "views/components/DesktopOpener.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace halvane {

namespace {

// The symbol name and title a card shows; OS cards and distribution cards both use it.
struct Step1CardFace
{
    QString symbol;
    QString title;
};

// The windows case breaks out of the switch to the final return, so Windows and any value outside
// the listed cases both get the Windows face.
Step1CardFace step1OSFace(VMOSType os)
{
    switch (os) {
    case VMOSType::macOS:
        return {QStringLiteral("apple.logo"), QStringLiteral("macOS")};
    case VMOSType::linux:
        return {QStringLiteral("server.rack"), QStringLiteral("Linux")};
    case VMOSType::windows:
        break;
    }
    return {QStringLiteral("pc"), QStringLiteral("Windows")};
}

// Alpine falls through to the final return, so it also serves as the face for any value outside
// the listed cases.
Step1CardFace step1DistributionFace(LinuxDistribution distribution)
{
    switch (distribution) {
    case LinuxDistribution::ubuntu:
        return {QStringLiteral("circle.grid.3x3.fill"), QStringLiteral("Ubuntu")};
    case LinuxDistribution::debian:
        return {QStringLiteral("shippingbox.fill"), QStringLiteral("Debian")};
    case LinuxDistribution::fedora:
        return {QStringLiteral("sparkles.rectangle.stack.fill"), QStringLiteral("Fedora")};
    case LinuxDistribution::alpine:
        break;
    }
    return {QStringLiteral("leaf.fill"), QStringLiteral("Alpine")};
}

// The card's icon is tinted with the highlight colour when the card is selected and with the
// secondary label colour otherwise, so a rebuild after a selection change recolours it.
QLabel *step1SymbolLabel(const QString &symbol, int side, bool selected, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("cardSymbol"));
    hvShowSymbol(label, symbol, side,
                 selected ? hvSymbolColor(QPalette::Highlight) : hvSymbolColor(Hv::SystemColor::secondaryLabel));
    // The card itself carries the title as its accessible name, so the icon adds nothing for
    // assistive tools.
    label->setAccessibleName(QString()); // decoration only
    return label;
}

// A wrapped plain-text label. Hv::font gets the weight argument only when it differs from Normal;
// otherwise the style's default font is used.
QLabel *step1Text(const QString &text, Hv::TextStyle style, Hv::SystemColor color, QWidget *parent,
                  QFont::Weight weight = QFont::Normal)
{
    auto *label = new QLabel(text, parent);
    // Plain text, so no model-supplied string, such as an installer description, is read as
    // rich-text markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(weight == QFont::Normal ? Hv::font(style) : Hv::font(style, weight));
    Hv::setForegroundStyle(label, color);
    return label;
}

} // namespace

// The outer layout and the scroll area are made once. Only m_page's layout is emptied and
// refilled, by refresh.
Step1OSView::Step1OSView(CreateVMWizardViewModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("systemStep"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    // A resizable widget follows the viewport's width. With the horizontal bar turned off, long
    // labels wrap instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    m_page = new QWidget;
    scroll->setWidget(m_page);
    auto *layout = new QVBoxLayout(m_page);
    layout->setSpacing(20);

    using Model = CreateVMWizardViewModel;
    // Every model signal that changes what this page shows leads to scheduleRefresh rather than a
    // direct rebuild.
    for (const auto signal : {&Model::selectedOSChanged, &Model::selectedLinuxDistributionChanged,
                              &Model::windowsISOPathChanged, &Model::windowsMediaStatusChanged,
                              &Model::windowsAutoSetupChanged})
        connect(&m_model, signal, this, &Step1OSView::scheduleRefresh);
    // The first build runs at once, so the page is filled as soon as it is constructed;
    // m_refreshScheduled is still false.
    refresh();
}

void Step1OSView::scheduleRefresh()
{
    // The change may come from a click on a card that the rebuild replaces: rebuild once the
    // click is over, once for a burst of changes.
    if (m_refreshScheduled)
        return;
    // The flag is cleared at the start of refresh. Three signals from one click queue a single
    // refresh, and a change after that refresh has begun queues another.
    m_refreshScheduled = true;
    QMetaObject::invokeMethod(this, &Step1OSView::refresh, Qt::QueuedConnection);
}

// Finds the card by the object name makeOSCard gives it, searching m_page's descendants, so after
// a rebuild it returns the new card. The Windows card is not added while Windows is unavailable,
// so the lookup then returns null.
HvSelectableCard *Step1OSView::osCard(VMOSType os) const
{
    return m_page->findChild<HvSelectableCard *>(QStringLiteral("osCard-") + rawValue(os));
}

// Distribution cards exist only while the Linux section is shown; for any other system this
// returns null.
HvSelectableCard *Step1OSView::distributionCard(LinuxDistribution distribution) const
{
    return m_page->findChild<HvSelectableCard *>(QStringLiteral("distributionCard-") + rawValue(distribution));
}

void Step1OSView::refresh()
{
    // Cleared before anything else, so a model change made during the rebuild queues a new pass.
    m_refreshScheduled = false;
    auto *layout = static_cast<QVBoxLayout *>(m_page->layout());
    // takeAt(0) until the layout is empty removes every item. Deleting an item's widget also
    // deletes the cards and sections inside it. The stretch item added last has no widget, and
    // deleting a null pointer does nothing.
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->addWidget(step1Text(tr("Choose Operating System"), Hv::TextStyle::title2, Hv::SystemColor::primaryLabel,
                                m_page, QFont::DemiBold));
    layout->addWidget(step1Text(tr("Select the type of operating system for your virtual machine."),
                                Hv::TextStyle::body, Hv::SystemColor::secondaryLabel, m_page));

    // Read once and used twice, to leave out the Windows card and to show its reason, so the card
    // and the reason never disagree.
    const std::optional<WindowsGuestAvailability::Unavailable> unavailable = m_model.windowsUnavailableReason();
    auto *cards = new QWidget(m_page);
    cards->setObjectName(QStringLiteral("osCards"));
    auto *row = new QHBoxLayout(cards);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    // Each card has stretch 1, so the cards share the width evenly: halves when Windows is left
    // out, thirds when it is shown.
    row->addWidget(makeOSCard(VMOSType::macOS, cards), 1);
    row->addWidget(makeOSCard(VMOSType::linux, cards), 1);
    if (!unavailable)
        row->addWidget(makeOSCard(VMOSType::windows, cards), 1);
    layout->addWidget(cards);
    // The macOS card stays in the row but disabled (see makeOSCard); this adds its reason as a
    // line under the cards as well.
    if (const std::optional<QString> &macOS = m_model.macOSUnavailableReason()) {
        auto *reason = new SymbolTextLabel(QStringLiteral("info.circle"), *macOS, Hv::TextStyle::caption,
                                           Hv::SystemColor::secondaryLabel, m_page);
        reason->setObjectName(QStringLiteral("macOSUnavailableReason"));
        layout->addWidget(reason);
    }
    // What is missing for Windows guests is a package away here: every reason is worth saying.
    if (unavailable) {
        auto *reason = new SymbolTextLabel(QStringLiteral("info.circle"), unavailable->localizedReason(),
                                           Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_page);
        reason->setObjectName(QStringLiteral("windowsUnavailableReason"));
        layout->addWidget(reason);
    }

    // One section for the selected system. m_section is replaced on each rebuild and is what
    // systemSection returns.
    switch (m_model.selectedOS()) {
    case VMOSType::windows:
        m_section = makeWindowsSection(m_page);
        break;
    case VMOSType::linux:
        m_section = makeLinuxSection(m_page);
        break;
    case VMOSType::macOS:
        m_section = new SymbolTextLabel(QStringLiteral("arrow.down.circle"),
                                        tr("Halvane will download the latest supported macOS IPSW automatically."),
                                        Hv::TextStyle::subheadline, Hv::SystemColor::secondaryLabel, m_page);
        m_section->setObjectName(QStringLiteral("macOSSection"));
        break;
    }
    layout->addWidget(m_section);
    // The stretch takes any spare height, so the content stays at the top of a tall window.
    layout->addStretch(1);
}

// An OS card: its icon, its title, and for an unavailable macOS a note, with the title in
// secondary colour unless the card is selected.
QWidget *Step1OSView::makeOSCard(VMOSType os, QWidget *parent)
{
    const Step1CardFace face = step1OSFace(os);
    const bool selected = m_model.selectedOS() == os;
    auto *card = new HvSelectableCard(parent);
    card->setObjectName(QStringLiteral("osCard-") + rawValue(os));
    card->setSelected(selected);
    card->setMinimumHeight(150);
    card->setAccessibleName(face.title);
    auto *stack = new QVBoxLayout(card);
    stack->setSpacing(16);
    stack->setAlignment(Qt::AlignCenter);
    // The icon is one and a half times the largeTitle line height in integer arithmetic; for
    // example, a height of 41 gives 41 * 3 / 2 = 61.
    stack->addWidget(step1SymbolLabel(face.symbol, QFontMetrics(Hv::font(Hv::TextStyle::largeTitle)).height() * 3 / 2,
                                      selected, card),
                     0, Qt::AlignHCenter);
    QLabel *title = step1Text(face.title, Hv::TextStyle::headline,
                              selected ? Hv::SystemColor::primaryLabel : Hv::SystemColor::secondaryLabel, card);
    title->setObjectName(QStringLiteral("cardTitle"));
    title->setAlignment(Qt::AlignHCenter);
    stack->addWidget(title, 0, Qt::AlignHCenter);
    // The disabled macOS card returns before its clicked handler is connected, so it can never
    // change the selected system.
    if (os == VMOSType::macOS && m_model.macOSUnavailableReason()) {
        // Shown so the user knows it exists, but it cannot be chosen on this computer.
        QLabel *note = step1Text(tr("Needs a Mac"), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, card);
        note->setObjectName(QStringLiteral("cardNote"));
        note->setAlignment(Qt::AlignHCenter);
        stack->addWidget(note, 0, Qt::AlignHCenter);
        card->setEnabled(false);
        // The tooltip and the accessible description both repeat the reason that is shown under
        // the cards.
        card->setToolTip(*m_model.macOSUnavailableReason());
        card->setAccessibleDescription(*m_model.macOSUnavailableReason());
        return card;
    }
    // Choosing the selected card again sets the same value again: the model reacts each time.
    connect(card, &HvSelectableCard::clicked, this, [this, os] { m_model.setSelectedOS(os); });
    return card;
}

// A distribution card. Its icon is one title2 line high, its contents sit at the top left, and its
// title stays in primary colour whether or not the card is selected, unlike the OS cards.
QWidget *Step1OSView::makeDistributionCard(LinuxDistribution distribution, QWidget *parent)
{
    const Step1CardFace face = step1DistributionFace(distribution);
    const bool selected = m_model.selectedLinuxDistribution() == distribution;
    auto *card = new HvSelectableCard(parent);
    card->setObjectName(QStringLiteral("distributionCard-") + rawValue(distribution));
    card->setSelected(selected);
    card->setMinimumHeight(118);
    card->setAccessibleName(face.title);
    auto *stack = new QVBoxLayout(card);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(10);
    stack->setAlignment(Qt::AlignTop | Qt::AlignLeading);
    stack->addWidget(step1SymbolLabel(face.symbol, QFontMetrics(Hv::font(Hv::TextStyle::title2)).height(), selected,
                                      card));
    QLabel *name = step1Text(face.title, Hv::TextStyle::headline, Hv::SystemColor::primaryLabel, card);
    name->setObjectName(QStringLiteral("cardTitle"));
    stack->addWidget(name);
    stack->addWidget(step1Text(subtitle(distribution), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, card));
    connect(card, &HvSelectableCard::clicked, this,
            [this, distribution] { m_model.setSelectedLinuxDistribution(distribution); });
    return card;
}

// One card per entry of allLinuxDistributions, all given equal width. The installer description
// under them follows the selected distribution and changes on the next rebuild.
QWidget *Step1OSView::makeLinuxSection(QWidget *parent)
{
    auto *section = new QWidget(parent);
    section->setObjectName(QStringLiteral("linuxSection"));
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(step1Text(tr("Choose Linux Distribution"), Hv::TextStyle::headline,
                                Hv::SystemColor::primaryLabel, section));
    auto *cards = new QWidget(section);
    auto *row = new QHBoxLayout(cards);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    for (const LinuxDistribution distribution : allLinuxDistributions)
        row->addWidget(makeDistributionCard(distribution, cards), 1);
    layout->addWidget(cards);
    QLabel *description = step1Text(installerDescription(m_model.selectedLinuxDistribution()),
                                    Hv::TextStyle::subheadline, Hv::SystemColor::secondaryLabel, section);
    description->setObjectName(QStringLiteral("installerDescription"));
    layout->addWidget(description);
    return section;
}

// The Windows installer section: the download notice and link, the disc picker, a line for the
// disc's read status, the licence note, and the drivers disc warning or hint.
QWidget *Step1OSView::makeWindowsSection(QWidget *parent)
{
    using Status = CreateVMWizardViewModel::WindowsMediaStatus;
    auto *section = new QWidget(parent);
    section->setObjectName(QStringLiteral("windowsSection"));
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(step1Text(tr("Windows Installer"), Hv::TextStyle::headline, Hv::SystemColor::primaryLabel, section));
    layout->addWidget(step1Text(tr("Halvane does not include or download Windows. Download the Windows 11 ARM64 disc "
                                   "image (ISO) from Microsoft, then choose the file here."),
                                Hv::TextStyle::subheadline, Hv::SystemColor::secondaryLabel, section));

    auto *link = new QPushButton(hvSymbolIcon(QStringLiteral("arrow.up.right.square")),
                                 tr("Open Microsoft's download page"), section);
    link->setObjectName(QStringLiteral("downloadPageLink"));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setFont(Hv::font(Hv::TextStyle::subheadline));
    // The tooltip shows the address of the download page before the user opens it.
    link->setToolTip(CreateVMWizardViewModel::windowsDownloadPageURL().toString());
    connect(link, &QPushButton::clicked, this,
            [] { DesktopOpener::shared().open(CreateVMWizardViewModel::windowsDownloadPageURL()); });
    layout->addWidget(link, 0, Qt::AlignLeading);

    auto *picker = new QWidget(section);
    auto *pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(8);
    // The field only shows the model's path. The Choose button leads to selectWindowsISO, and the
    // new path comes back through windowsISOPathChanged and a rebuild.
    auto *field = new QLineEdit(m_model.windowsISOPath(), picker);
    field->setObjectName(QStringLiteral("windowsISOField"));
    field->setPlaceholderText(tr("No installer selected"));
    field->setEnabled(false); // shows the chosen path only
    pickerRow->addWidget(field, 1);
    auto *choose = new QPushButton(tr("Choose\u2026"), picker);
    choose->setObjectName(QStringLiteral("chooseWindowsISOButton"));
    // Not auto-default, so it cannot become the default button when the page sits in a dialog.
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, [this] { m_model.selectWindowsISO(); });
    pickerRow->addWidget(choose);
    layout->addWidget(picker);

    // Neither none nor ready adds anything here. reading adds a busy bar. unreadable and
    // wrongArchitecture share the object name windowsMediaStatus, so one lookup finds whichever is
    // shown.
    switch (m_model.windowsMediaStatus()) {
    case Status::none:
    case Status::ready:
        break;
    case Status::reading: {
        auto *busy = new QProgressBar(section);
        busy->setObjectName(QStringLiteral("windowsMediaReading"));
        // A range of 0 to 0 turns the bar into a busy indicator with no progress value.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setMaximumWidth(120);
        layout->addWidget(busy);
        break;
    }
    case Status::unreadable: {
        auto *note = new SymbolTextLabel(
            QStringLiteral("info.circle"),
            tr("Halvane could not read the list of Windows editions on this disc. You can still install from it; "
               "Windows Setup will ask for the edition and language."),
            Hv::TextStyle::footnote, Hv::SystemColor::secondaryLabel, section);
        note->setObjectName(QStringLiteral("windowsMediaStatus"));
        layout->addWidget(note);
        break;
    }
    case Status::wrongArchitecture: {
        auto *warning = new SymbolTextLabel(
            QStringLiteral("exclamationmark.triangle.fill"),
            tr("This disc is not the ARM64 version of Windows 11, so it cannot start on this computer. Download the ARM64 "
               "disc image from Microsoft's page above."),
            Hv::TextStyle::footnote, Hv::SystemColor::orange, section);
        warning->setObjectName(QStringLiteral("windowsMediaStatus"));
        layout->addWidget(warning);
        break;
    }
    }

    auto *licence = new SymbolTextLabel(
        QStringLiteral("info.circle"),
        tr("You need your own valid Windows licence. Halvane does not supply, sell, or activate Windows."),
        Hv::TextStyle::footnote, Hv::SystemColor::secondaryLabel, section);
    licence->setObjectName(QStringLiteral("licenceNote"));
    layout->addWidget(licence);
    // Halvane brings no drivers disc: without one of the user's (or the system's), Windows
    // installs without its network, whichever way it is set up.
    const std::optional<WindowsDriversDisc> driversDisc = WindowsDriversDisc::locate();
    // With no drivers disc, the page shows the orange warning. With a disc and automatic setup
    // off, it shows the network-page hint. With a disc and automatic setup on, it shows neither.
    // Both labels are named driverHint. locate runs again on every rebuild while Windows is
    // selected.
    if (!driversDisc) {
        auto *missing = new SymbolTextLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                            WindowsDriversDisc::missingExplanation(), Hv::TextStyle::footnote,
                                            Hv::SystemColor::orange, section);
        missing->setObjectName(QStringLiteral("driverHint"));
        layout->addWidget(missing);
    } else if (!m_model.windowsAutoSetup()) {
        auto *hint = new SymbolTextLabel(QStringLiteral("opticaldisc"), WindowsDriversDisc::networkPageHint(driversDisc),
                                         Hv::TextStyle::footnote, Hv::SystemColor::secondaryLabel, section);
        hint->setObjectName(QStringLiteral("driverHint"));
        layout->addWidget(hint);
    }
    return section;
}

} // namespace halvane
