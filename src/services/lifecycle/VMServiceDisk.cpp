// Disk space reclamation of Windows guests and the text of a VM's Logs tab.
#include "services/lifecycle/VMService.h"

#include "core/async/Future.h"
#include "core/text/StrictUtf8.h"
#include "engine/VMBundle.h"
#include "engine/qemu/QEMUImageCompactor.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/DailyLogFileSink.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace halvane {

namespace {

// Log files are read whole up to this size; of a larger one only its end is read, which
// holds every line a tail of 200 lines can show.
constexpr qint64 maximumLogBytes = qint64(64) << 20;

// The file as text; nothing when it cannot be read, is not UTF-8 or is empty. Of a file
// larger than the limit, the text after the first line feed of its last part.
std::optional<QString> readLogText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    bool cut = false;
    if (size > maximumLogBytes) {
        if (!file.seek(size - maximumLogBytes))
            return std::nullopt;
        cut = true;
    }
    QByteArray bytes = file.read(maximumLogBytes);
    if (cut) {
        const qsizetype firstBreak = bytes.indexOf('\n');
        bytes = firstBreak < 0 ? QByteArray() : bytes.mid(firstBreak + 1);
    }
    if (bytes.isEmpty())
        return std::nullopt;
    std::optional<QString> text = decodeStrictUtf8(bytes);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

// The console as text to read: firmware and boot loaders draw their menus with terminal
// control sequences (cursor moves, colours, screen clears), which a text view would show as
// boxes and brackets. CSI, OSC and the other escape sequences go, and so do carriage returns
// and the other control characters but tab and line feed.
QString withoutTerminalControls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0x1B) {
            if (i + 1 >= size)
                break;
            const char16_t kind = text.at(i + 1).unicode();
            i += 1;
            if (kind == u'[') {
                // Parameters and intermediates, then one final byte in @ to ~.
                while (i + 1 < size && !(text.at(i + 1).unicode() >= 0x40 && text.at(i + 1).unicode() <= 0x7E))
                    ++i;
                ++i;
            } else if (kind == u']' || kind == u'P' || kind == u'_' || kind == u'^') {
                // A string ended by BEL or ESC \.
                while (i + 1 < size) {
                    const char16_t next = text.at(i + 1).unicode();
                    ++i;
                    if (next == 0x07)
                        break;
                    if (next == 0x1B) {
                        if (i + 1 < size && text.at(i + 1) == u'\\')
                            ++i;
                        break;
                    }
                }
            } else if (kind >= 0x20 && kind <= 0x2F) {
                // ESC, intermediates, one final byte (character set selections).
                while (i + 1 < size && text.at(i + 1).unicode() >= 0x20 && text.at(i + 1).unicode() <= 0x2F)
                    ++i;
                ++i;
            }
            continue;
        }
        if ((c < 0x20 && c != u'\n' && c != u'\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F))
            continue;
        out.append(QChar(c));
    }
    return out;
}

// The last `count` of `lines` joined with line feeds.
QString lastLines(const QStringList &lines, int count)
{
    return lines.mid(qMax(qsizetype(0), lines.size() - count)).join(u'\n');
}

// Whose routine lines tell the user what happened to a VM: the lifecycle (starts, stops,
// installations, clones), snapshots, sandboxes, imports and the battery guard. Every other
// component's routine lines speak of its own workings (engine states, launches, QEMU's
// replies); the Logs tab hears from it only what is worth a notice or went wrong. All of it
// stays in the log files for the diagnostics bundle.
bool speaksToTheUser(QStringView category)
{
    return category == u"VMService" || category == u"VMSnapshotService" || category == u"EphemeralSandboxService"
           || category == u"LumeMigration" || category == u"ParallelsImport" || category == u"BatteryGuard";
}

