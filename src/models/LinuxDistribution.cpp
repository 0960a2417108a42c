#include "models/LinuxDistribution.h"

namespace halvane {

QString rawValue(LinuxDistribution distribution)
{
    switch (distribution) {
    case LinuxDistribution::ubuntu: return QStringLiteral("ubuntu");
    case LinuxDistribution::debian: return QStringLiteral("debian");
    case LinuxDistribution::fedora: return QStringLiteral("fedora");
    case LinuxDistribution::alpine: return QStringLiteral("alpine");
    }
    return {};
}

std::optional<LinuxDistribution> linuxDistributionFromString(const QString &text)
{
    for (LinuxDistribution distribution : allLinuxDistributions) {
        if (rawValue(distribution) == text)
            return distribution;
    }
    return std::nullopt;
}

} // namespace halvane
