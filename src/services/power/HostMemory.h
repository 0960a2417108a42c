#pragma once

#include <QString>

#include <optional>

namespace halvane {

// The host's memory as the creation wizard's advice needs it; byte counts.
struct HostMemorySnapshot
{
    quint64 physicalBytes = 0;
    // What the kernel could give a new guest without swapping ("MemAvailable"), never more
    // than the physical memory.
    quint64 availableBytes = 0;
    quint64 swapUsedBytes = 0;

    bool operator==(const HostMemorySnapshot &) const = default;
};

class HostMemoryProbing
{
public:
    virtual ~HostMemoryProbing() = default;
    virtual std::optional<HostMemorySnapshot> currentSnapshot() const = 0;
};

// Reads /proc/meminfo (or a fixture file of the same format). Stateless; safe from any thread.
class SystemHostMemoryProbe final : public HostMemoryProbing
{
public:
    explicit SystemHostMemoryProbe(QString meminfoPath = QStringLiteral("/proc/meminfo"));
    // Nothing when the file cannot be read or lacks MemTotal, MemAvailable, SwapTotal or
    // SwapFree.
    std::optional<HostMemorySnapshot> currentSnapshot() const override;

    // The parser behind currentSnapshot(), for the tests of the file format.
    static std::optional<HostMemorySnapshot> parse(const QByteArray &meminfo);

private:
    QString m_path;
};

namespace HostMemoryAdvisor {

struct Advisory
{
    bool isSevere = false; // shown in red; otherwise orange
    QString message;

    bool operator==(const Advisory &) const = default;
};

// Advice on giving `guestMemoryBytes` to a new VM on a host in `snapshot`'s state; nothing
// when the host has room to spare.
std::optional<Advisory> advisory(quint64 guestMemoryBytes, const HostMemorySnapshot &snapshot);

} // namespace HostMemoryAdvisor

} // namespace halvane
