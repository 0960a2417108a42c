/*
 * Keeps one process-wide emulator provider behind a mutex. installEmulatorProvider replaces it,
 * and emulatorProvider returns a copy, so a caller keeps the provider it got even if another is
 * installed later.
 */
#include "platform/virtualization/VZMachineBackend.h"

#include <mutex>

namespace halvane {

namespace {

std::mutex &vzEmulatorProviderMutex()
{
    static std::mutex mutex;
    return mutex;
}

VZMachineBackend::EmulatorProvider &vzEmulatorProvider()
{
    static VZMachineBackend::EmulatorProvider provider;
    return provider;
}

} // namespace

void VZMachineBackend::installEmulatorProvider(EmulatorProvider provider)
{
    std::lock_guard lock(vzEmulatorProviderMutex());
    vzEmulatorProvider() = std::move(provider);
}

VZMachineBackend::EmulatorProvider VZMachineBackend::emulatorProvider()
{
    std::lock_guard lock(vzEmulatorProviderMutex());
    return vzEmulatorProvider();
}

} // namespace halvane
