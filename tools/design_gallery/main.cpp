// The design gallery: every design-system component in each of its states. The toolbar
// switches the appearance, the glass gate and animations. `--screenshot FILE` renders the
// window to a PNG and exits (with `--dark`, `--no-glass` to pick the state), for reviews
// without a display.

#include "core/host/HostSystem.h"
#include "models/RecordValueTypes.h"
#include "views/components/MacSheetLayout.h"
#include "views/designsystem/HvAppearance.h"
#include "views/designsystem/HvBanner.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvColor.h"
#include "views/designsystem/HvFont.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvIdentityGlow.h"
#include "views/designsystem/HvIdentityPalette.h"
#include "views/designsystem/HvMetricTile.h"
#include "views/designsystem/HvOSGlyph.h"
#include "views/designsystem/HvSectionCard.h"
#include "views/designsystem/HvSectionRow.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/designsystem/HvStatusBadge.h"
#include "views/designsystem/HvStepIndicator.h"
#include "views/designsystem/HvTabBar.h"
#include "views/designsystem/HvTextPill.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

using namespace halvane;

namespace {

std::unique_ptr<HostSystem::Override> g_gate;

void setGlass(bool glass)
{
    g_gate.reset();
    HostSystem::Facts facts = HostSystem::current()->facts();
    facts.platformVersion = glass ? QVersionNumber(27, 0) : QVersionNumber(15, 0);
    g_gate = std::make_unique<HostSystem::Override>(facts);
}

void repaintAll(QWidget *root)
{
    root->update();
    const auto children = root->findChildren<QWidget *>();
    for (QWidget *child : children)
        child->update();
}

QLabel *heading(const QString &text)
{
    auto *label = new QLabel(text);
    label->setFont(Hv::font(Hv::TextStyle::title3, QFont::DemiBold));
    return label;
}

QWidget *row(std::initializer_list<QWidget *> widgets, int spacing = 12)
{
    auto *box = new QWidget;
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget *widget : widgets)
        layout->addWidget(widget, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return box;
}

QWidget *column(std::initializer_list<QWidget *> widgets, int spacing = 8)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget *widget : widgets)
        layout->addWidget(widget);
    return box;
}

QLabel *plain(const QString &text)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QWidget *buttonsSection()
{
    auto *prominent = new QPushButton(QStringLiteral("Continue"));
    hvProminentButtonStyle(prominent);
    auto *prominentOff = new QPushButton(QStringLiteral("Restore"));
    hvProminentButtonStyle(prominentOff);
    prominentOff->setEnabled(false);
    auto *secondary = new QPushButton(QStringLiteral("Back"));
    hvSecondaryButtonStyle(secondary);
    auto *small = new QPushButton(QStringLiteral("Cancel"));
    hvSecondaryButtonStyle(small);
    hvSetSmallControlSize(small);
    auto *plainButton = new QPushButton(QStringLiteral("Plain"));
    // The role reaches buttons nested in a marked container.
    auto *nested = row({new QPushButton(QStringLiteral("Nested A")),
                        new QPushButton(QStringLiteral("Nested B"))});
    hvProminentButtonStyle(nested);
    return column({row({prominent, prominentOff, secondary, small, plainButton}), nested});
}

QWidget *bannersSection()
{
    return column(
        {new HvBanner(HvBanner::Kind::error, QStringLiteral("Virtualization is not available on this computer."),
                      QStringLiteral("Details"), [] {}),
         new HvBanner(HvBanner::Kind::warning,
                      QStringLiteral("Battery is low: running VMs will be suspended in 60 seconds "
                                     "unless the computer is connected to power. <b>%1</b> stays literal."),
                      QStringLiteral("Cancel"), [] {}),
         new HvBanner(HvBanner::Kind::info, QStringLiteral("A label without an action shows no button."),
                      QStringLiteral("Ignored"), {})},
        0);
}

