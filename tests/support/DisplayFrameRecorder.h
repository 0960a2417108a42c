#pragma once

// Collects the frames a display client (RFB or D-Bus) delivers, possibly on a thread of its
// own, so a test can wait until the server has stopped sending and then compare the last frame.
// Declare it before the connection it records: a transport may deliver a frame until it is
// destroyed, close() only asks it to end.

#include "engine/qemu/GuestDisplayTransport.h"

#include <QElapsedTimer>
#include <QList>
#include <QTest>

#include <exception>
#include <mutex>

namespace halvane::test {

struct DisplayFrameRecorder
{
    std::mutex mutex;
    QList<GuestDisplayImage> frames;
    int disconnects = 0;

    void attach(GuestDisplayTransport &connection)
    {
        connection.setOnFrame([this](const GuestDisplayImage &image) {
            std::lock_guard lock(mutex);
            frames.append(image);
        });
        connection.setOnDisconnect([this](std::exception_ptr) {
            std::lock_guard lock(mutex);
            ++disconnects;
        });
    }
    qsizetype count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    GuestDisplayImage last()
    {
        std::lock_guard lock(mutex);
        return frames.value(frames.size() - 1);
    }
};

// Waits until frames stop arriving for `quietMs` (and at least one came), at most `limitMs`.
inline bool waitForQuiet(DisplayFrameRecorder &recorder, int quietMs, int limitMs = 20000)
{
    QElapsedTimer total;
    total.start();
    qsizetype seen = -1;
    QElapsedTimer quiet;
    while (total.elapsed() < limitMs) {
        const qsizetype now = recorder.count();
        if (now != seen) {
            seen = now;
            quiet.start();
        } else if (now > 0 && quiet.elapsed() >= quietMs) {
            return true;
        }
        QTest::qWait(20);
    }
    return false;
}

} // namespace halvane::test
