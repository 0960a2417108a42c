/*
 * Builds the design gallery, a single page that shows each design-system widget and the standard
 * controls in their visible states, one section under each heading. Small helpers make headings,
 * rows, columns and wrapped plain labels. Each section function returns a freshly built widget
 * tree with no parent, which designGalleryPage then reparents into its vertical layout. Only the
 * sheet section needs the window: it becomes the parent of each dialog the section opens and the
 * context of the button's connection. All sections are built when the page is created, in the
 * order of the sections table.
 */
#include "DesignGalleryPage.h"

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
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>

namespace halvane {

namespace {

// Section title in the title3 text style at demi-bold weight. It is returned without a parent, so
// the layout it is added to takes ownership.
QLabel *heading(const QString &text)
{
    auto *label = new QLabel(text);
    label->setFont(Hv::font(Hv::TextStyle::title3, QFont::DemiBold));
    return label;
}

// Lays the widgets out side by side with no margins, each centred vertically. A trailing stretch
// packs them at the leading edge instead of spreading them across the width. The widgets become
// children of the returned box once they are added to its layout.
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

// Stacks the widgets with no margins and no trailing stretch, so the column takes its children's
// natural heights and leaves any spare space to its parent.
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

// Wrapping label that shows its text literally, so text that looks like markup is never rendered
// as rich text.
QLabel *plain(const QString &text)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Shows each button style side by side: prominent enabled and disabled, secondary, secondary at
// the small control size, and an unstyled button for comparison.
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
    // The nested pair forms a second line of the column, below the main row of buttons.
    return column({row({prominent, prominentOff, secondary, small, plainButton}), nested});
}

// Every standard control the windows use, in each state it can be seen in: off and on,
// empty (its placeholder) and filled, enabled and disabled. On a card as well as on the window,
// since cards paint a surface of their own.
QWidget *controlsSection(bool onCard)
{
    // Both copies of this section use the same base names. On a card every object name gains the
    // suffix Card, for example checkOff becomes checkOffCard, so the two copies can be looked up
    // separately.
    const QString suffix = onCard ? QStringLiteral("Card") : QString();
    // Sets the suffixed object name and returns the widget, so each factory below can end by
    // passing its widget through.
    const auto named = [&suffix](QWidget *widget, const QString &name) {
        widget->setObjectName(name + suffix);
        return widget;
    };
    const auto checkBox = [&](const QString &text, bool checked, bool enabled, const QString &name) {
        auto *box = new QCheckBox(text);
        box->setChecked(checked);
        box->setEnabled(enabled);
        return named(box, name);
    };
    const auto radio = [&](const QString &text, bool checked, bool enabled, const QString &name) {
        auto *button = new QRadioButton(text);
        button->setChecked(checked);
        button->setEnabled(enabled);
        // Auto-exclusivity is off, so the radio buttons in one row can be shown checked and
        // unchecked independently instead of acting as one group in which only a single button
        // stays on.
        button->setAutoExclusive(false);
        return named(button, name);
    };
    // The windows' switches ("Start when Halvane opens", Settings' toggles) are check boxes
    // whose label stands beside them.
    const auto field = [&](const QString &text, const QString &placeholder, bool enabled, const QString &name) {
        auto *edit = new QLineEdit(text);
        edit->setPlaceholderText(placeholder);
        edit->setEnabled(enabled);
        edit->setMinimumWidth(160);
        return named(edit, name);
    };
    const auto area = [&](const QString &text, const QString &placeholder, bool enabled, const QString &name) {
        auto *edit = new QPlainTextEdit(text);
        edit->setPlaceholderText(placeholder);
        edit->setEnabled(enabled);
        // A fixed 200 by 64 size keeps the three text areas the same size whether they are empty
        // or filled.
        edit->setFixedSize(200, 64);
        return named(edit, name);
    };
    const auto spin = [&](bool enabled, const QString &name) {
        auto *box = new QSpinBox;
        // The range 1 to 16 with value 4 and a unit suffix shows both the number and its suffix in
        // the box.
        box->setRange(1, 16);
        box->setValue(4);
        box->setSuffix(QStringLiteral(" cores"));
        box->setEnabled(enabled);
        return named(box, name);
    };
    const auto combo = [&](bool editable, bool enabled, const QString &name) {
        auto *box = new QComboBox;
        box->addItems({QStringLiteral("Shared (NAT)"), QStringLiteral("Bridged"), QStringLiteral("Host Only")});
        // Editable and non-editable combo boxes are both built, each with the same three items.
        box->setEditable(editable);
        box->setEnabled(enabled);
        return named(box, name);
    };
    const auto slider = [&](int value, bool enabled, const QString &name) {
        auto *bar = new QSlider(Qt::Horizontal);
        bar->setRange(0, 100);
        bar->setValue(value);
        bar->setEnabled(enabled);
        bar->setFixedWidth(160);
        return named(bar, name);
    };
    // Seven rows: check boxes, check boxes in the switch role, radio buttons, line fields, text
    // areas, spin and combo boxes, then sliders. An empty text ({}) shows the placeholder state,
    // and the disabled variants pass false for enabled.
    auto *content = column(
        {row({checkBox(QStringLiteral("Favorite"), false, true, QStringLiteral("checkOff")),
              checkBox(QStringLiteral("Checked"), true, true, QStringLiteral("checkOn")),
              checkBox(QStringLiteral("Disabled"), false, false, QStringLiteral("checkOffDisabled")),
              checkBox(QStringLiteral("Disabled, checked"), true, false, QStringLiteral("checkOnDisabled"))}),
         row({checkBox(QStringLiteral("Start when Halvane opens"), false, true, QStringLiteral("switchOff")),
              checkBox(QStringLiteral("Use the Super key as Ctrl"), true, true, QStringLiteral("switchOn"))}),
         row({radio(QStringLiteral("Shared"), false, true, QStringLiteral("radioOff")),
              radio(QStringLiteral("Bridged"), true, true, QStringLiteral("radioOn")),
              radio(QStringLiteral("Disabled"), false, false, QStringLiteral("radioOffDisabled")),
              radio(QStringLiteral("Disabled, on"), true, false, QStringLiteral("radioOnDisabled"))}),
         row({field({}, QStringLiteral("Add Tag"), true, QStringLiteral("fieldEmpty")),
              field(QStringLiteral("tester"), QStringLiteral("Username"), true, QStringLiteral("fieldFilled")),
              field({}, QStringLiteral("Disabled"), false, QStringLiteral("fieldDisabled"))}),
         row({area({}, QStringLiteral("Notes"), true, QStringLiteral("areaEmpty")),
              area(QStringLiteral("Build server for the nightly images."), {}, true, QStringLiteral("areaFilled")),
              area({}, QStringLiteral("Disabled"), false, QStringLiteral("areaDisabled"))}),
         row({spin(true, QStringLiteral("spin")), spin(false, QStringLiteral("spinDisabled")),
              combo(false, true, QStringLiteral("combo")), combo(true, true, QStringLiteral("comboEditable")),
              combo(false, false, QStringLiteral("comboDisabled"))}),
         row({slider(40, true, QStringLiteral("slider")), slider(70, false, QStringLiteral("sliderDisabled"))})},
        10);
    // Only the copy for the card is wrapped, in an HvCard titled Overview card. The copy for the
    // window is returned as it is.
    if (!onCard)
        return content;
    return new HvCard(content, QStringLiteral("Overview card"));
}

// Three banner kinds stacked with no spacing. The warning's message holds <b>%1</b>, which its own
// text says stays literal. The info banner passes an empty callback, which its text says shows no
// button even though an action label is given.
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

// Shows a titled and an untitled card and a section card of three rows, which together form one
// glass group. Below the group come a tinted glass card and a square one, then two selectable
// choice cards.
QWidget *cardsSection()
{
    auto *titled = new HvCard(plain(QStringLiteral("Cards fill their column; their content stays leading-aligned.")),
                              QStringLiteral("Titled card"));
    auto *untitled = new HvCard(plain(QStringLiteral("An untitled card starts with its content.")));

    auto *section = new HvSectionCard(QStringLiteral("General"));
    section->addRow(new HvSectionRow(QStringLiteral("Name"), {}, false,
                                     new HvSectionValue(QStringLiteral("Ubuntu Server"))));
    // The rows vary the second text (empty or filled) and the boolean third argument. The last two
    // values pass true as their second argument, and they carry a long identifier and a long path.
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
    // Tinted with the dynamic green system colour at radius 10.
    hvGlassCard(tinted, Hv::dynamicSystemColor(Hv::SystemColor::green), 10);

    auto *square = new QWidget;
    auto *squareLayout = new QVBoxLayout(square);
    squareLayout->setContentsMargins(16, 16, 16, 16);
    squareLayout->addWidget(plain(QStringLiteral("Radius 0: square corners.")));
    // The overload without a colour, at radius 0.
    hvGlassCard(square, 0);

    // Each choice toggles its own selection when clicked, so the two cards act independently
    // rather than as a group in which choosing one clears the other.
    auto makeChoice = [](const QString &text, bool selected) {
        auto *card = new HvSelectableCard;
        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->addWidget(new HvOSGlyph(QStringLiteral("circle.grid.3x3.fill"), HvIdentityPalette::ubuntu(),
                                        HvOSGlyph::Size::small));
        layout->addWidget(plain(text));
        card->setSelected(selected);
        // The card is also the connection's context, so the connection ends when the card is
        // destroyed.
        QObject::connect(card, &HvSelectableCard::clicked, card, [card] { card->setSelected(!card->isSelected()); });
        card->setMinimumWidth(160);
        return card;
    };
    // Only the three plain and section cards are inside the glass group; the glass cards and the
    // choices sit below it, outside the group.
    auto *group = new HvGlassGroup(column({titled, untitled, section}, 12));
    return column({group, row({tinted, square}), row({makeChoice(QStringLiteral("Selected choice"), true),
                                                      makeChoice(QStringLiteral("Click to select"), false)})},
                  12);
}

// Two rows of status badges for the same five VM states, one regular and one compact. The regular
// row ends with a blue badge whose text is empty. Below them comes a row of text pills, also
// ending with one whose text is empty.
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
        // The second argument, true, builds the compact variant of each badge.
        regularLayout->addWidget(HvStatusBadge::forStatus(status));
        compactLayout->addWidget(HvStatusBadge::forStatus(status, true));
    }
    regularLayout->addWidget(new HvStatusBadge(QString(), Hv::dynamicSystemColor(Hv::SystemColor::blue)));
    // Stretches at the ends pack the badges at the leading edge of each row.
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
    // The numeric fourth argument covers none (nullopt), a half, nearly full in orange (0.956,
    // since 61.2 of 64 GB is 0.95625), and zero on a tile with no unit.
    layout->addWidget(new HvMetricTile(QStringLiteral("Processors"), QStringLiteral("4"), QStringLiteral("cores"),
                                       std::nullopt, HvColor::brand()));
    layout->addWidget(new HvMetricTile(QStringLiteral("Memory"), QStringLiteral("8"), QStringLiteral("GB"), 0.5,
                                       HvColor::brand()));
    layout->addWidget(new HvMetricTile(QStringLiteral("Disk"), QStringLiteral("61.2"), QStringLiteral("of 64 GB"),
                                       0.956, Hv::dynamicSystemColor(Hv::SystemColor::orange)));
    layout->addWidget(new HvMetricTile(QStringLiteral("Snapshots"), QStringLiteral("0"), std::nullopt, 0.0,
                                       HvColor::brand()));
    // A NaN and a value of 1.5 above 1, each on a tile pinned to 120 pixels, so a long value has
    // to fit a narrow tile.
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
    // Eight glyphs, each with a palette; the last entry names a symbol that does not exist,
    // showing how a glyph is drawn for an unknown symbol name.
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
    // Each entry fills one grid column: the small glyph in row 0 and the large one in row 1.
    for (const Entry &entry : entries) {
        layout->addWidget(new HvOSGlyph(QString::fromLatin1(entry.symbol), entry.palette, HvOSGlyph::Size::small),
                          0, index, Qt::AlignCenter);
        layout->addWidget(new HvOSGlyph(QString::fromLatin1(entry.symbol), entry.palette, HvOSGlyph::Size::large),
                          1, index, Qt::AlignCenter);
        ++index;
    }
    // After the loop index is 8, one past the last used column, so the stretch on that column
    // packs the glyphs at the left.
    layout->setColumnStretch(index, 1);

    auto *header = new QWidget;
    header->setMinimumHeight(140);
    // The glow is a child of the header but is not added to its layout. It is created before the
    // header's other children, so in Qt's stacking order they are drawn above it.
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

