/*
 * Checks the design-system indicators (status badge, text pill, metric track and tile, OS glyph,
 * identity glow, step indicator and tab bar) through their sizes, states, signals and the colours
 * of grabbed pixels. Host places one widget in a fixed-size, window-coloured widget under the
 * light or dark palette and shows it, so a 1x grab can be compared with the known window colours.
 * init turns animations off before every test, so state changes apply at once; the two animation
 * tests turn them back on partway through. Expected colours are mostly a tint blended over the
 * window, and each pixel check carries a tolerance.
 */
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/designsystem/HvAccessibility.h"
#include "views/designsystem/HvColor.h"
#include "views/designsystem/HvIdentityGlow.h"
#include "views/designsystem/HvMetricTile.h"
#include "views/designsystem/HvMetricTrack.h"
#include "views/designsystem/HvOSGlyph.h"
#include "views/designsystem/HvStatusBadge.h"
#include "views/designsystem/HvStepIndicator.h"
#include "views/designsystem/HvTabBar.h"
#include "views/designsystem/HvTextPill.h"

#include <QAccessible>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

using namespace halvane;

namespace {

// A window-coloured host of a fixed size holding one widget.
class Host : public QWidget
{
public:
    // The palette is set before showing, so the child renders in the chosen appearance. With an
    // alignment, the child sits at that alignment and a stretch below takes the spare height;
    // without one, the child fills the height. Calling layout->activate() after show() positions
    // the child, so tests can read its pos() and geometry straight away.
    Host(QWidget *child, QSize size, bool dark = false, QMargins margins = {},
         Qt::Alignment alignment = {})
    {
        setPalette(dark ? HvAppearance::darkPalette() : HvAppearance::lightPalette());
        setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(margins);
        layout->setSpacing(0);
        layout->addWidget(child, 0, alignment);
        if (alignment)
            layout->addStretch(1);
        setFixedSize(size);
        show();
        layout->activate();
    }
};

// Window colours of the light and dark palettes, and the brand colour in each, which the pixel
// checks compare against.
const QColor lightWindow(239, 239, 239);
const QColor darkWindow(43, 43, 46);
const QColor brandLight(47, 95, 232);
const QColor brandDark(92, 135, 255);

// Encodes each step's state as one letter (d for completed, c for current, u for upcoming), so a
// whole indicator can be compared as one string.
QString statesOf(const HvStepIndicator &indicator)
{
    QString states;
    for (int i = 0; i < indicator.stepCount(); ++i) {
        switch (indicator.stepState(i)) {
        case HvStepIndicator::StepState::completed: states += u'd'; break;
        case HvStepIndicator::StepState::current: states += u'c'; break;
        case HvStepIndicator::StepState::upcoming: states += u'u'; break;
        }
    }
    return states;
}

// Counts as connectors the direct children that are not buttons.
QList<QWidget *> connectorsOf(const HvStepIndicator &indicator)
{
    QList<QWidget *> connectors;
    for (QWidget *child : indicator.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (!qobject_cast<QAbstractButton *>(child))
            connectors.append(child);
    return connectors;
}

} // namespace

class DesignIndicatorsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::pinWidgetEnvironment(); }
    // Each test starts with animations off; a test that turns them on relies on this reset before
    // the next test runs.
    void init() { Hv::setAnimationsEnabledOverride(false); }

    void badgePixels_data();
    void badgePixels();
    void compactBadgeIsSmallerEverywhere();
    void emptyBadgeAndPill();
    void badgeTextTakesSurroundingStyle();
    void pillDrawsTextInTint();

    void trackFillWidth_data();
    void trackFillWidth();
    void trackPixels_data();
    void trackPixels();
    void tileTrackOnlyWithFraction();
    void tileShrinksThenTruncates();
    void tileLabelIsUpperCase();

    void glyphCorners_data();
    void glyphCorners();
    void glyphShadowOnlyWhenLarge();
    void glowOpacityAndClicks();

    void stepStates_data();
    void stepStates();
    void stepConnectors_data();
    void stepConnectors();
    void stepButtonsNeedOnSelect();
    void stepLabels();
    void dotsAccessibleNameAndWidth();
    void stepChangeGlidesUnlessAnimationsOff();

    void tabPressWritesId();
    void tabBadges_data();
    void tabBadges();
    void tabSelectionWithoutMatch();
    void tabUnderlinePixels_data();
    void tabUnderlinePixels();
    void tabUnderlineGlidesOrJumps();
};

