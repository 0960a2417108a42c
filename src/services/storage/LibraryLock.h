#pragma once

#include <QString>

#include <optional>

namespace halvane {

// Keeps a library to one process: an advisory lock (flock) on "Halvane.store.lock" beside the
// library store, taken when the object is made and held until it goes (or the process ends,
// however it ends). Two processes on one store would each record the bundles under their own
// ids and undo each other's changes.
//
// The descriptor is closed on exec, so the guests' emulators and other children never hold
// the lock past the application.
class LibraryLock final
{
public:
    static inline const QString FileName = QStringLiteral("Halvane.store.lock");

    enum class Outcome {
        acquired,      // this process holds the library
        heldElsewhere, // another process holds it
        unavailable,   // no lock could be taken (the folder or file cannot be made or opened)
    };

    // Tries once, without waiting. Creates `storeFolder` and the lock file when missing; the
    // file is never followed through a symbolic link.
    explicit LibraryLock(const QString &storeFolder);
    ~LibraryLock();
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;

    Outcome outcome() const { return m_outcome; }
    const QString &path() const { return m_path; }
    // Why the lock is unavailable.
    const QString &errorString() const { return m_error; }
    // The process that holds the library, as it wrote itself into the file; nothing when it
    // cannot be told.
    std::optional<qint64> holderProcessID() const { return m_holder; }

    // What a start that is refused says, for `lock` held elsewhere.
    static QString refusalMessage(const LibraryLock &lock);

private:
    QString m_path;
    int m_fd = -1;
    Outcome m_outcome = Outcome::unavailable;
    QString m_error;
    std::optional<qint64> m_holder;
};

} // namespace halvane
