#pragma once

#include "models/LinuxDistribution.h"

#include <QList>
#include <QString>
#include <QUrl>

namespace halvane {

// One entry of the fixed catalogue of cloud images Halvane downloads: an installed ARM64
// system in a qcow2 file that cloud-init configures on first boot.
struct LinuxCloudImage
{
    // Which distribution the image belongs to; its raw value names the cache folder.
    LinuxDistribution distribution = LinuxDistribution::ubuntu;
    // The distribution's download root (https, ending in "/").
    QUrl officialRoot;
    // The release folder below the root, without a "/" at either end.
    QString releasePath;
    // The image's file name: in the release folder, in the checksum list and in the cache.
    QString fileName;
    // The published checksum list that must list `fileName`.
    QUrl checksumURL;
    // The release as users see it.
    QString releaseLabel;
    // Whether a user-configured cloud-image mirror may stand in for `officialRoot`.
    bool acceptsMirror = false;

    bool operator==(const LinuxCloudImage &) const = default;

    // root + releasePath + "/" + fileName.
    QUrl downloadURL(const QUrl &root) const;
    QUrl downloadURL() const { return downloadURL(officialRoot); }

    static const LinuxCloudImage &ubuntu2404();
    static const LinuxCloudImage &debian13();
    static const LinuxCloudImage &fedora44();
    // The three entries, in that order.
    static QList<LinuxCloudImage> catalogue();
};

} // namespace halvane
