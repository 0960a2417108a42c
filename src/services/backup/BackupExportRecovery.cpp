#include "services/backup/BackupExportRecovery.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "services/backup/BackupExportJournal.h"
#include "services/snapshots/ChainFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace halvane::BackupExportRecovery {

namespace {

using FileIdentity = BackupExportJournal::FileIdentity;

// A record is a few hundred bytes; anything near this is not one.
constexpr qint64 MaximumRecordBytes = 64 * 1024;
constexpr int MaximumBesideNames = 100;

const Logger &exportRecoveryLog()
{
    static const Logger logger(QStringLiteral("VMBackupService"));
    return logger;
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

// "<name> (recovered).<extension>", then "(recovered 2)" and on.
QString besideName(const QString &destination, int attempt)
{
    const QFileInfo info(destination);
    const QString name = info.fileName();
    const QString suffix = info.suffix();
    const QString stem = suffix.isEmpty() ? name : name.left(name.size() - suffix.size() - 1);
    const QString mark = attempt == 1 ? QStringLiteral(" (recovered)") : QStringLiteral(" (recovered %1)").arg(attempt);
    return QDir(info.absolutePath()).filePath(stem + mark + (suffix.isEmpty() ? QString() : u'.' + suffix));
}

// Puts the finished package in place, never over a file the user did not choose to replace;
// answers where it went, or nothing (logged) when it could not move.
std::optional<QString> placePackage(const BackupExportJournal &journal)
{
    const QString package = journal.packagePath();
    try {
        if (!chainfiles::entryExists(journal.destination)) {
            chainfiles::move(package, journal.destination);
            return journal.destination;
        }
        // The file the user chose to replace when the export began is replaced now; one that
        // took the name since is newer than this package and stays.
        if (journal.replaces && FileIdentity::of(journal.destination) == journal.replaces) {
            chainfiles::replace(package, journal.destination);
            return journal.destination;
        }
        for (int attempt = 1; attempt <= MaximumBesideNames; ++attempt) {
            const QString beside = besideName(journal.destination, attempt);
            if (chainfiles::entryExists(beside))
                continue;
            try {
                chainfiles::move(package, beside);
                return beside;
            } catch (const FileError &) {
                // Taken between the look and the move: the next name.
                if (!chainfiles::entryExists(beside))
                    throw;
            }
        }
        throw FileError(FileError::Kind::WriteFailed, journal.destination, QStringLiteral("no free name beside it"));
    } catch (const std::exception &error) {
        exportRecoveryLog().error(
            QStringLiteral("Could not put the backup of %1 that an interrupted export had finished in place at %2; "
                           "Halvane tries again at its next launch: %3")
                .arg(journal.vmName, journal.destination, ErrorInfo::from(error).description));
    }
    return std::nullopt;
}

void removeRecord(const QString &file)
{
    try {
        files::removeDurably(file);
    } catch (const std::exception &error) {
        exportRecoveryLog().error(QStringLiteral("Could not remove the record of an interrupted backup export %1: %2")
                                      .arg(file, ErrorInfo::from(error).description));
    }
}

void recoverOne(const QString &recordsFolder, const QString &file)
{
    BackupExportJournal journal;
    try {
        journal = BackupExportJournal::decode(files::read(file, MaximumRecordBytes));
        if (journal.path(recordsFolder) != file)
            throw FileError(FileError::Kind::Other, file, QStringLiteral("the record names another export"));
    } catch (const std::exception &error) {
        // Not one this program wrote (it writes them whole): nothing in it can be trusted.
        exportRecoveryLog().error(QStringLiteral("Removed an unreadable record of an interrupted backup export %1: %2")
                                      .arg(QFileInfo(file).fileName(), ErrorInfo::from(error).description));
        removeRecord(file);
        return;
    }
    if (BackupExportJournal::isRunning(journal.id))
        return;

    const QString folder = folderOf(journal.destination);
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        // A disk that is not attached now may still hold the work folder.
        exportRecoveryLog().notice(QStringLiteral("The folder %1 of an interrupted backup export of %2 is not there; "
                                                  "Halvane looks again at its next launch")
                                       .arg(folder, journal.vmName));
        return;
    }
    const QString work = journal.workFolder();
    const bool workThere = ::lstat(QFile::encodeName(work).constData(), &info) == 0;
    if (workThere && (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())) {
        exportRecoveryLog().error(QStringLiteral("Left %1 alone: it is not the work folder of the interrupted backup "
                                                 "export of %2")
                                      .arg(work, journal.vmName));
        removeRecord(file);
        return;
    }
    if (!workThere) {
        // The export ended after its cleanup: nothing of it is left.
        removeRecord(file);
        return;
    }

    std::optional<QString> placed;
    if (journal.package && FileIdentity::of(journal.packagePath()) == journal.package) {
        placed = placePackage(journal);
        // The finished package stays where it is rather than going with the folder.
        if (!placed)
            return;
        if (*placed == journal.destination)
            exportRecoveryLog().info(QStringLiteral("Put the backup of %1 that an interrupted export had finished in "
                                                    "place at %2")
                                         .arg(journal.vmName, *placed));
        else
            exportRecoveryLog().notice(QStringLiteral("Put the backup of %1 that an interrupted export had finished "
                                                      "at %2: another file has taken its name %3 since")
                                           .arg(journal.vmName, *placed, journal.destination));
    }
    try {
        chainfiles::removeTree(work);
        files::syncFolder(folder);
    } catch (const std::exception &error) {
        exportRecoveryLog().error(QStringLiteral("Could not remove what an interrupted backup export of %1 left at %2; "
                                                 "Halvane tries again at its next launch: %3")
                                      .arg(journal.vmName, work, ErrorInfo::from(error).description));
        return;
    }
    if (!placed)
        exportRecoveryLog().info(QStringLiteral("Removed what an interrupted backup export of %1 to %2 left at %3")
                                     .arg(journal.vmName, journal.destination, work));
    removeRecord(file);
}

} // namespace

void recoverInterruptedExports(const QString &recordsFolder)
{
    const QStringList names = QDir(recordsFolder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : std::as_const(names)) {
        const QString file = QDir(recordsFolder).filePath(name);
        if (BackupExportJournal::isRecordName(name)) {
            try {
                recoverOne(recordsFolder, file);
            } catch (const std::exception &error) {
                exportRecoveryLog().error(QStringLiteral("Could not recover the interrupted backup export %1: %2")
                                              .arg(name, ErrorInfo::from(error).description));
            }
            continue;
        }
        // A record an earlier run was writing when it ended ("<UUID>.json." and six letters
        // or digits); one of this run's exports may be writing its own right now.
        struct stat info {};
        if (name.size() > 42 && BackupExportJournal::isRecordName(name.left(41)) && name.at(41) == u'.'
            && ::lstat(QFile::encodeName(file).constData(), &info) == 0 && S_ISREG(info.st_mode)
            && qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec < files::processStartNanoseconds())
            (void)::unlink(QFile::encodeName(file).constData());
    }
}

void recoverInterruptedExports()
{
    recoverInterruptedExports(BackupExportJournal::folder());
}

} // namespace halvane::BackupExportRecovery