void DesignIndicatorsTest::badgePixels_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("dot");
    QTest::addColumn<QColor>("capsule");
    // Green at 15 % over the window.
    QTest::newRow("running light") << false << QColor(40, 205, 65) << QColor(209, 234, 213);
    // The capsule is the dot colour at 15 % over the window. In light, 0.85 × 239 + 0.15 × 40 ≈
    // 209 for red; in dark, 0.85 × 43 + 0.15 × 215 ≈ 69 for green.
    QTest::newRow("running dark") << true << QColor(50, 215, 75) << QColor(44, 69, 50);
}

void DesignIndicatorsTest::badgePixels()
{
    QFETCH(bool, dark);
    QFETCH(QColor, dot);
    QFETCH(QColor, capsule);
    HvStatusBadge *badge = HvStatusBadge::forStatus(VMStatus::running);
    // Margins of 10 keep the badge away from the host's edges, so its rounded corner can be
    // compared with the window.
    Host host(badge, QSize(120, 40), dark, QMargins(10, 10, 10, 10), Qt::AlignLeft | Qt::AlignTop);
    const QImage image = test::grabAt1x(&host);
    const QPoint origin = badge->pos();
    const int middle = origin.y() + badge->height() / 2;
    // 8 px of horizontal padding, then the middle of the 6 px dot. The x + 4 check lies inside the
    // padding, on the capsule fill.
    HV_COMPARE_PIXEL(image, origin.x() + 8 + 3, middle, dot, 2);
    HV_COMPARE_PIXEL(image, origin.x() + 4, middle, capsule, 2);
    // The capsule's rounded end leaves the corner to the window.
    HV_COMPARE_PIXEL(image, origin.x(), origin.y(), dark ? darkWindow : lightWindow, 2);
}

void DesignIndicatorsTest::compactBadgeIsSmallerEverywhere()
{
    const HvDynamicColor tint = Hv::dynamicSystemColor(Hv::SystemColor::green);
    // Regular and compact badges share the same text and tint and differ only in the compact flag.
    HvStatusBadge regular(QStringLiteral("Suspended"), tint, false);
    HvStatusBadge compact(QStringLiteral("Suspended"), tint, true);
    QCOMPARE(regular.dotDiameter(), 6);
    QCOMPARE(compact.dotDiameter(), 5);
    QCOMPARE(regular.horizontalPadding(), 8);
    QCOMPARE(compact.horizontalPadding(), 6);
    QCOMPARE(regular.verticalPadding(), 4);
    QCOMPARE(compact.verticalPadding(), 2);
    QVERIFY(QFontInfo(compact.textFont()).pixelSize() < QFontInfo(regular.textFont()).pixelSize());
    QCOMPARE(regular.textFont().weight(), QFont::Medium);
    QCOMPARE(compact.textFont().weight(), QFont::Medium);
    QVERIFY(compact.sizeHint().width() < regular.sizeHint().width());
    QVERIFY(compact.sizeHint().height() < regular.sizeHint().height());
}

void DesignIndicatorsTest::emptyBadgeAndPill()
{
    const HvDynamicColor tint = Hv::dynamicSystemColor(Hv::SystemColor::blue);
    HvStatusBadge badge(QString(), tint);
    // With no text, the size is the padding plus the dot alone: 8 + 6 + 8 = 22 wide by 4 + 6 + 4 =
    // 14 high, and the compact badge gives 17 by 9. The empty pill is 20 by 12.
    QCOMPARE(badge.sizeHint(), QSize(8 + 6 + 8, 4 + 6 + 4));
    HvStatusBadge compact(QString(), tint, true);
    QCOMPARE(compact.sizeHint(), QSize(6 + 5 + 6, 2 + 5 + 2));
    HvTextPill pill(QString(), tint);
    QCOMPARE(pill.sizeHint(), QSize(20, 12));

    auto *shown = new HvStatusBadge(QString(), tint);
    Host host(shown, QSize(60, 40), false, QMargins(10, 10, 10, 10), Qt::AlignLeft | Qt::AlignTop);
    // The dot's centre sits at the 10 px margin plus the 8 px padding plus half of its 6 px width,
    // and halfway down the 14 px height below the top margin.
    const QImage image = test::grabAt1x(&host);
    // The dot is still drawn.
    HV_COMPARE_PIXEL(image, 10 + 8 + 3, 10 + 7, QColor(0, 122, 255), 2);
}