// Step indicators for four steps: numbered ones at the current indexes -1, 0, 2 and 4 with only
// the first three labels, a clickable numbered one with all four labels, and two dots indicators.
QWidget *stepsSection()
{
    const QStringList labels = {QStringLiteral("Operating System"), QStringLiteral("Resources"),
                                QStringLiteral("Storage"), QStringLiteral("Summary")};
    auto *container = new QWidget;
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    // Covers no current step (-1), the first step, a middle step, and 4, one past the last index
    // of four steps.
    for (int index : {-1, 0, 2, 4}) {
        layout->addWidget(new HvStepIndicator(4, index, labels.mid(0, 3), HvStepIndicator::Style::numbered),
                          0, Qt::AlignLeft);
    }
    auto *dots = new HvStepIndicator(4, 1, {}, HvStepIndicator::Style::dots);
    auto *clickable = new HvStepIndicator(4, 1, labels, HvStepIndicator::Style::numbered,
                                          [dots](int index) { dots->setCurrentIndex(index); });
    layout->addWidget(clickable, 0, Qt::AlignLeft);
    layout->addWidget(dots, 0, Qt::AlignLeft);
    // A dots indicator set to 4, the index one past the last of four steps.
    layout->addWidget(new HvStepIndicator(4, 4, {}, HvStepIndicator::Style::dots), 0, Qt::AlignLeft);
    return container;
}

