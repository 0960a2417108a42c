#pragma once

#include "core/async/Task.h"

#include <QString>

#include <optional>

#include <sys/types.h>

namespace halvane {

// Who listens on a Unix socket, and ending a process only while it is still the one
// expected. Stateless; probe() and processName() may run on any thread.
//
// A listener that belongs to another user is never treated as ours: probe() answers
// undetermined for it and terminate() sends it nothing, so a caller can neither speak QMP to
// nor signal another user's process.
class UnixSocketPeer final
{
public:
    struct Probe
    {
        enum class Kind {
            listening,    // a process of this user accepted; `pid` names it
            noListener,   // no file at the path, the connection was refused, or the path vanished
            undetermined, // no answer possible: no socket, path too long, another failure,
                          // no peer id, or a listener of another user
        };

        Kind kind = Kind::undetermined;
        pid_t pid = 0; // 1 or more when listening, else 0

        static Probe listening(pid_t pid) { return {Kind::listening, pid}; }
        static Probe noListener() { return {Kind::noListener, 0}; }
        static Probe undetermined() { return {Kind::undetermined, 0}; }

        bool operator==(const Probe &) const = default;
    };

    // Socket paths longer than this many bytes (UTF-8) are never connected to.
    static constexpr qsizetype maximumPathLength = 103;

    // Connects to the socket at `path` without blocking on a busy listener, asks the kernel
    // for the peer's process and user ids, and leaves at once (the listener sees a client
    // that connects and goes). Never fails.
    static Probe probe(const QString &path);

    // The process's short name (at most 15 bytes on Linux), or nothing when the system has
    // none for that id.
    static std::optional<QString> processName(pid_t pid);

    // The process's real and effective user ids, or nothing when they cannot be read.
    static std::optional<std::pair<uid_t, uid_t>> processUserIDs(pid_t pid);

    // Ends process `pid` when its name starts with `namePrefix` and it runs as this user:
    // SIGTERM, then polls every 100 ms for `grace` seconds; if it is still there and still
    // matches (name and user), SIGKILL, then polls every 100 ms for about 2 s. True when the
    // process is gone at the end; false when nothing was sent (no match) or the process
    // outlived the forced phase. The signals go to the very process that was checked, even
    // if its id is reused meanwhile. The waiting runs on a worker thread and never blocks the
    // calling thread; cancelling the awaiting task ends the await with CancelledError while
    // the sequence itself runs to its end.
    static Task<bool> terminate(pid_t pid, QString namePrefix, double grace);

    // The same sequence, blocking the calling thread; never call it on the GUI thread.
    static bool terminateBlocking(pid_t pid, const QString &namePrefix, double grace);
};

QString toString(UnixSocketPeer::Probe::Kind kind);

} // namespace halvane
