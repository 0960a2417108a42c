#pragma once

#include <QColor>

namespace halvane {

class VMRecord;

// The pair of colours that gives a guest system its recognisable look: the OS glyph's
// gradient and the detail header's glow.
struct HvIdentityPalette
{
    QColor start; // the lighter colour: first gradient stop, glows and shadows
    QColor end;   // the darker colour: last gradient stop

    bool operator==(const HvIdentityPalette &) const = default;

    static const HvIdentityPalette &ubuntu();
    static const HvIdentityPalette &debian();
    static const HvIdentityPalette &fedora();
    static const HvIdentityPalette &alpine();
    static const HvIdentityPalette &genericLinux();
    static const HvIdentityPalette &windows();
    static const HvIdentityPalette &macOS();
};

// The palette of a VM: its recognised Linux distribution, else its OS type. Views that show
// it follow the record's changed() signal for the OS type, version label and image source.
HvIdentityPalette identityPalette(const VMRecord &record);

} // namespace halvane
