#pragma once

#include "core/async/Task.h"
#include "models/LinuxCloudSetupRequest.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

// The cloud-init seed disc of a VM: an ISO 9660 image with Joliet and Rock Ridge trees,
// volume "CIDATA", holding "user-data" and "meta-data" in its root (cloud-init's NoCloud
// source).
//
// Layout below a root folder (normally the application's cache folder, defaultRoot()):
// "hlv-seed/<VM identifier in upper case>/" holds "seed.iso" (0600: it carries the password
// hash) and, only while a disc is being built, the staging folder "src". Every folder on
// that road must be a real folder owned by this user; the ones made here are 0700.
namespace CloudInitSeedDisc {

inline const QString seedsFolderName = QStringLiteral("hlv-seed");
inline const QString stagingFolderName = QStringLiteral("src");
inline const QString discFileName = QStringLiteral("seed.iso");
inline const QString volumeName = QStringLiteral("CIDATA");
// Debian's xorriso (package xorriso).
inline const QString imageTool = QStringLiteral("/usr/bin/xorriso");

// The application's cache folder.
QString defaultRoot();

// root/hlv-seed/<VM identifier in upper case>; computed only.
QString seedFolder(const QUuid &vmID, const QString &root);

// Builds a fresh disc for the VM and returns the path of "seed.iso". Removes whatever an
// earlier build left in the VM's seed folder first, and removes the staging folder on every
// way out, so the clear files never outlive the call. Throws FileError when a folder on the
// road is a symbolic link, belongs to another user or cannot be made, or a file cannot be
// written; PlatformError when the tool cannot be started; HalvaneError::vmStartupFailed
// ("Could not prepare the Linux setup disk: …" with the tool's trimmed standard error) when
// it fails. The tool runs without blocking the calling thread; `tool` is for tests.
Task<QString> make(LinuxCloudSetupRequest request, QString passwordHash,
                   std::optional<QString> publicKey, QUuid vmID, QString root,
                   QString tool = imageTool);

// Removes the VM's seed folder with everything in it; never fails.
void remove(const QUuid &vmID, const QString &root);

} // namespace CloudInitSeedDisc

} // namespace halvane
