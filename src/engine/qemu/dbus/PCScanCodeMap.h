#pragma once

#include <QtGlobal>

#include <optional>

namespace halvane {

// The one table from a macOS virtual key code (the physical key position of a GuestKey) to
// the PC "set 1" make code that QEMU's keyboard takes. Keys sent with the E0 prefix are 0x80
// plus the byte after E0 (up arrow, E0 48, is 0xC8). Press and release share the code.
class PCScanCodeMap final
{
public:
    PCScanCodeMap() = delete;

    static std::optional<quint32> scanCode(quint16 keyCode);
    static int entryCount();
};

} // namespace halvane
