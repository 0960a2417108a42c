#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <mutex>

namespace halvane {

// Tells the inventory refresh whether anything a storage folder's scan rests on can have
// changed since the last complete scan, learnt from the kernel (inotify) rather than by looking
// at every bundle again: the automation server refreshes the inventory on every call.
//
// A scan's outcome rests on the folder's entries, on the entries of each of its sub-folders
// (whether one is a bundle, whether it holds saved state, stale copies) and on each bundle's
// "config.json". The folder and each sub-folder are watched; the kernel queues an event with
// the file operation itself, so the queue drained when a refresh begins holds every change
// completed before it. Changes that do not touch what a scan sees (writes to disks and logs)
// are ignored.
//
// A folder is scanned every time where the kernel's word cannot be trusted: network and FUSE
// file systems (changes made by other machines raise no events), a sub-folder that is a mount
// point of its own, a watch the kernel refused (its limits), and sub-folders whose verdict
// rests on what a link points at or whose "config.json" has other names (changes made through
// them raise no event here). A lost event (the kernel's queue overflowed) makes every folder
// scanned once more. A folder whose watches had to be added by a scan is scanned once more too:
// a change made during that scan, before its watch existed, would have gone unseen.
//
// Thread-safe; the folder scans call it on pool threads.
class StorageFolderWatch final
{
public:
    StorageFolderWatch();
    ~StorageFolderWatch();
    StorageFolderWatch(const StorageFolderWatch &) = delete;
    StorageFolderWatch &operator=(const StorageFolderWatch &) = delete;

    // What the watch knew of a folder when a refresh came to it.
    struct Look
    {
        // Nothing the scan rests on changed since the last scan accepted by scanned().
        bool unchanged = false;
        quint64 epoch = 0;
    };
    // Takes in every event the kernel queued so far, then answers for `path`.
    Look look(const QString &path);
    // After a scan of `path` that began after `look` and succeeded: watches the folder and its
    // sub-folders, so that the next look() can answer "unchanged".
    void scanned(const QString &path, const Look &look);
    // The folder could not be scanned: it is no longer watched.
    void forget(const QString &path);

    // How often the kernel's queue overflowed (each time every folder is scanned again).
    quint64 overflows() const;

private:
    struct Folder
    {
        int watch = -1;
        quint64 device = 0;
        quint64 inode = 0;
        QHash<QByteArray, int> children; // sub-folder name → watch
        bool trusted = false;
        bool clean = false;
        quint64 epoch = 0;
    };
    struct Owner
    {
        QString folder;
        bool isStorageFolder = false;
    };

    void drain();
    void dirty(Folder &folder);
    int addWatch(const QByteArray &path, bool isStorageFolder, const QString &owner);
    void release(int watch, const QString &owner, bool isStorageFolder);
    void releaseAll(const QString &path, Folder &folder);

    int m_fd = -1;
    mutable std::mutex m_mutex;
    QHash<QString, Folder> m_folders;
    QHash<int, QList<Owner>> m_owners;
    quint64 m_overflows = 0;
};

} // namespace halvane
