#pragma once

#include <QString>
#include <QUuid>
#include <QtGlobal>

#include <optional>
#include <vector>

#include <sys/types.h>

namespace halvane {

// Tells, while a Windows guest runs, whether it really uses the accelerated 3D graphics
// driver: from frames the display client delivered for the VM, and from the number of GPU
// contexts the render server (a child of QEMU) holds, one child process per context.
class AcceleratedDriverProbe
{
public:
    enum class Status : quint8 {
        unknown,  // not decided yet
        active,   // the guest uses the 3D driver
        notInUse, // the guest has run long enough without using it
    };

    // At most this many children of one process are looked at.
    static constexpr int maximumChildren = 256;

    // The record of VMs whose display delivered a frame since their supervisor was created.
    // Thread-safe: noteFrame() runs on the display client's delivery path.
    static void noteFrame(const QUuid &vmID);
    static void forgetFrames(const QUuid &vmID);
    static bool hasSeenFrame(const QUuid &vmID);

    // The number of children of the render server that runs as a child of `qemuPID` (its
    // executable, links resolved, is `renderServer`); nothing when the children of QEMU or
    // of the render server cannot be listed or no child is the render server.
    static std::optional<int> contextCount(pid_t qemuPID, const QString &renderServer);

    // The live children of `pid` (at most maximumChildren), read from
    // /proc/<pid>/task/*/children; nothing when the process cannot be read.
    static std::optional<std::vector<pid_t>> childPIDs(pid_t pid);
};

} // namespace halvane
