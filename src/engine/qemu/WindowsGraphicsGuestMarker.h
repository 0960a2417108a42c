#pragma once

#include <QByteArray>

namespace halvane {

// The text of "Halvane-Graphics.txt", which the QEMU engine writes for a Windows guest at
// every start: its first line says whether this run has graphics acceleration, for whatever
// the user runs inside Windows. Halvane has no guest tools for Windows that read it.
namespace WindowsGraphicsGuestMarker {

inline constexpr char fileName[] = "Halvane-Graphics.txt";

// ASCII lines ending in CR LF: "accelerated" or "basic", an empty line, three lines for a
// curious reader, and a final empty line.
QByteArray contents(bool accelerated);

} // namespace WindowsGraphicsGuestMarker

} // namespace halvane
