/*
 * Reads the kernel's memory table into a byte-count snapshot and turns a planned guest memory size
 * into advice for the creation wizard. currentSnapshot reads the file, capped at 1 MiB, and hands
 * the bytes to parse. parse keeps only "kB" lines, converts them to bytes and needs four keys. Any
 * failure becomes nothing. advisory compares the guest size with available memory and swap in use,
 * checking the severest case first, so it returns at most one message.
 */
#include "services/power/HostMemory.h"

#include "core/files/FileIO.h"
#include "utilities/ByteCountFormatter.h"

#include <QCoreApplication>
#include <QHash>

#include <limits>

namespace halvane {

SystemHostMemoryProbe::SystemHostMemoryProbe(QString meminfoPath) : m_path(std::move(meminfoPath)) {}

std::optional<HostMemorySnapshot> SystemHostMemoryProbe::currentSnapshot() const
{
    // Any exception from reading the file yields nothing, the same result as a file that lacks a
    // required key.
    try {
        return parse(files::read(m_path, 1024 * 1024));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<HostMemorySnapshot> SystemHostMemoryProbe::parse(const QByteArray &meminfo)
{
    // Lines read "Name:   12345 kB"; the kernel reports these four in KiB.
    QHash<QByteArray, quint64> values;
    for (const QByteArray &line : meminfo.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // A negative index (no colon) and zero (an empty name before the colon) both skip the
        // line.
        if (colon <= 0)
            continue;
        // simplified() collapses the padding, so "MemTotal:    16 kB" gives ["16", "kB"]; unitless
        // lines such as counters have one field and are skipped.
        const QList<QByteArray> fields = line.mid(colon + 1).simplified().split(' ');
        if (fields.size() != 2 || fields.at(1) != "kB")
            continue;
        bool ok = false;
        const quint64 kib = fields.at(0).toULongLong(&ok);
        // A value whose byte count would overflow 64 bits is dropped as if absent, so for a
        // required key the whole parse then returns nothing.
        if (!ok || kib > std::numeric_limits<quint64>::max() / 1024)
            continue;
        // QHash::insert replaces, so if a name repeats, its last line wins.
        values.insert(line.left(colon), kib * 1024);
    }
    static const QByteArray required[] = {"MemTotal", "MemAvailable", "SwapTotal", "SwapFree"};
    for (const QByteArray &key : required) {
        if (!values.contains(key))
            return std::nullopt;
    }
    const quint64 physical = values.value("MemTotal");
    // Clamped so availableBytes never exceeds physicalBytes, even when the file reports
    // MemAvailable above MemTotal.
    const quint64 available = std::min(values.value("MemAvailable"), physical);
    const quint64 swapTotal = values.value("SwapTotal");
    const quint64 swapFree = values.value("SwapFree");
    // Example: SwapTotal 2048 kB and SwapFree 512 kB give 1,572,864 bytes used; free above total
    // yields 0 rather than wrapping around.
    return HostMemorySnapshot{physical, available, swapTotal > swapFree ? swapTotal - swapFree : 0};
}

namespace HostMemoryAdvisor {

namespace {

QString gigabytes(quint64 bytes)
{
    // The formatter takes a signed count, so values above the qint64 maximum are clamped to it.
    return ByteCountFormatter::gigabytes(qint64(std::min<quint64>(bytes, std::numeric_limits<qint64>::max())),
                                         ByteCountFormatter::CountStyle::Memory);
}

QString hostMemoryText(const char *source)
{
    return QCoreApplication::translate("HostMemoryAdvisor", source);
}

} // namespace

std::optional<Advisory> advisory(quint64 guestMemoryBytes, const HostMemorySnapshot &snapshot)
{
    const quint64 available = snapshot.availableBytes;
    const quint64 guest = guestMemoryBytes;
    // Equal sizes count as severe too, since nothing would remain for the host.
    if (available <= guest) {
        return Advisory{true, hostMemoryText("This computer has about %1 of memory available right now, less than "
                                   "the %2 this VM asks for. Free up memory before continuing, or "
                                   "the installation may fail partway through.")
                                  .arg(gigabytes(available), gigabytes(guest))};
    }
    // Example: 9 GiB available for an 8 GiB guest leaves 1 GiB, which is not below 1 << 30, so the
    // next check yields the orange warning.
    const quint64 headroom = available - guest;
    if (headroom < (quint64(1) << 30)) {
        return Advisory{true, hostMemoryText("This computer has about %1 of memory available. After giving %2 to "
                                   "the VM, only about %3 would be left for the host system itself — not "
                                   "enough to run reliably. Free up memory first.")
                                  .arg(gigabytes(available), gigabytes(guest), gigabytes(headroom))};
    }
    if (headroom < (quint64(1) << 32)) {
        return Advisory{false, hostMemoryText("This computer has about %1 of memory available. Giving %2 to the "
                                    "VM leaves little for the host system itself, which can make the guest "
                                    "unstable during installation.")
                                   .arg(gigabytes(available), gigabytes(guest))};
    }
    // Reached only with at least 4 GiB of headroom; more than 2 GiB of swap in use still earns a
    // mild warning.
    if (snapshot.swapUsedBytes > (quint64(1) << 31)) {
        return Advisory{false, hostMemoryText("This computer is already swapping (%1 in use). Quitting some apps "
                                    "first makes the installation more reliable.")
                                   .arg(gigabytes(snapshot.swapUsedBytes))};
    }
    return std::nullopt;
}

} // namespace HostMemoryAdvisor

} // namespace halvane
