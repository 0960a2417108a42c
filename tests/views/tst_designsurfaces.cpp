/*
 * Exercises the design-system widgets by building each one in a fixed-size host with a light or
 * dark palette, grabbing it at 1x scale and checking single pixels, geometry and behaviour. A
 * GlassOverride held in a local for the whole test function picks either the glass look or the
 * regular material, so it covers both building and grabbing. DesignSurfacesHost takes the widget
 * under test into its layout and shows it at once, so child geometry is final before any check
 * reads it. initTestCase pins the widget environment before every other slot, and all exact pixel
 * and position expectations below rely on that.
 */
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/components/MacSheetLayout.h"
#include "views/designsystem/HvBanner.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvSectionCard.h"
#include "views/designsystem/HvSectionRow.h"
#include "views/designsystem/HvSectionValue.h"

#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

using namespace halvane;

namespace {

// The look: glass or the regular material.
std::unique_ptr<Hv::GlassOverride> gate(bool glass)
{
    // The unique_ptr is kept in a const local by each caller, so the override lasts until the test
    // function returns.
    return std::make_unique<Hv::GlassOverride>(glass);
}

// A window-coloured host of a fixed size holding one widget that fills it.
class DesignSurfacesHost : public QWidget
{
public:
    // The palette is set before the child is laid out, so the child inherits the light or dark
    // colours. The margins leave bare window around the child, which the edge and corner checks
    // rely on.
    DesignSurfacesHost(QWidget *child, QSize size, bool dark, QMargins margins = {})
    {
        setPalette(dark ? HvAppearance::darkPalette() : HvAppearance::lightPalette());
        setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(margins);
        layout->setSpacing(0);
        layout->addWidget(child);
        // The fixed size makes the layout give the child exactly the size less the margins. For
        // example, 200x100 with 10 px margins leaves 180x80.
        setFixedSize(size);
        // The host is shown before activate() so the layout runs on a visible widget, and child
        // geometry can be read right after construction without an event-loop pass.
        show();
        layout->activate();
    }
};

// A plain widget of fixed size with no fill. It is used as content whose size the layouts under
// test must respect, and it stays unowned until a layout reparents it.
QWidget *blank(QSize size)
{
    auto *widget = new QWidget;
    widget->setFixedSize(size);
    return widget;
}

// Window colours of the light and dark palettes at 1x. Every check that expects bare window
// compares against these.
const QColor surfaceLightWindow(239, 239, 239);
const QColor surfaceDarkWindow(43, 43, 46);

} // namespace

class DesignSurfacesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before every other slot, so the pinned environment holds for all the pixel and
    // geometry expectations.
    void initTestCase() { test::pinWidgetEnvironment(); }

    void glassCardPixels_data();
    void glassCardPixels();
    void zeroRadiusIsSquare_data();
    void zeroRadiusIsSquare();
    void fallbackLeavesScrollEdgeAndGroupAlone();
    void scrollEdgeFadesOnlyWhenScrolledWithGlass();
    void scrollThumbFollowsThePosition_data();
    void scrollThumbFollowsThePosition();
    void selectableCard();
    void cardLayout();
    void sectionRowDivider();
    void sectionRowAlignsBaselines();
    void sectionValueCopiesWholeText();
    void sectionValueCopiesEmptyText();
    void buttonRolesReachNestedButtons();
    void buttonPixelsFollowGate_data();
    void buttonPixelsFollowGate();
    void bannerButtonNeedsLabelAndAction_data();
    void bannerButtonNeedsLabelAndAction();
    void bannerShowsMessageLiterally();
    void bannerPixels_data();
    void bannerPixels();
    void bannerWrapsLongMessage();
    void sheetLayoutHeader_data();
    void sheetLayoutHeader();
    void sheetLayoutContentStaysTopLeading();
};

// Each row gives the gate state, the palette, the expected fill at the card's centre and the
// colour of its one-pixel edge. The fallback rows expect both to equal the window, so the card
// must paint nothing visible.
void DesignSurfacesTest::glassCardPixels_data()
{
    QTest::addColumn<bool>("glass");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<QColor>("border");
    // Glass: base at 85 % over the window, then the separator (black 10 % / white 15 %).
    QTest::newRow("glass light") << true << false << QColor(253, 253, 253) << QColor(227, 227, 227);
    QTest::newRow("glass dark") << true << true << QColor(33, 33, 36) << QColor(66, 66, 69);
    // Before glass: the regular material, no border.
    QTest::newRow("fallback light") << false << false << surfaceLightWindow << surfaceLightWindow;
    QTest::newRow("fallback dark") << false << true << surfaceDarkWindow << surfaceDarkWindow;
}

