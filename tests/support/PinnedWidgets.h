#pragma once

// For widget tests that look at pixels: one font, one style, one scale, one locale and one
// time zone, so the same widget draws the same pixels on every machine. Include only from
// tests under views/ (they link the widget libraries).

#include "views/designsystem/HvAppearance.h"
#include "views/designsystem/HvStyle.h"
#include "views/designsystem/HvTokens.h"

#include <QApplication>
#include <QImage>
#include <QLocale>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <ctime>

namespace halvane::test {

// DejaVu Sans at 13 px, the application style over Fusion, the light palette, locale C, UTC,
// animations off. Call from initTestCase().
inline void pinWidgetEnvironment()
{
    qputenv("TZ", "UTC");
    ::tzset();
    QLocale::setDefault(QLocale::c());
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    QApplication::setFont(font);
    QApplication::setStyle(new HvStyle());
    QApplication::setPalette(HvAppearance::lightPalette());
    Hv::setAnimationsEnabledOverride(false);
}

// The widget as drawn, background included, in 32-bit RGB.
inline QImage grabAt1x(QWidget *widget)
{
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (image.devicePixelRatio() != 1.0)
        qWarning("pixel checks expect scale 1, got %f", image.devicePixelRatio());
    return image;
}

// Whether two colours agree within `tolerance` per channel (alpha ignored).
inline bool closeTo(const QColor &actual, const QColor &expected, int tolerance = 3)
{
    return std::abs(actual.red() - expected.red()) <= tolerance
        && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

inline QByteArray describe(const QColor &color)
{
    return QByteArray::number(color.red()) + ',' + QByteArray::number(color.green()) + ','
        + QByteArray::number(color.blue());
}

} // namespace halvane::test

// Compares a sampled pixel with an expected colour within a small tolerance.
#define HV_COMPARE_PIXEL(image, x, y, expected, tolerance)                                         \
    do {                                                                                           \
        const QColor hvActual = (image).pixelColor((x), (y));                                      \
        const QColor hvExpected = (expected);                                                      \
        if (!halvane::test::closeTo(hvActual, hvExpected, (tolerance)))                            \
            QFAIL(QByteArray("pixel (" + QByteArray::number(x) + ", " + QByteArray::number(y)      \
                             + ") is " + halvane::test::describe(hvActual) + ", expected "         \
                             + halvane::test::describe(hvExpected))                                \
                      .constData());                                                               \
    } while (false)
