/*
 * Runs a private pulseaudio daemon as a ChildPeer child and queries it. start() makes a home
 * folder and a pulse folder under the runtime folder, launches the daemon with an environment that
 * points there, and polls the unix socket until it accepts. clientNames() then asks pactl, through
 * the same socket, which clients are connected. start() must come first, because socketPath() is
 * built from the runtime folder it records.
 */
#include "support/PulseAudioServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>

namespace halvane::test {

QString PulseAudioServer::program()
{
    // Only this fixed path is checked; an empty result makes start() fail without launching
    // anything.
    return QFileInfo::exists(QStringLiteral("/usr/bin/pulseaudio")) ? QStringLiteral("/usr/bin/pulseaudio") : QString();
}

bool PulseAudioServer::start(const QString &runtime)
{
    m_runtime = runtime;
    const QString home = QDir(runtime).filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    QDir().mkpath(QDir(runtime).filePath(QStringLiteral("pulse")));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(home).filePath(QStringLiteral(".config")));
    // Dropping these keeps the daemon from picking up the host session's sound server or bus.
    environment.remove(QStringLiteral("PULSE_SERVER"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    const QStringList arguments{
        QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
        QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-target=stderr"),
        QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socketPath()),
        QStringLiteral("-L"), QStringLiteral("module-null-sink")};
    if (program().isEmpty() || !startProcess(program(), arguments, environment, {}, QProcess::SeparateChannels)) {
        m_error = QStringLiteral("pulseaudio did not start");
        return false;
    }
    // Polls for up to 20 s. Each round tries to connect for 200 ms, then sleeps 50 ms. The loop
    // also stops as soon as the process has exited, and the daemon's standard error then becomes
    // the error text.
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && isRunning()) {
        QLocalSocket probe;
        probe.connectToServer(socketPath());
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("pulseaudio did not listen: ") + QString::fromUtf8(process().readAllStandardError());
    return false;
}

QStringList PulseAudioServer::clientNames()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("-s"), QStringLiteral("unix:") + socketPath(),
                                          QStringLiteral("list"), QStringLiteral("clients"), QStringLiteral("short")});
    // If pactl does not finish within 10 s, the result is an empty list, the same as having no
    // clients.
    if (!pactl.waitForFinished(10000))
        return {};
    QStringList names;
    for (const QByteArray &line : pactl.readAllStandardOutput().split('\n')) {
        // Short listings are tab-separated, and the third field is the name. Lines with fewer
        // fields, such as the empty one after the final newline, are skipped.
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() >= 3)
            names << QString::fromUtf8(fields.at(2)).trimmed();
    }
    return names;
}

} // namespace halvane::test
