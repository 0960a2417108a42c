#pragma once

#include <optional>

namespace halvane {

// Whether this host can run virtual machines at all (the framework's class-level
// "isSupported"): QEMU for ARM64 and its UEFI firmware are installed. With them every Linux
// host can, with KVM where it is usable and in emulation where not. Reads the file system
// (cheap). Tests switch the answer.
class VZVirtualMachineSupport
{
public:
    static bool isSupported();

    // Replaces the answer until destroyed (tests).
    class Override
    {
    public:
        explicit Override(bool supported);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        std::optional<bool> m_previous;
    };
};

} // namespace halvane