void DesignIndicatorsTest::badgeTextTakesSurroundingStyle()
{
    auto *surroundings = new QWidget;
    auto *layout = new QVBoxLayout(surroundings);
    layout->setContentsMargins(0, 0, 0, 0);
    HvStatusBadge *badge = HvStatusBadge::forStatus(VMStatus::error);
    layout->addWidget(badge, 0, Qt::AlignLeft | Qt::AlignTop);
    // The secondary label style is set on the badge's surroundings, and the dark host palette
    // decides which secondary colour the badge's text inherits.
    Hv::setForegroundStyle(surroundings, Hv::SystemColor::secondaryLabel);
    Host host(surroundings, QSize(120, 40), true);
    // The text follows the surroundings (secondary, dark table); the dot keeps its tint.
    QCOMPARE(badge->palette().color(QPalette::WindowText),
             Hv::systemColor(Hv::SystemColor::secondaryLabel, Hv::Appearance::dark));
    const QImage image = test::grabAt1x(&host);
    HV_COMPARE_PIXEL(image, badge->x() + 8 + 3, badge->y() + badge->height() / 2, QColor(255, 69, 58), 2);
}

void DesignIndicatorsTest::pillDrawsTextInTint()
{
    auto *pill = new HvTextPill(QStringLiteral("FAILED"), Hv::dynamicSystemColor(Hv::SystemColor::red));
    Host host(pill, QSize(120, 40), false, QMargins(10, 10, 10, 10), Qt::AlignLeft | Qt::AlignTop);
    // The pill's height is 12 px of padding plus one line of its demibold font.
    QCOMPARE(pill->textFont().weight(), QFont::DemiBold);
    QCOMPARE(pill->sizeHint().height(), 12 + QFontMetrics(pill->textFont()).height());
    const QImage image = test::grabAt1x(&host);
    // Some text pixel is close to the red itself (stronger than the 15 % capsule).
    bool strongRed = false;
    const QRect r = pill->geometry();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            strongRed = strongRed || (c.red() > 230 && c.green() < 120 && c.blue() < 120);
        }
    QVERIFY(strongRed);
    // The capsule: red at 15 % over the window.
    HV_COMPARE_PIXEL(image, r.left() + 4, r.center().y(), QColor(241, 212, 210), 2);
}

void DesignIndicatorsTest::trackFillWidth_data()
{
    // Expected fill widths for a 200 px track. Fractions are clamped to the 0 to 1 range and the
    // result never drops below a 2 px stub: 0, negatives, NaN and 0.01 (0.01 × 200 = 2) all give
    // 2, while 1.5 and infinity give the full 200.
    QTest::addColumn<double>("fraction");
    QTest::addColumn<double>("expected");
    QTest::newRow("zero") << 0.0 << 2.0;
    QTest::newRow("negative") << -0.5 << 2.0;
    QTest::newRow("not a number") << std::nan("") << 2.0;
    QTest::newRow("below the stub") << 0.01 << 2.0;
    QTest::newRow("half") << 0.5 << 100.0;
    QTest::newRow("full") << 1.0 << 200.0;
    QTest::newRow("one and a half") << 1.5 << 200.0;
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 200.0;
}

void DesignIndicatorsTest::trackFillWidth()
{
    QFETCH(double, fraction);
    QFETCH(double, expected);
    QCOMPARE(HvMetricTrack::fillWidth(fraction, 200), expected);
}

void DesignIndicatorsTest::trackPixels_data()
{
    // Columns on the middle row: the last one expected to be filled, and the first expected to be
    // empty, or -1 when the fill reaches the end. Half of 100 px fills to about 50, and the
    // columns near the rounded end, between 45 and 55, are left unchecked.
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("lastFilled");
    QTest::addColumn<int>("firstEmpty");
    QTest::newRow("zero: 2 px stub") << 0.0 << 0 << 4;
    QTest::newRow("not a number: 2 px stub") << std::nan("") << 0 << 4;
    QTest::newRow("half") << 0.5 << 45 << 55;
    QTest::newRow("one and a half: full") << 1.5 << 97 << -1;
}

void DesignIndicatorsTest::trackPixels()
{
    QFETCH(double, fraction);
    QFETCH(int, lastFilled);
    QFETCH(int, firstEmpty);
    auto *track = new HvMetricTrack(fraction, HvColor::brand());
    // The host is exactly 5 px high: the 2 px of padding plus the 3 px bar.
    Host host(track, QSize(100, 5));
    QCOMPARE(track->height(), 5);
    const QImage image = test::grabAt1x(&host);
    // Row 3 is the middle of the 3 px track under 2 px of padding; row 0 is padding.
    HV_COMPARE_PIXEL(image, 50, 0, lightWindow, 0);
    // The 2 px stub is a capsule as narrow as its rounding: its pixels are mostly covered.
    HV_COMPARE_PIXEL(image, lastFilled + (lastFilled == 0 ? 1 : 0), 3, brandLight,
                     lastFilled == 0 ? 15 : 3);
    // 0.9 × 239 ≈ 215 in each channel gives the colour of the empty part.
    if (firstEmpty >= 0) // the quaternary track: black at 10 % over the window
        HV_COMPARE_PIXEL(image, firstEmpty, 3, QColor(215, 215, 215), 2);
}

