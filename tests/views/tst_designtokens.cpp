/*
 * Tests for the design-system layer. They check that colour tokens resolve by the light or dark
 * palette, and that a VM record's OS type, label and image source choose its identity palette and
 * glyph. They also cover status badge tints, named fonts and the type scale, the colour-scheme
 * preference values, and forced appearance changes. The rest covers symbol name mapping, bundled
 * SVG drawings, palette-tinted icons, a wrapping label and style-drawn overflow chevrons. Several
 * tests change process-wide state (application palette, icon theme search paths) and put it back
 * before they end, so later tests start from the light palette with the desktop theme in place.
 */
#include "models/VMRecord.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/designsystem/HvAppearance.h"
#include "views/designsystem/HvColor.h"
#include "views/designsystem/HvFont.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvIdentityPalette.h"
#include "views/designsystem/HvOSGlyph.h"
#include "views/designsystem/HvStatusBadge.h"
#include "views/designsystem/HvStyle.h"
#include "views/designsystem/HvTextLabel.h"

#include <QPainter>
#include <QScopeGuard>
#include <QSignalSpy>

#include <functional>
#include <memory>

using namespace halvane;

namespace {

// Expected colour as floating-point components from 0 to 1, the same scale as QColor's redF(),
// greenF(), blueF() and alphaF().
struct Rgba
{
    double r, g, b, a;
};

// Each channel is checked on its own and prints the actual reading on failure. A failing QVERIFY2
// returns from this helper only, not from the test that called it.
void compareComponents(const QColor &color, Rgba expected)
{
    // QColor keeps 16 bits per channel, so the decimal constants come back within 1/65535.
    QVERIFY2(qAbs(color.redF() - expected.r) < 1e-4, qPrintable(QString::number(color.redF())));
    QVERIFY2(qAbs(color.greenF() - expected.g) < 1e-4, qPrintable(QString::number(color.greenF())));
    QVERIFY2(qAbs(color.blueF() - expected.b) < 1e-4, qPrintable(QString::number(color.blueF())));
    QVERIFY2(qAbs(color.alphaF() - expected.a) < 1e-4, qPrintable(QString::number(color.alphaF())));
}

// Starts from the light palette and replaces only the Window role. Dynamic colour resolution can
// then be steered by the window colour alone while every other role keeps its light value.
QPalette paletteWithWindow(const QColor &window)
{
    QPalette palette = HvAppearance::lightPalette();
    palette.setColor(QPalette::Window, window);
    return palette;
}

// No desktop icon theme while it lives: every symbol draws its bundled drawing.
class WithoutDesktopTheme
{
public:
    // Saves the current search paths and fallback theme name before clearing both. The destructor
    // restores them, so the theme comes back even when a failed check returns early from the test.
    WithoutDesktopTheme() : m_searchPaths(QIcon::themeSearchPaths()), m_fallbackName(QIcon::fallbackThemeName())
    {
        QIcon::setThemeSearchPaths({});
        QIcon::setFallbackThemeName(QString());
    }
    ~WithoutDesktopTheme()
    {
        QIcon::setThemeSearchPaths(m_searchPaths);
        QIcon::setFallbackThemeName(m_fallbackName);
    }
    // Copying is disabled so each saved state is restored by exactly one destructor.
    WithoutDesktopTheme(const WithoutDesktopTheme &) = delete;
    WithoutDesktopTheme &operator=(const WithoutDesktopTheme &) = delete;

private:
    // Search paths and fallback name as they were when this object was built, written back on
    // destruction.
    QStringList m_searchPaths;
    QString m_fallbackName;
};

// Builds a record with a fresh id and a fixed name. std::nullopt for the label or image source
// leaves that field unset, and the image source is unset unless given.
std::unique_ptr<VMRecord> makeRecord(VMOSType type, std::optional<QString> label,
                                     std::optional<QString> imageSource = std::nullopt)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = QStringLiteral("Test VM");
    fields.osType = type;
    fields.osVersionLabel = std::move(label);
    fields.imageSource = std::move(imageSource);
    return std::make_unique<VMRecord>(fields);
}

} // namespace

