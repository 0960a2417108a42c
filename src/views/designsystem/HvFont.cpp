/*
 * Each call builds a fresh DemiBold font from a text style of the type scale; metricValue also
 * gives every digit the same width.
 */
#include "views/designsystem/HvFont.h"

#include "views/designsystem/HvTokens.h"

namespace halvane {

QFont HvFont::heroTitle()
{
    return Hv::font(Hv::TextStyle::title, QFont::DemiBold);
}

QFont HvFont::metricValue()
{
    return Hv::monospacedDigits(Hv::font(Hv::TextStyle::title3, QFont::DemiBold));
}

QFont HvFont::sectionLabel()
{
    return Hv::font(Hv::TextStyle::caption, QFont::DemiBold);
}

} // namespace halvane
