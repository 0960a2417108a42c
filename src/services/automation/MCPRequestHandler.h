#pragma once

#include "core/json/JsonValue.h"
#include "core/logging/Logger.h"
#include "services/automation/MCPRequestHandlerProtocol.h"
#include "services/guest/GuestChannelRouter.h"
#include "services/guest/GuestInputAction.h"
#include "services/guest/GuestInputServicing.h"
#include "services/guest/GuestSSHEndpoint.h"
#include "services/guest/GuestTaskManager.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace halvane {

class AgentActivityLog;
class Clock;
class EphemeralSandboxServicing;
class ModelContext;
class SettingsService;
class VMRecord;
class VMServiceProtocol;
class VMSnapshot;
class VMSnapshotServiceProtocol;

// The application side of the automation server: checks each request again (origin, path,
// token, method), reads one JSON-RPC 2.0 message, answers "initialize", "ping", "tools/list"
// and "tools/call", and runs tools inside a frame that times each call, records it in the
// activity log and turns every outcome into a tool result ("content" and "isError"). Tools
// never answer with a JSON-RPC error; those are kept for protocol problems.
//
// Lives on the GUI thread and holds no per-request state; several calls may be in progress at
// once, interleaving where a tool awaits.
class MCPRequestHandler final : public QObject, public MCPRequestHandlerProtocol
{
    Q_OBJECT

public:
    using TokenProvider = std::function<std::optional<QString>()>;

    struct Dependencies
    {
        VMServiceProtocol *vmService = nullptr;           // required
        VMSnapshotServiceProtocol *snapshotService = nullptr; // required
        ModelContext *modelContext = nullptr;             // required
        TokenProvider tokenProvider;                      // required
        EphemeralSandboxServicing *sandboxService = nullptr; // absent: no destructive tools
        SettingsService *settingsService = nullptr;       // required
        AgentActivityLog *activityLog = nullptr;          // absent: calls are not recorded
        Clock *clock = nullptr;                           // absent: the system clock
        QString serverVersion;                            // empty: the application's version
        // Commands, files and screenshots in guests; absent: the guest tools say they are not
        // available.
        GuestChannelRouting *guestChannelRouter = nullptr;
        // Background tasks; absent: the handler keeps a table of its own.
        GuestTaskManager *taskManager = nullptr;
        // Keyboard and pointer of Windows guests; absent: the input tools say they are not
        // available.
        GuestInputServicing *inputService = nullptr;
    };

    // Every pointer must outlive the handler.
    explicit MCPRequestHandler(Dependencies dependencies, QObject *parent = nullptr);

    Task<MCPHTTPResponse> handle(HTTPRequest request) override;

    // The tool-call frame: never throws.
    Task<JsonObject> callTool(QString name, JsonObject arguments);

    static const QSet<QString> &supportedProtocolVersions();
    static const QString &instructions();
    static bool isAllowedOrigin(const QString &origin);
    static QByteArray resultResponse(const JsonValue &id, const JsonValue &result);
    static QByteArray errorResponse(const JsonValue &id, qint64 code, const QString &message);

    static JsonObject toolSuccess(const JsonValue &value);
    static JsonObject toolFailure(const QString &message);
    static std::optional<QString> firstText(const JsonObject &result);
    static QString activitySummary(const QString &tool, const JsonObject &arguments);
    static QString agentActivitySummary(const QString &tool, const JsonObject &arguments);
    // Throws MCPToolError "<name> must be a number." for a Boolean, a string, an array, an
    // object, a value that is not finite or of magnitude 2147483647 or more.
    static std::optional<qint64> wholeNumber(const JsonValue *value, const QString &name);
    static QString describe(std::exception_ptr error);
    static JsonObject describe(const VMSnapshot &snapshot);
    static bool isSnapshotChainFull(std::exception_ptr error);
    static bool looksLikePNG(const QByteArray &data);
    static QString isoDate(const QDateTime &date);

    Task<std::shared_ptr<VMRecord>> resolveVM(JsonObject arguments);
    std::shared_ptr<VMSnapshot> resolveSnapshot(const JsonObject &arguments, const VMRecord &vm);
    void requireDestructiveTools(const QString &feature) const;
    bool destructiveToolsAllowed() const;

    Task<JsonArray> listVMs();
    Task<JsonObject> vmStatus(std::shared_ptr<VMRecord> vm);
    Task<JsonObject> vmIP(std::shared_ptr<VMRecord> vm);
    Task<QString> requireRunningIP(std::shared_ptr<VMRecord> vm);

