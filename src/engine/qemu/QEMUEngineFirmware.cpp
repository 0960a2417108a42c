/*
 * Decides whether a Windows guest looks already installed, and creates the guest's firmware
 * variable store when none exists. prepareNVRAMIfNeeded copies a raw template into a new qcow2
 * file with the image tool, and leaves any existing file or link alone.
 * nvramContainsWindowsBootEntry searches a store in fixed-size chunks for the boot manager's
 * description encoded as UTF-16LE. systemDiskLooksInstalled takes the largest size among the
 * system disk and its per-snapshot copies and compares it against a threshold. The launch path
 * combines the two checks off the main thread.
 */
#include "engine/qemu/QEMUEngine.h"

#include "engine/qemu/QEMUImageTool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace halvane {

const QByteArray &QEMUEngine::windowsBootEntryDescription()
{
    // Built once, on the first call: each UTF-16 code unit becomes two bytes with the low byte
    // first, so "Wi" becomes 'W',0,'i',0. That matches little-endian text inside the store. The 20
    // characters give a 40-byte needle.
    static const QByteArray description = [] {
        const QString text = QStringLiteral("Windows Boot Manager");
        QByteArray bytes;
        bytes.reserve(text.size() * 2);
        for (const QChar unit : text) {
            bytes.append(char(unit.unicode() & 0xff));
            bytes.append(char(unit.unicode() >> 8));
        }
        return bytes;
    }();
    return description;
}

Task<void> QEMUEngine::prepareNVRAMIfNeeded(QString destination, QString nvramTemplate, QString imageTool)
{
    // An existing store holds the guest's boot entries: never inspected, never rebuilt.
    if (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink())
        co_return;
    // The template is read as raw and written as a qcow2 file at the destination.
    QStringList arguments;
    arguments << QStringLiteral("convert") << QStringLiteral("-f") << QStringLiteral("raw") << QStringLiteral("-O")
              << QStringLiteral("qcow2") << nvramTemplate << destination;
    const QString failure = QCoreApplication::translate("QEMUEngine", "Could not prepare the VM firmware storage.");
    co_await QEMUImageTool::run(imageTool, arguments, failure);
}

std::optional<bool> QEMUEngine::nvramContainsWindowsBootEntry(const QString &path)
{
    // The result is nullopt when the file cannot be opened, a read fails or the file grows past
    // nvramSearchLimit. It is false only when the whole file was read without a match.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray &needle = windowsBootEntryDescription();
    // The last needle-size-minus-one bytes of each window are carried into the next one, so a
    // match split across two chunks is still found. For the 40-byte needle, 39 bytes are carried.
    const qsizetype keep = needle.size() - 1;
    QByteArray carry;
    qint64 total = 0;
    while (true) {
        QByteArray chunk(nvramSearchChunk, Qt::Uninitialized);
        const qint64 read = file.read(chunk.data(), chunk.size());
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            return false;
        chunk.truncate(read);
        // The limit is checked before this chunk is searched, so a store over the limit gives
        // nullopt unless an earlier chunk already matched.
        if (total + read > nvramSearchLimit)
            return std::nullopt;
        QByteArray window = carry + chunk;
        if (window.contains(needle))
            return true;
        total += read;
        carry = window.size() > keep ? window.right(keep) : window;
    }
}

bool QEMUEngine::systemDiskLooksInstalled(const QString &disk, const QString &snapshotsDirectory)
{
    // A missing file, or a negative size, counts as 0.
    const auto sizeOf = [](const QString &path) -> quint64 {
        const QFileInfo info(path);
        return info.exists() ? quint64(std::max<qint64>(info.size(), 0)) : 0;
    };
    quint64 largest = sizeOf(disk);
    const QString diskName = QFileInfo(disk).fileName();
    const QDir snapshots(snapshotsDirectory);
    // Only entries whose names parse as UUIDs count as snapshot folders. Each is looked into for a
    // file named like the system disk.
    for (const QString &entry : snapshots.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (QUuid::fromString(entry).isNull())
            continue;
        largest = std::max(largest, sizeOf(snapshots.filePath(entry + QLatin1Char('/') + diskName)));
    }
    return largest >= installedDiskThreshold;
}

} // namespace halvane