// A line of the application log as the Logs tab shows it ("09:00:01  Started VM: Debian",
// "09:05:00  Error: …"): the time it was written and the message, without the component's
// name. Nothing for a line that is developer detail (debugging, or another component's
// routine), or for a line that is not in the log's format (DailyLogFileSink::formatLine):
// `isEntry` then says false.
std::optional<QString> logsTabLine(const QString &line, bool &isEntry)
{
    isEntry = false;
    const qsizetype stampEnd = line.indexOf(u' ');
    const qsizetype levelEnd = stampEnd < 0 ? -1 : line.indexOf(u' ', stampEnd + 1);
    const qsizetype categoryEnd = levelEnd < 0 ? -1 : line.indexOf(QStringLiteral(": "), levelEnd + 1);
    if (categoryEnd < 0)
        return std::nullopt;
    const QDateTime written = QDateTime::fromString(line.left(stampEnd), Qt::ISODateWithMs);
    const QStringView levelText = QStringView(line).mid(stampEnd + 1, levelEnd - stampEnd - 1);
    const QStringView category = QStringView(line).mid(levelEnd + 1, categoryEnd - levelEnd - 1);
    std::optional<LogLevel> level;
    for (const LogLevel candidate : {LogLevel::Debug, LogLevel::Info, LogLevel::Notice, LogLevel::Warning,
                                     LogLevel::Error, LogLevel::Fault}) {
        if (levelText == levelName(candidate))
            level = candidate;
    }
    if (!written.isValid() || !level || category.isEmpty() || category.contains(u' '))
        return std::nullopt;
    isEntry = true;
    const bool wentWrong = *level >= LogLevel::Warning;
    if (*level == LogLevel::Debug || (*level == LogLevel::Info && !speaksToTheUser(category)))
        return std::nullopt;
    const QString message = line.mid(categoryEnd + 2);
    QString shown = written.time().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ");
    if (*level == LogLevel::Warning)
        shown += VMService::tr("Warning: %1").arg(message);
    else if (wentWrong)
        shown += VMService::tr("Error: %1").arg(message);
    else
        shown += message;
    return shown;
}

// The Logs tab's text: the end of the guest console, then the application log's lines
// that name the VM, as logsTabLine() shows them.
QString composeLogsText(const QString &consolePath, const QString &applicationLog, const QString &name,
                        const QString &uuid)
{
    QStringList sections;
    if (const std::optional<QString> console = readLogText(consolePath)) {
        // A final line feed leaves an empty last piece, which counts as one of the lines.
        sections.append(QStringLiteral("=== Guest console (console.log) ===\n")
                        + lastLines(withoutTerminalControls(*console).split(u'\n'), VMService::logTailLines));
    }
    // The day's file and the parts rotated out of it, oldest first ("x.log" after "x.1.log",
    // after "x.2.log"...).
    QStringList logFiles{applicationLog};
    if (applicationLog.endsWith(QStringLiteral(".log"))) {
        const QString stem = applicationLog.chopped(4);
        for (int index = 1; index <= DailyLogFileSink::RotatedFilesKept; ++index)
            logFiles.prepend(stem + u'.' + QString::number(index) + QStringLiteral(".log"));
    }
    QStringList kept;
    for (const QString &file : std::as_const(logFiles)) {
        const std::optional<QString> log = readLogText(file);
        if (!log)
            continue;
        // The further lines of a message (indented by the log) go with their first line.
        bool lastEntryShown = true;
        for (const QString &line : log->split(u'\n')) {
            bool isEntry = false;
            const std::optional<QString> shown = logsTabLine(line, isEntry);
            const bool continues = !isEntry && line.startsWith(QStringLiteral("    "));
            if (isEntry)
                lastEntryShown = shown.has_value();
            if (!line.contains(name) && !line.contains(uuid))
                continue;
            if (shown)
                kept.append(*shown);
            else if (!isEntry && (!continues || lastEntryShown))
                kept.append(line);
        }
    }
    if (!kept.isEmpty()) {
        sections.append(QStringLiteral("=== App log (filtered for ") + name + QStringLiteral(") ===\n")
                        + lastLines(kept, VMService::logTailLines));
    }
    return sections.join(QStringLiteral("\n\n"));
}

} // namespace

