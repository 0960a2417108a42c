/*
 * Loads the build's information JSON from a compiled-in resource once and looks up text values in
 * it.
 */
#include "services/app/BuildInfo.h"

#include "core/json/JsonParser.h"

#include <QFile>

// Resources of a static library are registered by hand, outside any namespace.
static void initialiseBuildInfoResource()
{
    Q_INIT_RESOURCE(buildinfo);
}

namespace halvane::BuildInfo {

const JsonObject &infoDictionary()
{
    // A function-local static, so the resource is registered and parsed only on the first call; a
    // file that will not open, a parse error or a top-level value that is not an object all leave
    // it empty for the rest of the run.
    static const JsonObject dictionary = [] {
        initialiseBuildInfoResource();
        QFile file(QStringLiteral(":/buildinfo/BuildInfo.json"));
        if (!file.open(QIODevice::ReadOnly))
            return JsonObject();
        try {
            const JsonValue value = parseJson(file.readAll());
            if (const JsonObject *object = value.object())
                return *object;
        } catch (const JsonParseError &) {
        }
        return JsonObject();
    }();
    return dictionary;
}

std::optional<QString> stringValue(const JsonObject &info, const QString &key)
{
    const auto it = info.find(key);
    if (it == info.end())
        return std::nullopt;
    return it->second.toString();
}

QString interfaceLanguage()
{
    return QStringLiteral("en");
}

} // namespace halvane::BuildInfo
