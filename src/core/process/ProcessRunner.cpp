#include "core/process/ProcessRunner.h"

#include "core/process/ProcessReaper.h"

#include <QProcess>

#include <memory>

namespace halvane {

namespace {

enum class ExitKind { Finished, FailedToStart, TimedOut };

// Waits for the process to finish or fail to start, or for the time limit.
class ProcessExitAwaiter : public detail::LatchedAwaiter<ExitKind>
{
public:
    ProcessExitAwaiter(QProcess *process, std::optional<Milliseconds> timeout, Clock *clock)
        : m_process(process), m_timeout(timeout), m_clock(clock)
    {
    }

    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        if (!beginSuspend(handle))
            return false;
        std::weak_ptr<detail::ResumeLatch<ExitKind>> weak = latch();
        if (m_process->state() == QProcess::NotRunning) {
            latch()->complete(m_process->error() == QProcess::FailedToStart ? ExitKind::FailedToStart
                                                                             : ExitKind::Finished);
            return true;
        }
        m_receiver = std::make_unique<QObject>();
        QObject::connect(m_process, &QProcess::finished, m_receiver.get(), [weak] {
            if (auto latch = weak.lock())
                latch->complete(ExitKind::Finished);
        });
        QObject::connect(m_process, &QProcess::errorOccurred, m_receiver.get(),
                         [weak](QProcess::ProcessError error) {
                             if (error != QProcess::FailedToStart)
                                 return;
                             if (auto latch = weak.lock())
                                 latch->complete(ExitKind::FailedToStart);
                         });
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

} // namespace

Task<ProcessResult> runProcess(ProcessRequest request, Clock *clock)
{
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
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw,
                     [raw, result, limit, onOutput = request.onStandardOutput] {
                         const QByteArray chunk = raw->readAllStandardOutput();
                         if (onOutput && !chunk.isEmpty())
                             onOutput(chunk);
                         appendCapped(result->standardOutput, chunk, limit, result->outputTruncated);
                     });
    QObject::connect(raw, &QProcess::readyReadStandardError, raw, [raw, result, limit] {
        appendCapped(result->standardError, raw->readAllStandardError(), limit,
                     result->outputTruncated);
    });

    startInOwnProcessGroup(*process, QIODevice::ReadWrite);
    if (process->state() != QProcess::NotRunning) {
        if (!request.standardInput.isEmpty())
            process->write(request.standardInput);
        process->closeWriteChannel();
    }

    ExitKind exit = ExitKind::Finished;
    try {
        exit = co_await ProcessExitAwaiter(raw, request.timeout, clock);
    } catch (const CancelledError &) {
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
        appendCapped(result->standardOutput, process->readAllStandardOutput(), limit,
                     result->outputTruncated);
        appendCapped(result->standardError, process->readAllStandardError(), limit,
                     result->outputTruncated);
        ProcessReaper::shared().reap(std::move(process));
        break;
    case ExitKind::Finished: {
        const QByteArray rest = process->readAllStandardOutput();
        if (request.onStandardOutput && !rest.isEmpty())
            request.onStandardOutput(rest);
        appendCapped(result->standardOutput, rest, limit, result->outputTruncated);
        appendCapped(result->standardError, process->readAllStandardError(), limit,
                     result->outputTruncated);
        result->crashed = process->exitStatus() == QProcess::CrashExit;
        result->exitCode = process->exitCode();
        if (result->crashed)
            result->errorString = process->errorString();
        break;
    }
    }
    co_return *result;
}

} // namespace halvane
