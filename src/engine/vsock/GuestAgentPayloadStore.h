#pragma once

#include <QString>
#include <QUuid>

namespace halvane {

// Where the guest agent payload is staged on the host. Every Linux VM gets a folder of its
// own, so one guest's share never shows another's files, and the engine offers that folder
// to the guest read-only under the virtiofs tag "halvane-agent".
namespace GuestAgentPayloadStore {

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

} // namespace GuestAgentPayloadStore

} // namespace halvane
