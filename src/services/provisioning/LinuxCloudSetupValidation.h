#pragma once

#include "models/LinuxCloudSetupRequest.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace halvane {

// Rules for the account, host name and package mirror of a VM made from a Linux cloud image.
// The creation wizard shows the messages as the user types; the creation service and the
// setup store check again. Pure functions, callable from any thread; messages follow the
// current locale.
namespace LinuxCloudSetupValidation {

// The 30 account names a Linux system or cloud image keeps for itself.
const QSet<QString> &reservedUsernames();

// The message of the first rule the user name breaks, or nothing. Spaces and tabs around the
// name are ignored (the wizard trims them); a line break is never accepted.
std::optional<QString> usernameProblem(const QString &name);

// The longest password, in UTF-8 bytes, that the guest's crypt(3) hashes: it refuses 512 bytes
// and more, so a longer one would make an account that can never log in.
inline constexpr qsizetype maximumPasswordBytes = 511;

// The message of the first rule the password breaks, or nothing: it must not be empty, must
// hold no control or format character and must fit in maximumPasswordBytes. Spaces are fine.
std::optional<QString> passwordProblem(const QString &password);

// A host name made from a VM's display name: lower-case ASCII letters and digits, every run
// of other characters one "-", no "-" at either end, at most 63 characters; "halvane-vm" when
// nothing is left.
QString hostnameFromVMName(const QString &vmName);

// The mirror's URL when `text` (trimmed of white space and line breaks) is an https URL with
// a host and without user, password, query or fragment; nothing otherwise.
std::optional<QUrl> packageMirror(const QString &text);

// An RFC 1123 host name: dot-separated labels of 1 to 63 ASCII letters, digits and hyphens,
// no hyphen at either end of a label, at most 253 characters in all.
bool isValidHostname(const QString &hostname);

// Why a stored request must not reach a guest's first boot, or nothing: the user name
// exactly as stored must pass usernameProblem() (no spaces around it), the host name must be
// valid, and a package mirror, when set, must be accepted by packageMirror(). For logs.
std::optional<QString> requestProblem(const LinuxCloudSetupRequest &request);

} // namespace LinuxCloudSetupValidation

} // namespace halvane