Task<qint64> VMService::reclaimDiskSpace(std::shared_ptr<VMRecord> vm, ProgressHandler progress)
{
    if (vm->osType() != VMOSType::windows)
        throw HalvaneError::vmDiskReclaimFailed(tr("Disk space can only be reclaimed for Windows VMs."));
    const QPointer<VMService> self(this);
    const auto body = [self, vm, progress]() -> Task<qint64> {
        return self->reclaimWithinGate(vm, progress);
    };
    Task<qint64> gated = m_gate->perform(vm->id(), vm->name(), body);
    const qint64 reclaimed = co_await gated;
    co_return reclaimed;
}

Task<qint64> VMService::reclaimWithinGate(std::shared_ptr<VMRecord> vm, ProgressHandler progress)
{
    if (vm->status() != VMStatus::stopped && vm->status() != VMStatus::error)
        throw HalvaneError::vmDiskReclaimFailed(tr("Shut down the VM before reclaiming disk space."));

    const VMBundle bundle(vm->vmPath());
    const QString disk = bundle.filePath(VMBundle::qcow2DiskFileName);
    const QString snapshots = bundle.filePath(VMBundle::snapshotsDirectoryName);

    // Ends on every way out, with the frame.
    SecurityScopedBookmarkStore::AccessToken access =
        SecurityScopedBookmarkStore::beginAccess(vm->bookmarksByPath().value_or(QMap<QString, QByteArray>()));

    if (!bundle.isValid())
        throw HalvaneError::vmDiskReclaimFailed(tr("The VM bundle is incomplete at %1.").arg(vm->vmPath()));
    if (QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)))
        throw HalvaneError::vmDiskReclaimFailed(tr("Discard the suspended state before reclaiming disk space."));
    if (!QDir(snapshots).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty())
        throw HalvaneError::vmDiskReclaimFailed(tr("Delete the snapshots before reclaiming disk space."));
    if (!QFileInfo::exists(disk))
        throw HalvaneError::vmDiskReclaimFailed(tr("The VM's disk image is missing."));
    const std::optional<QEMURuntimeResources> resources = m_qemuResources();
    if (!resources || !QFileInfo::exists(resources->imageTool))
        throw HalvaneError::vmDiskReclaimFailed(tr("The disk image tool is missing from this build."));

    // Whatever an interrupted compaction left holds space the check below must not count.
    QEMUImageCompactor::removeStaleTemporaryFiles(bundle.directoryPath(), std::chrono::seconds(0));

    const qint64 required = QEMUImageCompactor::allocatedBytes(disk).value_or(0) + reclaimHeadroomBytes;
    const qint64 available = m_availableCapacity(bundle.directoryPath()).value_or(0);
    if (available < required)
        throw HalvaneError::diskSpaceInsufficient(required, available);

    const QPointer<VMService> self(this);
    const QString name = vm->name();
    Task<qint64> compacting = QEMUImageCompactor::compact(disk, resources->imageTool, std::move(progress));
    const qint64 reclaimed = co_await compacting;
    if (self)
        m_logger.info(QStringLiteral("Reclaimed %1 bytes for VM %2").arg(reclaimed).arg(name));
    co_return reclaimed;
}

Task<QString> VMService::getVMLogs(std::shared_ptr<VMRecord> vm)
{
    const QString consolePath = VMBundle(vm->vmPath()).filePath(VMBundle::consoleLogFileName);
    const QString applicationLog = m_applicationLogFile();
    const QString name = vm->name();
    const QString uuid = vm->id().toString(QUuid::WithoutBraces).toUpper();

    // Logs can be tens of megabytes: read and filter them on a worker, with the bundle's
    // access held until the worker is done.
    SecurityScopedBookmarkStore::AccessToken access =
        SecurityScopedBookmarkStore::beginAccess(vm->bookmarksByPath().value_or(QMap<QString, QByteArray>()));
    const auto compose = [consolePath, applicationLog, name, uuid] {
        return composeLogsText(consolePath, applicationLog, name, uuid);
    };
    QFuture<QString> reading = runInBackground(compose);
    QString text = co_await reading;
    access.end();
    co_return text;
}

} // namespace halvane
