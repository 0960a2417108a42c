/*
 * Wraps every automation tool call in one frame: callTool times the call, hands it to performTool
 * and, when an activity log is present, records an entry with a short per-tool summary.
 * performTool tries tool groups in a fixed order (the built-in read tools, then power, snapshot
 * and lifecycle, then a check that guest services exist, then guest and agent tools) and turns any
 * thrown exception into a failed result through describe. The helpers resolve "vm" and "snapshot"
 * arguments by UUID and then by name, parse whole numbers, and wrap values as single text-content
 * results. Errors that tools word themselves travel as MCPToolError and reach the client
 * unchanged.
 */
#include "services/automation/MCPRequestHandler.h"

#include "core/async/Clock.h"
#include "core/json/JsonWriter.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPJsonText.h"
#include "services/automation/MCPToolError.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/snapshots/LayeredSnapshotStore.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <cmath>

namespace halvane {

namespace {

// The tools that reach into guests, by the service each needs.
const QSet<QString> &frameRoutedTools()
{
    // Function-local static, so it is built once on first call with thread-safe initialisation;
    // unavailableGuestTool fails these names when there is no guest channel router.
    static const QSet<QString> names{
        QStringLiteral("exec_shell"),    QStringLiteral("screenshot"),     QStringLiteral("upload_file"),
        QStringLiteral("download_file"), QStringLiteral("wait_for_vm"),    QStringLiteral("get_task_output"),
        QStringLiteral("cancel_task")};
    return names;
}

// Tools that need the input service; unavailableGuestTool fails them when it is absent.
const QSet<QString> &frameInputTools()
{
    static const QSet<QString> names{QStringLiteral("send_keys"), QStringLiteral("mouse_click"),
                                     QStringLiteral("mouse_move"), QStringLiteral("mouse_drag"),
                                     QStringLiteral("scroll")};
    return names;
}

// Spaces, tabs and the other Unicode space separators; line breaks are kept.
QString frameTrimSpaces(const QString &text)
{
    // A tab is Unicode category Control, not Separator_Space, so it is tested explicitly; line
    // breaks are also Control and therefore survive.
    const auto isSpace = [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    };
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Example: "  web\n " skips two leading spaces and one trailing space, giving "web\n".
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Only the canonical 36-character form counts as a UUID.
std::optional<QUuid> frameUuid(const QString &text)
{
    // QUuid::fromString also parses the braced 38-character form; the length test rejects that
    // form before parsing.
    if (text.size() != 36)
        return std::nullopt;
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

// A missing key gives nullopt; a present key passes JsonValue::toString()'s optional on unchanged.
std::optional<QString> frameString(const JsonObject &arguments, const char *key)
{
    const auto found = arguments.find(QString::fromLatin1(key));
    if (found == arguments.end())
        return std::nullopt;
    return found->second.toString();
}

// Counts user-perceived characters, not QChar units: an emoji stored as a surrogate pair counts
// once. Each step to the next boundary closes one cluster, and an empty string gives 0.
int frameGraphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString framePlainText(const JsonValue &value)
{
    if (const auto text = value.toString())
        return *text;
    if (value.isInteger())
        return QString::number(*value.toInt64());
    if (const auto number = value.toDouble())
        return QString::number(*number);
    if (const auto flag = value.toBool())
        return *flag ? QStringLiteral("true") : QStringLiteral("false");
    try {
        return QString::fromUtf8(writeJson(value, JsonFormat::Compact));
    } catch (const std::exception &) {
        return {};
    }
}

// Must stay word for word the text that LayeredSnapshotStore builds under the same translation
// context, because isSnapshotChainFull compares against it with plain equality.
QString frameLayerLimitText()
{
    return QCoreApplication::translate(
               "LayeredSnapshotStore",
               "This VM's disk already has %1 layers, which is the limit. Delete snapshots you no "
               "longer need, then choose Compact Snapshots in the Snapshots tab to merge layers. "
               "Restoring an older snapshot also works.")
        .arg(LayeredSnapshotStore::MaximumLayerCount);
}

} // namespace

// Converts to UTC and rebuilds the time from hours, minutes and seconds, so milliseconds are
// truncated rather than rounded before ISO formatting.
QString MCPRequestHandler::isoDate(const QDateTime &date)
{
    QDateTime utc = date.toUTC();
    utc.setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
    return utc.toString(Qt::ISODate);
}

// Pretty JSON with slashes left unescaped becomes the one text item; if writing throws,
// framePlainText supplies the text instead.
JsonObject MCPRequestHandler::toolSuccess(const JsonValue &value)
{
    QString text;
    try {
        text = QString::fromUtf8(mcpUnescapedSlashes(writeJson(value, JsonFormat::Pretty)));
    } catch (const std::exception &) {
        text = framePlainText(value);
    }
    return {{QStringLiteral("content"),
             JsonArray{JsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                  {QStringLiteral("text"), text}}}},
            {QStringLiteral("isError"), false}};
}

// Same shape as toolSuccess but flagged isError, and the message is used verbatim as the text.
JsonObject MCPRequestHandler::toolFailure(const QString &message)
{
    return {{QStringLiteral("content"),
             JsonArray{JsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                  {QStringLiteral("text"), message}}}},
            {QStringLiteral("isError"), true}};
}

// Gives nullopt when "content" is missing, is not an array or is empty, or when its first item has
// no "text"; callTool uses it to log the error text.
std::optional<QString> MCPRequestHandler::firstText(const JsonObject &result)
{
    const auto content = result.find(QStringLiteral("content"));
    if (content == result.end() || !content->second.isArray() || content->second.array()->empty())
        return std::nullopt;
    const JsonValue &first = content->second.array()->front();
    const JsonValue *text = first.find(QStringLiteral("text"));
    return text ? text->toString() : std::nullopt;
}

// Builds the short label the activity log shows; core tools are handled here, and every other name
// goes to agentActivitySummary, which gives an empty label for names it does not know.
QString MCPRequestHandler::activitySummary(const QString &tool, const JsonObject &arguments)
{
    if (tool == QLatin1String("exec_shell"))
        return frameString(arguments, "command").value_or(QString());
    if (tool == QLatin1String("take_snapshot"))
        return frameString(arguments, "name").value_or(QString());
    if (tool == QLatin1String("restore_snapshot"))
        return frameString(arguments, "snapshot")
            .value_or(frameString(arguments, "name").value_or(QString()));
    if (tool == QLatin1String("stop_vm")) {
        const auto force = arguments.find(QStringLiteral("force"));
        // Only a toBool() holding true yields "force"; false or a non-boolean value gives an empty
        // summary.
        return force != arguments.end() && force->second.toBool() == true ? QStringLiteral("force")
                                                                          : QString();
    }
    if (tool == QLatin1String("clone_vm"))
        return frameString(arguments, "network").value_or(QString());
    if (tool == QLatin1String("create_vm")) {
        QStringList parts;
        for (const char *key : {"name", "os"})
            if (const auto value = frameString(arguments, key))
                parts.append(*value);
        // Example: name "web" and os "linux" give "web · linux"; a missing key is simply left out.
        return parts.join(QStringLiteral(" \u00b7 "));
    }
    return agentActivitySummary(tool, arguments);
}

QString MCPRequestHandler::agentActivitySummary(const QString &tool, const JsonObject &arguments)
{
    if (tool == QLatin1String("upload_file") || tool == QLatin1String("download_file"))
        return frameString(arguments, "path").value_or(QString());
    if (tool == QLatin1String("send_keys")) {
        if (const auto keys = arguments.find(QStringLiteral("keys"));
            keys != arguments.end() && keys->second.isArray()) {
            QStringList combos;
            bool allStrings = true;
            // ["ctrl+c", "enter"] logs as "ctrl+c enter"; one non-string entry abandons the array
            // and the summary falls through to "text".
            for (const JsonValue &each : *keys->second.array()) {
                if (!each.isString()) {
                    allStrings = false;
                    break;
                }
                combos.append(*each.toString());
            }
            if (allStrings)
                return combos.join(u' ');
        }
        if (const auto text = frameString(arguments, "text"))
            return QString::number(frameGraphemeCount(*text)) + QStringLiteral(" characters");
        return {};
    }
    if (tool == QLatin1String("mouse_click") || tool == QLatin1String("mouse_move")
        || tool == QLatin1String("scroll")) {
        QStringList parts;
        // {x: 10, y: 20} gives "10,20"; a call with only y gives just that value.
        for (const char *key : {"x", "y"})
            if (const auto found = arguments.find(QString::fromLatin1(key)); found != arguments.end())
                parts.append(framePlainText(found->second));
        return parts.join(u',');
    }
    if (tool == QLatin1String("delete_snapshot"))
        return frameString(arguments, "snapshot").value_or(QString());
    if (tool == QLatin1String("get_task_output") || tool == QLatin1String("cancel_task"))
        return frameString(arguments, "task_id").value_or(QString());
    return {};
}

// Absent or null gives nullopt; a non-number, NaN, infinity or a magnitude of 2147483647 or more
// throws the same "must be a number." message. Otherwise std::round moves halves away from zero:
// 2.5 gives 3, and -2.5 gives -3.
std::optional<qint64> MCPRequestHandler::wholeNumber(const JsonValue *value, const QString &name)
{
    if (!value || value->isNull())
        return std::nullopt;
    const MCPToolError notANumber(name + QStringLiteral(" must be a number."));
    if (!value->isNumber())
        throw notANumber;
    const double number = *value->toDouble();
    if (!std::isfinite(number) || std::fabs(number) >= 2147483647.0)
        throw notANumber;
    return qint64(std::round(number)); // halves away from zero
}

// Handlers run in order, so MCPToolError has to come before the Error clause it would otherwise
// match. A HalvaneError gets its recovery suggestion appended after a space.
QString MCPRequestHandler::describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MCPToolError &toolError) {
        return toolError.message();
    } catch (const HalvaneError &halvaneError) {
        QString text = halvaneError.errorDescription();
        if (const std::optional<QString> suggestion = halvaneError.recoverySuggestion())
            text += u' ' + *suggestion;
        return text;
    } catch (const Error &ownError) {
        return ownError.description();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("The operation could not be completed.");
    }
}

