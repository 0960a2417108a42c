#pragma once

#include <QString>

namespace halvane {

// Where the application keeps its files. Tests point every location into one temporary
// folder, so no test touches the real home folder.
class Directories
{
public:
    // …/Halvane under the application data location.
    static QString applicationData();
    // The user's documents folder.
    static QString documents();
    // …/Halvane under the cache location.
    static QString caches();
    // The user's configuration folder for Halvane (user defaults live here).
    static QString configuration();
    // The temporary folder.
    static QString temporary();
    // A private per-user folder for sockets (XDG_RUNTIME_DIR, else a 0700 folder we make).
    static QString runtime();

    // Roots every location under `root` (tests); an empty root restores the real ones.
    static void setTestRoot(const QString &root);
    static QString testRoot();
};

} // namespace halvane
