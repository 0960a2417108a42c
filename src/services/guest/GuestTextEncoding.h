#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvane {

// The text encoding of a Windows guest's console output.
namespace GuestTextEncoding {

// The code page in what `chcp` printed: its last run of digits, when positive.
std::optional<qint64> codePage(const QString &chcpOutput);

// The iconv name of a Windows code page's encoding, or "UTF-8" when this host cannot decode
// it (or it is out of range).
QString encodingName(qint64 codePage);

// `bytes` in `encodingName`; invalid sequences become U+FFFD. Unknown names read as UTF-8.
QString decode(const QByteArray &bytes, const QString &encodingName);

// `bytes` in `encodingName` when every byte belongs to a whole, valid character; otherwise
// none. Unknown names read as UTF-8.
std::optional<QString> decodeStrictly(const QByteArray &bytes, const QString &encodingName);

} // namespace GuestTextEncoding

} // namespace halvane
