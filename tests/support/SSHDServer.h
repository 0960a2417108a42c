#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace halvane::test {

// A real OpenSSH sshd on 127.0.0.1, as a guest's SSH server: key logins only, no PAM, its
// configuration in `folder`. Start it once per test program and stop it in cleanupTestCase(),
// before the test environment checks for leftover processes.
class SSHDServer
{
public:
    SSHDServer() = default;
    SSHDServer(const SSHDServer &) = delete;
    SSHDServer &operator=(const SSHDServer &) = delete;
    ~SSHDServer() { stop(); }

    // Serves with `hostKey`, accepting the keys in `authorizedKeys`; `extraConfig` is appended
    // to the configuration (whole lines). False when sshd does not come up.
    bool start(const QString &folder, const QString &hostKey, const QString &authorizedKeys,
               const QByteArray &extraConfig = {});
    void stop();

    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

} // namespace halvane::test