void DesignSurfacesTest::glassCardPixels()
{
    QFETCH(bool, glass);
    QFETCH(bool, dark);
    QFETCH(QColor, fill);
    QFETCH(QColor, border);
    const auto gateOverride = gate(glass);
    auto *card = new HvCard(blank(QSize(100, 40)));
    // Content of 100x40 inside a 200x100 host with 10 px margins leaves room on every side for the
    // outside check.
    DesignSurfacesHost host(card, QSize(200, 100), dark, QMargins(10, 10, 10, 10));
    const QImage image = test::grabAt1x(&host);
    // The card is the layout's direct child, so geometry() is in host coordinates and indexes the
    // host image directly.
    const QRect r = card->geometry();
    HV_COMPARE_PIXEL(image, r.center().x(), r.center().y(), fill, 2);
    // The left edge and the top edge are sampled at the middle of their spans, away from the
    // rounded corners.
    HV_COMPARE_PIXEL(image, r.left(), r.center().y(), border, 2);
    HV_COMPARE_PIXEL(image, r.center().x(), r.top(), border, 2);
    // Outside the card and in its rounded corner: the window.
    HV_COMPARE_PIXEL(image, r.left() - 2, r.center().y(), dark ? surfaceDarkWindow : surfaceLightWindow, 0);
    // The exact top-left pixel falls outside the rounded corner, so it shows window rather than
    // border.
    HV_COMPARE_PIXEL(image, r.left(), r.top(), dark ? surfaceDarkWindow : surfaceLightWindow, 2);
}

void DesignSurfacesTest::zeroRadiusIsSquare_data()
{
    QTest::addColumn<bool>("glass");
    QTest::addColumn<QColor>("edge");
    // The glass row expects the same border colour at square corners that glassCardPixels finds on
    // the card edges.
    QTest::newRow("glass") << true << QColor(227, 227, 227);
    // The fallback card is the window colour; the tinted one shows its corners (green 10 %).
    QTest::newRow("fallback tinted") << false << QColor(219, 236, 222);
}

void DesignSurfacesTest::zeroRadiusIsSquare()
{
    QFETCH(bool, glass);
    QFETCH(QColor, edge);
    const auto gateOverride = gate(glass);
    // Radius 0 and radius 10 are tried in turn. At 0 each corner pixel belongs to the surface; at
    // 10 it is cut away and shows the window.
    for (qreal radius : {0.0, 10.0}) {
        auto *surface = blank(QSize(80, 40));
        // Glass is called without a tint. The fallback uses a tint so that its corners differ from
        // the window colour.
        if (glass)
            hvGlassCard(surface, radius);
        else
            hvGlassCard(surface, Hv::dynamicSystemColor(Hv::SystemColor::green), radius);
        // Each iteration builds a fresh host on the stack, and the host is destroyed with its
        // surface at the end of the iteration.
        DesignSurfacesHost host(surface, QSize(100, 60), false, QMargins(10, 10, 10, 10));
        const QImage image = test::grabAt1x(&host);
        const QRect r = surface->geometry();
        for (const QPoint corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()}) {
            if (radius == 0)
                HV_COMPARE_PIXEL(image, corner.x(), corner.y(), edge, 2);
            else
                HV_COMPARE_PIXEL(image, corner.x(), corner.y(), surfaceLightWindow, 2);
        }
    }
}

void DesignSurfacesTest::fallbackLeavesScrollEdgeAndGroupAlone()
{
    const auto gateOverride = gate(false);
    // Scroll edge: the same pixels with and without the effect, scrolled or not.
    QImage images[2];
    // Pass 0 is the plain scroll area and pass 1 has the effect. Both are grabbed in the same
    // scrolled state.
    for (int withEffect = 0; withEffect < 2; ++withEffect) {
        auto *area = new QScrollArea;
        // The content is taller than the 100 px host so the bar can scroll, and its red fill would
        // make any fade visible.
        auto *content = blank(QSize(180, 400));
        content->setAutoFillBackground(true);
        QPalette red = content->palette();
        red.setColor(QPalette::Window, Qt::red);
        content->setPalette(red);
        area->setWidget(content);
        if (withEffect)
            hvScrollEdgeEffect(area);
        DesignSurfacesHost host(area, QSize(200, 100), false);
        // The value is set after showing, so content is scrolled out above the top edge when the
        // grab happens.
        area->verticalScrollBar()->setValue(50);
        images[withEffect] = test::grabAt1x(&host);
    }
    // The whole images must be equal, so a single overlay pixel anywhere would fail.
    QCOMPARE(images[1], images[0]);

    // Group: no margin, no spacing, no background; the content fills it.
    auto *content = blank(QSize(120, 30));
    auto *group = new HvGlassGroup(content);
    // The host is exactly the content size, so any margin, spacing or fill in the group would move
    // the content or colour the sampled pixels.
    DesignSurfacesHost host(group, QSize(120, 30), false);
    QCOMPARE(group->layout()->contentsMargins(), QMargins());
    QCOMPARE(content->geometry(), group->rect());
    QVERIFY(!group->autoFillBackground());
    const QImage image = test::grabAt1x(&host);
    // Both samples use tolerance 0: the corner and the centre must show untouched window.
    HV_COMPARE_PIXEL(image, 0, 0, surfaceLightWindow, 0);
    HV_COMPARE_PIXEL(image, 60, 15, surfaceLightWindow, 0);
}