// QtTest runs these private slots in declaration order. Each slot with a _data partner runs once
// per row that the partner adds.
class DesignTokensTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first test, so every test sees the same pinned widget environment.
    void initTestCase() { test::pinWidgetEnvironment(); }

    void brandColors_data();
    void brandColors();
    void dynamicColorChoosesAppearance_data();
    void dynamicColorChoosesAppearance();
    void identityPalettes_data();
    void identityPalettes();
    void paletteOfRecord_data();
    void paletteOfRecord();
    void paletteFollowsRecordChanges();
    void statusTints_data();
    void statusTints();
    void systemColorsDifferPerAppearance();
    void namedFonts();
    void typeScaleShrinksCaptions();
    void colorSchemeValues_data();
    void colorSchemeValues();
    void forcedAppearanceSetsPalette();
    void symbolsMapToFreedesktopNames_data();
    void symbolsMapToFreedesktopNames();
    void everySymbolHasABundledDrawing();
    void bundledSymbolsDrawAsTheIconEngineDoes();
    void symbolIconsTakeThePaletteTextColours_data();
    void symbolIconsTakeThePaletteTextColours();
    void wrappingLabelAnswersAsQLabel();
    void overflowChevronsAreDrawn();
};

// Four rows cover soft and plain against light and dark. Each soft variant keeps its base colour's
// RGB and differs only in alpha: 0.12 in light and 0.16 in dark.
void DesignTokensTest::brandColors_data()
{
    QTest::addColumn<bool>("soft");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<double>("r");
    QTest::addColumn<double>("g");
    QTest::addColumn<double>("b");
    QTest::addColumn<double>("a");
    QTest::newRow("brand light") << false << false << 0.184 << 0.373 << 0.91 << 1.0;
    QTest::newRow("brand dark") << false << true << 0.361 << 0.529 << 1.0 << 1.0;
    QTest::newRow("brand soft light") << true << false << 0.184 << 0.373 << 0.91 << 0.12;
    QTest::newRow("brand soft dark") << true << true << 0.361 << 0.529 << 1.0 << 0.16;
}

void DesignTokensTest::brandColors()
{
    QFETCH(bool, soft);
    QFETCH(bool, dark);
    QFETCH(double, r);
    QFETCH(double, g);
    QFETCH(double, b);
    QFETCH(double, a);
    // Bound by reference so the address check below can compare it with a second call.
    const HvDynamicColor &color = soft ? HvColor::brandSoft() : HvColor::brand();
    const QPalette palette = dark ? HvAppearance::darkPalette() : HvAppearance::lightPalette();
    // The stock light and dark palettes are passed in, so resolve() chooses by the palette given,
    // not by the application's current one.
    compareComponents(color.resolve(palette), {r, g, b, a});
    // Created once: both reads give the same object.
    QCOMPARE(&(soft ? HvColor::brandSoft() : HvColor::brand()), &color);
}

// Only the Window colour differs between rows. Black and the dark grey resolve to the dark colour;
// white, the light grey and the mid grey resolve to the light one.
void DesignTokensTest::dynamicColorChoosesAppearance_data()
{
    QTest::addColumn<QColor>("window");
    QTest::addColumn<bool>("expectDark");
    QTest::newRow("light palette") << QColor(239, 239, 239) << false;
    QTest::newRow("dark palette") << QColor(43, 43, 46) << true;
    QTest::newRow("high-contrast dark") << QColor(0, 0, 0) << true;
    QTest::newRow("high-contrast light") << QColor(255, 255, 255) << false;
    // A mid grey matches neither clearly and gets the light colour.
    QTest::newRow("mid grey") << QColor(128, 128, 128) << false;
}

void DesignTokensTest::dynamicColorChoosesAppearance()
{
    QFETCH(QColor, window);
    QFETCH(bool, expectDark);
    // The first argument is the light colour and the second the dark one. With a black window the
    // rows expect blue, the second argument.
    const HvDynamicColor color = HvColor::dynamic(Qt::red, Qt::blue);
    QCOMPARE(color.resolve(paletteWithWindow(window)), expectDark ? QColor(Qt::blue) : QColor(Qt::red));
    // A plain colour is the same in both.
    QCOMPARE(HvDynamicColor(QColor(Qt::green)).resolve(paletteWithWindow(window)), QColor(Qt::green));
}

// Each OS identity has a start and an end colour. Every row gives both as opaque 8-bit RGB values.
void DesignTokensTest::identityPalettes_data()
{
    QTest::addColumn<HvIdentityPalette>("palette");
    QTest::addColumn<QColor>("start");
    QTest::addColumn<QColor>("end");
    QTest::newRow("ubuntu") << HvIdentityPalette::ubuntu() << QColor(240, 113, 60) << QColor(201, 64, 27);
    QTest::newRow("debian") << HvIdentityPalette::debian() << QColor(217, 107, 135) << QColor(158, 47, 76);
    QTest::newRow("fedora") << HvIdentityPalette::fedora() << QColor(90, 143, 214) << QColor(44, 95, 168);
    QTest::newRow("alpine") << HvIdentityPalette::alpine() << QColor(58, 154, 196) << QColor(13, 89, 127);
    QTest::newRow("genericLinux") << HvIdentityPalette::genericLinux() << QColor(138, 147, 168)
                                  << QColor(91, 96, 114);
    QTest::newRow("windows") << HvIdentityPalette::windows() << QColor(91, 155, 255) << QColor(44, 99, 216);
    QTest::newRow("macOS") << HvIdentityPalette::macOS() << QColor(154, 160, 172) << QColor(106, 112, 128);
}

