#pragma once

#include <QString>

namespace halvane {

// Byte counts as people read them, in decimal (file-style) units: "0 bytes", "1 byte",
// "999 bytes", "12 KB", "1.5 MB", "2 GB", "1.23 TB". The number of fraction digits follows
// the unit (none up to KB, one for MB, two from GB on) and trailing zeros are dropped.
namespace ByteCountFormatter {

enum class CountStyle {
    File,   // 1 KB = 1000 bytes
    Memory, // 1 KB = 1024 bytes
};

QString string(qint64 byteCount, CountStyle style = CountStyle::File);

// The count in gigabytes whatever its size ("0 GB", "0.5 GB", "8 GB", "1,024 GB"), two
// fraction digits at most with trailing zeros dropped.
QString gigabytes(qint64 byteCount, CountStyle style = CountStyle::File);

} // namespace ByteCountFormatter

} // namespace halvane
