#pragma once

#include <QString>

#include <optional>

namespace halvane {

// The Linux distributions of the installer catalogue, in catalogue order.
enum class LinuxDistribution { ubuntu, debian, fedora, alpine };

inline constexpr LinuxDistribution allLinuxDistributions[] = {
    LinuxDistribution::ubuntu, LinuxDistribution::debian, LinuxDistribution::fedora,
    LinuxDistribution::alpine};

QString rawValue(LinuxDistribution distribution);
std::optional<LinuxDistribution> linuxDistributionFromString(const QString &text);

} // namespace halvane
