/*
 * Works out what a QEMU emulator binary offers a guest by running it with help listings and
 * parsing their output, and finds a PulseAudio server the guest's sound can reach. probe() keeps
 * the emulator's answers in a process-wide table keyed by the binary's absolute path, size and
 * change time, guarded by a mutex, so a changed or replaced binary is asked again. Sound settings
 * are never stored in that table; they are looked up fresh at each probe, after the kept part is
 * copied out. soundServer() tries PULSE_SERVER entries first, then the session's runtime socket,
 * testing Unix sockets with a non-blocking connect. machineTypeFor() maps a requested machine type
 * onto one this emulator lists.
 */
#include "engine/qemu/QEMUHostProfile.h"

#include "core/Directories.h"
#include "core/host/HostCapabilities.h"
#include "core/process/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane {

namespace {

// Identity of an emulator binary for the probe table: a rebuilt or replaced file at the same path
// differs in size or in change time (milliseconds since the epoch), so it misses the table.
struct ProbeKey
{
    QString path;
    qint64 size = 0;
    qint64 changed = 0;
    bool operator==(const ProbeKey &) const = default;
};

// Hashes all three fields, so keys that are equal under the defaulted operator== also hash alike,
// as QHash requires.
size_t qHash(const ProbeKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.path, key.size, key.changed);
}

// Guards probes(); probe() holds it only around a single lookup or insert, never across a
// co_await.
std::mutex probeMutex;
// A function-local static, so the table is built on first use; every access must hold probeMutex.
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
    // Starts at index 1 to skip the heading; for output "H\nvirt-8.2 QEMU ARM Virtual Machine\n\n"
    // the result is {"virt-8.2"}.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype end = line.indexOf(' ');
        // A line with no space is taken whole as the word.
        const QString word = QString::fromLatin1(end < 0 ? line : line.left(end));
        // Names are plain identifiers; anything else is not a listing line.
        static const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
        if (name.match(word).hasMatch())
            words.append(word);
    }
    return words;
}

