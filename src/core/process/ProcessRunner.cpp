/*
 * Runs one child process as a coroutine and fills a shared ProcessResult from its output and the
 * way it ended. Output reaches one capture function, either from QProcess's own channels or, when
 * descendantGrace is set, from pipes made here that the child's standard output and error are
 * redirected into; capture feeds onStandardOutput, caps each stream and may stop a flooding child.
 * After starting the child in its own group, runProcess awaits ProcessExitAwaiter, and the outcome
 * it reports decides how the result is finished. A time-out or a cancellation hands the
 * still-running QProcess to ProcessReaper.
 */
#include "core/process/ProcessRunner.h"

#include "core/async/Signal.h"
#include "core/process/ProcessReaper.h"

#include <QProcess>
#include <QSocketNotifier>

#include <memory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace halvane {

namespace {

// The three outcomes the exit wait can report; runProcess fills the result differently for each.
enum class ExitKind { Finished, FailedToStart, TimedOut };

// Waits for the process to finish or fail to start, or for the time limit.
class ProcessExitAwaiter : public detail::LatchedAwaiter<ExitKind>
{
public:
    // The process is not owned and must outlive the awaiter; the clock is only used when a timeout
    // is given.
    ProcessExitAwaiter(QProcess *process, std::optional<Milliseconds> timeout, Clock *clock)
        : m_process(process), m_timeout(timeout), m_clock(clock)
    {
    }

    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        // Returning false here uses the bool form of await_suspend: the coroutine goes on at once
        // without suspending.
        if (!beginSuspend(handle))
            return false;
        // The handlers hold only a weak reference, so a signal or timer firing after the latch has
        // gone does nothing.
        std::weak_ptr<detail::ResumeLatch<ExitKind>> weak = latch();
        // A child that has already stopped, or never started, emits no more signals, so the
        // outcome is decided from error() at once.
        if (m_process->state() == QProcess::NotRunning) {
            latch()->complete(m_process->error() == QProcess::FailedToStart ? ExitKind::FailedToStart
                                                                             : ExitKind::Finished);
            return true;
        }
        // The context object of both connections; resetting it in await_resume cuts them, so late
        // signals no longer reach the latch.
        m_receiver = std::make_unique<QObject>();
        QObject::connect(m_process, &QProcess::finished, m_receiver.get(), [weak] {
            if (auto latch = weak.lock())
                latch->complete(ExitKind::Finished);
        });
        QObject::connect(m_process, &QProcess::errorOccurred, m_receiver.get(),
                         [weak](QProcess::ProcessError error) {
                             // Other errors do not end the wait here; a crashed child still ends
                             // it through finished, which reports Finished.
                             if (error != QProcess::FailedToStart)
                                 return;
                             if (auto latch = weak.lock())
                                 latch->complete(ExitKind::FailedToStart);
                         });
        // Without a timeout no timer exists, and the wait lasts until the child ends or the task
        // is cancelled.
        if (m_timeout) {
            m_timer = m_clock->schedule(*m_timeout, Clock::Repeat::Once, [weak] {
                if (auto latch = weak.lock())
                    latch->complete(ExitKind::TimedOut);
            });
        }
        return true;
    }

    ExitKind await_resume()
    {
        // Drops the connections and the timer before the result is taken, so nothing can complete
        // the latch afterwards.
        m_receiver.reset();
        m_timer.reset();
        return finishResume();
    }

private:
    QProcess *m_process;
    std::optional<Milliseconds> m_timeout;
    Clock *m_clock;
    std::unique_ptr<QObject> m_receiver;
    std::unique_ptr<ClockTimer> m_timer;
};

// Appends at most what fits under `limit`; for example limit 10, target holding 8 and a 5-byte
// chunk give room 2, so 2 bytes are kept and `truncated` is set. With no room left, only a
// non-empty chunk sets it.
void appendCapped(QByteArray &target, const QByteArray &chunk, qint64 limit, bool &truncated)
{
    const qint64 room = limit - target.size();
    if (room <= 0) {
        truncated = truncated || !chunk.isEmpty();
        return;
    }
    if (chunk.size() > room) {
        target.append(chunk.left(room));
        truncated = true;
    } else {
        target.append(chunk);
    }
}

// Reads the child's standard output and error from pipes of our own rather than QProcess's,
// because QProcess closes its pipes the moment the child exits; output that a descendant
// still writes through an inherited pipe would be lost. Emits drained() once both pipes
// have reached end of file.
class PipeCapture final : public QObject
{
    Q_OBJECT

public:
    using Sink = std::function<void(int channel, const QByteArray &)>;

