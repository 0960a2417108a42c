#pragma once

#include "core/json/JsonValue.h"

#include <QByteArray>
#include <QFileDevice>

#include <optional>

namespace halvane {

enum class JsonFormat {
    Pretty,  // two-space indent, "key" : value, one member per line
    Compact, // no white space
};

// Writes keys sorted at every level, forward slashes as "\/", integers exactly. Throws
// std::invalid_argument for a NaN or infinite number and for a string with a lone UTF-16
// surrogate, which JSON text cannot hold.
QByteArray writeJson(const JsonValue &value, JsonFormat format = JsonFormat::Pretty);

// Writes the document and replaces the file atomically; throws FileError.
void writeJsonFile(const QString &path, const JsonValue &value,
                   std::optional<QFileDevice::Permissions> permissions = std::nullopt,
                   JsonFormat format = JsonFormat::Pretty);

} // namespace halvane