void DesignTokensTest::identityPalettes()
{
    QFETCH(HvIdentityPalette, palette);
    QFETCH(QColor, start);
    QFETCH(QColor, end);
    QCOMPARE(palette.start, start);
    QCOMPARE(palette.end, end);
    // Both ends must be fully opaque, alpha 255.
    QCOMPARE(palette.start.alpha(), 255);
    QCOMPARE(palette.end.alpha(), 255);
}

// Distribution comes from the version label when it names one, else from the image source path.
// For example, label "Linux" with an alpine ISO gives the Alpine palette, while an unknown
// distribution gives the generic Linux palette. For non-Linux types the OS type alone decides.
void DesignTokensTest::paletteOfRecord_data()
{
    QTest::addColumn<VMOSType>("type");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("imageSource");
    QTest::addColumn<HvIdentityPalette>("expected");
    QTest::newRow("ubuntu label") << VMOSType::linux << "Ubuntu 24.04 LTS" << QString() << HvIdentityPalette::ubuntu();
    QTest::newRow("debian label") << VMOSType::linux << "Debian 13" << QString() << HvIdentityPalette::debian();
    QTest::newRow("fedora label") << VMOSType::linux << "Fedora 44" << QString() << HvIdentityPalette::fedora();
    QTest::newRow("alpine image") << VMOSType::linux << "Linux" << "/isos/alpine-virt-3.24-aarch64.iso"
                                  << HvIdentityPalette::alpine();
    QTest::newRow("unknown distribution") << VMOSType::linux << "Arch Linux" << "/isos/arch.iso"
                                          << HvIdentityPalette::genericLinux();
    QTest::newRow("windows") << VMOSType::windows << "Windows 11" << QString() << HvIdentityPalette::windows();
    QTest::newRow("macOS") << VMOSType::macOS << "macOS 26" << QString() << HvIdentityPalette::macOS();
    // Only Linux guests have a distribution, whatever their label says.
    QTest::newRow("windows named ubuntu") << VMOSType::windows << "ubuntu" << QString()
                                          << HvIdentityPalette::windows();
}

void DesignTokensTest::paletteOfRecord()
{
    QFETCH(VMOSType, type);
    QFETCH(QString, label);
    QFETCH(QString, imageSource);
    QFETCH(HvIdentityPalette, expected);
    // An empty image source in a row stands for no value. It is turned into std::nullopt so the
    // record sees an unset field rather than an empty string.
    const auto record = makeRecord(type, label, imageSource.isEmpty() ? std::nullopt
                                                                      : std::optional<QString>(imageSource));
    QCOMPARE(identityPalette(*record), expected);
}

// The glyph starts with the macOS palette. followRecord replaces it at once, and from then on each
// setter on a field the palette reads updates the glyph with no further call. The record is
// declared before the glyph, so the glyph is destroyed first.
void DesignTokensTest::paletteFollowsRecordChanges()
{
    const auto record = makeRecord(VMOSType::linux, QStringLiteral("Linux"));
    HvOSGlyph glyph(QString(), HvIdentityPalette::macOS(), HvOSGlyph::Size::small);
    glyph.followRecord(record.get());
    QCOMPARE(glyph.identityPalette(), HvIdentityPalette::genericLinux());
    QCOMPARE(glyph.symbolName(), QStringLiteral("server.rack"));

    // A distribution named in the label changes both the palette and the symbol name.
    record->setOsVersionLabel(QStringLiteral("Fedora 44"));
    QCOMPARE(glyph.identityPalette(), HvIdentityPalette::fedora());
    QCOMPARE(glyph.symbolName(), QStringLiteral("sparkles.rectangle.stack.fill"));

    // The label goes back to the generic "Linux" so the image source path is what selects Debian.
    record->setOsVersionLabel(QStringLiteral("Linux"));
    record->setImageSource(QStringLiteral("/isos/debian-13-arm64-netinst.iso"));
    QCOMPARE(glyph.identityPalette(), HvIdentityPalette::debian());

    // Switching the OS type to Windows overrides any distribution in the label or image path, for
    // the symbol name as well.
    record->setOsType(VMOSType::windows);
    QCOMPARE(glyph.identityPalette(), HvIdentityPalette::windows());
    QCOMPARE(glyph.symbolName(), QStringLiteral("pc"));

    // Fields the palette does not read leave it alone; a destroyed record is let go.
    record->setName(QStringLiteral("Renamed"));
    QCOMPARE(glyph.identityPalette(), HvIdentityPalette::windows());
}

