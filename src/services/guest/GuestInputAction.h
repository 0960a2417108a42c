#pragma once

#include "engine/qemu/GuestDisplayTransport.h"

#include <QtGlobal>

namespace halvane {

// One step of an input plan played on a guest's display connection.
struct GuestInputAction
{
    enum class Kind {
        key,     // `key` pressed (`down`) or released
        pointer, // the pointer at (`x`, `y`) in guest framebuffer pixels with `buttonMask` held
        pause,   // `milliseconds` of waiting; never negative in a plan this system builds
    };

    static GuestInputAction keyEvent(GuestKey key, bool down)
    {
        GuestInputAction action;
        action.kind = Kind::key;
        action.key = key;
        action.down = down;
        return action;
    }
    // Button mask bits: 1 left, 2 middle, 4 right, 8 wheel up, 16 wheel down, 32 wheel left,
    // 64 wheel right.
    static GuestInputAction pointer(quint8 buttonMask, int x, int y)
    {
        GuestInputAction action;
        action.kind = Kind::pointer;
        action.buttonMask = buttonMask;
        action.x = x;
        action.y = y;
        return action;
    }
    static GuestInputAction pause(int milliseconds)
    {
        GuestInputAction action;
        action.kind = Kind::pause;
        action.milliseconds = milliseconds;
        return action;
    }

    Kind kind = Kind::pause;
    GuestKey key;
    bool down = false;
    quint8 buttonMask = 0;
    int x = 0;
    int y = 0;
    int milliseconds = 0;

    // The fields a case does not use stay zero, so comparing all of them compares the case's.
    bool operator==(const GuestInputAction &) const = default;
};

} // namespace halvane