void DesignIndicatorsTest::tileTrackOnlyWithFraction()
{
    HvMetricTile plain(QStringLiteral("Processors"), QStringLiteral("4"), QStringLiteral("cores"), std::nullopt,
                       HvColor::brand());
    HvMetricTile withTrack(QStringLiteral("Memory"), QStringLiteral("8"), QStringLiteral("GB"), 0.5,
                           HvColor::brand());
    // Without a fraction, the tile creates no track child at all, rather than a hidden one.
    QVERIFY(!plain.track());
    QVERIFY(withTrack.track());
    QVERIFY(plain.findChildren<HvMetricTrack *>().isEmpty());
    // The track adds its 5 px of spacing and its 2 + 3 px, nothing else.
    QCOMPARE(withTrack.sizeHint().height() - plain.sizeHint().height(), 5 + 5);
    // The accessible name joins label, value and suffix with spaces.
    QCOMPARE(plain.accessibleName(), QStringLiteral("Processors 4 cores"));
}

void DesignIndicatorsTest::tileShrinksThenTruncates()
{
    HvMetricTile tile(QStringLiteral("Disk"), QStringLiteral("123,456,789,012"), QStringLiteral("bytes"), 0.5,
                      HvColor::brand());
    // natural is the width the row needs at full scale; the checks then try a wider width, a
    // slightly narrower one and a far narrower one.
    const int natural = tile.sizeHint().width();
    HvMetricTile::RowFit fit = tile.fitRow(natural + 10);
    QCOMPARE(fit.scale, 1.0);
    QCOMPARE(fit.value, QStringLiteral("123,456,789,012"));

    // At 85 % of the natural width, the text scales down but stays at or above 0.7, and nothing is
    // cut.
    fit = tile.fitRow(int(natural * 0.85));
    QVERIFY2(fit.scale < 1.0 && fit.scale >= 0.7, qPrintable(QString::number(fit.scale)));
    QCOMPARE(fit.value, QStringLiteral("123,456,789,012"));
    QCOMPARE(fit.suffix, QStringLiteral("bytes"));

    // At 40 %, even the 0.7 floor is too wide, so the value is cut with an ellipsis and stays on
    // one line.
    fit = tile.fitRow(int(natural * 0.4));
    QCOMPARE(fit.scale, 0.7);
    QVERIFY2(fit.value.endsWith(QStringLiteral("…")), qPrintable(fit.value));
    QVERIFY(!fit.value.contains(u'\n'));
}

void DesignIndicatorsTest::tileLabelIsUpperCase()
{
    HvMetricTile tile(QStringLiteral("Snapshots"), QStringLiteral("3"), std::nullopt, std::nullopt,
                      HvColor::brand());
    QCOMPARE(tile.displayedLabel(), QStringLiteral("SNAPSHOTS"));
}

void DesignIndicatorsTest::glyphCorners_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void DesignIndicatorsTest::glyphCorners()
{
    QFETCH(bool, dark);
    auto *glyph = new HvOSGlyph(QStringLiteral("no.such.symbol"), HvIdentityPalette::ubuntu(),
                                HvOSGlyph::Size::small);
    Host host(glyph, QSize(46, 46), dark, QMargins(10, 10, 10, 10), Qt::AlignLeft | Qt::AlignTop);
    QCOMPARE(glyph->size(), QSize(26, 26));
    // The glyph is decorative: accessibility sees it as invisible and with no role.
    QAccessibleInterface *glyphInterface = QAccessible::queryAccessibleInterface(glyph);
    QVERIFY(glyphInterface && glyphInterface->state().invisible);
    QCOMPARE(glyphInterface->role(), QAccessible::NoRole);
    const QImage image = test::grabAt1x(&host);
    const int x0 = glyph->x();
    const int y0 = glyph->y();
    // Outside the 7 px rounded corner: the window.
    HV_COMPARE_PIXEL(image, x0, y0, dark ? darkWindow : lightWindow, 2);
    // The opposite corner, (25, 25), also lies outside the rounding.
    HV_COMPARE_PIXEL(image, x0 + 25, y0 + 25, dark ? darkWindow : lightWindow, 2);
    // The diagonal gradient from start (240, 113, 60) to end (201, 64, 27), at the pixel
    // centres' share of the diagonal: 9/52 and 43/52.
    HV_COMPARE_PIXEL(image, x0 + 4, y0 + 4, QColor(233, 105, 54), 4);
    // The centre of pixel (21, 21) lies at 21.5 + 21.5 = 43 of the 52 along the diagonal: 240 − 39
    // × 43/52 ≈ 208, 113 − 49 × 43/52 ≈ 72, and 60 − 33 × 43/52 ≈ 33.
    HV_COMPARE_PIXEL(image, x0 + 21, y0 + 21, QColor(208, 72, 33), 4);
    // An unknown symbol leaves the middle to the gradient.
    HV_COMPARE_PIXEL(image, x0 + 13, y0 + 13, QColor(220, 88, 43), 4);
}

