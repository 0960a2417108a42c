/*
 * Runs lighttpd on a free loopback port to serve a document root with directory listings, keeping
 * its config and error log in a work folder. start writes the config, launches the server in the
 * foreground and waits until the port accepts connections, recording a reason in m_error when it
 * fails; stop and the destructor end the process. url and local build addresses on the server's
 * port.
 */
#include "support/LighttpdServer.h"

#include "core/files/FileIO.h"
#include "support/LoopbackPeers.h"

#include <QDir>
#include <QTest>

namespace halvane::test {

LighttpdServer::~LighttpdServer()
{
    stop();
}

bool LighttpdServer::start(const QString &documentRoot, const QString &workFolder)
{
    // The port is chosen before lighttpd binds it and written into the config below.
    m_port = freeLoopbackPort();
    const QString config = QDir(workFolder).filePath(QStringLiteral("lighttpd.conf"));
    files::writeInPlace(config, QStringLiteral("server.document-root = \"%1\"\n"
                                               "server.bind = \"127.0.0.1\"\n"
                                               "server.port = %2\n"
                                               "server.errorlog = \"%3\"\n"
                                               "server.modules += (\"mod_dirlisting\")\n"
                                               "dir-listing.activate = \"enable\"\n"
                                               // Tests rewrite files between requests.
                                               "server.stat-cache-engine = \"disable\"\n")
                                    .arg(documentRoot)
                                    .arg(m_port)
                                    .arg(QDir(workFolder).filePath(QStringLiteral("lighttpd.log")))
                                    .toUtf8());
    // lighttpd's own output goes straight to the test's stdout and stderr.
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    // -D keeps lighttpd in the foreground, so QProcess tracks it and stop can end it.
    m_process.start(QStringLiteral("/usr/sbin/lighttpd"), {QStringLiteral("-D"), QStringLiteral("-f"), config});
    // waitForStarted fails when the program cannot be executed, reported here as not installed.
    if (!m_process.waitForStarted()) {
        m_error = QStringLiteral("lighttpd is not installed");
        return false;
    }
    // qWaitFor keeps processing events between polls, for up to 10 s.
    if (!QTest::qWaitFor([this] { return acceptsConnections(m_port); }, 10000)) {
        m_error = QStringLiteral("lighttpd did not accept connections");
        // Ends the process that came up without accepting connections, so no server is left
        // behind.
        stop();
        return false;
    }
    return true;
}

void LighttpdServer::stop()
{
    // Returns at once when nothing runs, so calling stop again, or from the destructor after a
    // failed start, does nothing.
    if (m_process.state() == QProcess::NotRunning)
        return;
    // A polite termination first, then a kill if the process has not exited within 5 s.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QUrl LighttpdServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

QUrl LighttpdServer::local(const QUrl &url) const
{
    QUrl result = url;
    result.setScheme(QStringLiteral("http"));
    result.setHost(QStringLiteral("127.0.0.1"));
    result.setPort(m_port);
    return result;
}

} // namespace halvane::test
