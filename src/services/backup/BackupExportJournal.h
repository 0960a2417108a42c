#pragma once

#include "core/json/JsonValue.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace halvane {

// What a backup export is about to leave in the folder the user chose, recorded in the
// application's data folder before its work folder exists and removed once the folder is
// gone. The export writes the package in a private work folder beside the destination
// (".halvane-export-" and six letters or digits) and puts it in place with one rename, so a
// process that ends in the middle leaves its record behind, and the next launch finds the
// work folder through it wherever the user saved (BackupExportRecovery).
//
// A record is written whole (atomically, then synced) and read back as outside input: one
// naming anything but a work folder beside an absolute destination is refused.
struct BackupExportJournal
{
    // Which file stood at a path at one moment: another file that takes the name later, or
    // the same file written again, differs.
    struct FileIdentity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0; // nanoseconds since the epoch
        bool operator==(const FileIdentity &) const = default;
        // The regular file at `path` (links not followed); nothing for anything else.
        static std::optional<FileIdentity> of(const QString &path);
    };

    static inline const QString FolderName = QStringLiteral("Backup Exports");
    static inline const QString WorkFolderPrefix = QStringLiteral(".halvane-export-");

    QUuid id;
    QString vmName;
    // The package's absolute path, as the user chose it.
    QString destination;
    // The work folder's name in the destination's folder.
    QString workFolderName;
    // The file at the destination when the export began: the one the user chose to replace.
    std::optional<FileIdentity> replaces;
    // The finished package in the work folder, synced to the disk; recorded right before it
    // is put in place, so a package recorded here is whole.
    std::optional<FileIdentity> package;

    bool operator==(const BackupExportJournal &) const = default;

    QString workFolder() const;
    // Where the package is written: the work folder and the destination's own name.
    QString packagePath() const;

    JsonValue toJson() const;
    // Refuses (JsonDecodingError) a missing member, a destination that is not a clean
    // absolute path of a file, and a work folder name not of the export's form.
    static BackupExportJournal fromJson(const JsonValue &value);
    static BackupExportJournal decode(const QByteArray &bytes);

    // A record for an export of `vmName` to `destination` (absolute) with a new work folder
    // name; `replaces` is taken from what is at the destination now.
    static BackupExportJournal begin(const QString &vmName, const QString &destination);
    // Draws another work folder name (the one drawn was taken).
    void renewWorkFolderName();

    // The records' folder: "Backup Exports" in the application's data folder.
    static QString folder();
    QString path(const QString &folder) const;
    // Whether a name in the records' folder is a record's ("<UUID>.json").
    static bool isRecordName(const QString &name);
    // Writes the record whole and makes it durable, replacing an earlier state of it. Throws
    // FileError.
    void write(const QString &folder) const;
    // Removes the record and makes that durable; a missing one is no error. Throws FileError.
    void remove(const QString &folder) const;

    // Exports of this process that have not ended: their records are no earlier run's.
    static void markRunning(const QUuid &id);
    static void markEnded(const QUuid &id);
    static bool isRunning(const QUuid &id);
};

} // namespace halvane
