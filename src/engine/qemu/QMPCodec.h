#pragma once

#include "core/json/JsonValue.h"
#include "engine/qemu/QMPMessage.h"

#include <QByteArray>

#include <optional>
#include <variant>

namespace halvane {

// Turns one QMP line into a message and one command into a line. Pure and stateless; safe on
// any thread.
class QMPCodec final
{
public:
    enum class DecodeError {
        notJSON,           // not JSON, or its top level is not an object
        unrecognizedShape, // an object with none of "QMP", "error", "event", "return"
    };

    using DecodeResult = std::variant<QMPMessage, DecodeError>;

    // Decodes one line (without its line feed). Missing or mistyped members inside a known
    // shape never fail; their defaults apply ("unknown" version, "GenericError" class,
    // "Unknown QMP error" text, empty data or payload). An array reply becomes a result whose
    // payload holds the array under the single key "_items".
    static DecodeResult decode(const QByteArray &line);

    // One command as a compact JSON object followed by a line feed. "arguments" is left out
    // when there are none or they are empty, "id" when there is none. Throws the JSON
    // writer's std::invalid_argument for a number JSON cannot hold.
    static QByteArray encode(const QString &command, const std::optional<JsonObject> &arguments,
                             const std::optional<QString> &id);

    // A parsed JSON value as QMP sees it: true and false are booleans, every other number an
    // integer truncated toward zero (saturated at the 64-bit limits), null and anything else
    // null.
    static QMPValue convert(const JsonValue &value);
    static QMPObject convert(const JsonObject &object);
};

QString toString(QMPCodec::DecodeError error);

} // namespace halvane