// The id is uppercase without braces, and a snapshot with no recorded running state reports
// takenWhileRunning as false.
JsonObject MCPRequestHandler::describe(const VMSnapshot &snapshot)
{
    return {{QStringLiteral("id"), snapshot.id().toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("name"), snapshot.name()},
            {QStringLiteral("createdAt"), isoDate(snapshot.createdAt())},
            {QStringLiteral("includesRAMState"), snapshot.includesRAMState()},
            {QStringLiteral("takenWhileRunning"), snapshot.takenWhileRunningRaw().value_or(false)},
            {QStringLiteral("logicalDiskSizeBytes"), snapshot.logicalDiskSizeBytes()}};
}

// A HalvaneError counts as a full chain either by its dedicated kind or as a vmSnapshotFailed
// whose text equals frameLayerLimitText(); any other exception type gives false.
bool MCPRequestHandler::isSnapshotChainFull(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HalvaneError &halvaneError) {
        if (halvaneError.kind() == HalvaneError::Kind::snapshotChainTooDeep)
            return true;
        return halvaneError.kind() == HalvaneError::Kind::vmSnapshotFailed
            && halvaneError.text() == frameLayerLimitText();
    } catch (...) {
        return false;
    }
}

bool MCPRequestHandler::looksLikePNG(const QByteArray &data)
{
    // Requires at least 9 bytes and checks only the first four bytes of the PNG signature.
    return data.size() >= 9 && quint8(data[0]) == 0x89 && data[1] == 'P' && data[2] == 'N'
        && data[3] == 'G';
}