void DesignSurfacesTest::scrollEdgeFadesOnlyWhenScrolledWithGlass()
{
    const auto gateOverride = gate(true);
    auto *area = new QScrollArea;
    auto *content = blank(QSize(180, 400));
    content->setAutoFillBackground(true);
    QPalette red = content->palette();
    red.setColor(QPalette::Window, Qt::red);
    content->setPalette(red);
    area->setWidget(content);
    // Without a frame the viewport starts at the host's top row, so rows 0 and 1 are the
    // viewport's top edge.
    area->setFrameShape(QFrame::NoFrame);
    hvScrollEdgeEffect(area);
    hvScrollEdgeEffect(area); // a second call adds nothing
    // The overlay is found by object name among the viewport's children. Exactly one such child
    // shows that repeated calls do not stack overlays.
    QCOMPARE(area->viewport()->findChildren<QWidget *>(QStringLiteral("hvScrollEdgeEffect")).size(), 1);
    DesignSurfacesHost host(area, QSize(200, 100), false);

    QImage image = test::grabAt1x(&host);
    // At value 0 the top row is still pure red, so no fade is drawn when nothing is scrolled away.
    HV_COMPARE_PIXEL(image, 10, 1, QColor(Qt::red), 0); // at the top: nothing to fade

    area->verticalScrollBar()->setValue(50);
    image = test::grabAt1x(&host);
    // The top row is almost the window colour; 24 px down the content shows again.
    QVERIFY2(image.pixelColor(10, 0).green() > 200, test::describe(image.pixelColor(10, 0)).constData());
    // Row 30 is past the 24 px fade, so the content shows exactly red again.
    HV_COMPARE_PIXEL(image, 10, 30, QColor(Qt::red), 0);
    // The overlay takes no clicks.
    QVERIFY(area->viewport()->findChild<QWidget *>(QStringLiteral("hvScrollEdgeEffect"))
                ->testAttribute(Qt::WA_TransparentForMouseEvents));
}

void DesignSurfacesTest::scrollThumbFollowsThePosition_data()
{
    QTest::addColumn<Qt::Orientation>("orientation");
    QTest::addColumn<bool>("atEnd");
    QTest::addColumn<bool>("dark");
    // The rows cover both ends of each axis, and the vertical bar in the dark palette.
    QTest::newRow("vertical, at the top") << Qt::Vertical << false << false;
    QTest::newRow("vertical, at the bottom") << Qt::Vertical << true << false;
    QTest::newRow("horizontal, at the left") << Qt::Horizontal << false << false;
    QTest::newRow("horizontal, at the right") << Qt::Horizontal << true << false;
    QTest::newRow("dark, vertical, at the top") << Qt::Vertical << false << true;
    QTest::newRow("dark, vertical, at the bottom") << Qt::Vertical << true << true;
}