void DesignIndicatorsTest::glyphShadowOnlyWhenLarge()
{
    for (HvOSGlyph::Size size : {HvOSGlyph::Size::small, HvOSGlyph::Size::large}) {
        auto *glyph = new HvOSGlyph(QStringLiteral("pc"), HvIdentityPalette::windows(), size);
        Host host(glyph, QSize(100, 100), false, QMargins(20, 20, 20, 20), Qt::AlignLeft | Qt::AlignTop);
        // side is the glyph's edge length for the given size. The pixel 4 px below its bottom edge
        // shows a shadow only for the large size.
        const int side = HvOSGlyph::metrics(size).side;
        QCOMPARE(glyph->size(), QSize(side, side));
        const QImage image = test::grabAt1x(&host);
        const QColor below = image.pixelColor(glyph->x() + side / 2, glyph->y() + side + 4);
        if (size == HvOSGlyph::Size::small)
            HV_COMPARE_PIXEL(image, glyph->x() + side / 2, glyph->y() + side + 4, lightWindow, 0);
        else // the shadow is blue-tinted: less red than the window
            QVERIFY2(below.red() < lightWindow.red() - 8, test::describe(below).constData());
    }
}

void DesignIndicatorsTest::glowOpacityAndClicks()
{
    // Runs once in light and once in dark, and each pass builds its own header and host.
    for (bool dark : {false, true}) {
        auto *header = new QWidget;
        header->setFixedSize(600, 160);
        auto *layout = new QVBoxLayout(header);
        auto *button = new QPushButton(QStringLiteral("Start"));
        layout->addWidget(button, 0, Qt::AlignLeft | Qt::AlignTop);
        // Created after the button, so it is stacked above the button across the whole header; the
        // click check below shows that it lets the mouse through.
        auto *glow = new HvIdentityGlow(HvIdentityPalette::ubuntu(), header);
        Host host(header, QSize(600, 160), dark);
        QCOMPARE(glow->opacity(), dark ? 0.14 : 0.08);
        QCOMPARE(glow->geometry(), header->rect());
        QVERIFY(hvIsHiddenFromAccessibility(glow));
        QAccessibleInterface *glowInterface = QAccessible::queryAccessibleInterface(glow);
        QVERIFY(glowInterface && glowInterface->state().invisible);
        QVERIFY(glow->testAttribute(Qt::WA_TransparentForMouseEvents));

        QSignalSpy clicked(button, &QPushButton::clicked);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);

        const QImage image = test::grabAt1x(&host);
        const QColor window = dark ? darkWindow : lightWindow;
        // Under the glow's centre (100, 0) the start colour shows faintly; far away, nothing.
        const QColor lit = image.pixelColor(100, 150);
        HV_COMPARE_PIXEL(image, 598, 158, window, 1);
        // The sum of the red and green distances from the window. A value between 3 and 40 means
        // faintly tinted: neither untouched nor strong.
        const int shift = qAbs(lit.red() - window.red()) + qAbs(lit.green() - window.green());
        QVERIFY2(shift >= 3 && shift <= 40, test::describe(lit).constData());
    }
}

void DesignIndicatorsTest::stepStates_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<QString>("states");
    // Steps before the current one are completed and later ones are upcoming. -1 and 4 lie outside
    // 0 to 3, leaving every step upcoming or every step completed.
    QTest::newRow("before the first") << -1 << "uuuu";
    QTest::newRow("first") << 0 << "cuuu";
    QTest::newRow("third") << 2 << "ddcu";
    QTest::newRow("last") << 3 << "dddc";
    QTest::newRow("past the last") << 4 << "dddd";
}

void DesignIndicatorsTest::stepStates()
{
    QFETCH(int, current);
    QFETCH(QString, states);
    // Four numbered steps with no labels and no select callback.
    HvStepIndicator indicator(4, current, {}, HvStepIndicator::Style::numbered);
    QCOMPARE(statesOf(indicator), states);
    // Connector i leads into step i and is completed once step i is reached.
    for (int i = 1; i < 4; ++i)
        QCOMPARE(indicator.isConnectorCompleted(i), current >= i);
}

void DesignIndicatorsTest::stepConnectors_data()
{
    QTest::addColumn<int>("steps");
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("four") << 4;
}