QWidget *tabsSection()
{
    // Each entry holds an id, a title and an optional number, here none, 2, 12 and 0. The last
    // argument of the first bar is 0, the id of its first entry.
    auto *bar = new HvTabBar({{0, QStringLiteral("Overview"), std::nullopt},
                              {1, QStringLiteral("Display"), std::nullopt},
                              {2, QStringLiteral("Shared Folders"), 2},
                              {3, QStringLiteral("Snapshots"), 12},
                              {4, QStringLiteral("Logs"), 0}},
                             0);
    // The last argument, 7, matches neither entry id in this bar.
    auto *none = new HvTabBar({{0, QStringLiteral("Overview"), std::nullopt}, {1, QStringLiteral("Logs"), 3}}, 7);
    return column({bar, none}, 16);
}

QWidget *sheetSection(QWidget *window)
{
    auto *open = new QPushButton(QStringLiteral("Open Sheet…"));
    open->setObjectName(QStringLiteral("openSheet"));
    hvSecondaryButtonStyle(open);
    // Each click builds a new window-modal dialog parented to the window. WA_DeleteOnClose has it
    // deleted when it closes, so repeated opens do not keep old dialogs alive. The window is the
    // connection's context, so the connection ends with it.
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
        // As the default button, Restore is triggered by the Return key; Cancel rejects and
        // Restore accepts.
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
        // The dialog's own layout has no margins, so any padding comes from the sheet layout and
        // the content's 24-pixel margins.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new MacSheetLayout(
            QStringLiteral("Restore Backup"),
            QStringLiteral("The backup is restored as a new virtual machine. Choose the name it will have in "
                           "your library; the original stays untouched."),
            QStringLiteral("arrow.counterclockwise.circle"), content, footer));
        // Fixes the width at 440 so the long message wraps within it.
        dialog->setFixedWidth(440);
        dialog->show();
    });
    return row({open});
}

} // namespace

// Builds every section at once and adds each one under its heading in table order. The trailing
// stretch keeps the sections at the top when the page is taller than its content. The caller takes
// ownership of the returned page; window is used only by the sheet section.
QWidget *designGalleryPage(QWidget *window)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    // Pairs each Latin-1 title with its section. The sections are built right here, in this order,
    // and have no parent until the loop adds them.
    const std::pair<const char *, QWidget *> sections[] = {
        {"Buttons", buttonsSection()},
        {"Controls", controlsSection(false)},
        {"Controls on a card", controlsSection(true)},
        {"Banners", bannersSection()},
        {"Cards and surfaces", cardsSection()},
        {"Status badges and text pills", badgesSection()},
        {"Metric tiles", metricsSection()},
        {"OS glyphs and identity glow", glyphsSection()},
        {"Step indicators", stepsSection()},
        {"Tab bars", tabsSection()},
        {"Sheet layout", sheetSection(window)},
    };
    for (const auto &[title, widget] : sections) {
        layout->addWidget(heading(QString::fromLatin1(title)));
        layout->addWidget(widget);
    }
    layout->addStretch(1);
    return page;
}

} // namespace halvane
