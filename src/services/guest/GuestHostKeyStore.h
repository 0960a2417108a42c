#pragma once

#include "services/guest/SSHHostKeyVerification.h"

#include <QUuid>

namespace halvane {

// The known-hosts file of each VM, kept next to its key pair as "known_hosts". Only ssh
// writes it (it records the first key it meets); reset() forgets that key.
namespace GuestHostKeyStore {

inline const QString knownHostsFileName = QStringLiteral("known_hosts");

// The VM's known-hosts path and alias. Makes the VM's key folder (0700) when missing, not
// the file. Throws FileError.
SSHHostKeyVerification verification(const QUuid &vmID);

// Deletes the VM's known-hosts file; true when there was one and it is gone.
bool reset(const QUuid &vmID);

} // namespace GuestHostKeyStore

} // namespace halvane
