/*
 * Defines LighttpdServer, which owns a document root path, a temporary folder for its config and
 * error log, and the lighttpd child process. start creates the root, writes the config, runs
 * lighttpd in the foreground on a free port and polls until it accepts connections; stop
 * terminates the process, killing it after 5 s, and the destructor calls stop. Copying is deleted
 * because each object owns a running process and a temporary folder.
 */
#pragma once

// lighttpd serving a folder on 127.0.0.1, for tests of code that downloads over HTTP.

#include "core/files/FileIO.h"
#include "support/LoopbackPeers.h"

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace halvane::test {

class LighttpdServer
{
public:
    // Serves `documentRoot` (created when missing); start() launches the server.
    explicit LighttpdServer(QString documentRoot) : m_root(std::move(documentRoot)) {}
    ~LighttpdServer() { stop(); }

    LighttpdServer(const LighttpdServer &) = delete;
    LighttpdServer &operator=(const LighttpdServer &) = delete;

    // False (with a warning) when lighttpd cannot be started or does not accept connections.
    bool start()
    {
        // m_state is invalid when the temporary folder could not be made; mkpath also succeeds
        // when the root already exists.
        if (!m_state.isValid() || !QDir().mkpath(m_root))
            return false;
        // A fresh port is picked on each start.
        m_port = freeLoopbackPort();
        const QString config = m_state.filePath(QStringLiteral("lighttpd.conf"));
        files::writeInPlace(config, QStringLiteral("server.document-root = \"%1\"\n"
                                                   "server.bind = \"127.0.0.1\"\n"
                                                   "server.port = %2\n"
                                                   "server.errorlog = \"%3\"\n")
                                        .arg(m_root)
                                        .arg(m_port)
                                        .arg(m_state.filePath(QStringLiteral("error.log")))
                                        .toUtf8());
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("/usr/sbin/lighttpd"), {QStringLiteral("-D"), QStringLiteral("-f"), config});
        if (!m_process.waitForStarted()) {
            qWarning("lighttpd is not installed");
            return false;
        }
        // After 10 s without a connection this returns false with no warning and the process still
        // running; stop or the destructor ends it.
        return QTest::qWaitFor([this] { return acceptsConnections(m_port); }, 10000);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // A polite termination first, then a kill if the process has not exited within 5 s.
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    const QString &documentRoot() const { return m_root; }
    QUrl url(const QString &name) const { return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(name)); }

private:
    QString m_root;
    QTemporaryDir m_state;
    QProcess m_process;
    // Zero until start picks a port, so url() before start points at port 0.
    quint16 m_port = 0;
};

} // namespace halvane::test
