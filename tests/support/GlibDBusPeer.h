#pragma once

// GLib's D-Bus (through python3-gi) as the oracle and the peer of the D-Bus tests. The
// script is tests/data/dbus/glib_peer.py.

#include "support/QemuPeers.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace halvane::test {

// Debian's python3 with Gio importable; empty when it is not.
QString glibPython();

// Feeds `lines` to the script in `mode` ("read" or "write") in one run and gives its output
// lines; an empty list when the script failed (its error output goes to the test log).
QList<QByteArray> runGlibOracle(const QString &mode, const QList<QByteArray> &lines);

// A GDBus server on one end of a socket pair; the other end is for the client under test.
class GlibDBusServer final : public ChildPeer
{
public:
    // Makes the pair and starts the server on one end. `anonymous` makes the server reject
    // EXTERNAL and accept ANONYMOUS. False when python3-gi is missing or the start failed.
    bool start(bool anonymous = false);
    // The client's end; the caller takes it (once).
    int takeClientSocket();

private:
    int m_clientSocket = -1;
};

} // namespace halvane::test
