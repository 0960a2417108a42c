#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvane {

struct ProcessRequest
{
    QString program; // a full path; nothing is looked up in PATH
    QStringList arguments;
    QByteArray standardInput;
    QString workingDirectory;
    std::optional<QProcessEnvironment> environment;
    std::optional<Milliseconds> timeout;
    // Output beyond this many bytes per channel is dropped (outputTruncated is then set).
    qint64 outputLimit = 64 * 1024 * 1024;
    // Standard error's own limit; absent: `outputLimit`.
    std::optional<qint64> standardErrorLimit;
    // Sends SIGTERM (once) when a stream first reaches its limit, so a flooding child stops
    // instead of running on unread; the run still waits for it to exit.
    bool terminateAtOutputLimit = false;
    // Once the child has exited, its output pipes are read on until they close, but no longer
    // than this: a background process the child left behind may hold them open for ever.
    // Absent: the output is what was there when the child exited.
    std::optional<Milliseconds> descendantGrace;
    // How long a child that was sent SIGTERM (time-out, output limit) has before SIGKILL.
    Milliseconds killGrace = Milliseconds(3000);
    // Called with each piece of standard output as it arrives, on the thread that runs the
    // task, for tools that report progress while they work; the piece is collected as well.
    std::function<void(const QByteArray &)> onStandardOutput;
    // Called once with the child's process identifier right after it started, on the thread
    // that runs the task; not called when it could not be started.
    std::function<void(qint64)> onStarted;
};

struct ProcessResult
{
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    bool failedToStart = false;
    bool outputTruncated = false;
    QString errorString;
    QByteArray standardOutput;
    QByteArray standardError;

    bool succeeded() const { return !failedToStart && !crashed && !timedOut && exitCode == 0; }
};

// Runs a child process without blocking the calling thread and collects its output. The child
// leads a process group of its own. A process that outlives its timeout, or whose task is
// cancelled, is handed to the ProcessReaper (SIGTERM, then SIGKILL, to the whole group); a
// cancelled run then throws CancelledError.
Task<ProcessResult> runProcess(ProcessRequest request, Clock *clock = &Clock::system());

} // namespace halvane
