/*
 * Builds each brand colour once, as a function-local static pair of light and dark variants.
 * brandSoft is the same two blues at 12% (light) and 16% (dark) alpha.
 */
#include "views/designsystem/HvColor.h"

namespace halvane {

const HvDynamicColor &HvColor::brand()
{
    // The reference returned points at the static, so it stays valid for the life of the process.
    static const HvDynamicColor color = dynamic(QColor::fromRgbF(0.184f, 0.373f, 0.91f, 1.0f),
                                                QColor::fromRgbF(0.361f, 0.529f, 1.0f, 1.0f));
    return color;
}

const HvDynamicColor &HvColor::brandSoft()
{
    static const HvDynamicColor color = dynamic(QColor::fromRgbF(0.184f, 0.373f, 0.91f, 0.12f),
                                                QColor::fromRgbF(0.361f, 0.529f, 1.0f, 0.16f));
    return color;
}

HvDynamicColor HvColor::dynamic(const QColor &light, const QColor &dark)
{
    return HvDynamicColor(light, dark);
}

} // namespace halvane
