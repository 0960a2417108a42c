#pragma once

// The application's own guest agent program as the guest of a simulated Linux VM: python3
// runs it on the host, listening on the VM's agent socket, so requests reach a real agent
// that runs their commands in a real /bin/sh.

#include "core/files/FileIO.h"
#include "engine/VMInstanceController.h"
#include "engine/VZEngine.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace halvane::test {

// What "ip -o link show; ip -4 -o addr show scope global" prints in a guest whose eth0 has the
// engine tests' MAC address and the loopback address (where the tests' guest services run).
inline const QByteArray IpOutput =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen 1000\\"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT group default "
    "qlen 1000\\    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
    "2: eth0    inet 127.0.0.1/8 brd 127.255.255.255 scope global eth0\\       valid_lft forever preferred_lft forever\n";

// The application's guest agent program, run on the host as the guest side of the VM's agent
// port, with an `ip` that reports `IpOutput`.
class PythonGuestAgent
{
public:
    static inline const QString python = QStringLiteral("/usr/bin/python3");

    PythonGuestAgent(const QString &socketPath, const QString &folder)
    {
        const QString bin = QDir(folder).filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        const QString ip = QDir(bin).filePath(QStringLiteral("ip"));
        files::writeInPlace(ip, "#!/bin/sh\ncase \"$*\" in\n*link*) printf '%s\\n' '" + IpOutput.split('\n').at(0) + "' '"
                                    + IpOutput.split('\n').at(1) + "' ;;\n*addr*) printf '%s\\n' '"
                                    + IpOutput.split('\n').at(2) + "' ;;\nesac\n");
        QFile::setPermissions(ip, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HALVANE_GUEST_AGENT_UNIX_SOCKET"), socketPath);
        environment.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
        m_process.setProcessEnvironment(environment);
        const QString payload = QDir(folder).filePath(QStringLiteral("payload"));
        GuestAgentPayload::materialize(payload);
        m_process.start(python, {QDir(payload).filePath(QStringLiteral("halvane-guest-agent.py"))});
        m_ready = m_process.waitForStarted(10000)
                  && waitForListeningSocket(socketPath, 10000);
    }
    ~PythonGuestAgent()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    bool isReady() const { return m_ready; }

private:
    QProcess m_process;
    bool m_ready = false;
};

// A Linux configuration with the guest agent turned on.
inline HalvaneVMConfig guestAgentConfig()
{
    HalvaneVMConfig config = engineLinuxConfig();
    config.linuxGuestAgent = true;
    return config;
}

// The host side of a running VM's agent port.
inline QString guestAgentSocket(EngineFixture &f, const QUuid &id)
{
    auto *device = qobject_cast<VZVirtioSocketDevice *>(
        f.engine->controller(id)->virtualMachine()->socketDevices().value(0));
    return device ? device->socketPath(VZEngine::guestAgentPort) : QString();
}

} // namespace halvane::test
