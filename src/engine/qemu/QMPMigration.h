#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/json/JsonValue.h"
#include "engine/qemu/QMPValue.h"

#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// The descriptor's name inside QEMU and the channel argument are QEMUStateFile's.
//
// A guest's state written to or read from a file descriptor by QEMU's migration: the
// descriptor travels to QEMU over QMP ("getfd") and the migration uses the "fd:" transport,
// so no shell command ("exec:") and no path QEMU could be tricked into opening is involved.
// QEMU reads or writes from the descriptor's current offset, which lets a caller put its own
// header in front of the stream.
namespace QMPMigration {

// Sends one QMP command, optionally passing a descriptor along (QMPConnection::execute).
using Executor = std::function<Task<QMPObject>(QString command, std::optional<JsonObject> arguments,
                                              std::optional<int> passing, double timeout)>;

inline constexpr double commandTimeout = 10.0;
inline constexpr Milliseconds statusPoll{50};

// Writes the (paused) guest's state to `fd` and returns when QEMU reports the migration
// completed. Throws std::runtime_error with QEMU's error text when it fails or is
// cancelled; QMP errors reach the caller.
Task<void> save(Executor execute, int fd, Clock &clock);

// Loads a state from `fd` into a QEMU started with "-incoming defer" and returns when the
// load completed; throws as save() does.
Task<void> load(Executor execute, int fd, Clock &clock);

// What a "query-migrate" reply says: nothing while the migration runs, true once it has
// completed, else the failure text (std::runtime_error thrown). Pure.
bool isFinished(const QMPObject &reply);

} // namespace QMPMigration

} // namespace halvane
