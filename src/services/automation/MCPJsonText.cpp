#include "services/automation/MCPJsonText.h"

namespace halvane {

QByteArray mcpUnescapedSlashes(const QByteArray &json)
{
    // Escapes come in pairs, so without a backslash before a slash anywhere there is nothing to
    // undo (the common case: every tool answer passes through here).
    if (!json.contains("\\/"))
        return json;
    QByteArray out;
    out.reserve(json.size());
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '\\' && i + 1 < json.size()) {
            // Walk escapes pairwise, so the "/" after an escaped backslash is never touched.
            const char next = json[++i];
            if (next != '/')
                out += c;
            out += next;
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace halvane
