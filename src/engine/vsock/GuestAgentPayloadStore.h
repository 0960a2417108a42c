#pragma once

#include "core/async/Task.h"

#include <QString>
#include <QUuid>

namespace halvane {

// Where the guest agent payload is staged on the host. Every Linux VM gets a folder of its
// own, so one guest's share never shows another's files, and the engine offers that folder
// to the guest read-only under the tag "halvane-agent".
namespace GuestAgentPayloadStore {

// The tag the guest mounts the staging folder by.
inline const QString shareTag = QStringLiteral("halvane-agent");

inline const QString stagingFolderName = QStringLiteral("GuestAgent");

// The application's data folder (…/Halvane), created when missing. Throws FileError when it
// cannot be made.
QString baseDirectory();

// base/GuestAgent/<VM identifier in upper case>; computed only.
QString stagingFolder(const QUuid &vmID);

// Writes the payload into the VM's staging folder (made 0700) and returns the folder's
// path. Rewritten at every start, so a guest always sees this build's agent. Throws
// FileError.
QString stage(const QUuid &vmID);

// Removes the VM's staging folder with everything in it; failures are ignored.
void removeStaging(const QUuid &vmID);

inline const QString discFolderName = QStringLiteral("GuestAgentDiscs");
inline const QString discVolumeName = QStringLiteral("HALVANE-AGENT");
// Debian's xorriso (package xorriso).
inline const QString imageTool = QStringLiteral("/usr/bin/xorriso");

// base/GuestAgentDiscs/halvane-agent-<VM identifier in upper case>.iso; computed only.
QString installerDiscPath(const QUuid &vmID);

// Stages the VM's payload afresh and builds the installer disc at `discPath`: an ISO 9660
// image with a Joliet tree, both named "HALVANE-AGENT", holding the three files at its root.
// The disc is built beside its place and moved there only when complete, so a failed build
// keeps the previous disc. Throws FileError for staging and folders, PlatformError when the
// tool cannot start, HalvaneError::invalidConfiguration ("Could not build the guest agent
// disc: …" with the tool's error text) when it fails. `tool` is for tests.
Task<void> makeInstallerDisc(QString discPath, QUuid vmID, QString tool = imageTool);

} // namespace GuestAgentPayloadStore

} // namespace halvane
