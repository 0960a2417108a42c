#include "engine/qemu/QEMUHostProfile.h"

#include "core/host/HostCapabilities.h"
#include "core/process/ProcessRunner.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSysInfo>

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace halvane {

namespace {

struct ProbeKey
{
    QString path;
    qint64 size = 0;
    qint64 changed = 0;
    bool operator==(const ProbeKey &) const = default;
};

size_t qHash(const ProbeKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.path, key.size, key.changed);
}

std::mutex probeMutex;
QHash<ProbeKey, QEMUHostProfile> &probes()
{
    static QHash<ProbeKey, QEMUHostProfile> table;
    return table;
}

// The first word of each non-empty line after the heading line.
QStringList firstWords(const QByteArray &output)
{
    QStringList words;
    const QList<QByteArray> lines = output.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype end = line.indexOf(' ');
        const QString word = QString::fromLatin1(end < 0 ? line : line.left(end));
        // Names are plain identifiers; anything else is not a listing line.
        static const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
        if (name.match(word).hasMatch())
            words.append(word);
    }
    return words;
}

bool pulseServerReachable(const QProcessEnvironment &environment)
{
    if (!environment.value(QStringLiteral("PULSE_SERVER")).isEmpty())
        return true;
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    return !runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("pulse/native")));
}

Task<QByteArray> helpOutput(QString emulator, QString option)
{
    ProcessRequest request;
    request.program = emulator;
    request.arguments = {option, QStringLiteral("help")};
    request.timeout = Milliseconds(20000);
    request.outputLimit = 1024 * 1024;
    const ProcessResult result = co_await runProcess(std::move(request));
    co_return result.succeeded() ? result.standardOutput : QByteArray();
}

} // namespace

QString QEMUHostProfile::machineTypeFor(const QString &requested) const
{
    if (machineTypes.isEmpty() || machineTypes.contains(requested))
        return requested;
    static const QRegularExpression versioned(
        QRegularExpression::anchoredPattern(QStringLiteral("virt-(\\d+)\\.(\\d+)")));
    QString newest;
    int newestMajor = -1;
    int newestMinor = -1;
    for (const QString &type : machineTypes) {
        const QRegularExpressionMatch match = versioned.match(type);
        if (!match.hasMatch())
            continue;
        const int major = match.captured(1).toInt();
        const int minor = match.captured(2).toInt();
        if (major > newestMajor || (major == newestMajor && minor > newestMinor)) {
            newest = type;
            newestMajor = major;
            newestMinor = minor;
        }
    }
    return newest.isEmpty() ? QStringLiteral("virt") : newest;
}

QStringList QEMUHostProfile::parseMachineList(const QByteArray &output)
{
    return firstWords(output);
}

QStringList QEMUHostProfile::parseAudioDriverList(const QByteArray &output)
{
    return firstWords(output);
}

Task<QEMUHostProfile> QEMUHostProfile::probe(QString emulator, QProcessEnvironment environment)
{
    const QFileInfo info(emulator);
    const ProbeKey key{info.absoluteFilePath(), info.size(),
                       info.lastModified().toMSecsSinceEpoch()};
    {
        std::lock_guard lock(probeMutex);
        const auto found = probes().constFind(key);
        if (found != probes().constEnd())
            co_return *found;
    }

    QEMUHostProfile profile;
    // The same answer the diagnostics and onboarding give about acceleration.
    if (HostCapabilities::current()->acceleratesGuests()) {
        profile.accelerator = Kvm;
        profile.cpuModel = QStringLiteral("host");
    }
    const QByteArray machines = co_await helpOutput(emulator, QStringLiteral("-machine"));
    profile.machineTypes = parseMachineList(machines);
    const QByteArray audio = co_await helpOutput(emulator, QStringLiteral("-audiodev"));
    if (parseAudioDriverList(audio).contains(PulseAudio) && pulseServerReachable(environment))
        profile.audioDriver = PulseAudio;

    // Only a complete answer is kept: an emulator that could not be asked is asked again.
    if (!profile.machineTypes.isEmpty()) {
        std::lock_guard lock(probeMutex);
        probes().insert(key, profile);
    }
    co_return profile;
}

void QEMUHostProfile::forgetProbes()
{
    std::lock_guard lock(probeMutex);
    probes().clear();
}

} // namespace halvane