// Expected tints per status as 8-bit colours for light and dark. Stopped is translucent black or
// white; the other statuses are opaque. The starting name ends in an ellipsis character, not three
// dots.
void DesignTokensTest::statusTints_data()
{
    QTest::addColumn<VMStatus>("status");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("light");
    QTest::addColumn<QColor>("dark");
    QTest::newRow("stopped") << VMStatus::stopped << "Stopped" << QColor(0, 0, 0, 128) << QColor(255, 255, 255, 140);
    QTest::newRow("starting") << VMStatus::starting << "Starting\u2026" << QColor(255, 204, 0) << QColor(255, 214, 10);
    QTest::newRow("running") << VMStatus::running << "Running" << QColor(40, 205, 65) << QColor(50, 215, 75);
    QTest::newRow("paused") << VMStatus::paused << "Paused" << QColor(255, 149, 0) << QColor(255, 159, 10);
    QTest::newRow("error") << VMStatus::error << "Error" << QColor(255, 59, 48) << QColor(255, 69, 58);
}

void DesignTokensTest::statusTints()
{
    QFETCH(VMStatus, status);
    QFETCH(QString, name);
    QFETCH(QColor, light);
    QFETCH(QColor, dark);
    const QColor resolvedLight = Hv::systemColor(badgeTint(status), Hv::Appearance::light);
    const QColor resolvedDark = Hv::systemColor(badgeTint(status), Hv::Appearance::dark);
    // The colour is compared through test::closeTo with tolerance 0. Alpha then gets its own check
    // that allows a difference of one, so an expected 128 passes for 127 to 129.
    QVERIFY(test::closeTo(resolvedLight, light, 0));
    QVERIFY(qAbs(resolvedLight.alpha() - light.alpha()) <= 1);
    QVERIFY(test::closeTo(resolvedDark, dark, 0));
    QVERIFY(qAbs(resolvedDark.alpha() - dark.alpha()) <= 1);
    // forStatus hands back a badge that this unique_ptr deletes at the end of the row.
    std::unique_ptr<HvStatusBadge> badge(HvStatusBadge::forStatus(status));
    QCOMPARE(badge->text(), name);
    // The badge's light tint must equal the system colour resolved for light exactly, not just
    // closely.
    QCOMPARE(badge->tint().light, resolvedLight);
}

// Each listed colour must have different light and dark values. Resolving against the stock dark
// palette must give the same value as asking for the dark appearance directly.
void DesignTokensTest::systemColorsDifferPerAppearance()
{
    for (Hv::SystemColor color : {Hv::SystemColor::red, Hv::SystemColor::orange, Hv::SystemColor::yellow,
                                  Hv::SystemColor::green, Hv::SystemColor::blue,
                                  Hv::SystemColor::secondaryLabel, Hv::SystemColor::separator}) {
        QVERIFY(Hv::systemColor(color, Hv::Appearance::light) != Hv::systemColor(color, Hv::Appearance::dark));
        QCOMPARE(Hv::systemColor(color, HvAppearance::darkPalette()),
                 Hv::systemColor(color, Hv::Appearance::dark));
    }
}

// pixelSize() is -1 for a font sized in points, so these checks also require the fonts to be sized
// in pixels. For example, body must be 13 px.
void DesignTokensTest::namedFonts()
{
    const QFont body = Hv::font(Hv::TextStyle::body);
    QCOMPARE(body.pixelSize(), 13);
    QCOMPARE(HvFont::heroTitle().weight(), QFont::DemiBold);
    QCOMPARE(HvFont::heroTitle().pixelSize(), 22);
    QCOMPARE(HvFont::metricValue().weight(), QFont::DemiBold);
    QCOMPARE(HvFont::metricValue().pixelSize(), 15);
    QCOMPARE(HvFont::metricValue().families().value(0), QStringLiteral("DejaVu Sans"));
    // DejaVu Sans draws every digit the same width.
    const QFontMetrics digits(HvFont::metricValue());
    // Each digit's advance is compared with '0', so all ten digits must take the same width.
    for (QChar digit : QStringLiteral("0123456789"))
        QCOMPARE(digits.horizontalAdvance(digit), digits.horizontalAdvance(QLatin1Char('0')));
    QCOMPARE(HvFont::sectionLabel().weight(), QFont::DemiBold);
    QCOMPARE(HvFont::sectionLabel().pixelSize(), 10);
}

