#pragma once

#include "engine/qemu/GuestDisplayTransport.h"

#include <QByteArray>

namespace halvane {

// A PNG file of a guest picture: 8-bit RGB, filter 0 on every row, one zlib stream. Nothing
// (an empty array) for an image whose size and pixel bytes do not agree.
QByteArray encodePNG(const GuestDisplayImage &image);

} // namespace halvane
