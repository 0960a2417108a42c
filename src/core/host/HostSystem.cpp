/*
 * Builds a process-wide HostSystem from HostCapabilities::current() on first use, and lets tests
 * replace it with one made from given facts. The facts are gathered once, when the object is made;
 * current() keeps that object in a mutex-guarded slot, and an Override swaps the slot and puts the
 * previous object back when destroyed.
 */
#include "core/host/HostSystem.h"

#include "core/host/HostCapabilities.h"

#include <mutex>

namespace halvane {

namespace {

std::mutex &currentMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const HostSystem> &currentSlot()
{
    static std::shared_ptr<const HostSystem> slot;
    return slot;
}

} // namespace

HostSystem::HostSystem()
{
    const std::shared_ptr<const HostCapabilities> host = HostCapabilities::current();
    // "aarch64" and "arm64" both become "arm64"; other architectures keep the kernel's name, which
    // may be empty.
    m_facts.architecture = host->isArm64Host() ? QStringLiteral("arm64") : host->architecture();
    m_facts.modelIdentifier = host->hardwareModel();
    if (m_facts.modelIdentifier.isEmpty()) {
        const std::optional<HostCapabilities::OperatingSystem> os = host->operatingSystem();
        // No hardware model falls back to the os-release pretty name, else "Linux".
        m_facts.modelIdentifier = os ? os->prettyName : QStringLiteral("Linux");
    }
    m_facts.processorCount = host->processorCount();
    m_facts.physicalMemory = host->physicalMemory();
}

bool HostSystem::isPlatformAtLeast(int major, int minor) const
{
    // Compares segment by segment: a platformVersion of 14.2 against (14, 0) answers true.
    return QVersionNumber::compare(m_facts.platformVersion, QVersionNumber(major, minor)) >= 0;
}

std::shared_ptr<const HostSystem> HostSystem::current()
{
    std::lock_guard lock(currentMutex());
    auto &slot = currentSlot();
    if (!slot)
        slot = std::make_shared<const HostSystem>();
    return slot;
}

HostSystem::Override::Override(Facts facts)
{
    std::lock_guard lock(currentMutex());
    // Overrides must end in reverse order of creation, since each restores what it replaced.
    m_previous = currentSlot();
    currentSlot() = std::make_shared<const HostSystem>(std::move(facts));
}

HostSystem::Override::~Override()
{
    std::lock_guard lock(currentMutex());
    currentSlot() = m_previous;
}

} // namespace halvane
