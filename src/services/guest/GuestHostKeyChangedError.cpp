/*
 * Builds the translated, user-facing texts of the host-key error from the VM name and known-hosts
 * path that the error holds.
 */
#include "services/guest/GuestHostKeyChangedError.h"

#include <QCoreApplication>

namespace halvane {

QString GuestHostKeyChangedError::errorDescription() const
{
    // The text is translated under the class name as context, and the VM name fills %1 after
    // translation, so every translation must keep that placeholder.
    return QCoreApplication::translate("GuestHostKeyChangedError",
                                       "The SSH host key of \"%1\" is not the one Halvane saw the "
                                       "first time it connected, so Halvane did not connect.")
        .arg(m_vmName);
}

QString GuestHostKeyChangedError::recoverySuggestion() const
{
    // %1 becomes the known-hosts path, which is the file the user can delete by hand to forget the
    // recorded key.
    return QCoreApplication::translate(
               "GuestHostKeyChangedError",
               "This is expected after reinstalling the guest or its SSH server, or after "
               "restoring a snapshot taken before SSH was set up. It can also mean another "
               "machine now answers at this address. If you expected the change, forget the "
               "saved key (MCP tool reset_ssh_host_key, or delete %1) and try again.")
        .arg(m_knownHostsPath);
}

} // namespace halvane
