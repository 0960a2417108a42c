#pragma once

#include <QByteArray>

namespace halvane {

// The text of "Halvane-Graphics.txt", which the QEMU engine writes for a Windows guest at
// every start; the guest tools read its first line at boot to pick the display driver.
namespace WindowsGraphicsGuestMarker {

inline constexpr char fileName[] = "Halvane-Graphics.txt";

// ASCII lines ending in CR LF: "accelerated" or "basic", an empty line, three lines for a
// curious reader, and a final empty line.
QByteArray contents(bool accelerated);

} // namespace WindowsGraphicsGuestMarker

} // namespace halvane
