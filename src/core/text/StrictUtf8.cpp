/*
 * Decodes in one stateless pass, so a sequence cut off at the end is an error too.
 */
#include "core/text/StrictUtf8.h"

#include <QStringDecoder>

namespace halvane {

std::optional<QString> decodeStrictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace halvane
