/*
 * Serves the three VM lifecycle tools: performLifecycleTool routes create_vm, clone_vm and
 * delete_vm, and each handler first passes the destructive-tools switch through
 * requireSandboxService. createVM checks a name, an OS of linux or windows and optional
 * whole-number sizes before asking the VM service. cloneSandbox needs a stopped or failed source,
 * a lifetime between 1 and 10080 minutes and a network mode, and adds guestIdentityNote's advice
 * for Linux clones. deleteSandbox refuses any VM that is not ephemeral.
 */
#include "services/automation/MCPRequestHandler.h"

#include "engine/VMBundle.h"
#include "models/VMConfiguration.h"
#include "models/VMRecord.h"
#include "services/automation/MCPToolError.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/storage/SettingsService.h"

#include <QFileInfo>

namespace halvane {

namespace {

// 1440 minutes is one day and 10080 is one week (7 × 1440), the values the ttlMinutes error
// message states.
constexpr qint64 lifecycleToolsDefaultTTLMinutes = 1440;
constexpr qint64 lifecycleToolsMaximumTTLMinutes = 10080;

QString lifecycleToolsUpperID(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

// Returns nullopt for other names so performTool goes on to the guest and agent tools.
Task<std::optional<JsonValue>> MCPRequestHandler::performLifecycleTool(QString name, JsonObject arguments)
{
    if (name == QLatin1String("create_vm")) {
        JsonObject result = co_await createVM(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("clone_vm")) {
        JsonObject result = co_await cloneSandbox(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("delete_vm")) {
        JsonObject result = co_await deleteSandbox(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    co_return std::nullopt;
}

// Throws when destructive tools are off; createVM and deleteSandbox call it only for that check
// and ignore the returned service.
EphemeralSandboxServicing &MCPRequestHandler::requireSandboxService() const
{
    requireDestructiveTools(QStringLiteral("Creating and deleting VMs"));
    return *m_deps.sandboxService;
}

Task<JsonObject> MCPRequestHandler::createVM(JsonObject arguments)
{
    requireSandboxService();

    const auto givenName = arguments.find(QStringLiteral("name"));
    // trimmed() also strips line breaks, so a whitespace-only name counts as missing.
    const QString vmName = givenName != arguments.end() ? givenName->second.toString().value_or(QString()).trimmed()
                                                        : QString();
    if (vmName.isEmpty())
        throw MCPToolError(QStringLiteral("Missing required argument: name"));

    const auto givenOS = arguments.find(QStringLiteral("os"));
    // Matching is case-insensitive: "Windows" selects windows. A missing os or any other value
    // fails, and macos gets its own refusal.
    const QString os = givenOS != arguments.end() ? givenOS->second.toString().value_or(QString()).toLower() : QString();
    VMOSType osType = VMOSType::linux;
    if (os == QLatin1String("macos"))
        throw MCPToolError(QStringLiteral(
            "create_vm does not create macOS VMs: macOS guests cannot run on Linux. Create a Linux or "
            "Windows VM instead."));
    else if (os == QLatin1String("linux"))
        osType = VMOSType::linux;
    else if (os == QLatin1String("windows"))
        osType = VMOSType::windows;
    else
        throw MCPToolError(QStringLiteral("Missing or unknown argument: os. Expected one of linux, windows."));

    VMConfiguration configuration;
    // Each size is optional; a bad value throws before the VM service is called, so no partial VM
    // is created.
    const auto number = [&arguments](const char *key) {
        const auto found = arguments.find(QString::fromLatin1(key));
        return wholeNumber(found != arguments.end() ? &found->second : nullptr, QString::fromLatin1(key));
    };
    configuration.cpuCount = number("cpuCount");
    configuration.memoryMB = number("memoryMB");
    configuration.diskSizeGB = number("diskSizeGB");

    std::shared_ptr<VMRecord> vm = co_await m_deps.vmService->createVM(vmName, osType, configuration);
    co_return JsonObject{
        {QStringLiteral("status"), QStringLiteral("created")},
        {QStringLiteral("vm"), vm->name()},
        {QStringLiteral("id"), lifecycleToolsUpperID(vm->id())},
        {QStringLiteral("os"), rawValue(vm->osType())},
        {QStringLiteral("note"),
         QStringLiteral("This VM has no operating system installed yet. Installing one is interactive and cannot "
                        "be driven through MCP. To get a ready-to-use environment, use clone_vm on a VM that "
                        "already has one.")}};
}

Task<JsonObject> MCPRequestHandler::cloneSandbox(JsonObject arguments)
{
    EphemeralSandboxServicing &sandboxes = requireSandboxService();
    std::shared_ptr<VMRecord> source = co_await resolveVM(arguments);
    // Only stopped or error states allow cloning; running, paused and any other status are
    // refused.
    if (source->status() != VMStatus::stopped && source->status() != VMStatus::error)
        throw MCPToolError(QStringLiteral("VM '") + source->name()
                           + QStringLiteral("' must be stopped before it can be cloned. Stop it first with stop_vm."));

    const auto givenTTL = arguments.find(QStringLiteral("ttlMinutes"));
    const std::optional<qint64> minutes =
        wholeNumber(givenTTL != arguments.end() ? &givenTTL->second : nullptr, QStringLiteral("ttlMinutes"));
    // 0 is rejected and a missing value takes the default: 90 minutes becomes 5400 seconds, and no
    // value gives 86400.
    if (minutes && (*minutes < 1 || *minutes > lifecycleToolsMaximumTTLMinutes))
        throw MCPToolError(QStringLiteral("ttlMinutes must be between 1 and 10080 (one week)."));
    const double ttlSeconds = double(minutes.value_or(lifecycleToolsDefaultTTLMinutes)) * 60.0;

    const auto givenNetwork = arguments.find(QStringLiteral("network"));
    // A missing key, or a toString() that yields nothing, defaults to "inherit"; only "inherit"
    // and "isolated" pass, and they are case-sensitive.
    const QString network = givenNetwork != arguments.end()
        ? givenNetwork->second.toString().value_or(QStringLiteral("inherit"))
        : QStringLiteral("inherit");
    if (network != QLatin1String("inherit") && network != QLatin1String("isolated"))
        throw MCPToolError(QStringLiteral("network must be \"inherit\" or \"isolated\"."));

    std::shared_ptr<VMRecord> clone = co_await sandboxes.createSandbox(
        source, ttlSeconds, network == QLatin1String("isolated"), m_deps.modelContext);
    JsonObject result{{QStringLiteral("status"), QStringLiteral("created")},
                      {QStringLiteral("vm"), clone->name()},
                      {QStringLiteral("id"), lifecycleToolsUpperID(clone->id())},
                      {QStringLiteral("clonedFrom"), source->name()},
                      {QStringLiteral("ephemeral"), true},
                      {QStringLiteral("network"), network},
                      {QStringLiteral("expiresAt"),
                       clone->ephemeral() ? JsonValue(isoDate(clone->ephemeral()->expiresAt)) : JsonValue()}};
    if (const std::optional<QString> note = guestIdentityNote(*clone))
        result[QStringLiteral("note")] = *note;
    co_return result;
}

Task<JsonObject> MCPRequestHandler::deleteSandbox(JsonObject arguments)
{
    requireSandboxService();
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    const QString vmName = vm->name();
    // Only records marked ephemeral can be deleted here, so regular VMs stay out of reach of this
    // tool.
    if (!vm->isEphemeral())
        throw MCPToolError(QStringLiteral("Halvane only deletes sandboxes it created. '") + vmName
                           + QStringLiteral("' is a regular VM; delete it from the Halvane window if you meant to."));
    co_await m_deps.vmService->deleteVM(vm, false);
    co_return JsonObject{{QStringLiteral("status"), QStringLiteral("deleted")},
                         {QStringLiteral("vm"), vmName},
                         {QStringLiteral("movedToTrash"), true}};
}

// Only Linux clones whose bundle holds the identity-reset file get a note. A config that cannot be
// read counts as the guest agent being off, which selects the manual instructions.
std::optional<QString> MCPRequestHandler::guestIdentityNote(const VMRecord &clone)
{
    if (clone.osType() != VMOSType::linux)
        return std::nullopt;
    const VMBundle bundle(clone.vmPath());
    if (!QFileInfo::exists(bundle.filePath(VMBundle::guestIdentityResetFileName)))
        return std::nullopt;
    bool agentOn = false;
    try {
        const HalvaneVMConfig config = bundle.readConfig();
        agentOn = config.os == VMOSType::linux && config.linuxGuestAgent.value_or(false);
    } catch (...) {
        agentOn = false;
    }
    if (agentOn)
        return QStringLiteral("On its first start, Halvane gives this clone its own machine ID through the guest "
                              "agent so it does not get the same IP address as the original; wait_for_vm reports "
                              "ready only after that is done.");
    return QStringLiteral("This clone still has the original's machine ID, and the guest agent is off, so Halvane "
                          "cannot change it. If both run at the same time they get the same IP address. Inside "
                          "the clone, run: sudo rm -f /etc/machine-id /run/systemd/netif/leases/* && sudo "
                          "systemd-machine-id-setup && sudo systemctl restart systemd-networkd");
}

} // namespace halvane
