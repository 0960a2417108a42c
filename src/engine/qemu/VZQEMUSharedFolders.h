#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

class QProcess;

namespace halvane {

// How a Linux guest run by QEMU sees its shared folders. The preferred road is virtiofs: one
// vhost-user-fs device per share tag, served by virtiofsd from a per-run folder that holds one
// folder per shared folder under its name. That folder tree is made of bind mounts in a user
// and mount namespace of virtiofsd's own, so nothing is copied, the host's mount table is not
// touched, and no privilege is needed; a read-only folder is a read-only bind mount, which
// the guest cannot write through. Inside that namespace the host user is root: the guest's
// root creates files as the host user, other guest users read (and write what the host user
// lets everybody write).
//
// When virtiofsd cannot run here (the program is missing, the host refuses user namespaces,
// or the daemon fails to start), each folder is a 9p device of its own: a tag with one folder
// keeps the tag and shows the folder itself; a tag with several becomes "<tag>0", "<tag>1", …
// in the order of the folders' names.
//
// QEMU 7.2 cannot save the state of a guest with a vhost-user-fs device, while a 9p device
// stands in the way only while the guest has it mounted: the guest agent's payload, which the
// guest mounts only to install from it, always takes the 9p road (VZQEMUBackend).
namespace VZQEMUSharedFolders {

enum class Road { virtiofs, ninePFallback };

// The daemon: $HALVANE_VIRTIOFSD when set, else Debian's (qemu-system-common).
inline const QString defaultDaemon = QStringLiteral("/usr/lib/qemu/virtiofsd");
inline const QString unshareProgram = QStringLiteral("/usr/bin/unshare");
QString daemonProgram(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// The road this host takes now: virtiofs when the daemon is an executable file and a user and
// mount namespace can be made (asked once per process, by making one), until a daemon failed
// to start in this process; else 9p. The first call may take a few milliseconds.
Road road();
// Why the road is 9p, for the log and the diagnostics; empty on the virtiofs road.
QString fallbackReason();
// A daemon that did not start: every later start in this process takes the 9p road.
void markDaemonFailed(const QString &reason);

// Replaces what road() answers until destroyed (tests).
class Override
{
public:
    explicit Override(Road road);
    ~Override();
    Override(const Override &) = delete;
    Override &operator=(const Override &) = delete;

private:
    std::optional<Road> m_previous;
};

// The 9p tag of each named folder of a share tagged `tag`, in the order QEMU gets them.
QList<std::pair<QString, QString>> ninePTags(const QString &tag, const QStringList &names);

struct Folder
{
    QString name;
    QString path;
    bool readOnly = false;
};

// Lays out `root` (made here, with an empty folder per name) and starts virtiofsd serving it
// on the Unix socket `socket`, through unshare. The process runs in a process group of its
// own; the caller waits for the socket and ends the process (ProcessReaper) when the run ends.
// Throws nothing; a process that cannot even be started comes back not running.
std::unique_ptr<QProcess> startDaemon(const QString &root, const QString &socket, const QList<Folder> &folders,
                                      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

} // namespace VZQEMUSharedFolders

} // namespace halvane
