/*
 * Turns lines of QEMU's QMP JSON protocol into QMPMessage values and builds the command lines sent
 * back. decode parses one line and classifies it, in this order of precedence, as a greeting, an
 * error reply, an event or a command result. convert maps JsonValue trees onto QMPValue and folds
 * every number into a signed 64-bit integer. encode writes one compact JSON object ended by a
 * newline.
 */
#include "engine/qemu/QMPCodec.h"

#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

#include <cmath>
#include <limits>

namespace halvane {

namespace {

// Key under which a result whose return is an array is stored, since a Result payload is an
// object.
const QString Items = QStringLiteral("_items");

std::optional<QString> stringMember(const JsonObject &object, const char *key)
{
    const auto it = object.find(QLatin1String(key));
    if (it == object.end())
        return std::nullopt;
    return it->second.toString();
}

// A version member in its plain textual form; a missing one counts as 0.
QString versionPart(const JsonObject &qemu, const char *key)
{
    const auto it = qemu.find(QLatin1String(key));
    if (it == qemu.end())
        return QStringLiteral("0");
    // Converting first lets unsigned and double members print as integers.
    const QMPValue value = QMPCodec::convert(it->second);
    switch (value.type()) {
    case QMPValue::Type::integer:
        return QString::number(*value.integerValue());
    case QMPValue::Type::string:
        return *value.stringValue();
    case QMPValue::Type::boolean:
        return *value.boolValue() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        // Null, objects and arrays fall back to their debug text.
        return value.debugText();
    }
}

QString greetingVersion(const JsonObject &qmp)
{
    // at() is used only after count() finds the key, so a missing version never throws.
    const JsonValue *version = qmp.count(QStringLiteral("version"))
                                   ? &qmp.at(QStringLiteral("version"))
                                   : nullptr;
    const JsonValue *qemu = version ? version->find(QStringLiteral("qemu")) : nullptr;
    // A missing or non-object qemu member yields "unknown".
    if (!qemu || !qemu->isObject())
        return QStringLiteral("unknown");
    const JsonObject &parts = *qemu->object();
    // Example: major 8, minor 2, micro 1 gives "8.2.1"; with micro absent it gives "8.2.0".
    return versionPart(parts, "major") + QLatin1Char('.') + versionPart(parts, "minor")
           + QLatin1Char('.') + versionPart(parts, "micro");
}

qint64 saturated(double number)
{
    // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2; infinities saturate to the limits.
    const double truncated = std::trunc(number);
    // 2^63 is the first double above the range.
    if (truncated >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    // -2^63 itself is representable and passes through unchanged.
    if (truncated < -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    // NaN fails both comparisons above, so it is caught only here and becomes 0.
    if (std::isnan(truncated))
        return 0;
    return qint64(truncated);
}

} // namespace

QMPValue QMPCodec::convert(const JsonValue &value)
{
    switch (value.type()) {
    case JsonValue::Type::String:
        return QMPValue::string(*value.toString());
    case JsonValue::Type::Bool:
        return QMPValue::boolean(*value.toBool());
    case JsonValue::Type::Integer:
        return QMPValue::integer(*value.toInt64());
    case JsonValue::Type::Unsigned:
        // Only values above the signed range are kept unsigned.
        return QMPValue::integer(std::numeric_limits<qint64>::max());
    case JsonValue::Type::Double:
        return QMPValue::integer(saturated(*value.toDouble()));
    case JsonValue::Type::Object:
        return QMPValue::object(convert(*value.object()));
    case JsonValue::Type::Array: {
        QMPArray elements;
        elements.reserve(value.array()->size());
        for (const JsonValue &element : *value.array())
            elements.push_back(convert(element));
        return QMPValue::array(std::move(elements));
    }
    case JsonValue::Type::Null:
        break;
    }
    return QMPValue::null();
}

QMPObject QMPCodec::convert(const JsonObject &object)
{
    QMPObject members;
    for (const auto &[key, value] : object)
        members.emplace_hint(members.end(), key, convert(value));
    return members;
}

QMPCodec::DecodeResult QMPCodec::decode(const QByteArray &line)
{
    JsonValue document;
    try {
        document = parseJson(line);
    } catch (const JsonParseError &) {
        return DecodeError::notJSON;
    }
    // A well-formed line that is not a JSON object, such as an array or a number, is also reported
    // as notJSON.
    const JsonObject *object = document.object();
    if (!object)
        return DecodeError::notJSON;

    // The id is read before classification; replies carry it, greetings and events drop it.
    const std::optional<QString> id = stringMember(*object, "id");

    // The greeting is checked first, so an object holding QMP alongside other keys counts as a
    // greeting.
    if (const JsonValue *qmp = document.find(QStringLiteral("QMP")); qmp && qmp->isObject())
        return QMPMessage(QMPMessage::Greeting{greetingVersion(*qmp->object())});

    if (const JsonValue *error = document.find(QStringLiteral("error")); error && error->isObject()) {
        const JsonObject &members = *error->object();
        // A missing class or desc falls back to GenericError and a fixed description.
        return QMPMessage(QMPMessage::ErrorReply{
            id, stringMember(members, "class").value_or(QStringLiteral("GenericError")),
            stringMember(members, "desc").value_or(QStringLiteral("Unknown QMP error"))});
    }

    if (const JsonValue *event = document.find(QStringLiteral("event")); event && event->isString()) {
        const JsonValue *data = document.find(QStringLiteral("data"));
        // An event without an object data member gets an empty payload.
        return QMPMessage(QMPMessage::Event{
            *event->toString(), data && data->isObject() ? convert(*data->object()) : QMPObject()});
    }

    // Any return member counts, even null or a scalar: those give an empty payload, arrays go
    // under _items, objects become the payload.
    if (const JsonValue *returned = document.find(QStringLiteral("return"))) {
        QMPObject payload;
        if (returned->isArray())
            payload.emplace(Items, convert(*returned));
        else if (returned->isObject())
            payload = convert(*returned->object());
        return QMPMessage(QMPMessage::Result{id, std::move(payload)});
    }

    return DecodeError::unrecognizedShape;
}

QByteArray QMPCodec::encode(const QString &command, const std::optional<JsonObject> &arguments,
                            const std::optional<QString> &id)
{
    JsonObject object;
    object.emplace(QStringLiteral("execute"), JsonValue(command));
    // An empty argument object is left out, so the line holds only execute and the optional id.
    if (arguments && !arguments->empty())
        object.emplace(QStringLiteral("arguments"), JsonValue(*arguments));
    if (id)
        object.emplace(QStringLiteral("id"), JsonValue(*id));
    QByteArray line = writeJson(JsonValue(std::move(object)), JsonFormat::Compact);
    // QMP reads one JSON object per line, and the newline ends it.
    line.append('\n');
    return line;
}

QString toString(QMPCodec::DecodeError error)
{
    switch (error) {
    case QMPCodec::DecodeError::notJSON:
        return QStringLiteral("notJSON");
    case QMPCodec::DecodeError::unrecognizedShape:
        return QStringLiteral("unrecognizedShape");
    }
    // Reached only for a value outside the enumerators, which gets an empty string.
    return {};
}

} // namespace halvane
