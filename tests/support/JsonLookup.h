#pragma once

#include "core/json/JsonValue.h"

#include <QString>

namespace halvane::test {

// The member `key` of a JSON object, or null when it is absent or `object` is no object.
inline const JsonValue &member(const JsonValue &object, const char *key)
{
    static const JsonValue null;
    const JsonObject *members = object.object();
    if (!members)
        return null;
    const auto it = members->find(QString::fromUtf8(key));
    return it == members->end() ? null : it->second;
}

// The string, or a marker that makes a comparison with any real text fail visibly.
inline QString text(const JsonValue &value)
{
    return value.toString().value_or(QStringLiteral("<not a string>"));
}

} // namespace halvane::test