QWidget *cardsSection()
{
    auto *titled = new HvCard(plain(QStringLiteral("Cards fill their column; their content stays leading-aligned.")),
                              QStringLiteral("Titled card"));
    auto *untitled = new HvCard(plain(QStringLiteral("An untitled card starts with its content.")));

    auto *section = new HvSectionCard(QStringLiteral("General"));
    section->addRow(new HvSectionRow(QStringLiteral("Name"), {}, false,
                                     new HvSectionValue(QStringLiteral("Ubuntu Server"))));
    section->addRow(new HvSectionRow(
        QStringLiteral("Identifier"),
        QStringLiteral("The VM's identifier never changes, even when it is renamed or moved to another folder."),
        true,
        new HvSectionValue(QStringLiteral("9F2C61A4-3B0E-4D8A-9C71-5E2A08B4F3D7"), true)));
    section->addRow(new HvSectionRow(
        QStringLiteral("Bundle"), {}, true,
        new HvSectionValue(QStringLiteral("/home/user/.local/share/Halvane/VMs/Ubuntu Server.halvanevm/Disk.img"),
                           true)));

    auto *tinted = new QWidget;
    auto *tintedLayout = new QVBoxLayout(tinted);
    tintedLayout->setContentsMargins(16, 16, 16, 16);
    tintedLayout->addWidget(plain(QStringLiteral("A tinted glass card (overall status).")));
    hvGlassCard(tinted, Hv::dynamicSystemColor(Hv::SystemColor::green), 10);

    auto *square = new QWidget;
    auto *squareLayout = new QVBoxLayout(square);
    squareLayout->setContentsMargins(16, 16, 16, 16);
    squareLayout->addWidget(plain(QStringLiteral("Radius 0: square corners.")));
    hvGlassCard(square, 0);

    auto makeChoice = [](const QString &text, bool selected) {
        auto *card = new HvSelectableCard;
        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->addWidget(new HvOSGlyph(QStringLiteral("circle.grid.3x3.fill"), HvIdentityPalette::ubuntu(),
                                        HvOSGlyph::Size::small));
        layout->addWidget(plain(text));
        card->setSelected(selected);
        QObject::connect(card, &HvSelectableCard::clicked, card, [card] { card->setSelected(!card->isSelected()); });
        card->setMinimumWidth(160);
        return card;
    };
    auto *group = new HvGlassGroup(column({titled, untitled, section}, 12));
    return column({group, row({tinted, square}), row({makeChoice(QStringLiteral("Selected choice"), true),
                                                      makeChoice(QStringLiteral("Click to select"), false)})},
                  12);
}

QWidget *badgesSection()
{
    auto *regular = new QWidget;
    auto *regularLayout = new QHBoxLayout(regular);
    regularLayout->setContentsMargins(0, 0, 0, 0);
    auto *compact = new QWidget;
    auto *compactLayout = new QHBoxLayout(compact);
    compactLayout->setContentsMargins(0, 0, 0, 0);
    for (VMStatus status : {VMStatus::stopped, VMStatus::starting, VMStatus::running, VMStatus::paused,
                            VMStatus::error}) {
        regularLayout->addWidget(HvStatusBadge::forStatus(status));
        compactLayout->addWidget(HvStatusBadge::forStatus(status, true));
    }
    regularLayout->addWidget(new HvStatusBadge(QString(), Hv::dynamicSystemColor(Hv::SystemColor::blue)));
    regularLayout->addStretch(1);
    compactLayout->addStretch(1);
    auto *pills = row({new HvTextPill(QStringLiteral("Passed"), Hv::dynamicSystemColor(Hv::SystemColor::green)),
                       new HvTextPill(QStringLiteral("Warning"), Hv::dynamicSystemColor(Hv::SystemColor::orange)),
                       new HvTextPill(QStringLiteral("Failed"), Hv::dynamicSystemColor(Hv::SystemColor::red)),
                       new HvTextPill(QStringLiteral("Checking"), Hv::dynamicSystemColor(Hv::SystemColor::secondaryLabel)),
                       new HvTextPill(QString(), Hv::dynamicSystemColor(Hv::SystemColor::blue))});
    return column({regular, compact, pills});
}

QWidget *metricsSection()
{
    auto *tiles = new QWidget;
    auto *layout = new QHBoxLayout(tiles);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(new HvMetricTile(QStringLiteral("Processors"), QStringLiteral("4"), QStringLiteral("cores"),
                                       std::nullopt, HvColor::brand()));
    layout->addWidget(new HvMetricTile(QStringLiteral("Memory"), QStringLiteral("8"), QStringLiteral("GB"), 0.5,
                                       HvColor::brand()));
    layout->addWidget(new HvMetricTile(QStringLiteral("Disk"), QStringLiteral("61.2"), QStringLiteral("of 64 GB"),
                                       0.956, Hv::dynamicSystemColor(Hv::SystemColor::orange)));
    layout->addWidget(new HvMetricTile(QStringLiteral("Snapshots"), QStringLiteral("0"), std::nullopt, 0.0,
                                       HvColor::brand()));
    auto *narrow = new HvMetricTile(QStringLiteral("Long value"), QStringLiteral("123,456,789,012"),
                                    QStringLiteral("bytes"), std::nan(""), HvColor::brand());
    narrow->setFixedWidth(120);
    auto *over = new HvMetricTile(QStringLiteral("Over full"), QStringLiteral("150"), QStringLiteral("%"), 1.5,
                                  HvColor::brand());
    over->setFixedWidth(120);
    return column({tiles, row({narrow, over}, 24)});
}

