#pragma once

// Where the pinned MCP SDK that the automation tests and benchmark run as a real client lives:
// scripts/test.sh installs it outside the source tree (HALVANE_MCP_CLIENT_DIR, by default the
// user's cache folder) beside links to the client scripts of tests/mcp-client.

#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace halvane::test {

inline QString mcpSdkClientFolder()
{
    const QByteArray chosen = qgetenv("HALVANE_MCP_CLIENT_DIR");
    if (!chosen.isEmpty())
        return QString::fromLocal8Bit(chosen);
    const QByteArray cache = qgetenv("XDG_CACHE_HOME");
    const QString base = !cache.isEmpty() ? QString::fromLocal8Bit(cache)
                                          : QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.cache");
    return base + QStringLiteral("/halvane/mcp-client");
}

inline bool mcpSdkInstalled(const QString &folder)
{
    return QFileInfo::exists(folder + QStringLiteral("/node_modules/@modelcontextprotocol/sdk/package.json"));
}

// node's arguments for one of the client scripts: the script is a link into the source tree,
// and its imports must resolve from the install folder, where the link is.
inline QStringList mcpSdkNodeArguments(const QString &script)
{
    return {QStringLiteral("--preserve-symlinks-main"), script};
}

} // namespace halvane::test