void DesignIndicatorsTest::stepConnectors()
{
    QFETCH(int, steps);
    HvStepIndicator indicator(steps, 0, {}, HvStepIndicator::Style::numbered);
    // n steps give n − 1 connectors, and none for zero or one step.
    QCOMPARE(indicator.connectorCount(), qMax(0, steps - 1));
    const QList<QWidget *> connectors = connectorsOf(indicator);
    QCOMPARE(connectors.size(), qMax(0, steps - 1));
    for (QWidget *connector : connectors) {
        // 20 to 48 px of line plus 8 px of margin on each side.
        QCOMPARE(connector->minimumWidth(), 20 + 16);
        QCOMPARE(connector->maximumWidth(), 48 + 16);
        QCOMPARE(connector->height(), 2);
    }
    // One button per step, and none when there are no steps.
    QCOMPARE(indicator.findChildren<QAbstractButton *>().size(), steps);
}

void DesignIndicatorsTest::stepButtonsNeedOnSelect()
{
    HvStepIndicator passive(4, 1, {}, HvStepIndicator::Style::numbered);
    Host passiveHost(&passive, QSize(400, 40));
    for (int i = 0; i < 4; ++i)
        QVERIFY(!passive.stepButton(i)->isEnabled());
    // passive lives on the stack, but the host's layout made it a child of passiveHost, which is
    // destroyed first. Detaching it avoids deleting it twice.
    passive.setParent(nullptr);

    QList<int> selected;
    // Passing a select callback enables every step button.
    auto *active = new HvStepIndicator(4, 1, {}, HvStepIndicator::Style::numbered,
                                       [&selected](int index) { selected.append(index); });
    Host host(active, QSize(400, 40));
    for (int i = 0; i < 4; ++i)
        QVERIFY(active->stepButton(i)->isEnabled());
    // Upcoming steps call too; the caller decides whether to move.
    QTest::mouseClick(active->stepButton(3), Qt::LeftButton);
    QTest::mouseClick(active->stepButton(0), Qt::LeftButton);
    QCOMPARE(selected, (QList<int>{3, 0}));
    // Clicking does not change the current index; it only calls the callback.
    QCOMPARE(active->currentIndex(), 1);

    auto *dots = new HvStepIndicator(4, 1, {}, HvStepIndicator::Style::dots, [&selected](int i) { selected.append(i); });
    // The dots style creates no buttons, so the callback has nothing to attach to.
    QVERIFY(dots->findChildren<QAbstractButton *>().isEmpty());
    delete dots;
}

void DesignIndicatorsTest::stepLabels()
{
    // Labels fill the steps from the first one. A step without a label falls back to its 1-based
    // number and stays a bare circle, while a labelled step grows by more than 8 px.
    HvStepIndicator fewer(3, 0, {QStringLiteral("System")}, HvStepIndicator::Style::numbered);
    QCOMPARE(fewer.stepButton(0)->accessibleName(), QStringLiteral("System"));
    QCOMPARE(fewer.stepButton(2)->accessibleName(), QStringLiteral("3"));
    QVERIFY(fewer.stepButton(2)->sizeHint().width() == HvStepIndicator::circleDiameter);
    QVERIFY(fewer.stepButton(0)->sizeHint().width() > HvStepIndicator::circleDiameter + 8);

    // Extra labels are dropped: two steps make two buttons, and index 2 has none.
    HvStepIndicator more(2, 0, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("Never")},
                         HvStepIndicator::Style::numbered);
    QCOMPARE(more.findChildren<QAbstractButton *>().size(), 2);
    QVERIFY(!more.stepButton(2));
}

void DesignIndicatorsTest::dotsAccessibleNameAndWidth()
{
    HvStepIndicator dots(4, 1, {}, HvStepIndicator::Style::dots);
    // The name is 1-based, so index 1 reads Step 2.
    QCOMPARE(dots.accessibleName(), QStringLiteral("Step 2 of 4"));
    // Three 6 px dots, each followed by an 8 px gap, then the current step as an 18 px capsule: 3
    // × 14 + 18 = 60.
    QCOMPARE(dots.sizeHint(), QSize(3 * (6 + 8) + 18, 6));
    dots.setCurrentIndex(3);
    QCOMPARE(dots.accessibleName(), QStringLiteral("Step 4 of 4"));

    // Past the last step no dot is current, so all four dots are 6 px wide: 3 × 14 + 6 = 48.
    HvStepIndicator past(4, 4, {}, HvStepIndicator::Style::dots);
    QCOMPARE(past.sizeHint(), QSize(3 * (6 + 8) + 6, 6)); // no wide capsule
    HvStepIndicator empty(0, 0, {}, HvStepIndicator::Style::dots);
    // With no steps, the name still reads Step 1 of 0 and the width is 0.
    QCOMPARE(empty.accessibleName(), QStringLiteral("Step 1 of 0"));
    QCOMPARE(empty.sizeHint(), QSize(0, 6));

    auto *shown = new HvStepIndicator(4, 1, {}, HvStepIndicator::Style::dots);
    Host host(shown, QSize(80, 20), false, QMargins(10, 7, 10, 7), Qt::AlignLeft | Qt::AlignTop);
    const QImage image = test::grabAt1x(&host);
    const QPoint o = shown->pos();
    // Dot 0 (6 wide, secondary at 30 %), then the current one 18 wide in the accent.
    HV_COMPARE_PIXEL(image, o.x() + 6 + 8 + 9, o.y() + 3, QColor(0, 122, 255), 3);
    // Dot 0 is a neutral grey: the secondary colour at 30 % over the 239 window keeps red between
    // 180 and 239, with blue equal to red.
    const QColor faint = image.pixelColor(o.x() + 3, o.y() + 3);
    QVERIFY2(faint.red() < 239 && faint.red() > 180 && faint.blue() == faint.red(), test::describe(faint).constData());
}