    // The rollback point taken before an automated start: the outcome text reported by
    // start_vm and the snapshot when one was taken. Never throws.
    struct AutomaticSnapshotOutcome
    {
        QString summary;
        std::shared_ptr<VMSnapshot> snapshot;
    };
    Task<AutomaticSnapshotOutcome> takeAutomaticSnapshotIfEnabled(std::shared_ptr<VMRecord> vm);
    // Removes the rollback point of a start that failed; a failure is only logged.
    Task<void> discardAutomaticSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm);

    // Creating, cloning and deleting VMs; each checks the destructive switch first.
    EphemeralSandboxServicing &requireSandboxService() const;
    Task<JsonObject> createVM(JsonObject arguments);
    Task<JsonObject> cloneSandbox(JsonObject arguments);
    Task<JsonObject> deleteSandbox(JsonObject arguments);
    // What a fresh Linux clone's user must know about its machine identity, if anything.
    static std::optional<QString> guestIdentityNote(const VMRecord &clone);

    Task<JsonObject> deleteSnapshot(JsonObject arguments);
    Task<JsonObject> resetHostKey(JsonObject arguments);

    // Where the VM's SSH server is: its forwarded loopback port, else its guest address.
    Task<GuestSSHEndpoint> requireSSHEndpoint(std::shared_ptr<VMRecord> vm);
    // Asks requireSSHEndpoint() only when called; fails with "Halvane is shutting down." once
    // the handler is gone.
    GuestSSHEndpointProvider sshEndpointProvider(std::shared_ptr<VMRecord> vm);

    // What a guest tool is about to do in a guest; it words the refusals below.
    enum class GuestRoad {
        command,
        screenshot,
        hostScreenshot, // a picture of the display taken on the host, which a paused VM has too
        input,          // keys and pointer through the host's display connection, as above
        upload,
        download,
        taskOutput,
        taskCancel,
    };
    // Returns once the VM runs. A start under way (a resume, or a start_vm still taking its
    // automatic snapshot) is waited for, `limitSeconds` at most. Otherwise throws MCPToolError
    // saying what is true: the VM is suspended and start_vm resumes it, it is paused (unless
    // the road goes through the host's display), it does not run, or it is still starting when
    // the wait ends.
    Task<void> requireRunningGuest(std::shared_ptr<VMRecord> vm, GuestRoad road, double limitSeconds);
    // Rethrows `failure` of a request to the guest; when it says only that the guest could not
    // be reached and the VM no longer runs (it stopped while the request was on its way), the
    // refusal of requireRunningGuest() takes its place.
    Task<void> rethrowGuestFailure(std::exception_ptr failure, std::shared_ptr<VMRecord> vm, GuestRoad road);

    // Argument readers of the guest tools; each throws MCPToolError with the client's sentence.
    QString remotePath(const JsonObject &arguments, const VMRecord &vm) const;
    static double transferTimeout(const JsonObject &arguments);
    static qint64 coordinate(const JsonObject &arguments, const QString &name);
    static QString taskID(const JsonObject &arguments);
    static JsonObject describe(const GuestTaskManager::Entry &entry, const QDateTime &now);
    QString composedCommand(const QString &command, const JsonObject &arguments, const VMRecord &vm) const;

    Task<JsonObject> execShell(JsonObject arguments);
    // The whole tool result: one image content.
    Task<JsonObject> screenshot(JsonObject arguments);
    Task<JsonObject> waitForVM(JsonObject arguments);

    Task<JsonObject> uploadFile(JsonObject arguments);
    Task<JsonObject> downloadFile(JsonObject arguments);

    // Runs one command in `vm` for the task manager: agent first, SSH when the agent cannot
    // have received it. Holds the handler weakly.
    GuestTaskManager::Exec taskExec(std::shared_ptr<VMRecord> vm, std::optional<QString> username);
    Task<JsonObject> startBackgroundTask(QString command, std::shared_ptr<VMRecord> vm,
                                         std::optional<QString> username);
    Task<std::shared_ptr<VMRecord>> taskVM(GuestTaskManager::Entry entry);
    Task<JsonObject> taskOutput(JsonObject arguments);
    Task<JsonObject> cancelTask(JsonObject arguments);
    GuestTaskManager &taskManager();

    Task<JsonObject> sendKeys(JsonObject arguments);
    Task<JsonObject> pointerTool(QString name, JsonObject arguments);
    Task<std::shared_ptr<VMRecord>> requireInputCapableVM(JsonObject arguments);
    Task<JsonObject> performInput(QList<GuestInputAction> plan, std::shared_ptr<VMRecord> vm);

private:
    // A failure at the JSON-RPC level; always ends as an error response, never as a tool
    // result.
    struct MethodError
    {
        qint64 code;
        QString message;
    };
    using DispatchResult = std::variant<JsonObject, MethodError>;

    Task<QByteArray> handlePost(QByteArray body);
    Task<DispatchResult> dispatch(QString method, JsonObject params);
    Task<JsonObject> performTool(QString name, JsonObject arguments);
    // Each gives nothing for a name that is not one of its tools.
    Task<std::optional<JsonValue>> performPowerTool(QString name, JsonObject arguments);
    Task<std::optional<JsonValue>> performSnapshotTool(QString name, JsonObject arguments);
    Task<std::optional<JsonValue>> performLifecycleTool(QString name, JsonObject arguments);
    // The guest tools beyond exec_shell and screenshot: transfers, input, waiting, tasks.
    Task<std::optional<JsonValue>> performAgentTool(QString name, JsonObject arguments);
    // The text for a guest tool whose service this handler was built without, or none.
    std::optional<QString> unavailableGuestTool(const QString &name) const;
    JsonArray toolList() const;

    Dependencies m_deps;
    std::unique_ptr<GuestTaskManager> m_ownTaskManager;
    Logger m_logger{QStringLiteral("MCPRequestHandler")};
};

} // namespace halvane