// Title sizes must strictly decrease down to body. Headline shares body's size but is DemiBold,
// and caption must be larger than caption2.
void DesignTokensTest::typeScaleShrinksCaptions()
{
    const auto size = [](Hv::TextStyle style) { return Hv::font(style).pixelSize(); };
    QVERIFY(size(Hv::TextStyle::largeTitle) > size(Hv::TextStyle::title));
    QVERIFY(size(Hv::TextStyle::title) > size(Hv::TextStyle::title2));
    QVERIFY(size(Hv::TextStyle::title2) > size(Hv::TextStyle::title3));
    QVERIFY(size(Hv::TextStyle::title3) > size(Hv::TextStyle::body));
    QCOMPARE(size(Hv::TextStyle::headline), size(Hv::TextStyle::body));
    QCOMPARE(Hv::font(Hv::TextStyle::headline).weight(), QFont::DemiBold);
    QVERIFY(size(Hv::TextStyle::caption) > size(Hv::TextStyle::caption2));
}

// Raw color-scheme values as the desktop setting gives them: 0 no preference, 1 prefer dark, 2
// prefer light. 7 stands for any value outside that range and must give no appearance.
void DesignTokensTest::colorSchemeValues_data()
{
    QTest::addColumn<uint>("value");
    QTest::addColumn<int>("expected"); // -1 none, 0 light, 1 dark
    QTest::newRow("no preference") << 0u << -1;
    QTest::newRow("prefer dark") << 1u << 1;
    QTest::newRow("prefer light") << 2u << 0;
    QTest::newRow("unknown") << 7u << -1;
}

void DesignTokensTest::colorSchemeValues()
{
    QFETCH(uint, value);
    QFETCH(int, expected);
    const auto appearance = HvAppearance::appearanceFromColorScheme(value);
    // An empty optional means no preference; when there is a value, it must be dark exactly for
    // the prefer-dark row.
    QCOMPARE(appearance.has_value(), expected >= 0);
    if (appearance)
        QCOMPARE(*appearance == Hv::Appearance::dark, expected == 1);
}

void DesignTokensTest::forcedAppearanceSetsPalette()
{
    // The shared instance is installed before the spy is attached, so only the two preference
    // changes below count towards the expected signal count of 2.
    HvAppearance &appearance = HvAppearance::shared();
    appearance.install();
    QSignalSpy changed(&appearance, &HvAppearance::appearanceChanged);
    appearance.setPreference(HvAppearance::Preference::dark);
    QCOMPARE(appearance.appearance(), Hv::Appearance::dark);
    // A forced preference must also reach the application-wide palette, checked both by its
    // detected appearance and by its Window colour.
    QCOMPARE(Hv::appearanceOf(QApplication::palette()), Hv::Appearance::dark);
    QCOMPARE(QApplication::palette().color(QPalette::Window), HvAppearance::darkPalette().color(QPalette::Window));
    appearance.setPreference(HvAppearance::Preference::light);
    QCOMPARE(Hv::appearanceOf(QApplication::palette()), Hv::Appearance::light);
    QCOMPARE(changed.count(), 2);
    // Following the desktop here (no portal in the test) reads the palette the test started with.
    appearance.setPreference(HvAppearance::Preference::followDesktop);
    QCOMPARE(appearance.appearance(), appearance.desktopAppearance());
    // The preference is left at followDesktop, and the application palette is reset to light so
    // later tests start from the same palette.
    QApplication::setPalette(HvAppearance::lightPalette());
}

// Symbol names map to freedesktop symbolic icon names. A name with no mapping must give an empty
// string, as the unknown row shows.
void DesignTokensTest::symbolsMapToFreedesktopNames_data()
{
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("freedesktop");
    QTest::newRow("copy") << "doc.on.doc" << "edit-copy-symbolic";
    QTest::newRow("checkmark") << "checkmark" << "object-select-symbolic";
    QTest::newRow("error") << "exclamationmark.octagon.fill" << "dialog-error-symbolic";
    QTest::newRow("warning") << "exclamationmark.triangle.fill" << "dialog-warning-symbolic";
    QTest::newRow("info") << "info.circle.fill" << "dialog-information-symbolic";
    QTest::newRow("trash") << "trash" << "user-trash-symbolic";
    QTest::newRow("more") << "ellipsis.circle" << "view-more-symbolic";
    QTest::newRow("unknown") << "no.such.symbol" << "";
}

