/*
 * Formats signed byte counts by setting the sign apart and formatting the magnitude. Magnitudes
 * below one unit become translated byte phrases. Larger ones are divided by 1000 or 1024 until
 * rounding at the current unit's precision no longer reaches the base, and trimmedNumber then
 * drops trailing zeros. gigabytes() skips the unit search and always divides by the base cubed.
 */
#include "utilities/ByteCountFormatter.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>

namespace halvane::ByteCountFormatter {

namespace {

// Locale digits with at most `digits` fraction digits and no trailing zeros.
QString trimmedNumber(double value, int digits)
{
    const QLocale locale;
    // With 'f', the value is rounded to `digits` places; trimming applies only when a decimal
    // point is present, so "100" keeps its zeros while "1.50" becomes "1.5" and "2.00" becomes
    // "2".
    QString number = locale.toString(value, 'f', digits);
    if (digits > 0) {
        const QString point = locale.decimalPoint();
        if (number.contains(point)) {
            while (number.endsWith(u'0'))
                number.chop(1);
            if (number.endsWith(point))
                number.chop(point.size());
        }
    }
    return number;
}

} // namespace

QString gigabytes(qint64 byteCount, CountStyle style)
{
    const double base = style == CountStyle::File ? 1000.0 : 1024.0;
    // Taking the magnitude as a double avoids overflowing when negating the most negative qint64.
    // Example: 1,500,000,000 bytes in File style gives 1.5 and reads "1.5 GB".
    const double value = std::abs(double(byteCount)) / (base * base * base);
    return (byteCount < 0 ? QStringLiteral("-") : QString()) + trimmedNumber(value, 2)
           + QStringLiteral(" GB");
}

QString string(qint64 byteCount, CountStyle style)
{
    const bool negative = byteCount < 0;
    const double magnitude = std::abs(double(byteCount));
    const QLocale locale;
    const QString sign = negative ? QStringLiteral("-") : QString();
    if (magnitude < 1000 && style == CountStyle::File)
        return sign + (magnitude == 1 ? QCoreApplication::translate("ByteCountFormatter", "1 byte")
                                      : QCoreApplication::translate("ByteCountFormatter", "%1 bytes")
                                            .arg(locale.toString(qint64(magnitude))));
    if (magnitude < 1024 && style == CountStyle::Memory)
        return sign + (magnitude == 1 ? QCoreApplication::translate("ByteCountFormatter", "1 byte")
                                      : QCoreApplication::translate("ByteCountFormatter", "%1 bytes")
                                            .arg(locale.toString(qint64(magnitude))));

    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    const double base = style == CountStyle::File ? 1000.0 : 1024.0;
    double value = magnitude / base;
    int unit = 0;
    // Example: 999,960 bytes in File style is 999.96 KB, which rounds to 1000 at zero digits and
    // so moves up to 0.99996 MB; that rounds to 1.0 at one digit, giving "1 MB". The cap of 5
    // stops the search at EB.
    while (unit < 5) {
        // Move up when rounding at this unit's precision would reach the next unit.
        const int digits = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
        const double scale = std::pow(10.0, digits);
        if (std::round(value * scale) / scale < base)
            break;
        value /= base;
        ++unit;
    }
    // Recomputed for the unit the loop stopped at, since the loop's own digits is out of scope
    // here.
    const int digits = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    return sign + trimmedNumber(value, digits) + u' ' + QString::fromLatin1(units[unit]);
}

} // namespace halvane::ByteCountFormatter
