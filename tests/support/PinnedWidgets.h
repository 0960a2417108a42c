#pragma once

// For widget tests that look at pixels: one font, one style, one scale, one locale and one
// time zone, so the same widget draws the same pixels on every machine. Include only from
// tests under views/ (they link the widget libraries).

#include "views/designsystem/HvAppearance.h"
#include "views/designsystem/HvStyle.h"
#include "views/designsystem/HvTokens.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QLocale>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cmath>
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

// WCAG 2.1's contrast ratio of two sRGB colours (alpha ignored), from 1 (the same) to 21
// (black on white): the relative luminances, lighter first, each plus 0.05, divided.
inline double contrastRatio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &color) {
        const auto linear = [](double channel) {
            return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
    };
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

// The colour most pixels of a one-pixel ring `distance` pixels outside `rect` have: the surface
// a control sits on (the window or a card), whatever stands beside it.
inline QColor surroundingColor(const QImage &image, const QRect &rect, int distance = 2)
{
    QHash<QRgb, int> counts;
    const QRect ring = rect.adjusted(-distance, -distance, distance, distance);
    const auto count = [&](int x, int y) {
        if (image.rect().contains(x, y))
            ++counts[image.pixel(x, y)];
    };
    for (int x = ring.left(); x <= ring.right(); ++x) {
        count(x, ring.top());
        count(x, ring.bottom());
    }
    for (int y = ring.top() + 1; y < ring.bottom(); ++y) {
        count(ring.left(), y);
        count(ring.right(), y);
    }
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return QColor::fromRgb(best);
}

// How well the edge of `rect` stands out from `surface`: for each of the four sides, the share
// of its positions (corners left aside, where edges round off) at which some pixel up to
// `depth` pixels inside the side reaches `ratio`; the weakest side's share is returned, with
// the best contrast met anywhere on the edge in `best`.
inline double edgeShareReaching(const QImage &image, const QRect &rect, const QColor &surface, double ratio,
                                double *best = nullptr, int depth = 3)
{
    const int corner = std::max(3, std::min(rect.width(), rect.height()) / 4);
    double strongest = 1;
    double weakest = 1;
    const auto side = [&](QPoint start, QPoint along, QPoint inward, int length) {
        int positions = 0;
        int reaching = 0;
        for (int step = corner; step < length - corner; ++step) {
            double here = 1;
            for (int in = 0; in <= depth; ++in) {
                const QPoint point = start + along * step + inward * in;
                if (image.rect().contains(point))
                    here = std::max(here, contrastRatio(image.pixelColor(point), surface));
            }
            strongest = std::max(strongest, here);
            ++positions;
            if (here >= ratio)
                ++reaching;
        }
        if (positions > 0)
            weakest = std::min(weakest, double(reaching) / positions);
    };
    side(rect.topLeft(), QPoint(1, 0), QPoint(0, 1), rect.width());
    side(rect.bottomLeft(), QPoint(1, 0), QPoint(0, -1), rect.width());
    side(rect.topLeft(), QPoint(0, 1), QPoint(1, 0), rect.height());
    side(rect.topRight(), QPoint(0, 1), QPoint(-1, 0), rect.height());
    if (best)
        *best = strongest;
    return weakest;
}

// How many pixels of `actual` differ from `expected` by more than 24 in a channel, or -1 when
// their sizes differ.
inline qint64 differingPixels(const QImage &actual, const QImage &expected)
{
    if (actual.size() != expected.size())
        return -1;
    qint64 differing = 0;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            if (!closeTo(actual.pixelColor(x, y), expected.pixelColor(x, y), 24))
                ++differing;
        }
    }
    return differing;
}

// Compares `actual` with the reference picture at `referencePath`: empty when at most 0.5 % of
// the pixels differ by more than 24 in a channel (anti-aliasing noise), else what differs (the
// picture is then saved into the temporary folder to look at). With
// HALVANE_UPDATE_REFERENCE_IMAGES=1 a reference that is missing or differs is first rewritten
// from `actual` (one that still matches is left as it is, so only real changes show up in the
// working tree): look at it before committing it. scripts/renew-reference-images.sh renews
// every reference that way.
inline QString differenceFromReference(const QImage &actual, const QString &referencePath)
{
    if (qEnvironmentVariableIntValue("HALVANE_UPDATE_REFERENCE_IMAGES") == 1) {
        const QImage stored = QImage(referencePath).convertToFormat(QImage::Format_RGB32);
        const qint64 changed = stored.isNull() ? -1 : differingPixels(actual, stored);
        if (changed < 0 || changed > qint64(actual.width()) * actual.height() / 200) {
            QDir().mkpath(QFileInfo(referencePath).path());
            // Quality 0: the strongest PNG compression, so the pictures in the repository stay small.
            if (!actual.save(referencePath, "PNG", 0))
                return QStringLiteral("cannot write ") + referencePath;
        }
    }
    const QImage expected = QImage(referencePath).convertToFormat(QImage::Format_RGB32);
    if (expected.isNull())
        return QStringLiteral("no reference picture at ") + referencePath;
    if (actual.size() != expected.size())
        return QStringLiteral("size %1x%2, reference %3x%4 (%5); if the change is intended, renew the references "
                              "with scripts/renew-reference-images.sh")
            .arg(actual.width())
            .arg(actual.height())
            .arg(expected.width())
            .arg(expected.height())
            .arg(referencePath);
    const qint64 differing = differingPixels(actual, expected);
    const qint64 allowed = qint64(actual.width()) * actual.height() / 200;
    if (differing <= allowed)
        return {};
    const QString saved = QDir::temp().filePath(QFileInfo(referencePath).completeBaseName() + QStringLiteral("-actual.png"));
    actual.save(saved);
    return QStringLiteral("%1 pixels differ from %2 (at most %3 may); this run's picture: %4. If the change is "
                          "intended, renew the references with scripts/renew-reference-images.sh and look at "
                          "them before committing them.")
        .arg(differing)
        .arg(referencePath)
        .arg(allowed)
        .arg(saved);
}

} // namespace halvane::test

// Fails the test when the picture strays from its pinned reference.
#define HV_COMPARE_REFERENCE(image, referencePath)                                                 \
    do {                                                                                           \
        const QString hvDifference = halvane::test::differenceFromReference((image), (referencePath)); \
        if (!hvDifference.isEmpty())                                                               \
            QFAIL(qPrintable(hvDifference));                                                       \
    } while (false)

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