void DesignTokensTest::symbolsMapToFreedesktopNames()
{
    QFETCH(QString, symbol);
    QFETCH(QString, freedesktop);
    QCOMPARE(hvFreedesktopIconName(symbol), freedesktop);
    // Among these rows, a null pixmap is expected exactly for the symbol with no freedesktop name.
    const QPixmap pixmap = hvSymbolPixmap(symbol, 16, Qt::red);
    QCOMPARE(pixmap.isNull(), freedesktop.isEmpty());
    if (pixmap.isNull())
        return;
    // Drawn in the one colour asked for: every visible pixel is red.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int visible = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Pixels under half opacity are skipped, so anti-aliased edges blended with
            // transparency do not fail the colour check.
            if (c.alpha() < 128)
                continue;
            ++visible;
            QVERIFY(c.red() > 200 && c.green() < 40 && c.blue() < 40);
        }
    }
    // At least one visible pixel is required, so an all-transparent pixmap cannot pass the red
    // check by having nothing to check.
    QVERIFY(visible > 0);
}

// Every known symbol name must have a bundled icon that draws at least one pixel above half
// opacity at 32 by 32. At least 16 names must be known.
void DesignTokensTest::everySymbolHasABundledDrawing()
{
    const QStringList names = hvKnownSymbolNames();
    QVERIFY(names.size() >= 16);
    for (const QString &name : names) {
        const QIcon icon = hvBundledSymbolIcon(name);
        QVERIFY2(!icon.isNull(), qPrintable(name));
        const QImage image = icon.pixmap(QSize(32, 32)).toImage();
        QVERIFY2(!image.isNull(), qPrintable(name));
        bool drawn = false;
        // The scan stops at the first pixel with alpha over 128; one such pixel counts as drawn.
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = qAlpha(image.pixel(x, y)) > 128;
        QVERIFY2(drawn, qPrintable(name));
    }
    QVERIFY(hvBundledSymbolIcon(QStringLiteral("no.such.symbol")).isNull());
    // A symbol no theme draws still has its picture.
    QCOMPARE(hvFreedesktopIconName(QStringLiteral("display.slash")), QString());
    QVERIFY(!hvSymbolPixmap(QStringLiteral("display.slash"), 16, Qt::red).isNull());
}

// Without a theme drawing, a symbol's pixmap is its bundled SVG exactly as Qt's SVG icon engine
// draws it (proportions kept within the square), in the one colour asked for; the bundled
// icons draw as that engine's icons of the same files.
void DesignTokensTest::bundledSymbolsDrawAsTheIconEngineDoes()
{
    // With the theme removed, hvSymbolPixmap cannot pick up a desktop icon, so every symbol must
    // come from its bundled SVG.
    const WithoutDesktopTheme noTheme;
    for (const QString &name : hvKnownSymbolNames()) {
        // The odd size 23 checks scaling that does not divide evenly, alongside 16 and 48.
        for (const int size : {16, 23, 48}) {
            QImage expected = QIcon(QStringLiteral(":/designsystem/symbols/%1.svg").arg(name))
                                  .pixmap(QSize(size, size))
                                  .toImage()
                                  .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QVERIFY2(!expected.isNull(), qPrintable(name));
            {
                QPainter painter(&expected);
                // SourceIn keeps the reference's alpha and replaces its colour. This gives the
                // expected single-colour rendering of the same SVG, compared in premultiplied
                // form.
                painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
                painter.fillRect(expected.rect(), QColor(0x20, 0x60, 0xc0));
            }
            const QImage actual = hvSymbolPixmap(name, size, QColor(0x20, 0x60, 0xc0))
                                      .toImage()
                                      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            // Exact equality with no tolerance: the pixmap must match the icon engine's rendering
            // byte for byte at every size.
            QVERIFY2(actual == expected, qPrintable(QStringLiteral("%1 at %2").arg(name).arg(size)));
        }
    }
    // The application's icon is its SVG as that engine draws it (drawn ahead at its usual
    // sizes, as at start), in the normal and disabled looks.
    hvPrepareApplicationIcon();
    const QIcon application = hvApplicationIcon();
    const QIcon reference(QStringLiteral(":/app/halvane.svg"));
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
        for (const int size : {16, 72}) {
            const QImage expected = reference.pixmap(QSize(size, size), mode).toImage();
            QVERIFY(!expected.isNull());
            QVERIFY2(application.pixmap(QSize(size, size), mode).toImage() == expected,
                     qPrintable(QStringLiteral("at %1, mode %2").arg(size).arg(int(mode))));
        }
    }
    // The application icon must also report the same actual size as the reference SVG icon for a
    // 40 by 40 request.
    QCOMPARE(application.actualSize(QSize(40, 40)), reference.actualSize(QSize(40, 40)));
}

