/*
 * Runs a Python script that uses GLib's D-Bus, either as a one-shot oracle fed lines on its
 * standard input or as a long-lived server on one end of a Unix socket pair. glibPython checks
 * once per process whether python3 can import Gio and caches the answer; the server start returns
 * false when that answer is empty. The server inherits only its own socket end across exec and
 * prints "ready" once loaded, after which the test takes the other end with takeClientSocket.
 */
#include "support/GlibDBusPeer.h"

#include <QFile>
#include <QProcess>
#include <QtDebug>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane::test {

namespace {

QString scriptPath()
{
    // HALVANE_TEST_DATA_DIR is a string macro from the build, joined to the literal by
    // adjacent-literal concatenation.
    return QStringLiteral(HALVANE_TEST_DATA_DIR "/dbus/glib_peer.py");
}

} // namespace

QString glibPython()
{
    // A static local is initialized once, so the probe runs only on the first call and later calls
    // return the cached path or the cached empty string.
    static const QString program = [] {
        const QString python = QStringLiteral("/usr/bin/python3");
        if (!QFile::exists(python))
            return QString();
        QProcess probe;
        probe.start(python, {QStringLiteral("-c"),
                             QStringLiteral("import gi; gi.require_version('Gio', '2.0'); "
                                            "from gi.repository import Gio")});
        // A timeout or any non-zero exit (for instance when the Gio bindings cannot be imported)
        // caches an empty result.
        if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
            return QString();
        return python;
    }();
    return program;
}

QList<QByteArray> runGlibOracle(const QString &mode, const QList<QByteArray> &lines)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // With no usable python the program is empty, the start fails and waitForStarted gives false,
    // so the result is an empty list.
    process.start(glibPython(), {scriptPath(), mode});
    if (!process.waitForStarted(10000))
        return {};
    for (const QByteArray &line : lines)
        process.write(line + '\n');
    // Closing stdin lets the script see the end of its input; without it the script would keep
    // waiting and the wait below would run out.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning().noquote() << "glib_peer.py" << mode << "failed:"
                             << process.readAllStandardError();
        return {};
    }
    // Output that ends in a newline splits into a trailing empty element, dropped below: "a\nb\n"
    // gives ["a","b",""], then ["a","b"].
    QList<QByteArray> output = process.readAllStandardOutput().split('\n');
    if (!output.isEmpty() && output.last().isEmpty())
        output.removeLast();
    return output;
}

bool GlibDBusServer::start(bool anonymous)
{
    if (glibPython().isEmpty())
        return false;
    int pair[2];
    // With SOCK_CLOEXEC neither end survives exec; the child hook clears the flag on the server's
    // end only.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    const int serverEnd = pair[1];
    QStringList arguments{scriptPath(), QStringLiteral("serve"), QString::number(serverEnd)};
    if (anonymous)
        arguments << QStringLiteral("anonymous");
    // The server's end alone crosses exec.
    const bool started = startProcess(glibPython(), arguments,
                                      QProcessEnvironment::systemEnvironment(),
                                      [serverEnd] { ::fcntl(serverEnd, F_SETFD, 0); });
    ::close(serverEnd);
    // By now the parent has closed its copy of the server's end, so only the child holds it; on
    // failure the client's end is closed as well.
    if (!started) {
        ::close(pair[0]);
        return false;
    }
    // Ready once Python has loaded GLib, which alone can outlast a handshake's time limit.
    QProcess &child = process();
    // The loop ends once a whole line is buffered, or when a 60 s wait brings no data or the
    // process ends.
    while (!child.canReadLine() && child.waitForReadyRead(60000)) {
    }
    // Anything but "ready", including an empty read after a timeout, counts as a failed start.
    if (child.readLine().trimmed() != "ready") {
        ::close(pair[0]);
        return false;
    }
    m_clientSocket = pair[0];
    return true;
}

int GlibDBusServer::takeClientSocket()
{
    // The descriptor is handed over and -1 left behind, so a second call gives -1 and closing it
    // is up to the caller.
    return std::exchange(m_clientSocket, -1);
}

} // namespace halvane::test
