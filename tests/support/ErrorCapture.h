#pragma once

#include "models/HalvaneError.h"

#include <QtGlobal>

#include <optional>

namespace halvane::test {

// Runs `body` and gives the HalvaneError it threw, or nothing. Any other error is reported
// as a warning and also gives nothing, so the comparison that follows fails visibly.
template<typename Body>
std::optional<HalvaneError> halvaneErrorOf(Body &&body)
{
    try {
        body();
    } catch (const HalvaneError &error) {
        return error;
    } catch (const std::exception &error) {
        qWarning("unexpected error: %s", error.what());
    }
    return std::nullopt;
}

} // namespace halvane::test