// A page of 240 px over content of 1,000: the part of the bar that stands out from the window
// is the thumb, as long as a quarter of the groove less a little, at the groove's start at the
// top and at its end at the bottom. Nothing else in the groove stands out.
void DesignSurfacesTest::scrollThumbFollowsThePosition()
{
    QFETCH(Qt::Orientation, orientation);
    QFETCH(bool, atEnd);
    QFETCH(bool, dark);
    const bool vertical = orientation == Qt::Vertical;
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    // The content is 1000 px along the scrolled axis and 100 px across, narrower than the 240 px
    // host.
    area->setWidget(blank(vertical ? QSize(100, 1000) : QSize(1000, 100)));
    DesignSurfacesHost host(area, QSize(240, 240), dark);
    QScrollBar *bar = vertical ? area->verticalScrollBar() : area->horizontalScrollBar();
    QVERIFY(bar->isVisible());
    // pageStep equals the viewport length. A value of 240 confirms that no frame or cross bar
    // takes room, and the expected thumb ratio depends on it.
    QCOMPARE(bar->pageStep(), 240);
    bar->setValue(atEnd ? bar->maximum() : bar->minimum());

    // The groove rect comes from the bar's own style in bar coordinates, matching the grab of the
    // bar itself.
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = orientation;
    const QRect groove = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar);
    const int grooveStart = vertical ? groove.top() : groove.left();
    const int grooveLength = vertical ? groove.height() : groove.width();
    const QImage image = test::grabAt1x(bar);
    const QColor window = bar->palette().color(QPalette::Window);
    // Pixels are sampled along the bar's centre line, across its thickness.
    const int middle = vertical ? image.width() / 2 : image.height() / 2;
    int first = -1;
    int last = -1;
    for (int along = grooveStart; along < grooveStart + grooveLength; ++along) {
        const QColor pixel = vertical ? image.pixelColor(middle, along) : image.pixelColor(along, middle);
        // Pixels within 40 of the window colour count as groove background. Every other pixel is
        // taken as thumb.
        if (test::closeTo(pixel, window, 40))
            continue;
        if (first < 0)
            first = along;
        // A gap between differing pixels would mean two separate pieces, and the check fails.
        QVERIFY2(last < 0 || last == along - 1, "the thumb is one piece and nothing else stands out");
        last = along;
    }
    QVERIFY2(first >= 0, "no thumb stands out from the window");
    // The expected length is the page's share of the groove. For example, a 230 px groove gives
    // 230*240/1000 = 55 px, and 6 px of tolerance allows for the thumb's inset.
    const int expectedLength = grooveLength * 240 / 1000;
    QVERIFY2(std::abs((last - first + 1) - expectedLength) <= 6,
             qPrintable(QStringLiteral("thumb %1 long, expected about %2").arg(last - first + 1).arg(expectedLength)));
    // At the end, the last thumb pixel must be within 4 px of the groove's last pixel. At the
    // start, the first thumb pixel must be within 4 px of the groove's first.
    if (atEnd)
        QVERIFY2(grooveStart + grooveLength - 1 - last <= 4, qPrintable(QStringLiteral("thumb ends at %1").arg(last)));
    else
        QVERIFY2(first - grooveStart <= 4, qPrintable(QStringLiteral("thumb starts at %1").arg(first)));
}

void DesignSurfacesTest::selectableCard()
{
    auto *card = new HvSelectableCard;
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    // The label is kept so the gap below it can be located for the second click.
    auto *label = new QLabel(QStringLiteral("Ubuntu"));
    layout->addWidget(label);
    layout->addWidget(new QLabel(QStringLiteral("Server")));
    DesignSurfacesHost host(card, QSize(160, 90), false);
    QSignalSpy clicked(card, &HvSelectableCard::clicked);

    // The padding, the gap between children and a child that takes no clicks all count.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(80, label->geometry().bottom() + 5));
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(2, 2));
    QCOMPARE(clicked.count(), 3);

    // The hint is saved to show that selecting changes only the painting, not the size, so
    // surrounding layouts do not move.
    const QSize unselectedHint = card->sizeHint();
    QImage image = test::grabAt1x(&host);
    HV_COMPARE_PIXEL(image, 80, 0, surfaceLightWindow, 1);  // clear border
    HV_COMPARE_PIXEL(image, 80, 3, surfaceLightWindow, 1);  // regular material

    // Selecting repaints the same host, and the same points are sampled again.
    card->setSelected(true);
    QCOMPARE(card->sizeHint(), unselectedHint);
    image = test::grabAt1x(&host);
    const QColor accent(0, 122, 255);
    // Rows 0 and 1 both show the accent, so the selected border is at least two pixels thick at
    // the top.
    HV_COMPARE_PIXEL(image, 80, 0, accent, 2);
    HV_COMPARE_PIXEL(image, 80, 1, accent, 2);
    // (0,45) is on the left edge at mid-height of the 90 px card, so the accent border runs down
    // the side as well.
    HV_COMPARE_PIXEL(image, 0, 45, accent, 2);
    // Accent at 12 % over the window.
    HV_COMPARE_PIXEL(image, 5, 80, QColor(210, 225, 241), 2);
}

void DesignSurfacesTest::cardLayout()
{
    auto *untitledContent = blank(QSize(50, 20));
    auto *untitled = new HvCard(untitledContent);
    auto *titledContent = blank(QSize(50, 20));
    auto *titled = new HvCard(titledContent, QStringLiteral("Storage"));
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(untitled);
    layout->addWidget(titled);
    DesignSurfacesHost host(column, QSize(400, 200), false);

    QVERIFY(!untitled->titleLabel());
    // The untitled card pads its content by 16 px on the top and the left.
    QCOMPARE(untitledContent->pos(), QPoint(16, 16));
    QCOMPARE(titled->titleLabel()->pos(), QPoint(16, 16));
    QCOMPARE(titledContent->x(), 16);
    // Below the title row there is a 12 px gap before the content.
    QCOMPARE(titledContent->y(), 16 + titled->titleLabel()->height() + 12);
    QCOMPARE(titled->titleLabel()->font().weight(), QFont::DemiBold);
    // Cards fill their column.
    QCOMPARE(untitled->width(), 400);
    QCOMPARE(titled->width(), 400);
    // The untitled card's height is padding + content + padding: 16 + 20 + 16 = 52.
    QCOMPARE(untitled->height(), 16 + 20 + 16);
}

