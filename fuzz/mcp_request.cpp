// Feeds arbitrary bytes to the automation server's request parser, cut into pieces the way a
// socket delivers them, and hands every complete request to the request handler: the gate,
// the JSON-RPC envelope, the tool list and the tool-call frame over an empty VM library.

#include "../tests/support/AutomationServiceFakes.h"
#include "core/settings/UserDefaults.h"
#include "services/automation/HTTPRequestParser.h"
#include "services/automation/MCPAuthToken.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

using namespace halvane;

namespace {

struct McpFuzzWorld
{
    McpFuzzWorld()
        : defaults(dir.filePath(QStringLiteral("defaults.json"))),
          settings(defaults),
          handler(MCPRequestHandler::Dependencies{&vms, &snapshots, nullptr,
                                                  [] { return std::optional<QString>(QStringLiteral("0123456789abcdef0123456789abcdef")); },
                                                  nullptr, &settings, nullptr, nullptr, QStringLiteral("1")})
    {
    }
    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    test::AutomationVMServiceFake vms;
    test::AutomationSnapshotServiceFake snapshots;
    MCPRequestHandler handler;
};

McpFuzzWorld &mcpFuzzWorld()
{
    static int argc = 1;
    static char name[] = "fuzz_mcp_request";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static McpFuzzWorld world;
    return world;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    McpFuzzWorld &world = mcpFuzzWorld();
    const size_t piece = size_t(data[0] % 64) + 1;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    HTTPRequestParser parser([](const QString &path, const std::map<QString, QString> &headers) {
        return MCPAuthToken::isAuthorized(path, headers, QStringLiteral("0123456789abcdef0123456789abcdef"));
    });
    HTTPRequestParser::ParseResult result = HTTPRequestParser::NeedMoreData{};
    qsizetype at = 0;
    do {
        result = parser.append(bytes.mid(at, qsizetype(piece)));
        at += qsizetype(piece);
    } while (at < bytes.size() && std::holds_alternative<HTTPRequestParser::NeedMoreData>(result));
    const auto *request = std::get_if<HTTPRequest>(&result);
    if (!request)
        return 0;
    auto task = world.handler.handle(*request);
    // Nothing here waits on the event loop: the fake services answer at once.
    if (task.isDone())
        (void)task.result().serialized();
    return 0;
}
