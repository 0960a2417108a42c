/*
 * Turns the arguments of the send_keys and pointer tools into timed plans of guest input actions
 * and hands them to the input service. Each tool first resolves the VM and refuses any VM that is
 * not Windows. It then checks its arguments and builds a list that mixes pointer actions (a mask
 * and a position) with pauses. Only then does performInput wait for a usable guest, play the plan
 * and report the guest's screen size. In every pointer plan the last pointer action carries mask
 * 0, after each press and wheel action.
 */
#include "services/automation/MCPRequestHandler.h"

#include "models/VMRecord.h"
#include "services/automation/MCPToolError.h"
#include "services/guest/GuestInputPlan.h"
#include "services/guest/GuestInputService.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace halvane {

namespace {

// Pauses of the plans, in milliseconds.
constexpr int inputToolsSettle = 30;
constexpr int inputToolsClickHold = 40;
constexpr int inputToolsBetweenClicks = 60;
constexpr int inputToolsDragStep = 20;
constexpr int inputToolsWheelHold = 15;
constexpr int inputToolsWheelStep = 25;
// This is a count, not a pause: the number of pointer moves a drag makes between press and
// release.
constexpr int inputToolsDragSteps = 10;
// How long input waits for a VM whose start is under way, in seconds: as long as a screenshot.
constexpr double inputToolsStartWaitSeconds = 60;

// Counts grapheme clusters instead of UTF-16 units, so a character built from several code points
// counts once. It stops at stopAfter + 1, which is enough for the length check without walking the
// rest of the text: 4000 graphemes give 4000, while 5000 stop at 4001.
qsizetype inputToolsGraphemes(const QString &text, qsizetype stopAfter)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (count <= stopAfter && finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// wholeNumber gets the argument's name together with a pointer to its value, or null when the key
// is absent; callers turn nullopt into their default.
std::optional<qint64> inputToolsNumber(const JsonObject &arguments, const QString &name)
{
    const auto found = arguments.find(name);
    return MCPRequestHandler::wholeNumber(found != arguments.end() ? &found->second : nullptr, name);
}

std::optional<QString> inputToolsString(const JsonObject &arguments, const char *key)
{
    const auto found = arguments.find(QString::fromLatin1(key));
    return found != arguments.end() ? found->second.toString() : std::nullopt;
}

// Narrows both coordinates to int, the type the action takes.
GuestInputAction inputToolsPointer(quint8 mask, qint64 x, qint64 y)
{
    return GuestInputAction::pointer(mask, int(x), int(y));
}

} // namespace

// Runs before any argument is read, so a non-Windows VM is refused even when its arguments are
// also wrong.
Task<std::shared_ptr<VMRecord>> MCPRequestHandler::requireInputCapableVM(JsonObject arguments)
{
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    if (vm->osType() != VMOSType::windows)
        throw MCPToolError(GuestInputService::unsupportedMessage(*vm));
    co_return vm;
}

Task<JsonObject> MCPRequestHandler::performInput(QList<GuestInputAction> plan, std::shared_ptr<VMRecord> vm)
{
    // The arguments were checked first: their errors come before the VM's state.
    co_await requireRunningGuest(vm, GuestRoad::input, inputToolsStartWaitSeconds);
    const GuestScreenSize size = co_await m_deps.inputService->perform(std::move(plan), vm);
    co_return JsonObject{{QStringLiteral("status"), QStringLiteral("sent")},
                         {QStringLiteral("vm"), vm->name()},
                         {QStringLiteral("screen"),
                          JsonObject{{QStringLiteral("width"), qint64(size.width)},
                                     {QStringLiteral("height"), qint64(size.height)}}}};
}

Task<JsonObject> MCPRequestHandler::sendKeys(JsonObject arguments)
{
    std::shared_ptr<VMRecord> vm = co_await requireInputCapableVM(arguments);
    const std::optional<QString> text = inputToolsString(arguments, "text");
    const auto keys = arguments.find(QStringLiteral("keys"));
    const bool hasKeys = keys != arguments.end();
    QList<GuestInputAction> plan;
    try {
        if (text && !hasKeys) {
            // Empty text and text over 4000 graphemes get the same message.
            if (text->isEmpty() || inputToolsGraphemes(*text, 4000) > 4000)
                throw MCPToolError(QStringLiteral("text must be 1 to 4000 characters."));
            plan = GuestInputPlan::typing(*text);
        } else if (hasKeys && !text) {
            const JsonArray *list = keys->second.array();
            // When keys is not an array, list is null and allStrings is false, so the || below
            // stops before list is dereferenced.
            const bool allStrings = list && std::all_of(list->begin(), list->end(),
                                                        [](const JsonValue &each) { return each.isString(); });
            if (!allStrings || list->empty() || list->size() > 50)
                throw MCPToolError(QStringLiteral("keys must be a list of 1 to 50 key combinations, for example "
                                                  "[\"ctrl+alt+delete\"] or [\"win+r\"]."));
            // Each entry becomes one combination action, in the order given.
            for (const JsonValue &each : *list)
                plan.append(GuestInputPlan::combination(*each.toString()));
        } else {
            throw MCPToolError(QStringLiteral(
                "Pass exactly one of text (characters to type) or keys (key combinations to press)."));
        }
    } catch (const GuestInputPlan::InvalidInput &invalid) {
        // The plan builders report text or key names they cannot use with InvalidInput, which is
        // passed on here in the builder's own words.
        throw MCPToolError(invalid.message());
    }
    JsonObject result = co_await performInput(std::move(plan), vm);
    co_return result;
}

Task<JsonObject> MCPRequestHandler::pointerTool(QString name, JsonObject arguments)
{
    std::shared_ptr<VMRecord> vm = co_await requireInputCapableVM(arguments);
    QList<GuestInputAction> plan;
    if (name == QLatin1String("mouse_move")) {
        const qint64 x = coordinate(arguments, QStringLiteral("x"));
        const qint64 y = coordinate(arguments, QStringLiteral("y"));
        // A move is a single mask 0 pointer action followed by a settle pause.
        plan = {inputToolsPointer(0, x, y), GuestInputAction::pause(inputToolsSettle)};
    } else if (name == QLatin1String("mouse_click")) {
        const QString buttonName = inputToolsString(arguments, "button").value_or(QStringLiteral("left"));
        const std::optional<GuestInputPlan::Button> button = GuestInputPlan::buttonFromRawValue(buttonName);
        if (!button)
            throw MCPToolError(QStringLiteral("button must be left, right or middle."));
        // Defaults to 1. Count 2 gives move, 30 ms, press, 40 ms, release, 60 ms, press, 40 ms,
        // release, 30 ms.
        const qint64 count = inputToolsNumber(arguments, QStringLiteral("count")).value_or(1);
        if (count < 1 || count > 3)
            throw MCPToolError(QStringLiteral("count must be 1, 2 or 3."));
        const qint64 x = coordinate(arguments, QStringLiteral("x"));
        const qint64 y = coordinate(arguments, QStringLiteral("y"));
        const quint8 mask = GuestInputPlan::buttonMask(*button);
        plan = {inputToolsPointer(0, x, y), GuestInputAction::pause(inputToolsSettle)};
        for (qint64 click = 0; click < count; ++click) {
            if (click > 0)
                plan.append(GuestInputAction::pause(inputToolsBetweenClicks));
            plan.append(inputToolsPointer(mask, x, y));
            plan.append(GuestInputAction::pause(inputToolsClickHold));
            plan.append(inputToolsPointer(0, x, y));
        }
        plan.append(GuestInputAction::pause(inputToolsSettle));
    } else if (name == QLatin1String("mouse_drag")) {
        const qint64 fromX = coordinate(arguments, QStringLiteral("from_x"));
        const qint64 fromY = coordinate(arguments, QStringLiteral("from_y"));
        const qint64 toX = coordinate(arguments, QStringLiteral("to_x"));
        const qint64 toY = coordinate(arguments, QStringLiteral("to_y"));
        // Mask 1 is applied at the start point only after the pointer has settled there, and 60 ms
        // pass before the first move.
        plan = {inputToolsPointer(0, fromX, fromY), GuestInputAction::pause(inputToolsSettle),
                inputToolsPointer(1, fromX, fromY), GuestInputAction::pause(inputToolsBetweenClicks)};
        // Example: going from x 0 to x 95, step 3 lands on 95*3/10 = 28 and step 10 on 95. Going
        // from 100 back to 0, step 3 gives 100 - 30 = 70.
        for (qint64 step = 1; step <= inputToolsDragSteps; ++step) {
            // 64-bit products, divided toward zero: the tenth step lands on the end point.
            plan.append(inputToolsPointer(1, fromX + (toX - fromX) * step / inputToolsDragSteps,
                                          fromY + (toY - fromY) * step / inputToolsDragSteps));
            plan.append(GuestInputAction::pause(inputToolsDragStep));
        }
        plan.append(GuestInputAction::pause(inputToolsClickHold));
        // The release happens at the end point, after the last step and the hold pause.
        plan.append(inputToolsPointer(0, toX, toY));
        plan.append(GuestInputAction::pause(inputToolsSettle));
    } else {
        const std::optional<GuestInputPlan::ScrollDirection> direction =
            GuestInputPlan::scrollDirectionFromRawValue(inputToolsString(arguments, "direction").value_or(QString()));
        if (!direction)
            throw MCPToolError(QStringLiteral("direction must be up, down, left or right."));
        // Defaults to 3. Each notch is a wheel action, 15 ms, a mask 0 action and 25 ms, so three
        // notches add 120 ms after the first settle.
        const qint64 amount = inputToolsNumber(arguments, QStringLiteral("amount")).value_or(3);
        if (amount < 1 || amount > 50)
            throw MCPToolError(QStringLiteral("amount must be between 1 and 50."));
        const qint64 x = coordinate(arguments, QStringLiteral("x"));
        const qint64 y = coordinate(arguments, QStringLiteral("y"));
        const quint8 wheel = GuestInputPlan::wheelMask(*direction);
        plan = {inputToolsPointer(0, x, y), GuestInputAction::pause(inputToolsSettle)};
        for (qint64 step = 0; step < amount; ++step) {
            plan.append(inputToolsPointer(wheel, x, y));
            plan.append(GuestInputAction::pause(inputToolsWheelHold));
            plan.append(inputToolsPointer(0, x, y));
            plan.append(GuestInputAction::pause(inputToolsWheelStep));
        }
    }
    // Every argument error above is thrown before this call, which is where the guest's run state
    // is first checked.
    JsonObject result = co_await performInput(std::move(plan), vm);
    co_return result;
}

} // namespace halvane
