#pragma once

#include "views/designsystem/HvTokens.h"

namespace halvane {

// The brand colours, each with a light and a dark variant.
class HvColor final
{
public:
    HvColor() = delete;

    // The brand blue: the selected tab's underline and badge text, metric tiles, accents.
    static const HvDynamicColor &brand();
    // The brand blue at low opacity: the selected tab's badge fill.
    static const HvDynamicColor &brandSoft();
    // A colour that follows the appearance it is resolved for: an appearance that is not
    // dark (no match included) gets `light`.
    static HvDynamicColor dynamic(const QColor &light, const QColor &dark);
};

} // namespace halvane
