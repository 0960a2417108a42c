#pragma once

// Readable QCOMPARE failures for QMP values and messages (found by argument-dependent lookup).

#include "engine/qemu/QMPCodec.h"
#include "engine/qemu/QMPMessage.h"

#include <QByteArray>

namespace halvane {

inline char *toString(const QMPValue &value)
{
    return qstrdup(value.debugText().toUtf8().constData());
}

inline char *toString(const QMPObject &object)
{
    return qstrdup(debugText(object).toUtf8().constData());
}

inline char *toString(const QMPMessage &message)
{
    return qstrdup(message.debugText().toUtf8().constData());
}

// A decode result as text: the message, or "error: <case>".
inline QString describe(const QMPCodec::DecodeResult &result)
{
    if (const auto *message = std::get_if<QMPMessage>(&result))
        return message->debugText();
    return QStringLiteral("error: ") + toString(std::get<QMPCodec::DecodeError>(result));
}

} // namespace halvane
