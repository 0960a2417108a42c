#pragma once

// Driving a QEMU process supervisor on a manual clock while its real child processes run.

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QString>
#include <QTest>

#include <functional>

namespace halvane::test {

// Advances `clock` in steps of `step` while real processes run, until `done` holds, at the
// pace ManualClockPacer allows. False when it does not within 120 s of real time, a limit that
// only stops a hung test.
inline bool drive(ManualClock &clock, const std::function<bool()> &done,
                  Milliseconds step = Milliseconds(20))
{
    QElapsedTimer timer;
    timer.start();
    ManualClockPacer pacer;
    while (!done()) {
        if (timer.elapsed() > 120000)
            return false;
        QTest::qWait(10);
        if (done())
            break;
        if (pacer.mayAdvance(step))
            clock.advance(step);
    }
    return true;
}

// What a task ended with: "ok", or the error's text (a HalvaneError's own text).
inline QString supervisorOutcome(Task<void> &task)
{
    try {
        task.result();
        return QStringLiteral("ok");
    } catch (const HalvaneError &error) {
        return error.text();
    } catch (const std::exception &error) {
        return ErrorInfo::from(error).description;
    }
}

inline QString driven(ManualClock &clock, Task<void> task, Milliseconds step = Milliseconds(20))
{
    if (!drive(clock, [&] { return task.isDone(); }, step)) {
        task.cancel();
        return QStringLiteral("<did not finish>");
    }
    return supervisorOutcome(task);
}

// The QMP commands QEMU's "-trace handle_qmp_command" log shows, in order: proof of what the
// supervisor really sent.
inline QStringList tracedQMPCommands(const QString &traceFile)
{
    QFile file(traceFile);
    QStringList commands;
    if (!file.open(QIODevice::ReadOnly))
        return commands;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype at = line.indexOf("\"execute\": \"");
        if (at < 0)
            continue;
        const qsizetype start = at + 12;
        commands << QString::fromUtf8(line.mid(start, line.indexOf('"', start) - start));
    }
    return commands;
}

// The non-empty lines of a text file; none when it cannot be read.
inline QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace halvane::test
