/*
 * Builds the three catalogue entries once each, as function-local statics, and joins a release
 * folder and a file name onto any download root, whether the official one or a mirror.
 */
#include "services/provisioning/LinuxCloudImage.h"

namespace halvane {

QUrl LinuxCloudImage::downloadURL(const QUrl &root) const
{
    QString base = root.toString();
    // A root without a final "/" gets one, so roots written with and without the trailing slash
    // give the same address.
    if (!base.endsWith(u'/'))
        base += u'/';
    return QUrl(base + releasePath + u'/' + fileName);
}

const LinuxCloudImage &LinuxCloudImage::ubuntu2404()
{
    // Built on the first call and kept for the program's lifetime, so the returned reference stays
    // valid.
    static const LinuxCloudImage image{
        LinuxDistribution::ubuntu,
        QUrl(QStringLiteral("https://cloud-images.ubuntu.com/")),
        QStringLiteral("releases/noble/release"),
        QStringLiteral("ubuntu-24.04-server-cloudimg-arm64.img"),
        QUrl(QStringLiteral("https://cloud-images.ubuntu.com/releases/noble/release/SHA256SUMS")),
        QStringLiteral("Ubuntu 24.04 LTS"),
        true};
    return image;
}

const LinuxCloudImage &LinuxCloudImage::debian13()
{
    static const LinuxCloudImage image{
        LinuxDistribution::debian,
        QUrl(QStringLiteral("https://cloud.debian.org/")),
        QStringLiteral("images/cloud/trixie/latest"),
        QStringLiteral("debian-13-generic-arm64.qcow2"),
        QUrl(QStringLiteral("https://cloud.debian.org/images/cloud/trixie/latest/SHA512SUMS")),
        QStringLiteral("Debian 13"),
        false};
    return image;
}

const LinuxCloudImage &LinuxCloudImage::fedora44()
{
    static const LinuxCloudImage image{
        LinuxDistribution::fedora,
        QUrl(QStringLiteral("https://download.fedoraproject.org/")),
        QStringLiteral("pub/fedora/linux/releases/44/Cloud/aarch64/images"),
        QStringLiteral("Fedora-Cloud-Base-Generic-44-1.7.aarch64.qcow2"),
        QUrl(QStringLiteral("https://dl.fedoraproject.org/pub/fedora/linux/releases/44/Cloud/"
                            "aarch64/images/Fedora-Cloud-44-1.7-aarch64-CHECKSUM")),
        QStringLiteral("Fedora 44"),
        false};
    return image;
}

QList<LinuxCloudImage> LinuxCloudImage::catalogue()
{
    // Copies of the three entries, so callers may change the list without touching the statics.
    return {ubuntu2404(), debian13(), fedora44()};
}

} // namespace halvane
