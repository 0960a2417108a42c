#pragma once

#include <QString>

namespace halvane {

// The batch script "Configure-Halvane-SSH.cmd" that the QEMU engine puts beside the key file on
// the SSH disc: it authorizes the VM's key for the administrators and turns on OpenSSH Server.
// The drivers-disc installer calls it with "/quiet"; users can run it by hand.
namespace WindowsSSHGuestScript {

inline constexpr char fileName[] = "Configure-Halvane-SSH.cmd";

// The key as the script writes it: "ssh-ed25519 <base64>" with any comment dropped, or an
// empty string when the text is not such a key. The key is pasted into a batch line, so
// nothing but the key type and its base64 body may reach it.
QString authorizedKey(const QString &publicKey);

// The script (ASCII, CRLF line ends, no line break after the last line). Throws HalvaneError
// (invalid configuration) when the public key is not an ed25519 OpenSSH key.
QString configureScript(const QString &publicKey);

} // namespace WindowsSSHGuestScript

} // namespace halvane
