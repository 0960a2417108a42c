#pragma once

#include "core/async/Task.h"
#include "services/guest/GuestInputAction.h"

#include <QList>

#include <memory>

namespace halvane {

class VMRecord;

// The guest screen's size in pixels, as the first frame showed it.
struct GuestScreenSize
{
    int width = 0;
    int height = 0;

    bool operator==(const GuestScreenSize &) const = default;
};

// Plays an input plan on a running guest's screen. The automation request handler holds the
// service through this interface, so another implementation can stand in.
class GuestInputServicing
{
public:
    virtual ~GuestInputServicing() = default;

    virtual Task<GuestScreenSize> perform(QList<GuestInputAction> plan, std::shared_ptr<VMRecord> vm) = 0;
};

} // namespace halvane
