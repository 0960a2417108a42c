#pragma once

#include <QByteArray>

namespace halvane {

// JSON text from our writer with every "\/" written as "/" again. Both are valid JSON; the
// plain form is what people read and paste (client configurations, tool results).
QByteArray mcpUnescapedSlashes(const QByteArray &json);

} // namespace halvane