QWidget *glyphsSection()
{
    struct Entry
    {
        const char *symbol;
        const HvIdentityPalette &palette;
    };
    const Entry entries[] = {
        {"circle.grid.3x3.fill", HvIdentityPalette::ubuntu()},
        {"shippingbox.fill", HvIdentityPalette::debian()},
        {"sparkles.rectangle.stack.fill", HvIdentityPalette::fedora()},
        {"leaf.fill", HvIdentityPalette::alpine()},
        {"server.rack", HvIdentityPalette::genericLinux()},
        {"pc", HvIdentityPalette::windows()},
        {"apple.logo", HvIdentityPalette::macOS()},
        {"no.such.symbol", HvIdentityPalette::genericLinux()},
    };
    auto *grid = new QWidget;
    auto *layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 16);
    layout->setHorizontalSpacing(24);
    layout->setVerticalSpacing(20);
    int index = 0;
    for (const Entry &entry : entries) {
        layout->addWidget(new HvOSGlyph(QString::fromLatin1(entry.symbol), entry.palette, HvOSGlyph::Size::small),
                          0, index, Qt::AlignCenter);
        layout->addWidget(new HvOSGlyph(QString::fromLatin1(entry.symbol), entry.palette, HvOSGlyph::Size::large),
                          1, index, Qt::AlignCenter);
        ++index;
    }
    layout->setColumnStretch(index, 1);

    auto *header = new QWidget;
    header->setMinimumHeight(140);
    new HvIdentityGlow(HvIdentityPalette::ubuntu(), header);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(24, 24, 24, 24);
    headerLayout->setSpacing(16);
    headerLayout->addWidget(new HvOSGlyph(QStringLiteral("circle.grid.3x3.fill"), HvIdentityPalette::ubuntu(),
                                          HvOSGlyph::Size::large));
    auto *name = new QLabel(QStringLiteral("Ubuntu Server"));
    name->setFont(HvFont::heroTitle());
    headerLayout->addWidget(name);
    headerLayout->addWidget(HvStatusBadge::forStatus(VMStatus::running));
    headerLayout->addStretch(1);
    return column({grid, header});
}

QWidget *stepsSection()
{
    const QStringList labels = {QStringLiteral("Operating System"), QStringLiteral("Resources"),
                                QStringLiteral("Storage"), QStringLiteral("Summary")};
    auto *container = new QWidget;
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    for (int index : {-1, 0, 2, 4}) {
        layout->addWidget(new HvStepIndicator(4, index, labels.mid(0, 3), HvStepIndicator::Style::numbered),
                          0, Qt::AlignLeft);
    }
    auto *dots = new HvStepIndicator(4, 1, {}, HvStepIndicator::Style::dots);
    auto *clickable = new HvStepIndicator(4, 1, labels, HvStepIndicator::Style::numbered,
                                          [dots](int index) { dots->setCurrentIndex(index); });
    layout->addWidget(clickable, 0, Qt::AlignLeft);
    layout->addWidget(dots, 0, Qt::AlignLeft);
    layout->addWidget(new HvStepIndicator(4, 4, {}, HvStepIndicator::Style::dots), 0, Qt::AlignLeft);
    return container;
}

QWidget *tabsSection()
{
    auto *bar = new HvTabBar({{0, QStringLiteral("Overview"), std::nullopt},
                              {1, QStringLiteral("Display"), std::nullopt},
                              {2, QStringLiteral("Shared Folders"), 2},
                              {3, QStringLiteral("Snapshots"), 12},
                              {4, QStringLiteral("Logs"), 0}},
                             0);
    auto *none = new HvTabBar({{0, QStringLiteral("Overview"), std::nullopt}, {1, QStringLiteral("Logs"), 3}}, 7);
    return column({bar, none}, 16);
}