// Whether a process listens on the Unix socket: a connect that is accepted or only has to
// wait for the backlog. A socket file nobody listens on any more refuses.
bool soundSocketAnswers(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    // Rejects an empty path and any path that would fill sun_path, so the zeroed struct keeps a
    // terminating NUL after the copied bytes.
    if (name.isEmpty() || size_t(name.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    // Non-blocking, so a busy listener makes connect report EAGAIN or EINPROGRESS instead of
    // stalling the thread; close-on-exec keeps the descriptor out of child processes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int result;
    // Retries only on EINTR; any other failure, such as ECONNREFUSED or ENOENT, ends the loop with
    // a nonzero result.
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // errno is read only when result is nonzero, because || short-circuits; on a Unix stream
    // socket EAGAIN means the backlog is full, which still proves someone listens.
    const bool answers = result == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return answers;
}

// The session's sound socket; none under a runtime folder that breaks the rule, where anyone
// could have put a socket that answers for the server.
QString pulseNativeSocket(const QProcessEnvironment &environment)
{
    // Only the path is built here; whether anything listens on it is left to soundSocketAnswers().
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    return Directories::isPrivateRuntimeFolder(runtime) ? QDir(runtime).filePath(QStringLiteral("pulse/native"))
                                                        : QString();
}

// What the emulator prints for a listing such as "-machine help" or "-device max-arm-cpu,help";
// empty when it fails (an unknown processor model, for one).
Task<QByteArray> emulatorListing(QString emulator, QStringList arguments)
{
    ProcessRequest request;
    request.program = emulator;
    request.arguments = std::move(arguments);
    // A 20-second timeout and a 1 MiB output cap bound a hung or runaway emulator; any failure
    // yields empty bytes, which the parsers turn into empty lists.
    request.timeout = Milliseconds(20000);
    request.outputLimit = 1024 * 1024;
    const ProcessResult result = co_await runProcess(std::move(request));
    co_return result.succeeded() ? result.standardOutput : QByteArray();
}

Task<QByteArray> helpOutput(QString emulator, QString option)
{
    // Builds, for example, the arguments {"-machine", "help"}.
    return emulatorListing(std::move(emulator), {std::move(option), QStringLiteral("help")});
}

// The properties QEMU lists for a processor model.
Task<QByteArray> processorOptions(QString emulator, QString model)
{
    // For the model "max-arm-cpu" the arguments are {"-device", "max-arm-cpu,help"}.
    return emulatorListing(std::move(emulator), {QStringLiteral("-device"), model + QStringLiteral(",help")});
}

} // namespace

QString QEMUHostProfile::audiodev(const QString &id) const
{
    // QEMU option values use a comma as separator and read a doubled comma as a literal one, so id
    // "snd0" with server "unix:/tmp/a,b" gives "pa,id=snd0,server=unix:/tmp/a,,b".
    if (audioDriver == PulseAudio && !audioServer.isEmpty())
        return PulseAudio + QStringLiteral(",id=") + id + QStringLiteral(",server=")
               + QString(audioServer).replace(u',', QStringLiteral(",,"));
    // Chosen whenever pa was not selected or no server was found.
    return NoAudio + QStringLiteral(",id=") + id;
}

std::optional<QString> QEMUHostProfile::soundServer(const QProcessEnvironment &environment)
{
    // PulseAudio's own rules: a list separated by white space, each entry maybe preceded by
    // "{machine id}", tried in order.
    static const QRegularExpression separators(QStringLiteral("\\s+"));
    // Entries are tried in order and the first usable one returns at once, so later entries are
    // never looked at.
    const QStringList entries =
        environment.value(QStringLiteral("PULSE_SERVER")).split(separators, Qt::SkipEmptyParts);
    for (QString entry : entries) {
        // The "{machine id}" prefix is stripped without checking the id; an entry whose brace is
        // never closed is skipped.
        if (entry.startsWith(u'{')) {
            const qsizetype close = entry.indexOf(u'}');
            if (close < 0)
                continue;
            entry = entry.mid(close + 1);
        }
        // A bare absolute path and "unix:PATH" both name a Unix socket; one that does not answer
        // moves on to the next entry instead of ending the search.
        if (entry.startsWith(QStringLiteral("unix:")) || entry.startsWith(u'/')) {
            const QString path = entry.startsWith(u'/') ? entry : entry.mid(5);
            if (soundSocketAnswers(path))
                return QStringLiteral("unix:") + path;
            continue;
        }
        // Anything else, such as "tcp:HOST:PORT" or a host name, is returned unchecked; an entry
        // that was only a brace prefix is empty here and is skipped.
        if (!entry.isEmpty())
            return entry;
    }
    // Reached only when no PULSE_SERVER entry gave a result, which includes PULSE_SERVER being
    // unset.
    const QString native = pulseNativeSocket(environment);
    if (!native.isEmpty() && soundSocketAnswers(native))
        return QStringLiteral("unix:") + native;
    return std::nullopt;
}

QString QEMUHostProfile::soundServerSearch(const QProcessEnvironment &environment)
{
    QStringList places;
    // The places are listed in the order soundServer() tries them.
    const QString pulseServer = environment.value(QStringLiteral("PULSE_SERVER")).trimmed();
    if (!pulseServer.isEmpty())
        places << QStringLiteral("PULSE_SERVER=") + pulseServer;
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    // An empty native path comes either from an unset runtime folder or from one that fails the
    // private-folder check; the two cases are told apart for the log.
    const QString native = pulseNativeSocket(environment);
    if (!native.isEmpty())
        places << native;
    else if (runtime.isEmpty())
        places << QStringLiteral("$XDG_RUNTIME_DIR/pulse/native (XDG_RUNTIME_DIR is not set)");
    else
        places << QStringLiteral("$XDG_RUNTIME_DIR/pulse/native (XDG_RUNTIME_DIR %1 is not a folder of this user "
                                 "with mode 0700)")
                      .arg(runtime);
    return places.join(QStringLiteral(", "));
}

QString QEMUHostProfile::machineTypeFor(const QString &requested) const
{
    // An empty list means the emulator could not be asked, so the request passes through
    // unchanged.
    if (machineTypes.isEmpty() || machineTypes.contains(requested))
        return requested;
    // Anchored, so "virt-8.2" matches while "virt" and "virt-8.2-extra" do not.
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
        // Compares the numbers, not the strings: from {"virt-9.2", "virt-10.0", "virt-8.2"} it
        // picks "virt-10.0". On a tie the type listed first wins.
        if (major > newestMajor || (major == newestMajor && minor > newestMinor)) {
            newest = type;
            newestMajor = major;
            newestMinor = minor;
        }
    }
    // If no versioned type is listed, for example only "virt" and "none", the result falls back to
    // plain "virt".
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

QStringList QEMUHostProfile::parseDeviceList(const QByteArray &output)
{
    QStringList names;
    // Matched against the trimmed line; the name must be followed by a comma or the end of the
    // line, so 'name "usb-host", bus usb-bus' gives "usb-host".
    static const QRegularExpression line(QStringLiteral("^name \"([A-Za-z0-9._-]+)\"(,|$)"));
    for (const QByteArray &text : output.split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromLatin1(text.trimmed()));
        if (match.hasMatch())
            names.append(match.captured(1));
    }
    return names;
}

