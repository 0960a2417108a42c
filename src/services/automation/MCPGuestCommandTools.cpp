/*
 * Implements the exec_shell, screenshot and wait_for_vm tools of MCPRequestHandler, and the SSH
 * endpoint lookup they share. Each tool resolves the VM from its arguments and waits through
 * requireRunningGuest for a usable guest. It then runs through m_deps.guestChannelRouter, handing
 * over a provider that asks requireSSHEndpoint for an address only when a route needs one. Guest
 * failures are caught, kept as an exception_ptr and rethrown through rethrowGuestFailure outside
 * the catch block. Results become JSON objects: stdout clipped by user-perceived characters, PNG
 * images base64-encoded, and readiness reported with the whole seconds waited.
 */
#include "services/automation/MCPRequestHandler.h"

#include "core/async/Clock.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/automation/MCPToolError.h"
#include "services/automation/WindowsSSHHint.h"
#include "services/guest/GuestHostKeyChangedError.h"
#include "services/guest/GuestSSHEndpoint.h"
#include "services/guest/GuestTextEncoding.h"
#include "services/lifecycle/VMRunSession.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/lifecycle/VMStartProgress.h"

#include <QPointer>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace halvane {

namespace {

// Counted in grapheme clusters after decoding, not in bytes or UTF-16 units.
constexpr qsizetype guestCommandStdoutLimit = 100'000;
// The word the readiness probe echoes. Finding it in stdout shows that a command really ran.
const QString guestCommandReadyMarker = QStringLiteral("halvane-ready");
// How long a screenshot waits for a VM whose start is under way: as long as a capture in the
// guest may take.
constexpr double guestCommandScreenshotSeconds = 60;

std::optional<QString> guestCommandString(const JsonObject &arguments, const char *key)
{
    const auto found = arguments.find(QString::fromLatin1(key));
    // Nothing when the key is absent; otherwise whatever toString gives for the value.
    return found != arguments.end() ? found->second.toString() : std::nullopt;
}

// As the transfer tools read "timeout": a Boolean is 1 or 0, anything but a number is absent.
double guestCommandSeconds(const JsonObject &arguments, double fallback)
{
    const auto found = arguments.find(QStringLiteral("timeout"));
    double seconds = fallback;
    if (found != arguments.end()) {
        if (const std::optional<bool> flag = found->second.toBool())
            seconds = *flag ? 1.0 : 0.0;
        else if (found->second.isNumber())
            seconds = *found->second.toDouble();
    }
    // The same clamp as transferTimeout. exec_shell uses a default of 60 and wait_for_vm 120.
    // Values of 1 or less, and NaN, become 1; values above 600 become 600.
    if (!(seconds > 1.0))
        return 1.0;
    return std::min(seconds, 600.0);
}

// The first `limit` user-perceived characters of `text`, or none when it has no more.
std::optional<QString> guestCommandClipped(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return std::nullopt; // never more characters than UTF-16 units
    // Example: limit 3 on "abcd" stops after three boundaries at position 3, which is below the
    // size, so "abc" comes back. When the text has exactly limit clusters, end equals the size and
    // nothing is clipped.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (count < limit && finder.toNextBoundary() > 0)
        ++count;
    const qsizetype end = finder.position();
    if (count < limit || end >= text.size())
        return std::nullopt;
    return text.left(end);
}

// The capture runs inside a folder of its own, so nothing stays behind in the guest's
// temporary folder whichever way it ends.
const QString &guestCommandMacCapture()
{
    // A failed mktemp exits 1 before capturing. The exit status of screencapture and cat is kept
    // in s, so it survives the cleanup.
    static const QString command = QStringLiteral(
        "d=\"$(mktemp -d -t halvane)\" || exit 1; screencapture -x -t png \"$d/screen.png\" && cat "
        "\"$d/screen.png\"; s=$?; rm -rf \"$d\"; exit $s");
    return command;
}

const QString &guestCommandLinuxCapture()
{
    // The lines are joined into one script that tries grim, then scrot, then import. DISPLAY
    // defaults to :0 only for the X tools that come after grim. exec makes the tool's own status
    // the script's status, and 127 means no tool was found.
    static const QString command = QStringList{
        QStringLiteral("if command -v grim >/dev/null 2>&1; then exec grim -; fi"),
        QStringLiteral("export DISPLAY=\"${DISPLAY:-:0}\""),
        QStringLiteral("if command -v scrot >/dev/null 2>&1; then d=\"$(mktemp -d)\" || exit 1; scrot -o "
                       "\"$d/screen.png\" && cat \"$d/screen.png\"; s=$?; rm -rf \"$d\"; exit $s; fi"),
        QStringLiteral("if command -v import >/dev/null 2>&1; then exec import -window root png:-; fi"),
        QStringLiteral("echo \"No screenshot tool found in guest (tried grim, scrot, import). Install grim "
                       "(Wayland) or scrot (X11) and retry.\" >&2"),
        QStringLiteral("exit 127")}
                                         .join(u'\n');
    return command;
}

JsonObject guestCommandImage(const QByteArray &png)
{
    // One image item holding the PNG as base64 text, with isError set to false.
    return {{QStringLiteral("content"),
             JsonArray{JsonObject{{QStringLiteral("type"), QStringLiteral("image")},
                                  {QStringLiteral("data"), QString::fromLatin1(png.toBase64())},
                                  {QStringLiteral("mimeType"), QStringLiteral("image/png")}}}},
            {QStringLiteral("isError"), false}};
}

// Errors no amount of waiting mends: the guest must be set up differently first.
bool guestCommandIsFatalProbeError(const std::exception_ptr &error)
{
    try {
        // Rethrowing is the way to classify the stored exception by type. Anything not listed
        // counts as not fatal, so wait_for_vm keeps retrying.
        std::rethrow_exception(error);
    } catch (const GuestHostKeyChangedError &) {
        return true;
    } catch (const HalvaneError &halvane) {
        switch (halvane.kind()) {
        case HalvaneError::Kind::guestSSHNotConfigured:
        case HalvaneError::Kind::guestSSHKeyUnreadable:
        case HalvaneError::Kind::invalidConfiguration:
            return true;
        case HalvaneError::Kind::guestNotReachable:
            // An agent that has not answered yet may still start with the guest, and one that
            // went silent may come back; one that is turned off never will.
            return halvane.firstNumber() == qint64(HalvaneError::AgentSilence::turnedOff);
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

Task<GuestSSHEndpoint> guestCommandProvidedEndpoint(QPointer<MCPRequestHandler> handler,
                                                    std::shared_ptr<VMRecord> vm)
{
    // The handler is held through a QPointer. A handler destroyed before the router calls the
    // provider then gives an error instead of a dangling call.
    if (!handler)
        throw MCPToolError(QStringLiteral("Halvane is shutting down."));
    GuestSSHEndpoint endpoint = co_await handler->requireSSHEndpoint(vm);
    co_return endpoint;
}

} // namespace

Task<GuestSSHEndpoint> MCPRequestHandler::requireSSHEndpoint(std::shared_ptr<VMRecord> vm)
{
    // A forwarded port wins and is reached on the loopback address.
    const std::optional<int> port = co_await m_deps.vmService->sshForwardedPort(vm);
    if (port)
        co_return GuestSSHEndpoint{QStringLiteral("127.0.0.1"), *port};
    std::optional<NetworkConfig> network;
    try {
        // A configuration that cannot be read leaves network empty rather than failing the lookup.
        network = VMBundle(vm->vmPath()).readConfig().network;
    } catch (const std::exception &) {
        // Without a configuration the default network (NAT) is assumed.
    }
    const GuestSSHRoute::Way way = GuestSSHRoute::way(vm->osType(), network, std::nullopt);
    // A Linux guest on NAT with no route is refused only after a state refresh shows it running or
    // paused, so a stopped VM reaches the clearer error from requireRunningIP.
    if (way == GuestSSHRoute::Way::none && vm->osType() == VMOSType::linux
        && (!network || network->mode == NetworkConfig::Mode::nat)) {
        // A stopped VM is told so by the address lookup below.
        co_await m_deps.vmService->refreshVMState(vm);
        if (vm->status() == VMStatus::running || vm->status() == VMStatus::paused)
            throw MCPToolError(GuestSSHRoute::noForwardReason(vm->name()));
    }
    // A Windows guest that reaches this point always gets this error, since only a forwarded port
    // serves it.
    if (vm->osType() == VMOSType::windows)
        throw MCPToolError(QStringLiteral("SSH is not available for VM '") + vm->name()
                           + QStringLiteral("'. Start the VM, then add             OpenSSH Server inside "
                                            "Windows (Settings > System > Optional features),             and "
                                            "run Configure-Halvane-SSH from the Halvane disc to install this "
                                            "VM's key."));
    const QString address = co_await requireRunningIP(vm);
    // The guest's own address, with no port given.
    co_return GuestSSHEndpoint{address, std::nullopt};
}

GuestSSHEndpointProvider MCPRequestHandler::sshEndpointProvider(std::shared_ptr<VMRecord> vm)
{
    QPointer<MCPRequestHandler> self(this);
    // The lambda captures copies of self and vm, so it can be called after this frame is gone.
    return [self, vm] { return guestCommandProvidedEndpoint(self, vm); };
}

Task<JsonObject> MCPRequestHandler::execShell(JsonObject arguments)
{
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    const std::optional<QString> command = guestCommandString(arguments, "command");
    if (!command || command->isEmpty())
        throw MCPToolError(QStringLiteral("Missing required argument: command"));
    const QString composed = composedCommand(*command, arguments, *vm);
    const std::optional<QString> username = guestCommandString(arguments, "username");
    // Only a value for which toBool gives true starts a background task; absent, false or
    // non-Boolean values run in the foreground.
    if (const auto background = arguments.find(QStringLiteral("background"));
        background != arguments.end() && background->second.toBool() == true) {
        co_await requireRunningGuest(vm, GuestRoad::command, GuestTaskManager::startTimeoutSeconds);
        JsonObject started = co_await startBackgroundTask(composed, vm, username);
        co_return started;
    }
    const double timeout = guestCommandSeconds(arguments, 60);
    co_await requireRunningGuest(vm, GuestRoad::command, timeout);
    GuestChannelRouting::Execution execution;
    std::exception_ptr failure;
    // The failure is only stored here, because co_await cannot appear inside a catch handler.
    try {
        execution = co_await m_deps.guestChannelRouter->exec(vm, composed, username, timeout, sshEndpointProvider(vm));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await rethrowGuestFailure(failure, vm, GuestRoad::command);
    const GuestCommandResult &result = execution.result;

    // The guest's reported encoding is tried strictly first; if that fails, a lenient UTF-8 decode
    // is used so some text always comes back.
    std::optional<QString> decoded = GuestTextEncoding::decodeStrictly(result.stdout, result.textEncoding);
    QString stdoutText = decoded ? std::move(*decoded)
                                 : GuestTextEncoding::decode(result.stdout, QStringLiteral("UTF-8"));
    bool truncated = result.outputTruncated;
    // The truncation flag is set either by the guest's own output limit or by clipping here.
    if (std::optional<QString> clipped = guestCommandClipped(stdoutText, guestCommandStdoutLimit)) {
        stdoutText = std::move(*clipped);
        truncated = true;
    }
    // Optional fields below are added only when they apply, so absent keys mean false or unknown.
    JsonObject object{{QStringLiteral("exitCode"), qint64(result.exitCode)},
                      {QStringLiteral("stdout"), stdoutText},
                      {QStringLiteral("stderr"), result.stderrText},
                      {QStringLiteral("channel"), rawValue(execution.channel)}};
    if (truncated)
        object[QStringLiteral("stdoutTruncated")] = true;
    if (result.codePage)
        object[QStringLiteral("guestCodePage")] = qint64(*result.codePage);
    if (result.timedOut)
        object[QStringLiteral("timedOut")] = true;
    if (vm->osType() == VMOSType::windows)
        if (const std::optional<QString> hint = windowsSSHHint(result.exitCode, result.stderrText))
            object[QStringLiteral("hint")] = *hint;
    co_return object;
}

Task<JsonObject> MCPRequestHandler::screenshot(JsonObject arguments)
{
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    // Windows images come from the host's framebuffer instead of a command in the guest. A missing
    // frame means no display is running.
    if (vm->osType() == VMOSType::windows) {
        co_await requireRunningGuest(vm, GuestRoad::hostScreenshot, guestCommandScreenshotSeconds);
        const std::optional<QByteArray> frame = co_await m_deps.vmService->captureHostFramebuffer(vm);
        if (!frame)
            throw MCPToolError(QStringLiteral("VM '") + vm->name()
                               + QStringLiteral("' is not running, so there is no display to capture. Start "
                                                "it first with start_vm."));
        if (!looksLikePNG(*frame))
            throw MCPToolError(QStringLiteral("The VM display returned data that was not a PNG image."));
        co_return guestCommandImage(*frame);
    }
    const std::optional<QString> username = guestCommandString(arguments, "username");
    // Every OS other than macOS and Windows gets the Linux script.
    const QString &capture =
        vm->osType() == VMOSType::macOS ? guestCommandMacCapture() : guestCommandLinuxCapture();
    co_await requireRunningGuest(vm, GuestRoad::screenshot, guestCommandScreenshotSeconds);
    GuestChannelRouting::Screenshot shot;
    std::exception_ptr failure;
    try {
        shot = co_await m_deps.guestChannelRouter->screenshot(vm, username, capture, sshEndpointProvider(vm));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await rethrowGuestFailure(failure, vm, GuestRoad::screenshot);
    // Whatever the channel returned must look like a PNG. Otherwise the error names the channel
    // and points to exec_shell.
    if (!looksLikePNG(shot.png))
        throw MCPToolError(QStringLiteral("Screenshot failed in guest '") + vm->name() + QStringLiteral("' over ")
                           + rawValue(shot.channel)
                           + QStringLiteral(". If the guest needs different capture steps, run them with "
                                            "exec_shell and pipe PNG data to stdout."));
    co_return guestCommandImage(shot.png);
}

Task<JsonObject> MCPRequestHandler::waitForVM(JsonObject arguments)
{
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    const double timeout = guestCommandSeconds(arguments, 120);
    const QString until = guestCommandString(arguments, "until").value_or(QStringLiteral("ready"));
    // Only "ready" and "running" are accepted, and "ready" is the default.
    if (until != QLatin1String("ready") && until != QLatin1String("running"))
        throw MCPToolError(QStringLiteral(
            "until must be \"ready\" (commands can run in the guest) or \"running\"."));
    const bool untilRunning = until == QLatin1String("running");
    const std::optional<QString> username = guestCommandString(arguments, "username");

    Clock *clock = m_deps.clock;
    const QDateTime start = clock->now();
    // Example: the smallest timeout of 1 second gives a 1000 ms deadline. In that case "until":
    // "ready" always ends in the not-ready error below, because at most 1000 ms can be left.
    const QDateTime deadline = start.addMSecs(qint64(timeout * 1000.0));
    // Whole seconds since start, truncated by integer division.
    const auto waited = [&] { return start.msecsTo(clock->now()) / 1000; };
    QString lastProblem = QStringLiteral("the VM has not started running yet");

    for (;;) {
        // A start under way (start_vm still taking its automatic snapshot, a resume) is starting
        // whatever the engine says: it does not know the VM all the way.
        const bool startUnderWay = VMStartProgress::shared().isStarting(vm->id());
        // The refresh is skipped while a start is under way, and the status is then treated as
        // starting.
        if (!startUnderWay)
            co_await m_deps.vmService->refreshVMState(vm);
        switch (startUnderWay ? VMStatus::starting : vm->status()) {
        case VMStatus::starting:
            lastProblem = QStringLiteral("the VM is still starting");
            break;
        // A paused VM throws at once, because waiting does not resume it.
        case VMStatus::paused:
            throw MCPToolError(QStringLiteral("VM '") + vm->name()
                               + QStringLiteral("' is paused. Resume it in Halvane first."));
        case VMStatus::stopped:
        case VMStatus::error:
            // A stopped VM with saved suspended state gets the resume advice instead of the start
            // advice.
            if (m_deps.vmService->hasSuspendedState(*vm))
                throw MCPToolError(QStringLiteral("VM '") + vm->name()
                                   + QStringLiteral("' is suspended, so it will not become ready by waiting. Resume "
                                                    "it with start_vm first."));
            throw MCPToolError(QStringLiteral("VM '") + vm->name() + QStringLiteral("' is ")
                               + rawValue(vm->status())
                               + QStringLiteral(", so it will not become ready by waiting. Start it with "
                                                "start_vm first."));
        case VMStatus::running: {
            // The running status alone is enough here; no probe is sent.
            if (untilRunning)
                co_return JsonObject{{QStringLiteral("status"), QStringLiteral("running")},
                                     {QStringLiteral("vm"), vm->name()},
                                     {QStringLiteral("waitedSeconds"), waited()}};
            const qint64 leftMilliseconds = clock->now().msecsTo(deadline);
            // With a second or less left there is no room for a probe, so the deadline check below
            // ends the wait.
            if (leftMilliseconds <= 1000)
                break;
            const std::shared_ptr<VMRunSession> session = m_deps.vmService->currentRunSession(vm->id());
            // While the guest's identity reset is still being watched, no probe is sent, and the
            // loop waits.
            if (session && !session->isClosed() && session->hasWatcher(VMRunSession::Role::guestIdentityReset)) {
                lastProblem = QStringLiteral(
                    "Halvane is giving this cloned guest its own machine ID and network address");
                break;
            }
            // Example: 40 s left allows a 15 s probe; 6.5 s left allows 6.5 s.
            const double probeLimit = std::min(15.0, double(leftMilliseconds) / 1000.0);
            std::exception_ptr failure;
            GuestChannelRouting::Execution probe;
            try {
                probe = co_await m_deps.guestChannelRouter->exec(vm, QStringLiteral("echo ") + guestCommandReadyMarker,
                                                                 username, probeLimit, sshEndpointProvider(vm));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // Fatal setup errors end the wait at once. Any other failure is kept as text for
                // the final error, and the loop tries again.
                if (guestCommandIsFatalProbeError(failure))
                    std::rethrow_exception(failure);
                lastProblem = describe(failure);
                break;
            }
            const GuestCommandResult &result = probe.result;
            // Ready only when the echo exits 0 and the marker appears in stdout.
            if (result.exitCode == 0
                && GuestTextEncoding::decode(result.stdout, QStringLiteral("UTF-8")).contains(guestCommandReadyMarker))
                co_return JsonObject{{QStringLiteral("status"), QStringLiteral("ready")},
                                     {QStringLiteral("vm"), vm->name()},
                                     {QStringLiteral("channel"), rawValue(probe.channel)},
                                     {QStringLiteral("waitedSeconds"), waited()}};
            // stderr is preferred; without it, the exit code is the problem. On Windows a matching
            // SSH hint replaces both.
            lastProblem = !result.stderrText.isEmpty()
                ? result.stderrText
                : QStringLiteral("the guest answered with exit code ") + QString::number(result.exitCode);
            if (vm->osType() == VMOSType::windows)
                if (const std::optional<QString> hint = windowsSSHHint(result.exitCode, result.stderrText))
                    lastProblem = *hint;
            break;
        }
        }
        // The loop gives up when a 2-second sleep would reach the deadline. Example: timeout 120
        // and a check 118.5 s after start gives 120.5 >= 120, so it throws without sleeping.
        if (clock->now().addMSecs(2000) >= deadline)
            throw MCPToolError(QStringLiteral("VM '") + vm->name() + QStringLiteral("' was not ready after ")
                               + QString::number(qint64(timeout)) + QStringLiteral(" seconds. Last problem: ")
                               + lastProblem);
        co_await clock->sleep(Milliseconds(2000));
    }
}

} // namespace halvane
