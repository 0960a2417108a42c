#pragma once

#include "core/json/JsonValue.h"

#include <QByteArray>
#include <QFileDevice>
#include <QStringList>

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

// Pretty form for documents whose readers are people (reports, exported records): in every
// object the keys named in `keyOrder` come first, in that order, and the others follow sorted.
// Otherwise as writeJson().
QByteArray writeJsonOrdered(const JsonValue &value, const QStringList &keyOrder);

// Writes the document and replaces the file atomically; throws FileError.
void writeJsonFile(const QString &path, const JsonValue &value,
                   std::optional<QFileDevice::Permissions> permissions = std::nullopt,
                   JsonFormat format = JsonFormat::Pretty);

} // namespace halvane
