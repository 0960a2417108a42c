/*
 * Gives each kind of QMP message a one-line text for logs, quoting ids and showing payloads
 * through debugText.
 */
#include "engine/qemu/QMPMessage.h"

namespace halvane {

namespace {

QString idText(const std::optional<QString> &id)
{
    // A present id is shown in double quotes, an absent one as the word none.
    return id ? QLatin1Char('"') + *id + QLatin1Char('"') : QStringLiteral("none");
}

} // namespace

QString QMPMessage::debugText() const
{
    switch (kind()) {
    case Kind::greeting:
        return QStringLiteral("greeting(%1)").arg(greeting()->version);
    case Kind::result:
        return QStringLiteral("result(id %1, %2)")
            .arg(idText(result()->id), halvane::debugText(result()->payload));
    case Kind::error:
        return QStringLiteral("error(id %1, %2: %3)")
            .arg(idText(error()->id), error()->className, error()->message);
    case Kind::event:
        return QStringLiteral("event(%1, %2)")
            .arg(asEvent()->name, halvane::debugText(asEvent()->data));
    }
    // Reached only for a kind outside the enumeration.
    return {};
}

} // namespace halvane
