#pragma once

// The pinned MCP SDK that the automation tests and benchmark run as a real client: scripts/test.sh
// installs it outside the source tree (HALVANE_MCP_CLIENT_DIR, by default the user's cache
// folder), shared by every clone. Each test process runs the client scripts of its own clone from
// a private folder of links: the scripts, and the shared install's node_modules beside them.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#ifndef HALVANE_MCP_CLIENT_SCRIPTS
#define HALVANE_MCP_CLIENT_SCRIPTS HALVANE_TEST_DATA_DIR "/../mcp-client"
#endif

namespace halvane::test {

// Where scripts/test.sh installs the SDK.
inline QString mcpSdkInstallFolder()
{
    const QByteArray chosen = qgetenv("HALVANE_MCP_CLIENT_DIR");
    if (!chosen.isEmpty())
        return QString::fromLocal8Bit(chosen);
    const QByteArray cache = qgetenv("XDG_CACHE_HOME");
    const QString base = !cache.isEmpty() ? QString::fromLocal8Bit(cache)
                                          : QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.cache");
    return base + QStringLiteral("/halvane/mcp-client");
}

// The folder node runs the client scripts in (the working directory for mcpSdkNodeArguments()),
// made once per process and removed when it ends.
inline QString mcpSdkClientFolder()
{
    static const QString folder = [] {
        static QTemporaryDir links;
        if (!links.isValid())
            return QString();
        const QDir scripts(QDir::cleanPath(QStringLiteral(HALVANE_MCP_CLIENT_SCRIPTS)));
        QFile::link(mcpSdkInstallFolder() + QStringLiteral("/node_modules"), links.filePath(QStringLiteral("node_modules")));
        for (const QString &name : scripts.entryList({QStringLiteral("*.mjs")}, QDir::Files))
            QFile::link(scripts.filePath(name), links.filePath(name));
        return links.path();
    }();
    return folder;
}

inline bool mcpSdkInstalled(const QString &folder)
{
    return QFileInfo::exists(folder + QStringLiteral("/node_modules/@modelcontextprotocol/sdk/package.json"));
}

// node's arguments for one of the client scripts: the script is a link into the source tree,
// and its imports must resolve from the folder the link is in.
inline QStringList mcpSdkNodeArguments(const QString &script)
{
    return {QStringLiteral("--preserve-symlinks-main"), script};
}

} // namespace halvane::test
