#pragma once

#include "core/async/Task.h"

#include <QString>
#include <QUuid>

namespace halvane {

// One ed25519 key pair per VM for logging in to its guest over SSH. The folder is
// …/Halvane/GuestKeys/<VM identifier in upper case> (0700) and holds "id_ed25519" (0600),
// "id_ed25519.pub" and the VM's "known_hosts" (see GuestHostKeyStore).
namespace GuestKeyStore {

struct KeyPair
{
    // Path of "id_ed25519".
    QString privateKeyPath;
    // The public key line, trimmed.
    QString publicKey;

    bool operator==(const KeyPair &) const = default;
};

inline const QString keysFolderName = QStringLiteral("GuestKeys");
inline const QString privateKeyFileName = QStringLiteral("id_ed25519");
inline const QString publicKeyFileName = QStringLiteral("id_ed25519.pub");
inline const QString sshKeygenProgram = QStringLiteral("/usr/bin/ssh-keygen");

// The VM's folder; not created. Throws FileError when the application's data folder cannot
// be made.
QString directory(const QUuid &vmID);

// "halvane-" and the first eight characters of the VM identifier in upper case.
QString keyComment(const QUuid &vmID);

// The VM's key pair: the one on disk when both files are there and the public key is not
// blank, else a new pair made with ssh-keygen (any old files are deleted first). Throws
// FileError, PlatformError when ssh-keygen cannot be started, and HalvaneError::
// vmStartupFailed when it fails ("Could not create an SSH key for this VM: …") or leaves a
// blank public key. Runs the tool without blocking the calling thread. Two calls for a VM
// without keys, at the same moment, may both generate; the later pair wins.
Task<KeyPair> keyPair(QUuid vmID, QString program = sshKeygenProgram);

// Deletes the VM's folder (keys and known hosts); never fails.
void discardKeys(const QUuid &vmID);

} // namespace GuestKeyStore

} // namespace halvane
