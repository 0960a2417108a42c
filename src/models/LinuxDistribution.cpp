/*
 * Supplies the per-distribution texts and download details used when choosing and fetching a Linux
 * installer. Each function switches over the four enumerators, and the trailing empty return only
 * serves values outside them. rawValue gives the stored spellings and linuxDistributionFromString
 * matches them back. User-facing summaries go through QCoreApplication::translate, and
 * pinnedRelease describes where each release's ISOs and checksum lists are found.
 */
#include "models/LinuxDistribution.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Looks up text under the "LinuxDistribution" translation context; when no translation is loaded,
// the source text comes back unchanged.
QString trLinuxDistribution(const char *text)
{
    return QCoreApplication::translate("LinuxDistribution", text);
}

// For distributions whose checksum list has one fixed name in every release directory; the ISO
// name is ignored.
QString sameName(const QString &)
{
    return QStringLiteral("SHA256SUMS");
}

} // namespace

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
    // Walks the catalogue array, so a distribution left out of allLinuxDistributions could never
    // be decoded even though rawValue names it.
    for (LinuxDistribution distribution : allLinuxDistributions) {
        if (rawValue(distribution) == text)
            return distribution;
    }
    return std::nullopt;
}

QString displayName(LinuxDistribution distribution)
{
    switch (distribution) {
    case LinuxDistribution::ubuntu: return QStringLiteral("Ubuntu");
    case LinuxDistribution::debian: return QStringLiteral("Debian");
    case LinuxDistribution::fedora: return QStringLiteral("Fedora");
    case LinuxDistribution::alpine: return QStringLiteral("Alpine");
    }
    return {};
}

QString releaseLabel(LinuxDistribution distribution)
{
    switch (distribution) {
    case LinuxDistribution::ubuntu: return QStringLiteral("24.04 LTS");
    case LinuxDistribution::debian: return QStringLiteral("13");
    case LinuxDistribution::fedora: return QStringLiteral("44");
    case LinuxDistribution::alpine: return QStringLiteral("3.24");
    }
    return {};
}

QString subtitle(LinuxDistribution distribution)
{
    switch (distribution) {
    // Only subtitle and installerDescription are translated; displayName and releaseLabel stay
    // fixed text.
    case LinuxDistribution::ubuntu: return trLinuxDistribution("Recommended for most users");
    case LinuxDistribution::debian: return trLinuxDistribution("Stable, lightweight, long-term support");
    case LinuxDistribution::fedora: return trLinuxDistribution("Newer kernel and desktop experience");
    case LinuxDistribution::alpine: return trLinuxDistribution("Tiny live image — boots in seconds");
    }
    return {};
}

QString installerDescription(LinuxDistribution distribution)
{
    switch (distribution) {
    case LinuxDistribution::ubuntu:
        return trLinuxDistribution("Halvane will download the latest Ubuntu Server ARM64 installer and mount it "
                  "automatically on first boot.");
    case LinuxDistribution::debian:
        return trLinuxDistribution("Halvane will download the latest Debian ARM64 netinst installer and mount it "
                  "automatically on first boot.");
    case LinuxDistribution::fedora:
        return trLinuxDistribution("Halvane will download the latest Fedora Workstation ARM64 installer and mount "
                  "it automatically on first boot.");
    case LinuxDistribution::alpine:
        return trLinuxDistribution("Halvane will download the small official Alpine Linux ARM64 live image (about "
                  "90 MB). It boots straight to a shell — no installation required.");
    }
    return {};
}

LinuxPinnedRelease pinnedRelease(LinuxDistribution distribution)
{
    switch (distribution) {
    case LinuxDistribution::ubuntu:
        // The listing URLs are tried in order, primary first. The pattern is a regular expression,
        // so dots are escaped and [0-9]+ admits any point release, for example
        // ubuntu-24.04.2-live-server-arm64.iso.
        return {{QUrl(QStringLiteral("https://cdimage.ubuntu.com/ubuntu/releases/24.04/release/")),
                 QUrl(QStringLiteral("https://cdimage.ubuntu.com/releases/24.04/release/"))},
                QStringLiteral(R"(ubuntu-24\.04\.[0-9]+-live-server-arm64\.iso)"),
                sameName};
    case LinuxDistribution::debian:
        return {{QUrl(QStringLiteral("https://cdimage.debian.org/debian-cd/current/arm64/iso-cd/")),
                 QUrl(QStringLiteral(
                     "https://cdimage.debian.org/cdimage/archive/latest-oldstable/arm64/iso-cd/"))},
                QStringLiteral(R"(debian-13\.[0-9]+\.[0-9]+-arm64-netinst\.iso)"),
                sameName};
    case LinuxDistribution::fedora:
        return {{QUrl(QStringLiteral("https://download.fedoraproject.org/pub/fedora/linux/releases/"
                                     "44/Workstation/aarch64/iso/")),
                 QUrl(QStringLiteral("https://archives.fedoraproject.org/pub/archive/fedora/linux/"
                                     "releases/44/Workstation/aarch64/iso/"))},
                QStringLiteral(R"(Fedora-Workstation-Live-44-[0-9]+\.[0-9]+\.aarch64\.iso)"),
                [](const QString &iso) -> QString {
                    // Derives the checksum name from the ISO name. For example,
                    // Fedora-Workstation-Live-44-1.5.aarch64.iso loses its prefix and suffix to
                    // leave 44-1.5, giving Fedora-Workstation-44-1.5-aarch64-CHECKSUM. remove
                    // strips every occurrence, not just the first.
                    QString core = iso;
                    core.remove(QStringLiteral("Fedora-Workstation-Live-"));
                    core.remove(QStringLiteral(".aarch64.iso"));
                    return QStringLiteral("Fedora-Workstation-") + core
                           + QStringLiteral("-aarch64-CHECKSUM");
                }};
    case LinuxDistribution::alpine:
        // One directory only, with one checksum file per ISO: alpine-virt-3.24.1-aarch64.iso pairs
        // with alpine-virt-3.24.1-aarch64.iso.sha256.
        return {{QUrl(QStringLiteral("https://dl-cdn.alpinelinux.org/alpine/v3.24/releases/aarch64/"))},
                QStringLiteral(R"(alpine-virt-3\.24\.[0-9]+-aarch64\.iso)"),
                [](const QString &iso) -> QString { return iso + QStringLiteral(".sha256"); }};
    }
    // Outside the four enumerators this gives a release with no URLs, an empty pattern and no
    // checksum function.
    return {};
}

} // namespace halvane