void DesignIndicatorsTest::stepChangeGlidesUnlessAnimationsOff()
{
    HvStepIndicator indicator(4, 0, {}, HvStepIndicator::Style::dots);
    // With animations off, the change lands at once.
    indicator.setCurrentIndex(1);
    QCOMPARE(indicator.transitionProgress(), 1.0);

    // Turned back on for the rest of this test only; init resets it before the next test.
    Hv::setAnimationsEnabledOverride(true);
    indicator.setCurrentIndex(2);
    QVERIFY(indicator.transitionProgress() < 1.0);
    QTRY_COMPARE(indicator.transitionProgress(), 1.0);
    QCOMPARE(indicator.currentIndex(), 2);
}

void DesignIndicatorsTest::tabPressWritesId()
{
    // Tabs with ids 0 to 2 and no badges; tab 0 starts selected.
    auto *bar = new HvTabBar({{0, QStringLiteral("Overview"), {}}, {1, QStringLiteral("Display"), {}},
                              {2, QStringLiteral("Logs"), {}}},
                             0);
    // Aligned to the top, so the bar keeps its own height inside the 60 px host.
    Host host(bar, QSize(500, 60), false, {}, Qt::AlignTop);
    QSignalSpy changed(bar, &HvTabBar::selectionChanged);
    QSignalSpy pressed(bar, &HvTabBar::tabPressed);

    // Selecting a new tab emits selectionChanged once with its id and checks only that tab.
    QTest::mouseClick(bar->tabButton(2), Qt::LeftButton);
    QCOMPARE(bar->selection(), 2);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toInt(), 2);
    QVERIFY(bar->tabButton(2)->isChecked());
    QVERIFY(!bar->tabButton(0)->isChecked());
    const QRect underline = bar->underline()->geometry();

    // The same tab again: the id is written again and nothing changes.
    QTest::mouseClick(bar->tabButton(2), Qt::LeftButton);
    QCOMPARE(pressed.count(), 2);
    QCOMPARE(pressed.at(1).at(0).toInt(), 2);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(bar->underline()->geometry(), underline);

    // The caller's own change shows at once.
    bar->setSelection(1);
    // With animations off, setSelection moves the underline onto the new tab at once and also
    // emits selectionChanged.
    QCOMPARE(bar->underline()->geometry().x(), bar->tabButton(1)->x());
    QCOMPARE(changed.count(), 2);
    // Tabs start at the 24 px margin, 24 px apart.
    QCOMPARE(bar->tabButton(0)->x(), 24);
    QCOMPARE(bar->tabButton(1)->x(), bar->tabButton(0)->geometry().right() + 1 + 24);
}

void DesignIndicatorsTest::tabBadges_data()
{
    QTest::addColumn<int>("badge"); // -100 for none
    QTest::addColumn<QString>("shown");
    // Only positive counts show a badge; zero and negatives count as none.
    QTest::newRow("none") << -100 << "";
    QTest::newRow("zero") << 0 << "";
    QTest::newRow("negative") << -3 << "";
    QTest::newRow("one") << 1 << "1";
    QTest::newRow("twelve") << 12 << "12";
}

void DesignIndicatorsTest::tabBadges()
{
    QFETCH(int, badge);
    QFETCH(QString, shown);
    // -100 maps to no badge value at all; the other rows pass their number through.
    const HvTabBar::Item item{5, QStringLiteral("Snapshots"), badge == -100 ? std::nullopt : std::optional<int>(badge)};
    HvTabButton tab(item);
    // The same tab without a badge, used as the width baseline.
    HvTabButton bare({5, QStringLiteral("Snapshots"), std::nullopt});
    QCOMPARE(tab.hasBadge(), !shown.isEmpty());
    QCOMPARE(tab.badgeText(), shown);
    QCOMPARE(tab.sizeHint().width() > bare.sizeHint().width(), !shown.isEmpty());
}