// Rows cover 2 appearances by 4 icon modes, 8 rows in all. The enums are stored as int columns and
// cast back when fetched. Normal and Active use the active WindowText, Disabled uses the disabled
// group, and Selected uses HighlightedText.
void DesignTokensTest::symbolIconsTakeThePaletteTextColours_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("role");
    const struct
    {
        const char *name;
        QIcon::Mode mode;
        QPalette::ColorGroup group;
        QPalette::ColorRole role;
    } modes[] = {
        {"normal", QIcon::Normal, QPalette::Active, QPalette::WindowText},
        {"active", QIcon::Active, QPalette::Active, QPalette::WindowText},
        {"disabled", QIcon::Disabled, QPalette::Disabled, QPalette::WindowText},
        {"selected", QIcon::Selected, QPalette::Active, QPalette::HighlightedText},
    };
    for (const bool dark : {false, true}) {
        for (const auto &mode : modes)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(dark ? "dark" : "light", mode.name)))
                << dark << int(mode.mode) << int(mode.group) << int(mode.role);
    }
}

// A symbol's icon, bundled drawing or theme's, is its shape (as Qt's SVG icon engine draws the
// bundled file) in the application palette's text colour for the icon's mode, taken when it is
// drawn: an icon made under one palette shows the other's colours once the appearance switched.
void DesignTokensTest::symbolIconsTakeThePaletteTextColours()
{
    QFETCH(bool, dark);
    QFETCH(int, mode);
    QFETCH(int, group);
    QFETCH(int, role);
    const QPalette palette = dark ? HvAppearance::darkPalette() : HvAppearance::lightPalette();
    // The colour that visible pixels must have, taken from the palette that is current when the
    // icons are drawn, not when they are made.
    const QColor wanted = palette.color(QPalette::ColorGroup(group), QPalette::ColorRole(role));
    // Every symbol has its bundled shape.
    const WithoutDesktopTheme noTheme;
    // Made under the other appearance.
    QApplication::setPalette(dark ? HvAppearance::lightPalette() : HvAppearance::darkPalette());
    const QStringList names = hvKnownSymbolNames();
    QList<std::pair<QString, QIcon>> icons;
    for (const QString &name : names)
        icons.append({name, hvBundledSymbolIcon(name)});
    // hvSymbolIcon goes through the theme-first path, but with no theme it must end up with the
    // bundled shape. The name's prefix lets the loop find power.svg as its reference.
    icons.append({QStringLiteral("power (theme first)"), hvSymbolIcon(QStringLiteral("power"))});
    QApplication::setPalette(palette);
    // The guard restores the light palette however the test leaves, including early returns from
    // failed checks.
    const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
    for (const auto &[name, icon] : std::as_const(icons)) {
        for (const int size : {16, 48}) {
            const QImage actual = icon.pixmap(QSize(size, size), QIcon::Mode(mode))
                                      .toImage()
                                      .convertToFormat(QImage::Format_ARGB32);
            QVERIFY2(!actual.isNull(), qPrintable(name));
            QCOMPARE(actual.size(), QSize(size, size));
            const QString file = name.startsWith(u"power") ? QStringLiteral("power") : name;
            const QImage shape = QIcon(QStringLiteral(":/designsystem/symbols/%1.svg").arg(file))
                                     .pixmap(QSize(size, size))
                                     .toImage()
                                     .convertToFormat(QImage::Format_ARGB32);
            int visible = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const QColor pixel = actual.pixelColor(x, y);
                    // At every pixel, alpha must match the reference shape within one step, so the
                    // outline is the bundled SVG's own.
                    QVERIFY2(qAbs(pixel.alpha() - qAlpha(shape.pixel(x, y))) <= 1,
                             qPrintable(QStringLiteral("%1 at %2: alpha at %3,%4").arg(name).arg(size).arg(x).arg(y)));
                    // Only pixels with alpha of 250 or more are colour-checked, since partly
                    // transparent edge pixels carry blended values.
                    if (pixel.alpha() < 250)
                        continue;
                    ++visible;
                    QVERIFY2(test::closeTo(pixel, wanted, 1),
                             qPrintable(QStringLiteral("%1 at %2: %3, wanted %4")
                                            .arg(name)
                                            .arg(size)
                                            .arg(QString::fromLatin1(test::describe(pixel)),
                                                 QString::fromLatin1(test::describe(wanted)))));
                }
            }
            // Each icon must have at least one near-opaque pixel, so a blank icon cannot pass.
            QVERIFY2(visible > 0, qPrintable(name));
        }
    }
}