void DesignSurfacesTest::sectionRowDivider()
{
    auto *card = new HvSectionCard(QStringLiteral("General"));
    // The third argument is true only for the second row, and the pixel checks below expect a line
    // only at that row's top.
    auto *first = new HvSectionRow(QStringLiteral("Name"), {}, false, nullptr);
    auto *second = new HvSectionRow(QStringLiteral("Path"), QStringLiteral("Where the bundle lives"), true, nullptr);
    card->addRow(first);
    card->addRow(second);
    DesignSurfacesHost host(card, QSize(300, 200), false);

    QCOMPARE(card->titleLabel()->contentsMargins(), QMargins(16, 14, 16, 10));
    // No divider: no room kept for one.
    QCOMPARE(first->labelWidget()->mapTo(first, QPoint()).y(), 10);
    QCOMPARE(second->labelWidget()->mapTo(second, QPoint()).y(), 11);
    QCOMPARE(first->labelWidget()->mapTo(first, QPoint()).x(), 16);
    // No detail text was given for the first row, so it has no detail widget at all.
    QVERIFY(!first->detailWidget());
    QVERIFY(second->detailWidget()->wordWrap());

    const QImage image = test::grabAt1x(&host);
    const QPoint secondTop = second->mapTo(&host, QPoint());
    // The divider starts at the 16 px margin and runs to the card's edge.
    const QColor behind = image.pixelColor(secondTop.x() + 8, secondTop.y());
    const QColor line = image.pixelColor(secondTop.x() + 20, secondTop.y());
    // The line must be darker than the background by more than 10 in red.
    QVERIFY2(line.red() < behind.red() - 10, test::describe(line).constData());
    // x + 298 is near the right end of the 300 px host, which shows the line runs to the edge.
    HV_COMPARE_PIXEL(image, secondTop.x() + 298, secondTop.y(), line, 1);
    const QPoint firstTop = first->mapTo(&host, QPoint());
    // The first row's top shows no line at the same offset.
    HV_COMPARE_PIXEL(image, firstTop.x() + 20, firstTop.y(), behind, 1);
}

void DesignSurfacesTest::sectionRowAlignsBaselines()
{
    auto *value = new HvSectionValue(QStringLiteral("4 GB"), true);
    auto *row = new HvSectionRow(QStringLiteral("Memory"),
                                 QStringLiteral("A long explanation of the memory setting that has to wrap "
                                                "onto several lines in a narrow row"),
                                 false, value);
    DesignSurfacesHost host(row, QSize(260, 140), false);
    // qWait(0) processes pending events so that heights depending on wrapping settle before the
    // baselines are read.
    QTest::qWait(0);
    // The label baseline in row coordinates is the label's offset plus hvFirstBaseline.
    const int labelBaseline = row->labelWidget()->mapTo(row, QPoint()).y() + hvFirstBaseline(row->labelWidget());
    // Where the value's text really is: its label's place plus its font's ascent.
    const int valueBaseline = value->valueLabel()->mapTo(row, QPoint()).y()
        + (value->valueLabel()->height() - QFontMetrics(value->valueLabel()->font()).height()) / 2
        + QFontMetrics(value->valueLabel()->font()).ascent();
    QCOMPARE(labelBaseline, valueBaseline);
    // The detail wraps rather than being cut.
    QVERIFY(row->detailWidget()->height() > 2 * QFontMetrics(row->detailWidget()->font()).height());
}

