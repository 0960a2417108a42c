#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvane {

// The text of `bytes` when all of it is well-formed UTF-8, otherwise nothing: output of tools
// and files we read are taken whole or not at all, never with replacement characters.
std::optional<QString> decodeStrictUtf8(const QByteArray &bytes);

} // namespace halvane
