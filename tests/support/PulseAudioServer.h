#pragma once

// A private PulseAudio server for tests: Debian's pulseaudio daemon in the foreground, with
// a null sink (no sound hardware is needed) and its native protocol on a socket of the
// test's own folder, as "<runtime>/pulse/native" of a desktop session. Clients connect
// without a cookie. The server is killed and waited for when the object goes.

#include "support/QemuPeers.h"

#include <QStringList>

namespace halvane::test {

class PulseAudioServer final : public ChildPeer
{
public:
    // The daemon, or an empty text when pulseaudio is not installed.
    static QString program();

    // Starts the server with `runtime` as its XDG_RUNTIME_DIR; returns once the socket
    // accepts connections. False (see errorText()) when it does not come up.
    bool start(const QString &runtime);
    QString socketPath() const { return m_runtime + QStringLiteral("/pulse/native"); }
    QString errorText() const { return m_error; }

    // The names of the programs connected now, as pactl lists them.
    QStringList clientNames();

private:
    QString m_runtime;
    QString m_error;
};

} // namespace halvane::test