Task<QEMUHostProfile> QEMUHostProfile::probe(QString emulator, QProcessEnvironment environment)
{
    const QFileInfo info(emulator);
    // The key is taken before any process runs, so a binary replaced while the probe is running is
    // filed under its old size and time.
    const ProbeKey key{info.absoluteFilePath(), info.size(),
                       info.lastModified().toMSecsSinceEpoch()};
    std::optional<QEMUHostProfile> kept;
    {
        std::lock_guard lock(probeMutex);
        const auto found = probes().constFind(key);
        if (found != probes().constEnd())
            kept = *found;
    }

    QEMUHostProfile profile;
    if (kept) {
        profile = *kept;
    } else {
        // The same answer the diagnostics and onboarding give about acceleration.
        if (HostCapabilities::current()->acceleratesGuests()) {
            profile.accelerator = Kvm;
            profile.cpuModel = QStringLiteral("host");
        }
        // The listings run one after another; each co_await suspends this coroutine until the
        // emulator exits or times out.
        const QByteArray machines = co_await helpOutput(emulator, QStringLiteral("-machine"));
        profile.machineTypes = parseMachineList(machines);
        const QByteArray audio = co_await helpOutput(emulator, QStringLiteral("-audiodev"));
        profile.audioDrivers = parseAudioDriverList(audio);
        const QByteArray devices = co_await helpOutput(emulator, QStringLiteral("-device"));
        profile.hasUSBHost = parseDeviceList(devices).contains(QStringLiteral("usb-host"));
        // Asked only under tcg, where the processor is emulated, and only when the emulator has
        // the virt machine.
        if (profile.accelerator == Tcg && profile.machineTypes.contains(QStringLiteral("virt"))) {
            const QByteArray processor = co_await processorOptions(emulator, QStringLiteral("max-arm-cpu"));
            // A plain byte search of the property listing; an empty listing from a failed run
            // leaves the flag false.
            profile.hasCheapPointerAuth = processor.contains("pauth-impdef=");
        }
        // Only a complete answer is kept: an emulator that could not be asked is asked again.
        if (!profile.machineTypes.isEmpty()) {
            std::lock_guard lock(probeMutex);
            probes().insert(key, profile);
        }
    }
    // Done after the table lookup, so a kept profile, which never holds sound settings, gets the
    // server the current environment offers.
    if (profile.audioDrivers.contains(PulseAudio)) {
        if (const std::optional<QString> server = soundServer(environment)) {
            profile.audioDriver = PulseAudio;
            profile.audioServer = *server;
        }
    }
    co_return profile;
}

bool QEMUHostProfile::kvmAccelerates()
{
    // The same test probe() uses to choose kvm; no emulator is run.
    return HostCapabilities::current()->acceleratesGuests();
}

} // namespace halvane
