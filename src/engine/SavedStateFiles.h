#pragma once

#include <QString>

namespace halvane {

class VMBundle;

// How a saved state ("state.vzvmsave") and its companions (".hash", ".devices", ".media")
// reach a bundle or snapshot folder whole. Whoever finds a state file by its name trusts that
// its companions beside it are complete, so the state file takes its name last: it is written
// under pendingPath(), every companion is written with files::writeAtomically() (synced,
// folder synced), and only then commitPending() syncs the state, renames it and syncs the
// folder. A process killed or a machine losing power at any point leaves either the whole
// family or no state file (at most a pending one, which the sweep of stale temporaries
// removes).
//
// Every function blocks on the file system and throws FileError.
namespace SavedStateFiles {

// "state.vzvmsave.saving" beside `statePath`: the name of its own file plus a dot and six
// letters, the form of the temporaries VMBundle::sweepStaleTemporaries() takes away.
QString pendingPath(const QString &statePath);

// Syncs the pending state beside `statePath`, gives it the name `statePath` (replacing what is
// there) and syncs the folder. Call it once every companion is written.
void commitPending(const QString &statePath);

// Removes the pending state beside `statePath`; a missing one is no error, nor is a failure.
void removePending(const QString &statePath);

// Whether the bundle holds a state file whose configuration fingerprint (".hash") cannot be
// read as 64 hexadecimal digits: such a state can never resume.
bool lacksFingerprint(const VMBundle &bundle);

} // namespace SavedStateFiles

} // namespace halvane