    // Takes ownership of both descriptors.
    PipeCapture(int outputFd, int errorFd, Sink sink) : m_sink(std::move(sink))
    {
        m_fds[0] = outputFd;
        m_fds[1] = errorFd;
        for (int channel = 0; channel < 2; ++channel) {
            ::fcntl(m_fds[channel], F_SETFL, ::fcntl(m_fds[channel], F_GETFL) | O_NONBLOCK);
            m_notifiers[channel] = std::make_unique<QSocketNotifier>(m_fds[channel],
                                                                     QSocketNotifier::Read);
            connect(m_notifiers[channel].get(), &QSocketNotifier::activated, this,
                    [this, channel] { readAvailable(channel); });
        }
    }

    ~PipeCapture() override
    {
        for (int channel = 0; channel < 2; ++channel)
            closeChannel(channel);
    }

    bool isDrained() const { return m_fds[0] < 0 && m_fds[1] < 0; }

    // Takes in whatever is readable right now, without waiting.
    void readAll()
    {
        for (int channel = 0; channel < 2; ++channel)
            readAvailable(channel);
    }

Q_SIGNALS:
    void drained();

private:
    // Reads until the pipe would block; end of file or a hard error closes the channel, and the
    // second channel to close emits drained() once.
    void readAvailable(int channel)
    {
        // Each read of up to 64 KiB is handed to the sink as its own chunk.
        char buffer[65536];
        while (m_fds[channel] >= 0) {
            const ssize_t count = ::read(m_fds[channel], buffer, sizeof buffer);
            if (count > 0) {
                m_sink(channel, QByteArray(buffer, qsizetype(count)));
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // A count of 0 is end of file: every writer, the child and any descendant, has closed
            // its end.
            closeChannel(channel);
            if (isDrained())
                Q_EMIT drained();
        }
    }

    void closeChannel(int channel)
    {
        if (m_fds[channel] < 0)
            return;
        // The notifier goes before its descriptor is closed, so it never watches a closed or
        // reused number.
        m_notifiers[channel].reset();
        ::close(m_fds[channel]);
        m_fds[channel] = -1;
    }

    Sink m_sink;
    // -1 marks a closed channel; isDrained() and closeChannel() rely on it.
    int m_fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifiers[2];
};

// Leaves the descriptor at -1, so closing twice is harmless.
void closeIfOpen(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

Task<ProcessResult> runProcess(ProcessRequest request, Clock *clock)
{
    // Owned by the coroutine frame until it is handed to the reaper on time-out or cancellation.
    auto process = std::make_unique<QProcess>();
    process->setProgram(request.program);
    process->setArguments(request.arguments);
    if (!request.workingDirectory.isEmpty())
        process->setWorkingDirectory(request.workingDirectory);
    if (request.environment)
        process->setProcessEnvironment(*request.environment);

    // Owned by the frame and shared with the output handlers, which the reaper disconnects.
    auto result = std::make_shared<ProcessResult>();
    QProcess *raw = process.get();
    const qint64 limit = request.outputLimit;
    const qint64 errorLimit = request.standardErrorLimit.value_or(limit);
    const bool terminateAtLimit = request.terminateAtOutputLimit;
    const Milliseconds killGrace = request.killGrace;
    // Shared by capture and the frame, so the frame can cancel a limit-triggered kill before
    // giving the process away; the flag below keeps that kill to one per run.
    auto killTimer = std::make_shared<std::unique_ptr<ClockTimer>>();
    auto terminatedAtLimit = std::make_shared<bool>(false);
    // Called with each piece of output, on this thread, while `raw` is alive.
    auto capture = [raw, result, limit, errorLimit, terminateAtLimit, killGrace, killTimer,
                    terminatedAtLimit, clock, onOutput = request.onStandardOutput](
                       int channel, const QByteArray &chunk) {
        // Only standard output goes to the callback, and it gets the whole chunk, including bytes
        // the cap then drops.
        if (channel == 0 && onOutput && !chunk.isEmpty())
            onOutput(chunk);
        QByteArray &target = channel == 0 ? result->standardOutput : result->standardError;
        appendCapped(target, chunk, channel == 0 ? limit : errorLimit, result->outputTruncated);
        // outputTruncated is shared by both streams, so standard error reaching its limit also
        // stops the child.
        if (!result->outputTruncated || !terminateAtLimit || *terminatedAtLimit)
            return;
        *terminatedAtLimit = true;
        // A child that has already exited is not signalled, but the flag still stops later chunks
        // from trying.
        if (raw->state() == QProcess::NotRunning)
            return;
        raw->terminate();
        *killTimer = clock->schedule(killGrace, Clock::Repeat::Once, [raw] {
            if (raw->state() != QProcess::NotRunning)
                raw->kill();
        });
    };

    std::unique_ptr<PipeCapture> pipes;
    std::function<void()> childSetup;
    int outputPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    // descendantGrace switches to pipes made here, which stay readable after the child exits.
    if (request.descendantGrace) {
        // O_CLOEXEC keeps these ends out of other programs; in the child dup2 makes copies on
        // descriptors 1 and 2 that do not carry the flag.
        if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
            result->failedToStart = true;
            result->errorString = QString::fromLocal8Bit(std::strerror(errno));
            for (int *fd : {&outputPipe[0], &outputPipe[1], &errorPipe[0], &errorPipe[1]})
                closeIfOpen(*fd);
            // Returns before any process exists, with failedToStart and the system's error text.
            co_return *result;
        }
        // Nothing goes through QProcess's own output pipes; the child writes into ours.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        // Without input the child reads the null device; otherwise the input is written through
        // QProcess's channel after the start.
        if (request.standardInput.isEmpty())
            process->setStandardInputFile(QProcess::nullDevice());
        const int outputWrite = outputPipe[1];
        const int errorWrite = errorPipe[1];
        // Runs in the child after setpgid, through startInOwnProcessGroup's modifier, and replaces
        // the forwarded outputs with the pipes' writing ends.
        childSetup = [outputWrite, errorWrite] {
            ::dup2(outputWrite, STDOUT_FILENO);
            ::dup2(errorWrite, STDERR_FILENO);
        };
        pipes = std::make_unique<PipeCapture>(outputPipe[0], errorPipe[0], capture);
    } else {
        // The process is the context object, so these connections end with it.
        QObject::connect(raw, &QProcess::readyReadStandardOutput, raw,
                         [raw, capture] { capture(0, raw->readAllStandardOutput()); });
        QObject::connect(raw, &QProcess::readyReadStandardError, raw,
                         [raw, capture] { capture(1, raw->readAllStandardError()); });
    }

    // In the QProcess-channel path childSetup is empty and only the group is set up in the child.
    startInOwnProcessGroup(*process, QIODevice::ReadWrite, childSetup);
    // Only the child keeps the writing ends, so the pipes close when it and its descendants do.
    closeIfOpen(outputPipe[1]);
    // If the parent kept a writing end, the reading ends would never reach end of file and
    // drained() would never come.
    closeIfOpen(errorPipe[1]);
    // Input and onStarted only when the start did not fail at once; closing the write channel lets
    // the child see end of input once the data is written.
    if (process->state() != QProcess::NotRunning) {
        if (request.onStarted)
            request.onStarted(process->processId());
        if (!request.standardInput.isEmpty())
            process->write(request.standardInput);
        process->closeWriteChannel();
    }

    ExitKind exit = ExitKind::Finished;
    try {
        exit = co_await ProcessExitAwaiter(raw, request.timeout, clock);
    } catch (const CancelledError &) {
        // Cancellation leaves a running child: the reaper gets it with its default grace, and the
        // exception goes on to the caller.
        ProcessReaper::shared().reap(std::move(process));
        throw;
    }

    switch (exit) {
    case ExitKind::FailedToStart:
        result->failedToStart = true;
        result->errorString = process->errorString();
        break;
    case ExitKind::TimedOut:
        result->timedOut = true;
        // Takes in what is readable now, without waiting for the pipes to close.
        if (pipes) {
            pipes->readAll();
        } else {
            capture(0, process->readAllStandardOutput());
            capture(1, process->readAllStandardError());
        }
        // Drops a pending limit kill before the process changes hands, so that timer cannot touch
        // `raw` once the reaper owns it.
        killTimer->reset();
        // The reaper uses the request's killGrace; exitCode stays at -1.
        ProcessReaper::shared().reap(std::move(process), killGrace);
        break;
    case ExitKind::Finished: {
        killTimer->reset();
        if (pipes) {
            pipes->readAll();
            // A descendant still holds a pipe open: wait up to descendantGrace for both to close.
            if (!pipes->isDrained()) {
                try {
                    co_await waitForSignal(pipes.get(), &PipeCapture::drained,
                                           *request.descendantGrace, *clock);
                } catch (const TimeoutError &) {
                    // A descendant still holds a pipe: keep what came until now.
                }
                // Picks up anything that arrived between the last notification and the end of the
                // wait.
                pipes->readAll();
            }
        } else {
            capture(0, process->readAllStandardOutput());
            capture(1, process->readAllStandardError());
        }
        // exitCode is taken even for a crash; succeeded() still reports false through `crashed`.
        result->crashed = process->exitStatus() == QProcess::CrashExit;
        result->exitCode = process->exitCode();
        if (result->crashed)
            result->errorString = process->errorString();
        break;
    }
    }
    // Returns a copy of the shared result.
    co_return *result;
}

} // namespace halvane

#include "ProcessRunner.moc"
