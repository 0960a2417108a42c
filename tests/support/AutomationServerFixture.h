#pragma once

// A real automation server with its request handler on a free loopback port, over user
// defaults and a keychain of its own: for tests of the screens that drive it.

#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/AutomationServiceFakes.h"

#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

namespace halvane::test {

// Present so the handler offers the tools that can lose data when they are switched on.
class AutomationServerSandboxFake final : public EphemeralSandboxServicing
{
public:
    Task<std::shared_ptr<VMRecord>> createSandbox(std::shared_ptr<VMRecord>, double, bool, ModelContext *) override
    {
        throw std::logic_error("unused");
    }
    void keep(VMRecord &, ModelContext *) override {}
    void extend(VMRecord &, double, const QDateTime &, ModelContext *) override {}
    Task<QStringList> reap(QDateTime, ModelContext *) override { throw std::logic_error("unused"); }
};

// A loopback port nobody listened on a moment ago.
inline quint16 automationServerFreePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

struct AutomationServerFixture
{
    // `sharedKeychain`: another fixture's keychain, so both servers share one token item.
    explicit AutomationServerFixture(bool enabled, KeychainHelper *sharedKeychain = nullptr)
        : defaults(dir.filePath(QStringLiteral("defaults.json"))),
          settings(defaults),
          keychain(items),
          port(automationServerFreePort())
    {
        settings.setMCPServerPort(port);
        settings.setMCPServerEnabled(enabled);
        container = PersistenceStore::makeModelContainer(dir.path());
        server = std::make_unique<MCPServerService>(settings, sharedKeychain ? *sharedKeychain : keychain,
                                                    Clock::system());
        QPointer<MCPServerService> weakServer(server.get());
        handler = std::make_unique<MCPRequestHandler>(MCPRequestHandler::Dependencies{
            &vms, &snapshots, &container->mainContext(),
            [weakServer] { return weakServer ? std::optional<QString>(weakServer->endpointToken()) : std::nullopt; },
            &sandbox, &settings, &log, nullptr, {}});
        server->attach(handler.get());
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    InMemoryKeychain items;
    KeychainHelper keychain;
    quint16 port;
    std::unique_ptr<ModelContainer> container;
    AutomationVMServiceFake vms;
    AutomationSnapshotServiceFake snapshots;
    AutomationServerSandboxFake sandbox;
    AgentActivityLog log{std::nullopt};
    std::unique_ptr<MCPServerService> server;
    std::unique_ptr<MCPRequestHandler> handler;
};

} // namespace halvane::test
