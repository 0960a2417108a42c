#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace halvane {

// The Linux distributions whose ARM64 installer images Halvane can fetch by itself, in
// catalogue order (the order of the wizard's cards). The raw value is how a distribution is
// stored and names its folder in the installer cache.
enum class LinuxDistribution { ubuntu, debian, fedora, alpine };

inline constexpr LinuxDistribution allLinuxDistributions[] = {
    LinuxDistribution::ubuntu, LinuxDistribution::debian, LinuxDistribution::fedora,
    LinuxDistribution::alpine};

QString rawValue(LinuxDistribution distribution);
// Only the four lower-case raw values; anything else gives nothing.
std::optional<LinuxDistribution> linuxDistributionFromString(const QString &text);

// The distribution's own name ("Ubuntu"); not translated, since other texts embed it.
QString displayName(LinuxDistribution distribution);
// The release the wizard's texts name ("24.04 LTS"), whatever the download resolves later.
QString releaseLabel(LinuxDistribution distribution);
// The card's one-line summary, in the current locale.
QString subtitle(LinuxDistribution distribution);
// What choosing the distribution will download, in the current locale.
QString installerDescription(LinuxDistribution distribution);

// Where one pinned release publishes its installer images and how they are named.
struct LinuxPinnedRelease
{
    // Release directory listings to try, primary first; each holds the ISOs and the
    // checksum list.
    QList<QUrl> directoryURLs;
    // Matches the file name of an acceptable installer ISO of any point release.
    QString isoFileNamePattern;
    // The checksum list's file name in the same directory, given the ISO's file name.
    std::function<QString(const QString &isoFileName)> checksumFileName;
};

// Ubuntu 24.04 live server, Debian 13 netinst, Fedora 44 Workstation Live and Alpine 3.24
// virt, all for ARM64. A new value on each call.
LinuxPinnedRelease pinnedRelease(LinuxDistribution distribution);

} // namespace halvane