// The wrapping label keeps its answers, and they stay QLabel's own through every change a
// layout's answer depends on.
void DesignTokensTest::wrappingLabelAnswersAsQLabel()
{
    const QString longText = QStringLiteral(
        "Before you create your first VM, Halvane will confirm that your computer is compatible, "
        "review system requirements, and let you choose where VM data should live.");
    // kept is passed where a QLabel& is expected, so HvWrappingLabel must derive from QLabel. Both
    // labels get every change through the same lambda.
    HvWrappingLabel kept(longText);
    QLabel plain(longText);
    const auto both = [&](const std::function<void(QLabel &)> &change) {
        change(kept);
        change(plain);
    };
    const auto compareAnswers = [&](const char *step) {
        QCOMPARE(kept.sizeHint(), plain.sizeHint());
        QCOMPARE(kept.minimumSizeHint(), plain.minimumSizeHint());
        // Each width twice: the second answer comes from what was kept.
        for (int round = 0; round < 2; ++round) {
            // Widths include 0 and 40, narrower than many words, as well as wide values. Each
            // width is asked twice so a kept answer is compared as well as a fresh one.
            for (const int width : {0, 40, 120, 333, 900})
                QVERIFY2(kept.heightForWidth(width) == plain.heightForWidth(width),
                         qPrintable(QStringLiteral("%1, width %2").arg(QLatin1String(step)).arg(width)));
        }
    };
    // The changes build on each other: the maximum-width step runs with the font, margin, indent
    // and contents margins already set. The last step turns wrapping off again.
    both([](QLabel &label) {
        label.setTextFormat(Qt::PlainText);
        label.setWordWrap(true);
    });
    compareAnswers("wrapping");
    both([](QLabel &label) { label.setText(QStringLiteral("A short text")); });
    compareAnswers("new text");
    both([&](QLabel &label) { label.setText(longText + QLatin1Char('\n') + longText); });
    compareAnswers("two paragraphs");
    both([](QLabel &label) {
        QFont font = label.font();
        font.setPixelSize(23);
        label.setFont(font);
    });
    compareAnswers("font");
    both([](QLabel &label) { label.setMargin(9); });
    compareAnswers("margin");
    both([](QLabel &label) { label.setIndent(30); });
    compareAnswers("indent");
    both([](QLabel &label) { label.setContentsMargins(5, 7, 11, 13); });
    compareAnswers("contents margins");
    both([](QLabel &label) { label.setMaximumWidth(150); });
    compareAnswers("maximum width");
    both([](QLabel &label) { label.setWordWrap(false); });
    compareAnswers("no wrapping");
}

// The menu and tool bars' overflow buttons: drawn by the style itself (no image file), pointing
// right for a horizontal bar and down for a vertical one.
void DesignTokensTest::overflowChevronsAreDrawn()
{
    HvStyle style;
    // Unites a one-pixel rectangle for each pixel above half opacity, giving the bounding box of
    // the drawn ink. The box stays empty when nothing is drawn.
    const auto inkBox = [](const QIcon &icon) {
        const QImage image = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
        QRect box;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 128)
                    box |= QRect(x, y, 1, 1);
        return box;
    };
    const QRect horizontal = inkBox(style.standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton));
    const QRect vertical = inkBox(style.standardIcon(QStyle::SP_ToolBarVerticalExtensionButton));
    QVERIFY(!horizontal.isEmpty() && !vertical.isEmpty());
    // Two right-pointing chevrons side by side are taller than wide; two down-pointing ones,
    // stacked, are wider than tall.
    QVERIFY2(horizontal.height() > horizontal.width() && horizontal.width() < 32,
             qPrintable(QStringLiteral("%1 x %2").arg(horizontal.width()).arg(horizontal.height())));
    QVERIFY(vertical.width() > vertical.height());
}

// The test class has Q_OBJECT and is declared in this .cpp file, so its moc output is included at
// the end.
HALVANE_TEST_MAIN(DesignTokensTest)
#include "tst_designtokens.moc"