QWidget *sheetSection(QWidget *window)
{
    auto *open = new QPushButton(QStringLiteral("Open Sheet…"));
    open->setObjectName(QStringLiteral("openSheet"));
    hvSecondaryButtonStyle(open);
    QObject::connect(open, &QPushButton::clicked, window, [window] {
        auto *dialog = new QDialog(window);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto *footer = new QWidget;
        auto *footerLayout = new QHBoxLayout(footer);
        footerLayout->setContentsMargins(0, 0, 0, 0);
        footerLayout->setSpacing(12);
        footerLayout->addStretch(1);
        auto *cancel = new QPushButton(QStringLiteral("Cancel"));
        auto *restore = new QPushButton(QStringLiteral("Restore"));
        hvProminentButtonStyle(restore);
        restore->setDefault(true);
        footerLayout->addWidget(cancel);
        footerLayout->addWidget(restore);
        QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
        QObject::connect(restore, &QPushButton::clicked, dialog, &QDialog::accept);
        auto *content = new QWidget;
        auto *contentLayout = new QVBoxLayout(content);
        contentLayout->setContentsMargins(24, 24, 24, 24);
        contentLayout->addWidget(plain(QStringLiteral("The sheet pads its own content.")));
        auto *layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new MacSheetLayout(
            QStringLiteral("Restore Backup"),
            QStringLiteral("The backup is restored as a new virtual machine. Choose the name it will have in "
                           "your library; the original stays untouched."),
            QStringLiteral("arrow.counterclockwise.circle"), content, footer));
        dialog->setFixedWidth(440);
        dialog->show();
    });
    return row({open});
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvane Design Gallery"));
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption screenshot(QStringLiteral("screenshot"), QStringLiteral("Render to a PNG and exit."),
                                        QStringLiteral("file"));
    const QCommandLineOption dark(QStringLiteral("dark"), QStringLiteral("Start in the dark appearance."));
    const QCommandLineOption light(QStringLiteral("light"), QStringLiteral("Start in the light appearance."));
    const QCommandLineOption noGlass(QStringLiteral("no-glass"), QStringLiteral("Start with the glass gate closed."));
    const QCommandLineOption sheet(QStringLiteral("sheet"),
                                   QStringLiteral("With --screenshot: render the sample sheet instead."));
    parser.addOptions({screenshot, dark, light, noGlass, sheet});
    parser.process(app);

    HvAppearance &appearance = HvAppearance::shared();
    appearance.install();
    if (parser.isSet(dark))
        appearance.setPreference(HvAppearance::Preference::dark);
    else if (parser.isSet(light))
        appearance.setPreference(HvAppearance::Preference::light);
    setGlass(!parser.isSet(noGlass));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Halvane Design Gallery"));
    auto *toolbar = window.addToolBar(QStringLiteral("Options"));
    toolbar->setMovable(false);
    auto *appearanceChoice = new QComboBox;
    appearanceChoice->addItems({QStringLiteral("Follow Desktop"), QStringLiteral("Light"), QStringLiteral("Dark")});
    appearanceChoice->setCurrentIndex(int(appearance.preference()));
    toolbar->addWidget(new QLabel(QStringLiteral(" Appearance ")));
    toolbar->addWidget(appearanceChoice);
    auto *glass = new QCheckBox(QStringLiteral("Glass"));
    glass->setChecked(!parser.isSet(noGlass));
    toolbar->addSeparator();
    toolbar->addWidget(glass);
    auto *animations = new QCheckBox(QStringLiteral("Animations"));
    animations->setChecked(Hv::animationsEnabled());
    toolbar->addWidget(animations);

    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    const std::pair<const char *, QWidget *> sections[] = {
        {"Buttons", buttonsSection()},
        {"Banners", bannersSection()},
        {"Cards and surfaces", cardsSection()},
        {"Status badges and text pills", badgesSection()},
        {"Metric tiles", metricsSection()},
        {"OS glyphs and identity glow", glyphsSection()},
        {"Step indicators", stepsSection()},
        {"Tab bars", tabsSection()},
        {"Sheet layout", sheetSection(&window)},
    };
    for (const auto &[title, widget] : sections) {
        layout->addWidget(heading(QString::fromLatin1(title)));
        layout->addWidget(widget);
    }
    layout->addStretch(1);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(page);
    hvScrollEdgeEffect(scroll);
    window.setCentralWidget(scroll);

    QObject::connect(appearanceChoice, &QComboBox::currentIndexChanged, &window, [&](int index) {
        appearance.setPreference(HvAppearance::Preference(index));
    });
    QObject::connect(glass, &QCheckBox::toggled, &window, [&](bool on) {
        setGlass(on);
        repaintAll(&window);
    });
    QObject::connect(animations, &QCheckBox::toggled, &window,
                     [](bool on) { Hv::setAnimationsEnabledOverride(on); });

    if (parser.isSet(screenshot) && parser.isSet(sheet)) {
        window.resize(800, 600);
        window.show();
        window.findChild<QPushButton *>(QStringLiteral("openSheet"))->click();
        QApplication::processEvents();
        auto *dialog = window.findChild<QDialog *>();
        dialog->adjustSize();
        QApplication::processEvents();
        const bool saved = dialog->grab().save(parser.value(screenshot));
        g_gate.reset();
        return saved ? 0 : 1;
    }
    if (parser.isSet(screenshot)) {
        window.resize(1100, 100);
        window.show();
        page->adjustSize();
        window.resize(1100, page->sizeHint().height() + toolbar->height() + 8);
        QApplication::processEvents();
        const bool saved = window.grab().save(parser.value(screenshot));
        g_gate.reset();
        return saved ? 0 : 1;
    }
    window.resize(1100, 900);
    window.show();
    const int result = app.exec();
    g_gate.reset();
    return result;
}
