#pragma once

#include "engine/qemu/QEMUHostProfile.h"
#include "models/PortForwardRule.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// Everything one QEMU run needs besides the VM's configuration: the programs, the sockets
// and files of its run directory, forwarded ports and what the host's QEMU offers. Filled by
// the launch; read by the command line and the process supervisor. All paths are absolute.
struct QEMURuntimePaths
{
    QString executable;                          // the emulator to start
    QString firmwareCode;                        // UEFI code, a read-only flash
    std::optional<QString> dataDirectory;        // "-L"
    QString qmpSocket;                           // "q.sock"
    std::optional<QString> vncSocket;            // "v.sock"; absent with the D-Bus display
    std::optional<QString> vdagentSocket;        // "a.sock", the SPICE agent channel
    std::optional<QString> bootScriptDirectory;  // holds "startup.nsh"
    std::optional<QString> sharesDiskDirectory;  // the guest setup folder, a FAT drive
    std::optional<QString> swtpmSocket;          // "t.sock"; present exactly with a virtual TPM
    std::optional<QString> swtpmExecutable;
    std::optional<QString> serialLog;            // the bundle's "console.log"
    std::optional<QString> guestDriversImage;
    std::optional<int> sshHostPort;              // forwarded to guest port 22
    std::optional<int> rdpHostPort;              // forwarded to guest port 3389
    std::optional<QString> systemDiskPath;       // the "sys-0.qcow2" link
    QStringList traceEvents;
    std::optional<QString> traceLog;
    std::optional<QString> diagnosticMonitorSocket; // an extra QMP socket the user asked for
    std::optional<QString> displayMonitorSocket; // "d.sock"; present exactly for accelerated runs
    std::optional<QString> renderServer;
    std::optional<QString> sandboxGroupID;
    QList<PortForwardRule> userPortForwards;     // only hostPort and guestPort are read
    QEMUHostProfile hostProfile;                 // of `executable`

    bool operator==(const QEMURuntimePaths &) const = default;
};

} // namespace halvane