// Returns quietly when destructive tools are allowed; otherwise it throws an MCPToolError naming
// the setting that turns them on.
void MCPRequestHandler::requireDestructiveTools(const QString &feature) const
{
    if (destructiveToolsAllowed())
        return;
    const QString where = QStringLiteral("turn on \"Allow creating and deleting VMs\" in File \u2192 Settings \u2192 "
                                         "Automation.");
    // The switch's own tools need no word on why they sit behind it.
    if (feature == QLatin1String("Creating and deleting VMs"))
        throw MCPToolError(feature + QStringLiteral(" is turned off: ") + where);
    throw MCPToolError(feature
                       + QStringLiteral(" is turned off. It can lose data inside the guest, so it sits behind the "
                                        "same switch as creating and deleting VMs: ")
                       + where);
}

// The argument is trimmed of spaces and tabs, and the VM list is refreshed before matching.
// Matching goes by UUID, then by exact name, then by case-insensitive name, and the first VM in
// list order wins each pass, so "Web" finds "web" only when no VM is named exactly "Web". On
// failure the known names are listed sorted.
Task<std::shared_ptr<VMRecord>> MCPRequestHandler::resolveVM(JsonObject arguments)
{
    const std::optional<QString> raw = frameString(arguments, "vm");
    const QString text = raw ? frameTrimSpaces(*raw) : QString();
    if (text.isEmpty())
        throw MCPToolError(QStringLiteral("Missing required argument: vm (a VM name or UUID)"));
    co_await m_deps.vmService->refreshVMList();
    const VMServiceProtocol::VMList vms = m_deps.vmService->vms();
    // Text that is a valid UUID but matches no id still falls through to the name passes.
    if (const std::optional<QUuid> id = frameUuid(text)) {
        for (const auto &vm : vms)
            if (vm->id() == *id)
                co_return vm;
    }
    for (const auto &vm : vms)
        if (vm->name() == text)
            co_return vm;
    const QString lower = text.toLower();
    for (const auto &vm : vms)
        if (vm->name().toLower() == lower)
            co_return vm;
    QStringList names;
    for (const auto &vm : vms)
        names.append(vm->name());
    names.sort();
    throw MCPToolError(QStringLiteral("No VM named '") + text + QStringLiteral("'. Known VMs: ")
                       + (names.isEmpty() ? QStringLiteral("(none)") : names.join(QStringLiteral(", "))));
}

