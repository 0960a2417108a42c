/*
 * Simulates the host network layer. Configurations and network records are made under one
 * process-wide mutex, fail with whatever status the current Simulation settings name, and
 * otherwise get success; each network gets a fresh identifier and a subnet from a rotating
 * counter. Override swaps settings in and restores the previous ones when destroyed.
 */
#include "platform/vmnet/VmnetNetwork.h"

#include <QUuid>

#include <mutex>

namespace halvane::vmnet {

namespace {

struct State
{
    std::mutex mutex;
    Simulation::Settings settings;
    int networksCreated = 0;
};

State &state()
{
    // Function-local static, so it is built once on first use, and thread-safely.
    static State value;
    return value;
}

} // namespace

std::shared_ptr<NetworkConfiguration> NetworkConfiguration::create(OperatingMode mode, quint32 &status)
{
    std::lock_guard lock(state().mutex);
    if (state().settings.configurationFailure) {
        status = *state().settings.configurationFailure;
        return nullptr;
    }
    status = success;
    return std::make_shared<NetworkConfiguration>(mode);
}

std::shared_ptr<const Network> Network::create(const NetworkConfiguration &configuration, quint32 &status)
{
    std::lock_guard lock(state().mutex);
    if (state().settings.networkFailure) {
        status = *state().settings.networkFailure;
        return nullptr;
    }
    // 192.168.64.0 to 192.168.255.0, then around again: a record, so overlaps hurt nobody.
    const int third = 64 + state().networksCreated % 192;
    // Counted only on success; failed calls above return before this.
    ++state().networksCreated;
    status = success;
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return std::make_shared<const Network>(QStringLiteral("vmnet-%1").arg(name), configuration.mode(),
                                           Ipv4Subnet{QStringLiteral("192.168.%1.0").arg(third),
                                                      QStringLiteral("255.255.255.0")});
}

Simulation::Settings Simulation::current()
{
    std::lock_guard lock(state().mutex);
    return state().settings;
}

int Simulation::networksCreated()
{
    std::lock_guard lock(state().mutex);
    return state().networksCreated;
}

Simulation::Override::Override(Settings settings)
{
    std::lock_guard lock(state().mutex);
    m_previous = std::exchange(state().settings, std::move(settings));
}

Simulation::Override::~Override()
{
    std::lock_guard lock(state().mutex);
    state().settings = std::move(m_previous);
}

} // namespace halvane::vmnet
