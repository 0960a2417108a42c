// Feeds arbitrary text to the DHCP lease file reader (dnsmasq lines and key=value blocks) and
// to the address lookup over it.

#include "engine/network/DHCPLeaseResolver.h"
#include "engine/network/GuestIPResolver.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<DHCPLeaseResolver::Lease> leases = DHCPLeaseResolver::leases(text);
    for (const DHCPLeaseResolver::Lease &lease : leases)
        (void)DHCPLeaseResolver::normalizedMAC(lease.hardwareAddress);
    (void)GuestIPResolver::resolve(QStringLiteral("52:54:00:12:34:56"),
                                   {{QStringLiteral("10.0.0.9"), QStringLiteral("52:54:00:12:34:56")},
                                    {QStringLiteral("10.0.0.10"), QStringLiteral("52:54:00:12:34:56")}},
                                   leases, std::nullopt);
    return 0;
}
