/*
 * Holds one fixed pair of colours for each recognised guest system and picks the pair for a VM
 * record. Each named palette is a function-local static that is built on its first call and then
 * returned by reference, so every caller shares one instance. identityPalette() returns its choice
 * by value.
 */
#include "views/designsystem/HvIdentityPalette.h"

#include "models/VMRecord.h"

namespace halvane {

namespace {

// Builds a palette from two RGB triples: the first triple is the start colour and the second is
// the end colour.
HvIdentityPalette make(int r1, int g1, int b1, int r2, int g2, int b2)
{
    return {QColor(r1, g1, b1), QColor(r2, g2, b2)};
}

} // namespace

const HvIdentityPalette &HvIdentityPalette::ubuntu()
{
    static const HvIdentityPalette palette = make(240, 113, 60, 201, 64, 27);
    return palette;
}

const HvIdentityPalette &HvIdentityPalette::debian()
{
    static const HvIdentityPalette palette = make(217, 107, 135, 158, 47, 76);
    return palette;
}

const HvIdentityPalette &HvIdentityPalette::fedora()
{
    static const HvIdentityPalette palette = make(90, 143, 214, 44, 95, 168);
    return palette;
}

const HvIdentityPalette &HvIdentityPalette::alpine()
{
    static const HvIdentityPalette palette = make(58, 154, 196, 13, 89, 127);
    return palette;
}

const HvIdentityPalette &HvIdentityPalette::genericLinux()
{
    static const HvIdentityPalette palette = make(138, 147, 168, 91, 96, 114);
    return palette;
}

const HvIdentityPalette &HvIdentityPalette::windows()
{
    static const HvIdentityPalette palette = make(91, 155, 255, 44, 99, 216);
    return palette;
}

const HvIdentityPalette &HvIdentityPalette::macOS()
{
    static const HvIdentityPalette palette = make(154, 160, 172, 106, 112, 128);
    return palette;
}

// A recognised distribution takes priority over the OS type, so an Ubuntu guest gets the ubuntu
// pair and not genericLinux.
HvIdentityPalette identityPalette(const VMRecord &record)
{
    if (const auto distribution = record.linuxDistribution()) {
        switch (*distribution) {
        case LinuxDistribution::ubuntu: return HvIdentityPalette::ubuntu();
        case LinuxDistribution::debian: return HvIdentityPalette::debian();
        case LinuxDistribution::fedora: return HvIdentityPalette::fedora();
        case LinuxDistribution::alpine: return HvIdentityPalette::alpine();
        }
    }
    // The OS type decides when there is no distribution, or when the distribution is one the first
    // switch does not list. The final return covers an OS type value outside the three cases.
    switch (record.osType()) {
    case VMOSType::macOS: return HvIdentityPalette::macOS();
    case VMOSType::linux: return HvIdentityPalette::genericLinux();
    case VMOSType::windows: return HvIdentityPalette::windows();
    }
    return HvIdentityPalette::genericLinux();
}

} // namespace halvane