void DesignIndicatorsTest::tabSelectionWithoutMatch()
{
    // Selection 7 matches no id, so no tab is checked and no underline is created.
    auto *bar = new HvTabBar({{0, QStringLiteral("Overview"), {}}, {1, QStringLiteral("Logs"), 3}}, 7);
    Host host(bar, QSize(400, 60), false, {}, Qt::AlignTop);
    QVERIFY(!bar->underline());
    QVERIFY(bar->underlineTarget().isEmpty());
    QVERIFY(!bar->tabButton(0)->isChecked());
    QVERIFY(!bar->tabButton(1)->isChecked());
    const QImage image = test::grabAt1x(&host);
    // Only the divider at the bottom: no brand pixel anywhere on the underline's row.
    const int row = bar->height() - 2;
    for (int x = 0; x < bar->width(); ++x)
        QVERIFY2(!test::closeTo(image.pixelColor(x, row), brandLight, 30), qPrintable(QString::number(x)));
    // The bottom row still shows the divider's grey, the same 215 as in the other light checks.
    HV_COMPARE_PIXEL(image, 1, bar->height() - 1, QColor(215, 215, 215), 2);
}

void DesignIndicatorsTest::tabUnderlinePixels_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("brand");
    QTest::addColumn<QColor>("divider");
    QTest::newRow("light") << false << brandLight << QColor(215, 215, 215);
    QTest::newRow("dark") << true << brandDark << QColor(75, 75, 77);
}

void DesignIndicatorsTest::tabUnderlinePixels()
{
    QFETCH(bool, dark);
    QFETCH(QColor, brand);
    QFETCH(QColor, divider);
    auto *bar = new HvTabBar({{0, QStringLiteral("Overview"), {}}, {1, QStringLiteral("Snapshots"), 4}}, 1);
    Host host(bar, QSize(400, 60), dark, {}, Qt::AlignTop);
    const QImage image = test::grabAt1x(&host);
    const QRect tab = bar->tabButton(1)->geometry();
    QCOMPARE(bar->underline()->geometry(), QRect(tab.x(), tab.bottom() - 1, tab.width(), 2));
    // The underline row, read at the middle of the selected tab, is the brand colour of the
    // current appearance.
    HV_COMPARE_PIXEL(image, tab.center().x(), tab.bottom() - 1, brand, 3);
    // The unselected tab has none; the divider spans the margins too.
    const QRect other = bar->tabButton(0)->geometry();
    HV_COMPARE_PIXEL(image, other.center().x(), other.bottom() - 1, dark ? darkWindow : lightWindow, 1);
    HV_COMPARE_PIXEL(image, 1, bar->height() - 1, divider, 2);
    HV_COMPARE_PIXEL(image, 398, bar->height() - 1, divider, 2);
    // The selected badge's text is in the brand colour on its soft fill.
    bool brandText = false;
    // Searches the right half of the selected tab, above the underline, for brand-coloured badge
    // text.
    for (int y = tab.top(); y <= tab.bottom() - 3; ++y)
        for (int x = tab.center().x(); x <= tab.right(); ++x)
            brandText = brandText || test::closeTo(image.pixelColor(x, y), brand, 40);
    QVERIFY(brandText);
}

void DesignIndicatorsTest::tabUnderlineGlidesOrJumps()
{
    auto *bar = new HvTabBar({{0, QStringLiteral("Overview"), {}}, {1, QStringLiteral("Display"), {}},
                              {2, QStringLiteral("Shared Folders"), {}}},
                             0);
    Host host(bar, QSize(500, 60), false, {}, Qt::AlignTop);

    // Animations off: the underline jumps.
    QTest::mouseClick(bar->tabButton(2), Qt::LeftButton);
    // Without animation, the underline already sits at its target right after the click.
    QCOMPARE(bar->underline()->geometry(), bar->underlineTarget());

    // On: it starts where it was and glides to the new tab.
    Hv::setAnimationsEnabledOverride(true);
    const QRect before = bar->underline()->geometry();
    QTest::mouseClick(bar->tabButton(0), Qt::LeftButton);
    // Right after the click, the underline has not moved yet; polling then waits for the glide to
    // reach the new tab.
    QCOMPARE(bar->underline()->geometry(), before);
    QTRY_COMPARE(bar->underline()->geometry(), bar->underlineTarget());
    QCOMPARE(bar->underlineTarget().x(), bar->tabButton(0)->x());
}

// The moc output included after this line is needed because the Q_OBJECT class is declared in this
// source file.
HALVANE_TEST_MAIN(DesignIndicatorsTest)
#include "tst_designindicators.moc"
