#pragma once

#include <QString>

namespace halvane {

// Puts right what backup exports of earlier runs left in the folders their users chose, as
// their records (BackupExportJournal) name it. For each record of an export that is not
// running in this process:
// - a package the record marks finished that is still in the work folder takes the
//   destination's name, when nothing is there or the file there is the one the user chose to
//   replace; when another file has taken the name meanwhile, that file stays and the package
//   takes a free name beside it ("<name> (recovered).<extension>", then "(recovered 2)"…);
// - the work folder, with whatever unfinished package and documents it holds, is removed;
// - the record goes once nothing of the export is left.
// Each is logged. A record whose destination folder is not there (an unmounted disk) stays
// for a later launch; one that cannot be read is logged and removed. Temporary files of
// records that earlier runs were writing go too.
//
// Runs at launch. Blocks on the file system (a package being removed may be large): call it
// off the GUI thread. Never throws.
namespace BackupExportRecovery {

void recoverInterruptedExports(const QString &recordsFolder);
// The same for the application's records folder.
void recoverInterruptedExports();

} // namespace BackupExportRecovery

} // namespace halvane