// Unlike resolveVM, the text is not trimmed, names match only exactly, and known names are listed
// in service order without sorting.
std::shared_ptr<VMSnapshot> MCPRequestHandler::resolveSnapshot(const JsonObject &arguments,
                                                               const VMRecord &vm)
{
    const std::optional<QString> text = frameString(arguments, "snapshot");
    if (!text || text->isEmpty())
        throw MCPToolError(QStringLiteral("Missing required argument: snapshot (a snapshot name or UUID)"));
    const QList<std::shared_ptr<VMSnapshot>> snapshots =
        m_deps.snapshotService->listSnapshots(vm, *m_deps.modelContext);
    if (const std::optional<QUuid> id = frameUuid(*text)) {
        for (const auto &snapshot : snapshots)
            if (snapshot->id() == *id)
                return snapshot;
    }
    for (const auto &snapshot : snapshots)
        if (snapshot->name() == *text)
            return snapshot;
    QStringList names;
    for (const auto &snapshot : snapshots)
        names.append(snapshot->name());
    throw MCPToolError(QStringLiteral("No snapshot named '") + *text + QStringLiteral("' for VM '")
                       + vm.name() + QStringLiteral("'. Known snapshots: ")
                       + (names.isEmpty() ? QStringLiteral("(none)") : names.join(QStringLiteral(", "))));
}

