#pragma once

#include <optional>

namespace halvane {

// Whether this host can run virtual machines at all (the framework's class-level
// "isSupported"). Every Linux host can: the QEMU backend runs guests with KVM where it is
// usable and with TCG where not. Tests switch the answer to reach the unsupported branch.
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
