#pragma once

#include <QFont>

namespace halvane {

// The three named fonts, all semibold, built from the text styles of the type scale. They
// are built at each read so they follow a change of the application font.
class HvFont final
{
public:
    HvFont() = delete;

    // The VM name in the detail header (title style).
    static QFont heroTitle();
    // The figure of a metric tile (title 3 style, digits of one width).
    static QFont metricValue();
    // The label of a metric tile (caption style).
    static QFont sectionLabel();
};

} // namespace halvane
