#include "services/automation/MCPJsonText.h"

#include <cstring>

namespace halvane {

namespace {

// Whether the text holds an escaped slash. Escapes are walked pairwise from one backslash to
// the next, so the slash after an escaped backslash does not count; most answers hold no
// backslash at all and cost one memchr.
bool holdsEscapedSlash(const QByteArray &json)
{
    const char *at = json.constData();
    const char *const end = at + json.size();
    while ((at = static_cast<const char *>(std::memchr(at, '\\', size_t(end - at))))) {
        if (at + 1 < end && at[1] == '/')
            return true;
        at += 2;
        if (at >= end)
            return false;
    }
    return false;
}

} // namespace

QByteArray mcpUnescapedSlashes(const QByteArray &json)
{
    // Every tool answer passes through here, and most have nothing to undo.
    if (!holdsEscapedSlash(json))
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
