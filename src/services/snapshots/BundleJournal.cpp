/*
 * Stores a BundleJournal as a small JSON file in the bundle and reads it back with checks. toJson
 * writes the operation name, the writer token and only the members that operation uses. fromJson
 * reads that same set, maps the name through operationNames and throws JsonDecodingError for
 * anything out of bounds. A caller starts a journal with begin, writes it before the first step
 * and removes it after the last. read hands an existing journal to recovery, and isFromThisProcess
 * compares its writer with the per-process token.
 */
#include "services/snapshots/BundleJournal.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <sys/stat.h>

namespace halvane {

namespace {

// A journal names a handful of layers; anything near this is not one of ours.
constexpr qint64 MaximumJournalBytes = 256 * 1024;

// These are the names that toJson writes and fromJson accepts; deleteSnapshot is stored as
// "delete". Renaming an entry makes journals that carry the old name unreadable.
const std::pair<BundleJournal::Operation, const char *> operationNames[] = {
    {BundleJournal::Operation::take, "take"},
    {BundleJournal::Operation::restore, "restore"},
    {BundleJournal::Operation::deleteSnapshot, "delete"},
    {BundleJournal::Operation::merge, "merge"},
    {BundleJournal::Operation::grow, "grow"},
};

// Made on first use and kept for the rest of the process run, in upper case without braces. A new
// process gets a different UUID, so a journal left by an earlier run never counts as its own.
const QString &processToken()
{
    static const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return token;
}

// Each decoding refusal carries the member at fault as its path.
[[noreturn]] void refuse(const QString &key, const QString &why)
{
    throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, {key}, why);
}

// lstat, not QFile::exists, so a symbolic link counts as an entry even when it points nowhere:
// read tries to read it, and write refuses rather than writing through it.
bool journalEntryExists(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

// Empty for a value that is not in the table.
QString toString(BundleJournal::Operation operation)
{
    for (const auto &[value, name] : operationNames) {
        if (value == operation)
            return QString::fromLatin1(name);
    }
    return {};
}

JsonValue BundleJournal::toJson() const
{
    JsonObjectBuilder builder;
    builder.set(QStringLiteral("operation"), JsonValue(toString(operation)))
        .set(QStringLiteral("writer"), JsonValue(writer));
    switch (operation) {
    case Operation::take:
        builder.set(QStringLiteral("snapshot"), snapshot)
            .set(QStringLiteral("storage"), JsonValue(rawValue(storage)))
            .set(QStringLiteral("running"), JsonValue(running));
        // When previousLive is absent the member is left out, and fromJson then reads it back as
        // absent.
        if (previousLive)
            builder.set(QStringLiteral("previousLive"), previousLive->toJson());
        break;
    case Operation::restore:
        builder.set(QStringLiteral("snapshot"), snapshot)
            .set(QStringLiteral("storage"), JsonValue(rawValue(storage)))
            .set(QStringLiteral("memory"), JsonValue(memory))
            .set(QStringLiteral("configHash"), JsonValue(configHash));
        break;
    case Operation::deleteSnapshot:
        builder.set(QStringLiteral("snapshot"), snapshot)
            .set(QStringLiteral("storage"), JsonValue(rawValue(storage)));
        break;
    case Operation::merge: {
        JsonArray entries;
        for (const QString &entry : prefix)
            entries.emplace_back(entry);
        builder.set(QStringLiteral("prefix"), JsonValue(std::move(entries)))
            .set(QStringLiteral("output"), JsonValue(output));
        break;
    }
    case Operation::grow:
        builder.set(QStringLiteral("size"), JsonValue(size));
        break;
    }
    return builder.value();
}

BundleJournal BundleJournal::fromJson(const JsonValue &value)
{
    const JsonObjectReader reader(value, {});
    BundleJournal journal;
    const QString name = reader.required<QString>(QStringLiteral("operation"));
    const auto known = std::find_if(std::cbegin(operationNames), std::cend(operationNames),
                                    [&name](const auto &pair) { return name == QLatin1String(pair.second); });
    if (known == std::cend(operationNames))
        refuse(QStringLiteral("operation"), QStringLiteral("Unknown operation."));
    journal.operation = known->first;
    // A journal without a writer reads as empty, which never equals the process token, so it
    // counts as written by another process.
    journal.writer = reader.optional<QString>(QStringLiteral("writer")).value_or(QString());
    const auto readStorage = [&reader] {
        const std::optional<VMSnapshotStorage> storage =
            vmSnapshotStorageFromString(reader.required<QString>(QStringLiteral("storage")));
        if (!storage)
            refuse(QStringLiteral("storage"), QStringLiteral("Unknown storage kind."));
        return *storage;
    };
    switch (journal.operation) {
    case Operation::take:
        journal.snapshot = reader.required<QUuid>(QStringLiteral("snapshot"));
        journal.storage = readStorage();
        journal.running = reader.required<bool>(QStringLiteral("running"));
        // Errors inside the manifest are reported under the previousLive key.
        if (const std::optional<JsonValue> live = reader.optional<JsonValue>(QStringLiteral("previousLive")))
            journal.previousLive = LayeredDiskManifest::fromJson(*live, {QStringLiteral("previousLive")});
        break;
    case Operation::restore:
        journal.snapshot = reader.required<QUuid>(QStringLiteral("snapshot"));
        journal.storage = readStorage();
        journal.memory = reader.required<bool>(QStringLiteral("memory"));
        journal.configHash = reader.required<QString>(QStringLiteral("configHash"));
        break;
    case Operation::deleteSnapshot:
        journal.snapshot = reader.required<QUuid>(QStringLiteral("snapshot"));
        journal.storage = readStorage();
        break;
    case Operation::merge:
        // Each entry is checked by isValidEntry before it is kept; one bad entry refuses the whole
        // journal.
        for (const QString &entry : reader.required<std::vector<QString>>(QStringLiteral("prefix"))) {
            if (!LayeredDiskManifest::isValidEntry(entry))
                refuse(QStringLiteral("prefix"), QStringLiteral("A layer must be a file in the Layers folder."));
            journal.prefix << entry;
        }
        // A prefix of a single layer is refused here.
        if (journal.prefix.size() < 2)
            refuse(QStringLiteral("prefix"), QStringLiteral("A merge takes at least two layers."));
        journal.output = reader.required<QString>(QStringLiteral("output"));
        // The output must be a bare name starting with ".flatten-": ".flatten-1" passes,
        // ".flatten-/x" fails on the slash and "../.flatten-x" fails on the prefix. A NUL is
        // refused too.
        if (!journal.output.startsWith(QStringLiteral(".flatten-")) || journal.output.contains(u'/')
            || journal.output.contains(QChar(0)))
            refuse(QStringLiteral("output"), QStringLiteral("The merged image must be a merge file in the Layers folder."));
        break;
    case Operation::grow:
        journal.size = reader.required<quint64>(QStringLiteral("size"));
        if (journal.size == 0)
            refuse(QStringLiteral("size"), QStringLiteral("A disk does not grow to 0 bytes."));
        break;
    }
    // take, restore and deleteSnapshot each need a snapshot; an all-zero UUID counts as none.
    if (journal.operation != Operation::merge && journal.operation != Operation::grow && journal.snapshot.isNull())
        refuse(QStringLiteral("snapshot"), QStringLiteral("No snapshot is named."));
    return journal;
}

BundleJournal BundleJournal::decode(const QByteArray &bytes)
{
    // Parse errors from parseJson propagate unchanged, before any member is checked.
    return fromJson(parseJson(bytes));
}

bool BundleJournal::isFromThisProcess() const
{
    return writer == processToken();
}

BundleJournal BundleJournal::begin(Operation operation)
{
    BundleJournal journal;
    journal.operation = operation;
    journal.writer = processToken();
    return journal;
}

QString BundleJournal::path(const QString &bundlePath)
{
    return QDir(bundlePath).filePath(FileName);
}

std::optional<BundleJournal> BundleJournal::read(const QString &bundlePath)
{
    const QString file = path(bundlePath);
    // A missing entry is the normal case: no operation was interrupted.
    if (!journalEntryExists(file))
        return std::nullopt;
    // The byte limit keeps an oversized file from being read whole.
    return decode(files::read(file, MaximumJournalBytes));
}

void BundleJournal::write(const QString &bundlePath) const
{
    const QString file = path(bundlePath);
    // The check comes first so that a journal left by an unfinished operation is never
    // overwritten.
    if (journalEntryExists(file))
        throw FileError(FileError::Kind::WriteFailed, file,
                        QStringLiteral("an interrupted operation has not been finished yet"));
    writeJsonFile(file, toJson());
}

void BundleJournal::remove(const QString &bundlePath)
{
    files::removeDurably(path(bundlePath));
}

} // namespace halvane
