/*
 * Builds, stores and checks the export record declared alongside it, and keeps a process-wide set
 * of running export ids. begin fills a new record with a random work folder name and the identity
 * of any regular file now at the destination. toJson and write persist it; decode and fromJson
 * read it back and refuse paths outside the expected form. workFolder and packagePath are both
 * derived from destination and workFolderName. markRunning, markEnded and isRunning share one
 * mutex-guarded set.
 */
#include "services/backup/BackupExportJournal.h"

#include "core/Directories.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <sys/stat.h>

namespace halvane {

namespace {

// Every refusal is reported as corrupted data at the offending key, so a bad record fails like any
// other malformed JSON.
[[noreturn]] void refuseExportRecord(const QString &key, const QString &why)
{
    throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, {key}, why);
}

// Accepts exactly the prefix plus six ASCII letters or digits, which is the form newWorkFolderName
// draws, so a name made by begin always passes fromJson.
const QRegularExpression &workFolderPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\.halvane-export-[A-Za-z0-9]{6}$"));
    return pattern;
}

JsonValue identityJson(const BackupExportJournal::FileIdentity &identity)
{
    return JsonObjectBuilder()
        .set(QStringLiteral("device"), JsonValue(identity.device))
        .set(QStringLiteral("inode"), JsonValue(identity.inode))
        .set(QStringLiteral("size"), JsonValue(identity.size))
        .set(QStringLiteral("modified"), JsonValue(identity.modifiedNs))
        .value();
}

// A missing key gives nothing rather than an error, since both identities are optional; a present
// object must carry all four members.
std::optional<BackupExportJournal::FileIdentity> identityFrom(const JsonObjectReader &reader, const QString &key)
{
    if (!reader.contains(key))
        return std::nullopt;
    const JsonObjectReader nested = reader.nested(key);
    BackupExportJournal::FileIdentity identity;
    identity.device = nested.required<quint64>(QStringLiteral("device"));
    identity.inode = nested.required<quint64>(QStringLiteral("inode"));
    identity.size = nested.required<qint64>(QStringLiteral("size"));
    identity.modifiedNs = nested.required<qint64>(QStringLiteral("modified"));
    if (identity.size < 0)
        refuseExportRecord(key, QStringLiteral("A file has no negative size."));
    return identity;
}

QString newWorkFolderName()
{
    // sizeof counts the terminating NUL, so bounded(sizeof letters - 1) draws only from the 62
    // letters and digits.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString name = BackupExportJournal::WorkFolderPrefix;
    for (int i = 0; i < 6; ++i)
        name += QLatin1Char(letters[QRandomGenerator::system()->bounded(int(sizeof letters) - 1)]);
    return name;
}

// Function-local statics exist from their first use, whatever the order in which other static
// objects are initialised.
QMutex &runningMutex()
{
    static QMutex mutex;
    return mutex;
}

QSet<QUuid> &runningExports()
{
    static QSet<QUuid> running;
    return running;
}

} // namespace

