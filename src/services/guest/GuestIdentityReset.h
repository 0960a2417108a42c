#pragma once

#include "engine/VMBundle.h"
#include "models/RecordValueTypes.h"

#include <QString>

namespace halvane {

// The host side of giving a copied Linux guest its own machine ID: a marker file in the VM
// bundle that holds a token, and the shell script that does the work inside the guest.
// Cloning and backup restore mark the new bundle; the lifecycle core runs the script at the
// guest's next start (GuestIdentityResetProcedure.h) and clears the marker once it reported
// success. The token goes into the guest's stamp file, so running the script again with the
// same token renews the network but keeps the ID.
//
// Stateless; the file operations block briefly and may run on any thread.
namespace GuestIdentityReset {

inline const QString LogCategory = QStringLiteral("GuestIdentityReset");
// Printed by the script as its last line when it finished.
inline const QString successSentinel = QStringLiteral("halvane-guest-identity-reset-ok");
// The guest's record of the last token it acted on.
inline const QString stampPath = QStringLiteral("/var/lib/halvane/guest-identity-reset");
inline constexpr int maximumTokenLength = 64;

// 1 to 64 characters, each an ASCII letter, an ASCII digit or a hyphen. Only such a token
// ever reaches the script, where it stands unquoted.
bool isValidToken(const QString &text);

// A new token: the upper-case text form of a random UUID.
QString makeToken();

// The marker's path inside `bundle`.
QString markerPath(const VMBundle &bundle);

// Linux guests: writes a new token into the marker atomically, replacing an earlier one
// (the file system's error is thrown). Other systems: clear(), so their copies never carry
// a marker.
void markPending(const VMBundle &bundle, VMOSType os);

// Nothing without a marker. Otherwise its text trimmed of white space and line breaks when
// that is a valid token; an unreadable or invalid marker gives a fresh token instead (not
// written back, so each call gives another one), and a reset still happens.
std::optional<QString> pendingToken(const VMBundle &bundle);

// Removes the marker; a missing file and every other failure are ignored.
void clear(const VMBundle &bundle);

// The script run in the guest for `token`, which must be valid (isValidToken); lines joined
// by line feeds, none after the last. Exit statuses: 0 done (last output line the success
// sentinel), 10 no new ID from the kernel, 11 the ID is not 32 characters, 12 writing or
// moving /etc/machine-id failed, 13 writing /var/lib/dbus/machine-id failed, 14 recording the
// token failed, 20 or 21 restarting systemd-networkd or NetworkManager failed.
QString script(const QString &token);

} // namespace GuestIdentityReset

} // namespace halvane
