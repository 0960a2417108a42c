#include "support/SSHDServer.h"

#include "core/files/FileIO.h"

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace halvane::test {

bool SSHDServer::start(const QString &folder, const QString &hostKey, const QString &authorizedKeys,
                       const QByteArray &extraConfig)
{
    // sshd insists on its privilege-separation folder even when it never uses it.
    QDir().mkpath(QStringLiteral("/run/sshd"));
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return false;
    m_port = probe.serverPort();
    probe.close();
    // sshd runs every command through the account's login shell, and Debian's bash reads the
    // account's ~/.bashrc when sshd starts it. Here that is the host account of whoever runs
    // the tests, whose start-up files (version managers and the like) cost seconds per login
    // and change PATH: not what a guest's shell does. bash reads it only as a top-level shell,
    // so the sessions start one level down. sshd takes only its first SetEnv line, so the
    // variable joins the caller's line when there is one.
    QByteArray config = extraConfig;
    if (config.startsWith("SetEnv "))
        config.insert(7, "SHLVL=1 ");
    else if (const qsizetype line = config.indexOf("\nSetEnv "); line >= 0)
        config.insert(line + 8, "SHLVL=1 ");
    else
        config.append("\nSetEnv SHLVL=1\n");
    const QString configPath = QDir(folder).filePath(QStringLiteral("sshd_config"));
    files::writeInPlace(configPath, "ListenAddress 127.0.0.1:" + QByteArray::number(m_port) + "\n"
                                    "HostKey " + hostKey.toUtf8() + "\n"
                                    "AuthorizedKeysFile " + authorizedKeys.toUtf8() + "\n"
                                    "UsePAM no\nStrictModes no\nPidFile none\nPasswordAuthentication no\n"
                                    "PermitRootLogin prohibit-password\n" + config);
    m_process.start(QStringLiteral("/usr/sbin/sshd"),
                    {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), configPath});
    if (!m_process.waitForStarted())
        return false;
    return QTest::qWaitFor([this] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        return socket.waitForConnected(200);
    }, 10'000);
}

void SSHDServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

} // namespace halvane::test