std::optional<BackupExportJournal::FileIdentity> BackupExportJournal::FileIdentity::of(const QString &path)
{
    struct stat info {};
    // lstat does not follow links, so a symlink at the path yields nothing, like a folder does.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // Seconds and nanoseconds fold into one count: 2 s and 5 ns give 2000000005.
    return FileIdentity{quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
                        qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

QString BackupExportJournal::workFolder() const
{
    // For destination /a/b/vm.zip and work folder name .halvane-export-Ab12Cd this gives
    // /a/b/.halvane-export-Ab12Cd, and packagePath gives /a/b/.halvane-export-Ab12Cd/vm.zip.
    return QDir(QFileInfo(destination).absolutePath()).filePath(workFolderName);
}

QString BackupExportJournal::packagePath() const
{
    return QDir(workFolder()).filePath(QFileInfo(destination).fileName());
}

JsonValue BackupExportJournal::toJson() const
{
    JsonObjectBuilder builder;
    builder.set(QStringLiteral("id"), id)
        .set(QStringLiteral("vmName"), JsonValue(vmName))
        .set(QStringLiteral("destination"), JsonValue(destination))
        .set(QStringLiteral("workFolder"), JsonValue(workFolderName));
    // Absent identities are left out rather than written, matching identityFrom, which reads a
    // missing key as nothing.
    if (replaces)
        builder.set(QStringLiteral("replaces"), identityJson(*replaces));
    if (package)
        builder.set(QStringLiteral("package"), identityJson(*package));
    return builder.value();
}

BackupExportJournal BackupExportJournal::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value, {});
    BackupExportJournal journal;
    journal.id = reader.required<QUuid>(QStringLiteral("id"));
    journal.vmName = reader.required<QString>(QStringLiteral("vmName"));
    journal.destination = reader.required<QString>(QStringLiteral("destination"));
    journal.workFolderName = reader.required<QString>(QStringLiteral("workFolder"));
    // The recovery renames and removes what these name: only a work folder of the export's
    // own form beside a file the user could have chosen.
    const QString fileName = QFileInfo(journal.destination).fileName();
    // Comparing with cleanPath refuses any path that cleaning would change: "/a/../b.zip" cleans
    // to "/b.zip" and is refused. "/" has an empty file name and is refused too.
    if (!journal.destination.startsWith(u'/') || QDir::cleanPath(journal.destination) != journal.destination
        || journal.destination.contains(QChar(0)) || fileName.isEmpty() || fileName == QLatin1String("..")
        || fileName == QLatin1String("."))
        refuseExportRecord(QStringLiteral("destination"), QStringLiteral("The destination must be an absolute path of a file."));
    if (!workFolderPattern().match(journal.workFolderName).hasMatch())
        refuseExportRecord(QStringLiteral("workFolder"), QStringLiteral("Not the name of an export's work folder."));
    journal.replaces = identityFrom(reader, QStringLiteral("replaces"));
    journal.package = identityFrom(reader, QStringLiteral("package"));
    return journal;
}

BackupExportJournal BackupExportJournal::decode(const QByteArray &bytes)
{
    return fromJson(parseJson(bytes));
}

BackupExportJournal BackupExportJournal::begin(const QString &vmName, const QString &destination)
{
    BackupExportJournal journal;
    journal.id = QUuid::createUuid();
    journal.vmName = vmName;
    // Relative paths and ".." segments are resolved here, so the stored destination later passes
    // fromJson's clean absolute check.
    journal.destination = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    journal.workFolderName = newWorkFolderName();
    // Taken before anything is written, so recovery can tell the file the user chose to replace
    // from one that took the name afterwards.
    journal.replaces = FileIdentity::of(journal.destination);
    return journal;
}

void BackupExportJournal::renewWorkFolderName()
{
    workFolderName = newWorkFolderName();
}

QString BackupExportJournal::folder()
{
    return QDir(Directories::applicationData()).filePath(FolderName);
}

QString BackupExportJournal::path(const QString &folder) const
{
    return QDir(folder).filePath(jsonText::fromUuid(id) + QStringLiteral(".json"));
}

bool BackupExportJournal::isRecordName(const QString &name)
{
    // A UUID in text form has 36 characters and ".json" adds 5, giving 41.
    return name.endsWith(QLatin1String(".json")) && name.size() == 41 && jsonText::toUuid(name.left(36)).has_value();
}

void BackupExportJournal::write(const QString &folder) const
{
    // The records' folder is created first, so the first record written has a place to go.
    files::makePrivateFolder(folder);
    writeJsonFile(path(folder), toJson());
}

void BackupExportJournal::remove(const QString &folder) const
{
    files::removeDurably(path(folder));
}

void BackupExportJournal::markRunning(const QUuid &id)
{
    const QMutexLocker lock(&runningMutex());
    runningExports().insert(id);
}

void BackupExportJournal::markEnded(const QUuid &id)
{
    const QMutexLocker lock(&runningMutex());
    runningExports().remove(id);
}

bool BackupExportJournal::isRunning(const QUuid &id)
{
    const QMutexLocker lock(&runningMutex());
    return runningExports().contains(id);
}

} // namespace halvane
