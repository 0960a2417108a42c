#pragma once

#include "core/json/JsonValue.h"
#include "engine/VMBundle.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/VMSnapshot.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace halvane {

// What an exclusive change of a VM bundle's system disk or snapshots is about to do, written to
// the bundle (".halvane-journal.json") before its first step and removed after its last. Only
// a process that ended in the middle (killed, crashed, the power gone) leaves one behind; its
// operation is then finished or undone by BundleRecovery before anything else uses the bundle.
// An operation that fails on its own puts the bundle right itself and removes its journal.
//
// The gate keeps operations on one VM apart, so a bundle holds at most one journal.
struct BundleJournal
{
    static inline const QString FileName = VMBundle::operationJournalFileName;

    enum class Operation {
        take,           // undone: the snapshot never was (a running chain take's record goes too)
        restore,        // done again from the snapshot's files, which it never changes
        deleteSnapshot, // finished: the files go, then the record
        merge,          // finished: a verified merged layer takes its place (compaction)
        grow,           // finished: the disk reaches the size, then every record of it says so
    };

    Operation operation = Operation::take;
    // The process that wrote it (a token made once per process run): a journal of the running
    // process may belong to an operation that still runs.
    QString writer;

    // take, restore, deleteSnapshot
    QUuid snapshot;
    VMSnapshotStorage storage = VMSnapshotStorage::clone;
    // take: of a running guest. Its disk copy leaves the live files untouched; its chain
    // capture moves the live image under the running emulator, which may write to either image
    // until the process that owns it ends. Such a take keeps its journal until the guest runs
    // on the new overlay, after its record was saved.
    bool running = false;
    // take, layered, offline: the live manifest before the capture; absent when the live disk
    // was a raw "disk.img" that the capture turns into the first layer.
    std::optional<LayeredDiskManifest> previousLive;
    // restore: the snapshot's memory state comes back too, under this configuration hash.
    bool memory = false;
    QString configHash;
    // merge: the layers merged (manifest entries, bottom first) and the merged image's name in
    // "Layers" until it takes the place of the top one.
    QStringList prefix;
    QString output;
    // grow: the size in bytes the system disk grows to.
    quint64 size = 0;

    bool operator==(const BundleJournal &) const = default;

    JsonValue toJson() const;
    // Refuses (JsonDecodingError) an unknown operation, a missing member the operation needs,
    // a merge whose names could leave the "Layers" folder and a size of 0.
    static BundleJournal fromJson(const JsonValue &value);
    static BundleJournal decode(const QByteArray &bytes);

    // Whether the running process wrote it.
    bool isFromThisProcess() const;
    // A journal of `operation` by this process.
    static BundleJournal begin(Operation operation);

    static QString path(const QString &bundlePath);
    // Nothing when the bundle holds no journal; throws FileError or the decoding errors for one
    // that cannot be read.
    static std::optional<BundleJournal> read(const QString &bundlePath);
    // Writes a new journal whole and makes it durable. Throws FileError, also when the bundle
    // already holds one: an unfinished operation is recovered first, never overwritten.
    void write(const QString &bundlePath) const;
    // Removes the journal and makes that durable; a missing one is no error.
    static void remove(const QString &bundlePath);
};

QString toString(BundleJournal::Operation operation);

} // namespace halvane
