#pragma once

#include <QString>
#include <QStringList>

namespace halvane {

// The guest-side address of a VM's share server and the batch script
// "Connect-Halvane-Shares.cmd" that maps it to a drive letter. The guest reaches the host's
// file server through QEMU's user-mode network, where the host answers at 10.0.2.2.
namespace WindowsSharesGuestScript {

inline constexpr char fileName[] = "Connect-Halvane-Shares.cmd";

// Tried from Z downwards.
const QStringList &driveLetters();

// "http://10.0.2.2:<port>/<token>/".
QString guestURL(int port, const QString &token);

// The same share in UNC form: "\\10.0.2.2@<port>\<token>".
QString uncPath(int port, const QString &token);

// The script (ASCII, CRLF line ends, ending with a line break).
QString connectScript(int port, const QString &token);

} // namespace WindowsSharesGuestScript

} // namespace halvane
