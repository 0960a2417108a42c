#pragma once

#include "models/LinuxCloudSetupRequest.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

// The two files of a cloud-init NoCloud seed: "user-data" (a "#cloud-config" YAML document)
// and "meta-data". Every value that comes from the user or the caller is written as a
// double-quoted scalar made by json(), so no name, path or command can break the document.
// Pure functions.
namespace CloudInitSeed {

// `text` as a JSON string literal that is also a valid double-quoted YAML scalar: quote,
// backslash and control characters escaped, "/" left alone, and characters YAML does not
// allow in a document, or would fold as line breaks (DEL, C1 controls, U+2028, U+2029,
// U+FFFE, U+FFFF), escaped as \uXXXX. Everything else as it is.
QString json(const QString &text);

// The "user-data" text for the request, the account's "$6$" password hash and an optional
// OpenSSH public-key line (trimmed before use). The account gets the desktop profile's
// administrator group; without a desktop a netplan file makes every "en*" interface take a
// DHCPv4 address. With a desktop the profile's packages are installed, the display manager's
// configuration (automatic login when asked) is written once they are, and the guest
// reboots at the end. With `installsGuestAgent` the first boot mounts the "halvane-agent"
// share and runs its "install.sh" only when it and the agent program match this build's
// SHA-256 digests. The last step writes the completion stamp
// "/var/lib/halvane/setup-complete".
QString userData(const LinuxCloudSetupRequest &request, const QString &passwordHash,
                 const std::optional<QString> &publicKey);

// "instance-id" (the VM identifier, lower case) and "local-hostname". The instance is the
// VM, so cloud-init's once-per-instance steps run once per VM however often the seed is
// attached.
QString metaData(const QUuid &instanceID, const QString &hostname);

// The shell command of the guest agent step, before quoting.
QString agentCommand();

} // namespace CloudInitSeed

} // namespace halvane
