#pragma once

#include <QString>

#include <optional>

namespace halvane {

// Where the application keeps its files, as absolute paths. Tests point every location into
// one temporary folder, so no test touches the real home folder.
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
    // A private per-user folder for sockets: "halvane" in privateRuntimeBase() of this
    // process's environment. Empty when there is no private folder to put it in.
    static QString runtime();
    // The one rule for $XDG_RUNTIME_DIR, kept by everything that puts a socket in it or looks
    // for one there (the single-instance socket, the VMs' sockets, the sound server's): an
    // absolute path to a real folder (not a symbolic link) owned by this user, mode 0700.
    static bool isPrivateRuntimeFolder(const QString &path);
    // "halvane-<uid>" in `temporaryFolder`: the folder used instead when $XDG_RUNTIME_DIR
    // breaks the rule. Not made here.
    static QString runtimeFallback(const QString &temporaryFolder);
    // $XDG_RUNTIME_DIR when isPrivateRuntimeFolder() accepts it; else runtimeFallback(), made
    // 0700 when missing and accepted, as files::makePrivateFolder() does, only as a real folder
    // of this user (then closed to others). Nothing when neither can be used; `problem` then
    // says why.
    static std::optional<QString> privateRuntimeBase(const QString &xdgRuntimeDir, const QString &temporaryFolder,
                                                     QString *problem = nullptr);

    // Roots every location under `root` (tests); an empty root restores the real ones.
    static void setTestRoot(const QString &root);
    static QString testRoot();
};

} // namespace halvane
