/*
 * Answers host-capability questions from one process-wide Facts value guarded by a single mutex,
 * falling back to live host queries for the optional fields left unset. Override swaps a
 * replacement Facts in and restores the previous value on destruction, so nested overrides unwind
 * correctly when destroyed in reverse order. The live queries run after the lock is released.
 */
#include "platform/virtualization/VZHostSupport.h"

#include "core/host/HostCapabilities.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>

#include <mutex>

namespace halvane {

namespace {

std::mutex &factsMutex()
{
    // Function-local statics are initialised once even under concurrent first calls, so the mutex
    // and the facts need no setup order.
    static std::mutex mutex;
    return mutex;
}

VZHostSupport::Facts &facts()
{
    static VZHostSupport::Facts value;
    return value;
}

QList<VZBridgedNetworkInterfaceInfo> hostBridgeableInterfaces()
{
    QList<VZBridgedNetworkInterfaceInfo> result;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto type = interface.type();
        if (type != QNetworkInterface::Ethernet && type != QNetworkInterface::Wifi)
            continue;
        if (interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        // The kernel reports most Wi-Fi adapters as Ethernet; sysfs knows better.
        const bool wireless = type == QNetworkInterface::Wifi
            || VZHostSupport::isWirelessInterface(QStringLiteral("/sys/class/net"), interface.name());
        result.append({interface.name(), wireless ? QStringLiteral("Wi-Fi") : QStringLiteral("Ethernet")});
    }
    return result;
}

} // namespace

VZLinuxRosettaAvailability VZHostSupport::rosettaAvailability()
{
    std::lock_guard lock(factsMutex());
    return facts().rosetta;
}

bool VZHostSupport::rosettaInstallSucceeds()
{
    std::lock_guard lock(factsMutex());
    return facts().rosettaInstallSucceeds;
}

void VZHostSupport::setRosettaInstalled()
{
    std::lock_guard lock(factsMutex());
    facts().rosetta = VZLinuxRosettaAvailability::installed;
}

bool VZHostSupport::isNestedVirtualizationSupported()
{
    {
        std::lock_guard lock(factsMutex());
        if (facts().nestedVirtualizationSupported)
            return *facts().nestedVirtualizationSupported;
    }
    // The lock is already released here, so the host query never runs while other threads wait on
    // the facts.
    return !HostCapabilities::current()->nestedVirtualizationProblem();
}

QList<VZBridgedNetworkInterfaceInfo> VZHostSupport::bridgedInterfaces()
{
    {
        std::lock_guard lock(factsMutex());
        if (facts().bridgedInterfaces)
            return *facts().bridgedInterfaces;
    }
    return hostBridgeableInterfaces();
}

bool VZHostSupport::isWirelessInterface(const QString &sysClassNet, const QString &name)
{
    const QString folder = sysClassNet + u'/' + name;
    return QFileInfo(folder + QStringLiteral("/wireless")).isDir()
        || QFileInfo::exists(folder + QStringLiteral("/phy80211"));
}

VZHostSupport::Override::Override(Facts replacement)
{
    std::lock_guard lock(factsMutex());
    // std::exchange installs the replacement and keeps the old facts in one locked step, so no
    // reader sees a half-swapped value.
    m_previous = std::exchange(facts(), std::move(replacement));
}

VZHostSupport::Override::~Override()
{
    std::lock_guard lock(factsMutex());
    facts() = std::move(m_previous);
}

} // namespace halvane