// The start time is read before the tool runs, so the logged date is when the call began. Logging
// happens only when an activity log is present, and "vm" is logged as given, before trimming.
Task<JsonObject> MCPRequestHandler::callTool(QString name, JsonObject arguments)
{
    const QDateTime start = m_deps.clock->now();
    JsonObject result = co_await performTool(name, arguments);
    if (m_deps.activityLog) {
        const auto isError = result.find(QStringLiteral("isError"));
        const bool failed = isError != result.end() && isError->second.toBool() == true;
        AgentActivityEntry entry;
        entry.id = QUuid::createUuid();
        entry.date = start;
        entry.tool = name;
        entry.vm = frameString(arguments, "vm");
        entry.summary = activitySummary(name, arguments);
        entry.succeeded = !failed;
        entry.error = failed ? firstText(result) : std::nullopt;
        // The clock is injected, so a later reading earlier than start is clamped to a duration of
        // 0 instead of going negative.
        entry.durationMilliseconds = std::max<qint64>(0, start.msecsTo(m_deps.clock->now()));
        m_deps.activityLog->record(std::move(entry));
    }
    co_return result;
}

// Names in neither set, and names whose service is present, give nullopt.
std::optional<QString> MCPRequestHandler::unavailableGuestTool(const QString &name) const
{
    const bool missing = (frameRoutedTools().contains(name) && !m_deps.guestChannelRouter)
        || (frameInputTools().contains(name) && !m_deps.inputService);
    if (!missing)
        return std::nullopt;
    return name + QStringLiteral(" is not available in this version of Halvane yet.");
}

// Any exception thrown in any branch becomes a failed result through describe, so performTool
// itself does not throw.
Task<JsonObject> MCPRequestHandler::performTool(QString name, JsonObject arguments)
{
    try {
        if (name == QLatin1String("list_vms")) {
            JsonArray rows = co_await listVMs();
            co_return toolSuccess(std::move(rows));
        }
        if (name == QLatin1String("get_vm_status")) {
            std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
            JsonObject status = co_await vmStatus(vm);
            co_return toolSuccess(std::move(status));
        }
        if (name == QLatin1String("get_vm_ip")) {
            std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
            JsonObject address = co_await vmIP(vm);
            co_return toolSuccess(std::move(address));
        }
        if (name == QLatin1String("list_snapshots")) {
            std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
            JsonArray list;
            for (const auto &snapshot : m_deps.snapshotService->listSnapshots(*vm, *m_deps.modelContext)) {
                JsonObject entry = describe(*snapshot);
                // A snapshot whose disk is gone can only be deleted: the client learns why before
                // it asks for a restore.
                if (const std::optional<SnapshotDiskProblem> problem =
                        m_deps.snapshotService->snapshotDiskProblem(*snapshot, *vm))
                    entry[QStringLiteral("restoreRefusal")] = problem->reason;
                list.emplace_back(std::move(entry));
            }
            co_return toolSuccess(std::move(list));
        }
        // Each perform*Tool helper returns nullopt for names it does not own, so the chain moves
        // on to the next group.
        if (std::optional<JsonValue> value = co_await performPowerTool(name, arguments))
            co_return toolSuccess(*value);
        if (std::optional<JsonValue> value = co_await performSnapshotTool(name, arguments))
            co_return toolSuccess(*value);
        if (std::optional<JsonValue> value = co_await performLifecycleTool(name, arguments))
            co_return toolSuccess(*value);
        // This check sits after the power, snapshot and lifecycle groups, so those tools never
        // depend on the guest services.
        if (const std::optional<QString> unavailable = unavailableGuestTool(name))
            co_return toolFailure(*unavailable);
        if (name == QLatin1String("exec_shell")) {
            JsonObject result = co_await execShell(arguments);
            co_return toolSuccess(std::move(result));
        }
        if (name == QLatin1String("screenshot")) {
            JsonObject image = co_await screenshot(arguments);
            // The screenshot result goes back as built, not wrapped by toolSuccess.
            co_return image;
        }
        if (std::optional<JsonValue> value = co_await performAgentTool(name, arguments))
            co_return toolSuccess(*value);
        co_return toolFailure(QStringLiteral("Unknown tool: ") + name);
    } catch (...) {
        co_return toolFailure(describe(std::current_exception()));
    }
}

} // namespace halvane
