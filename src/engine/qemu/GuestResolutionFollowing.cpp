#include "engine/qemu/GuestResolutionFollowing.h"

#include <algorithm>
#include <cmath>

namespace halvane::GuestResolutionPolicy {

std::optional<GuestResolution> target(QSizeF viewSize, double backingScale, GuestResolution maximum)
{
    const double viewWidth = viewSize.width();
    const double viewHeight = viewSize.height();
    if (!std::isfinite(viewWidth) || !std::isfinite(viewHeight) || !std::isfinite(backingScale)
        || viewWidth <= 0 || viewHeight <= 0 || backingScale <= 0 || maximum.width <= 0
        || maximum.height <= 0)
        return std::nullopt;
    const double pixelWidth = viewWidth * backingScale;
    const double pixelHeight = viewHeight * backingScale;
    if (!std::isfinite(pixelWidth) || !std::isfinite(pixelHeight))
        return std::nullopt;
    const double fit = std::min({1.0, double(maximum.width) / pixelWidth, double(maximum.height) / pixelHeight});
    // Both products are at most the maximum, so they fit an int.
    const qint64 fittedWidth = qint64(std::floor(pixelWidth * fit));
    const qint64 fittedHeight = qint64(std::floor(pixelHeight * fit));
    // The minimums come after the fit: a small window asks for 1024 × 768 whatever its shape.
    qint64 width = std::max<qint64>(std::min<qint64>(maximum.width, fittedWidth), 1024);
    qint64 height = std::max<qint64>(std::min<qint64>(maximum.height, fittedHeight), 768);
    width -= width % 8;
    height -= height % 2;
    return GuestResolution{int(width), int(height)};
}

} // namespace halvane::GuestResolutionPolicy
