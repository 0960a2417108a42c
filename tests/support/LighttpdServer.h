#pragma once

#include <QProcess>
#include <QString>
#include <QUrl>

namespace halvane::test {

// lighttpd serving a folder on 127.0.0.1 with directory listings on, for tests that need a
// real HTTP server (Range requests, 404s, index pages). Started once per test program; stop it
// in cleanupTestCase(), before the test environment checks for leftover processes.
class LighttpdServer
{
public:
    LighttpdServer() = default;
    LighttpdServer(const LighttpdServer &) = delete;
    LighttpdServer &operator=(const LighttpdServer &) = delete;
    ~LighttpdServer();

    // Serves `documentRoot`; the configuration and error log go to `workFolder`. Returns false
    // (with the reason in errorString()) when lighttpd is missing or does not come up.
    bool start(const QString &documentRoot, const QString &workFolder);
    void stop();

    quint16 port() const { return m_port; }
    // http://127.0.0.1:<port> followed by `path` (which starts with "/").
    QUrl url(const QString &path) const;
    // The same path and query as `url` on this server: stands in for a public host.
    QUrl local(const QUrl &url) const;
    const QString &errorString() const { return m_error; }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};

} // namespace halvane::test