void DesignSurfacesTest::sectionValueCopiesWholeText()
{
    const QString path = QStringLiteral("/home/user/.local/share/Halvane/VMs/A very long name.halvanevm/Disk.img");
    auto *value = new HvSectionValue(path, true);
    // A 200 px width is too narrow for the path, which forces elision.
    DesignSurfacesHost host(value, QSize(200, 30), false);
    const QString shown = value->valueLabel()->text();
    // The path is elided in the middle: its start and its end survive on either side of the
    // ellipsis.
    QVERIFY2(shown.contains(QStringLiteral("…")), qPrintable(shown));
    QVERIFY(shown.startsWith(QStringLiteral("/home")));
    QVERIFY(shown.endsWith(QStringLiteral("Disk.img")));
    // Plain text keeps any markup-like characters in a value literal.
    QCOMPARE(value->valueLabel()->textFormat(), Qt::PlainText);
    QVERIFY(value->valueLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    QCOMPARE(value->copyButton()->toolTip(), QStringLiteral("Copy"));
    QCOMPARE(value->copyButton()->accessibleName(), QStringLiteral("Copy"));

    QTest::mouseClick(value->copyButton(), Qt::LeftButton);
    // The clipboard receives the full path, not the elided text on screen.
    QCOMPARE(QApplication::clipboard()->text(), path);

    // Without the second argument no copy button is made. The widget was never reparented, so it
    // is deleted directly.
    auto *plainValue = new HvSectionValue(QStringLiteral("x"));
    QVERIFY(!plainValue->copyButton());
    delete plainValue;
}

void DesignSurfacesTest::sectionValueCopiesEmptyText()
{
    // The clipboard is seeded first, so an empty result shows that copying an empty value
    // overwrites the clipboard rather than leaving it unchanged.
    QApplication::clipboard()->setText(QStringLiteral("previous"));
    HvSectionValue value(QString(), true);
    // copyValue is called directly; the widget is never shown.
    value.copyValue();
    QCOMPARE(QApplication::clipboard()->text(), QString());
}

void DesignSurfacesTest::buttonRolesReachNestedButtons()
{
    QWidget container;
    auto *layout = new QVBoxLayout(&container);
    auto *inner = new QWidget;
    auto *innerLayout = new QVBoxLayout(inner);
    auto *nested = new QPushButton(QStringLiteral("Nested"));
    innerLayout->addWidget(nested);
    layout->addWidget(inner);
    auto *own = new QPushButton(QStringLiteral("Own"));
    layout->addWidget(own);

    QCOMPARE(hvButtonRole(nested), HvButtonRole::none);
    // The style is applied to the container and reaches a button two levels down.
    hvProminentButtonStyle(&container);
    QCOMPARE(hvButtonRole(nested), HvButtonRole::prominent);
    hvSecondaryButtonStyle(own);
    QCOMPARE(hvButtonRole(own), HvButtonRole::secondary);
    // The sibling's own secondary style leaves the nested button's prominent role as it was.
    QCOMPARE(hvButtonRole(nested), HvButtonRole::prominent);
    QVERIFY(!hvIsSmallControlSize(nested));
    // The small size is set on the intermediate widget and also reaches the button inside it.
    hvSetSmallControlSize(inner);
    QVERIFY(hvIsSmallControlSize(nested));
    // The height is compared with a fresh, unstyled button that has the same text.
    QVERIFY(nested->sizeHint().height() < QPushButton(QStringLiteral("Nested")).sizeHint().height());
}

void DesignSurfacesTest::buttonPixelsFollowGate_data()
{
    QTest::addColumn<bool>("glass");
    QTest::addColumn<bool>("prominent");
    QTest::newRow("prominent glass") << true << true;
    QTest::newRow("prominent bordered") << false << true;
    QTest::newRow("secondary glass") << true << false;
    QTest::newRow("secondary bordered") << false << false;
}

void DesignSurfacesTest::buttonPixelsFollowGate()
{
    QFETCH(bool, glass);
    QFETCH(bool, prominent);
    const auto gateOverride = gate(glass);
    auto *button = new QPushButton(QStringLiteral("Go"));
    if (prominent)
        hvProminentButtonStyle(button);
    else
        hvSecondaryButtonStyle(button);
    // The host has no margins, so the button fills the 120x32 host.
    DesignSurfacesHost host(button, QSize(120, 32), false);
    const QImage image = test::grabAt1x(&host);
    const QColor accent(0, 122, 255);
    const QPoint origin = button->mapTo(&host, QPoint());
    // Row 16 is the middle of the 32 px height, and x + 8 lies inside the button near its left
    // end.
    const QColor side = image.pixelColor(origin.x() + 8, 16);
    // Two pixels in from the top-left corner lie inside a capsule's rounded corner but within a
    // small-radius corner.
    const QColor corner = image.pixelColor(origin.x() + 2, origin.y() + 2);
    if (prominent) {
        HV_COMPARE_PIXEL(image, origin.x() + 8, 16, accent, 3);
        // A capsule with glass leaves the corner empty; the bordered button's small radius
        // reaches into it.
        if (glass)
            HV_COMPARE_PIXEL(image, origin.x() + 2, origin.y() + 2, surfaceLightWindow, 3);
        else
            QVERIFY2(corner.blue() > 240 && corner.red() < 140, test::describe(corner).constData());
    } else if (glass) {
        // The glass capsule: base at 85 % over the window.
        HV_COMPARE_PIXEL(image, origin.x() + 8, 16, QColor(253, 253, 253), 2);
        HV_COMPARE_PIXEL(image, origin.x() + 2, origin.y() + 2, surfaceLightWindow, 3);
    } else {
        // Fusion's bordered button: grey, never the accent.
        QVERIFY2(qAbs(side.red() - side.blue()) < 10 && side.red() > 200, test::describe(side).constData());
    }
}

void DesignSurfacesTest::bannerButtonNeedsLabelAndAction_data()
{
    QTest::addColumn<bool>("hasLabel");
    QTest::addColumn<bool>("hasAction");
    QTest::newRow("label and action") << true << true;
    QTest::newRow("label only") << true << false;
    QTest::newRow("action only") << false << true;
    QTest::newRow("neither") << false << false;
}

void DesignSurfacesTest::bannerButtonNeedsLabelAndAction()
{
    QFETCH(bool, hasLabel);
    QFETCH(bool, hasAction);
    // The counter is captured by reference, and the banner receives the action as a std::function.
    int calls = 0;
    std::function<void()> action;
    if (hasAction)
        action = [&calls] { ++calls; };
    auto *banner = new HvBanner(HvBanner::Kind::warning, QStringLiteral("Battery low"),
                                hasLabel ? std::optional<QString>(QStringLiteral("Cancel")) : std::nullopt,
                                action);
    DesignSurfacesHost host(banner, QSize(400, 60), false);
    // A button exists only when both a label and an action are given. Counting QPushButtons also
    // rules out a hidden one.
    QCOMPARE(banner->actionButton() != nullptr, hasLabel && hasAction);
    QCOMPARE(banner->findChildren<QPushButton *>().size(), hasLabel && hasAction ? 1 : 0);
    if (!banner->actionButton())
        return;
    QCOMPARE(banner->actionButton()->text(), QStringLiteral("Cancel"));
    QCOMPARE(hvButtonRole(banner->actionButton()), HvButtonRole::prominent);
    QVERIFY(hvIsSmallControlSize(banner->actionButton()));
    // The button keeps to the right edge, inside the 16 px padding.
    QCOMPARE(banner->actionButton()->geometry().right(), banner->width() - 16 - 1);
    QTest::mouseClick(banner->actionButton(), Qt::LeftButton);
    // One click runs the action exactly once.
    QCOMPARE(calls, 1);
}

void DesignSurfacesTest::bannerShowsMessageLiterally()
{
    // The message mixes HTML tags, an entity, argument placeholders and quotes; each must appear
    // exactly as given.
    const QString message = QStringLiteral("<b>Disk</b> %1 is %@ full &amp; \"VM_START_FAILED\"");
    HvBanner banner(HvBanner::Kind::error, message);
    QCOMPARE(banner.message(), message);
    QCOMPARE(banner.messageLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(banner.messageLabel()->text(), message);
}

void DesignSurfacesTest::bannerPixels_data()
{
    // The kind is carried as an int and cast back to HvBanner::Kind in the test.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("tint");
    QTest::addColumn<QColor>("divider");
    // The kind's colour at 12 % over the bar material, then the separator on the last row.
    QTest::newRow("error light") << int(HvBanner::Kind::error) << false << QColor(241, 217, 216)
                                 << QColor(217, 196, 194);
    QTest::newRow("error dark") << int(HvBanner::Kind::error) << true << QColor(68, 46, 47) << QColor(96, 77, 78);
    QTest::newRow("info light") << int(HvBanner::Kind::info) << false << QColor(210, 225, 241)
                                << QColor(189, 203, 217);
}

void DesignSurfacesTest::bannerPixels()
{
    QFETCH(int, kind);
    QFETCH(bool, dark);
    QFETCH(QColor, tint);
    QFETCH(QColor, divider);
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Two banners of the same kind are stacked with no spacing, and the stretch keeps both at
    // their natural heights.
    auto *upper = new HvBanner(HvBanner::Kind(kind), QStringLiteral("First"));
    auto *lower = new HvBanner(HvBanner::Kind(kind), QStringLiteral("Second"));
    layout->addWidget(upper);
    layout->addWidget(lower);
    layout->addStretch(1);
    DesignSurfacesHost host(column, QSize(300, 120), dark);
    const QImage image = test::grabAt1x(&host);
    // The tint is sampled near both the left and the right edge of the upper banner.
    HV_COMPARE_PIXEL(image, 2, 2, tint, 2);
    HV_COMPARE_PIXEL(image, 298, upper->height() / 2, tint, 2);
    // Stacked banners are parted by the upper one's divider.
    HV_COMPARE_PIXEL(image, 150, upper->height() - 1, divider, 2);
    // One row below the upper divider is already the lower banner's tint.
    HV_COMPARE_PIXEL(image, 150, upper->height() + 1, tint, 2);
    // The lower banner draws its divider on its own bottom row, even with nothing stacked below
    // it.
    HV_COMPARE_PIXEL(image, 150, lower->geometry().bottom(), divider, 2);
}

void DesignSurfacesTest::bannerWrapsLongMessage()
{
    const QString message = QStringLiteral(
        "The battery is low. Running virtual machines will be suspended in sixty seconds unless "
        "this computer is connected to power before then.");
    auto *banner = new HvBanner(HvBanner::Kind::warning, message, QStringLiteral("Cancel"), [] {});
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(banner);
    layout->addStretch(1);
    // At 320 px the message cannot fit on one line beside the button.
    DesignSurfacesHost host(column, QSize(320, 300), false);
    const int lineHeight = QFontMetrics(banner->messageLabel()->font()).height();
    // The message label must be at least three lines tall.
    QVERIFY(banner->messageLabel()->height() >= 3 * lineHeight);
    QCOMPARE(banner->messageLabel()->text(), message);
    // Even with the message wrapped, the button keeps its last pixel at the 16 px padding: 320 -
    // 16 - 1 = 303.
    QCOMPARE(banner->actionButton()->geometry().right(), 320 - 16 - 1);
    // The icon stays centred on the wrapped text.
    const QLabel *icon = nullptr;
    // The icon is taken as a QLabel that is not the message label; if there are several, the last
    // one found is used.
    for (const QLabel *label : banner->findChildren<QLabel *>())
        if (label != banner->messageLabel())
            icon = label;
    QVERIFY(icon);
    QVERIFY(qAbs(icon->geometry().center().y() - banner->messageLabel()->geometry().center().y()) <= 1);
}

void DesignSurfacesTest::sheetLayoutHeader_data()
{
    QTest::addColumn<bool>("withIcon");
    QTest::addColumn<QString>("message");
    QTest::newRow("icon and message") << true << "The backup is restored as a new virtual machine.";
    QTest::newRow("no icon") << false << "A message.";
    // The empty-message row checks that no message label is created.
    QTest::newRow("empty message") << true << "";
}

void DesignSurfacesTest::sheetLayoutHeader()
{
    QFETCH(bool, withIcon);
    QFETCH(QString, message);
    auto *sheet = new MacSheetLayout(QStringLiteral("Restore Backup"), message,
                                     withIcon ? std::optional<QString>(QStringLiteral("arrow.counterclockwise.circle"))
                                              : std::nullopt,
                                     blank(QSize(100, 40)), blank(QSize(100, 24)));
    DesignSurfacesHost host(sheet, QSize(440, 300), false);
    QCOMPARE(sheet->symbolTile() != nullptr, withIcon);
    // A message label exists only for a non-empty message.
    QCOMPARE(sheet->messageLabel() != nullptr, !message.isEmpty());
    const QPoint title = sheet->titleLabel()->mapTo(sheet, QPoint());
    QCOMPARE(title.y(), 24);
    // With the icon, the title's x is 24 padding + 36 tile + 12 gap = 72.
    QCOMPARE(title.x(), withIcon ? 24 + 36 + 12 : 24);
    if (withIcon) {
        QCOMPARE(sheet->symbolTile()->geometry(), QRect(24, 24, 36, 36));
    }
    QCOMPARE(sheet->titleLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(sheet->titleLabel()->font().weight(), QFont::DemiBold);
    if (sheet->messageLabel()) {
        // The message starts 6 px below the title's bottom.
        QCOMPARE(sheet->messageLabel()->mapTo(sheet, QPoint()).y(),
                 title.y() + sheet->titleLabel()->height() + 6);
    }
}

void DesignSurfacesTest::sheetLayoutContentStaysTopLeading()
{
    auto *content = blank(QSize(100, 40));
    // The footer expands horizontally at a fixed height of 24, so its geometry shows the footer
    // bar's padding directly.
    auto *footer = new QWidget;
    footer->setMinimumHeight(24);
    footer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const QString message = QStringLiteral(
        "The backup is restored as a new virtual machine. Choose the name it will have in your "
        "library; the original package stays untouched and can be restored again later.");
    auto *sheet = new MacSheetLayout(QStringLiteral("Restore Backup"), message, std::nullopt, content, footer);
    DesignSurfacesHost host(sheet, QSize(440, 400), false);
    // The message wraps and is never cut.
    QVERIFY(sheet->messageLabel()->wordWrap());
    // At least two lines tall shows the long message wrapped rather than being cut.
    QVERIFY(sheet->messageLabel()->height() >= 2 * QFontMetrics(sheet->messageLabel()->font()).height());
    // Content right under the header's divider, at the leading edge, with no padding.
    QCOMPARE(content->pos(), QPoint(0, sheet->header()->height() + 1));
    // The footer bar sits at the bottom with its 20/14 padding.
    QCOMPARE(sheet->footerBar()->geometry().bottom(), 399);
    // 20 px left, 14 px top, and a width of 440 - 2*20 = 400.
    QCOMPARE(footer->geometry(), QRect(20, 14, 400, 24));
    QCOMPARE(sheet->footerBar()->width(), 440);
    // The footer bar's height is 14 + 24 + 14 = 52.
    QCOMPARE(sheet->footerBar()->height(), 14 + 24 + 14);
    // Header padding: 24 at the top, 18 under the message.
    QCOMPARE(sheet->header()->height(),
             sheet->messageLabel()->geometry().bottom() + 1 + 18);
}

// Provides the test program's entry point for this class. The .moc include supplies the Q_OBJECT
// code for a class declared in a .cpp file.
HALVANE_TEST_MAIN(DesignSurfacesTest)
#include "tst_designsurfaces.moc"
