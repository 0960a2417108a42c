/*
 * Answers questions about the host by reading files under a configurable root, testing device
 * nodes and program files with stat and access, running programs for their versions and asking
 * D-Bus: the session bus for a Secret Service, the system bus for logind. File-based answers are
 * read again at each call. Program versions, the Secret Service answer, the named bus connections
 * and the found login session are kept in a private State guarded by its own mutex, which is
 * released around process runs and D-Bus queries. One shared instance lives in a mutex-guarded
 * slot that current() fills on first use and Override swaps; each sets the instance's weak
 * self-pointer, which prime() needs to hand a strong reference to a thread-pool task.
 */
#include "core/host/HostCapabilities.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QUuid>

#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace halvane {

namespace {

// Each blocking D-Bus call gives up after two seconds, so an unresponsive bus daemon or logind
// stalls the caller for at most that long per call.
constexpr int hostDBusTimeoutMs = 2000;
const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString loginManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString loginManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString secretServiceName = QStringLiteral("org.freedesktop.secrets");

// Uses "HostCapabilities" as the translation context for every user-facing sentence in this file.
QString trHost(const char *text)
{
    return QCoreApplication::translate("HostCapabilities", text);
}

// Returns at most `limit` bytes (1 MiB by default) from a single read, and empty when the file
// cannot be opened; callers treat empty as "unknown".
QByteArray readHostFile(const QString &path, qint64 limit = 1024 * 1024)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(limit);
}

// Requires an existing regular file (stat follows symlinks, so directories and devices fail) that
// access() lets this process execute; an empty path is rejected before any system call.
bool isExecutableFile(const QString &path)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    return !path.isEmpty() && ::stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode)
        && ::access(native.constData(), X_OK) == 0;
}

// The same test with read permission, used for firmware files that are read rather than run.
bool isReadableFile(const QString &path)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    return !path.isEmpty() && ::stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode)
        && ::access(native.constData(), R_OK) == 0;
}

// The value of one os-release assignment: quoted as a shell would read it, else up to the end.
QString osReleaseValue(const QByteArray &raw)
{
    // Pieces written next to each other join, as in a shell: a"b c"'d' yields "ab cd".
    QByteArray value;
    qsizetype i = 0;
    while (i < raw.size()) {
        const char c = raw.at(i);
        if (c == '"') {
            for (++i; i < raw.size() && raw.at(i) != '"'; ++i) {
                if (raw.at(i) == '\\' && i + 1 < raw.size() && QByteArray("\\\"$`").contains(raw.at(i + 1)))
                    ++i;
                value.append(raw.at(i));
            }
            // Steps over the closing quote; an unterminated quote runs to the end of the text and
            // ends the loop.
            ++i;
        } else if (c == '\'') {
            // Single quotes take every character literally, backslashes included.
            for (++i; i < raw.size() && raw.at(i) != '\''; ++i)
                value.append(raw.at(i));
            ++i;
        } else if (c == '\\' && i + 1 < raw.size()) {
            // An unquoted backslash keeps the next character; a lone backslash at the very end
            // falls to the plain branch and is kept.
            value.append(raw.at(i + 1));
            i += 2;
        } else {
            value.append(c);
            ++i;
        }
    }
    // Trimming drops spaces left outside quotes.
    return QString::fromUtf8(value).trimmed();
}

// Keying by path, size and modification time means a program replaced or upgraded at the same path
// is asked for its version again.
struct ProgramKey
{
    QString path;
    qint64 size = 0;
    qint64 changed = 0;
    bool operator<(const ProgramKey &other) const
    {
        // Orders keys lexicographically so they can index std::map.
        return std::tie(path, size, changed) < std::tie(other.path, other.size, other.changed);
    }
};

std::mutex &currentCapabilitiesMutex()
{
    // A function-local static is created on first use, and that creation is thread-safe; the slot
    // it guards is reached only with this mutex held.
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const HostCapabilities> &currentCapabilitiesSlot()
{
    static std::shared_ptr<const HostCapabilities> slot;
    return slot;
}

} // namespace

// Every field is guarded by `mutex`.
struct HostCapabilities::State
{
    std::mutex mutex;
    // Failed lookups are kept as nullopt, so a program that does not start or does not report a
    // version is not run again.
    std::map<ProgramKey, std::optional<QVersionNumber>> versions;
    // Empty until hasSecretService() has asked once.
    std::optional<bool> secretService;
    // The bus connections this object opened (by their names), and the login session found.
    QString systemBusName;
    QString sessionBusName;
    std::optional<QString> loginSession;
    // Weak, so the object does not keep itself alive; set only by current() and Override, and
    // locked by prime().
    std::weak_ptr<const HostCapabilities> self;
};

// Sources() defaults to root "/" and the process's own environment.
HostCapabilities::HostCapabilities() : HostCapabilities(Sources())
{
}

HostCapabilities::HostCapabilities(Sources sources) : m_sources(std::move(sources)), m_state(std::make_unique<State>())
{
    // An empty root means the real host, so hostPath() returns paths unchanged and the
    // uname/sysconf fallbacks, which run only when the root is "/", stay enabled.
    if (m_sources.root.isEmpty())
        m_sources.root = QStringLiteral("/");
}

HostCapabilities::~HostCapabilities()
{
    // The names are unique to this object, so only connections it opened are closed.
    if (!m_state->systemBusName.isEmpty())
        QDBusConnection::disconnectFromBus(m_state->systemBusName);
    if (!m_state->sessionBusName.isEmpty())
        QDBusConnection::disconnectFromBus(m_state->sessionBusName);
}

std::shared_ptr<const HostCapabilities> HostCapabilities::current()
{
    std::lock_guard lock(currentCapabilitiesMutex());
    auto &slot = currentCapabilitiesSlot();
    // Creating under the lock makes concurrent first callers share one instance; setting `self`
    // lets prime() work on it.
    if (!slot) {
        auto made = std::make_shared<HostCapabilities>();
        made->m_state->self = made;
        slot = std::move(made);
    }
    return slot;
}

HostCapabilities::Override::Override(std::shared_ptr<const HostCapabilities> capabilities)
{
    // Sets `self` before publishing, so prime() works on the replacement; a null pointer empties
    // the slot, and current() then makes a real-host instance for the Override's lifetime.
    if (capabilities)
        capabilities->m_state->self = capabilities;
    std::lock_guard lock(currentCapabilitiesMutex());
    // Overrides nest: each restores exactly what it replaced, so they must end in the reverse
    // order of their creation.
    m_previous = std::exchange(currentCapabilitiesSlot(), std::move(capabilities));
}

HostCapabilities::Override::Override(Sources sources) : Override(std::make_shared<HostCapabilities>(std::move(sources)))
{
}

HostCapabilities::Override::~Override()
{
    std::lock_guard lock(currentCapabilitiesMutex());
    // Callers still holding the replaced instance keep it alive through their shared_ptr.
    currentCapabilitiesSlot() = std::move(m_previous);
}

QString HostCapabilities::hostPath(const QString &absolutePath) const
{
    if (m_sources.root == QLatin1String("/"))
        return absolutePath;
    // With root "/tmp/h", "/etc/os-release" becomes "/tmp/h//etc/os-release", which cleanPath
    // reduces to "/tmp/h/etc/os-release".
    return QDir::cleanPath(m_sources.root + u'/' + absolutePath);
}

// --- Files ------------------------------------------------------------------------------

HostCapabilities::OperatingSystem HostCapabilities::parseOsRelease(const QByteArray &text)
{
    OperatingSystem os;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        // Skips lines with no '=' and lines that start with '='.
        if (equals <= 0)
            continue;
        // The key is not trimmed, so "ID =x" gives key "ID " and is ignored; a repeated key
        // overwrites the earlier value.
        const QByteArray key = line.left(equals);
        const QString value = osReleaseValue(line.mid(equals + 1));
        if (key == "ID")
            os.id = value;
        else if (key == "ID_LIKE")
            os.idLike = value.split(u' ', Qt::SkipEmptyParts);
        else if (key == "NAME")
            os.name = value;
        else if (key == "VERSION_ID")
            os.versionID = value;
        else if (key == "PRETTY_NAME")
            os.prettyName = value;
    }
    // The defaults os-release(5) gives for absent fields.
    if (os.id.isEmpty())
        os.id = QStringLiteral("linux");
    if (os.name.isEmpty())
        os.name = QStringLiteral("Linux");
    // With NAME="Debian GNU/Linux", VERSION_ID="12" and no PRETTY_NAME this gives "Debian
    // GNU/Linux 12"; with nothing set, "Linux".
    if (os.prettyName.isEmpty())
        os.prettyName = os.versionID.isEmpty() ? os.name : os.name + u' ' + os.versionID;
    return os;
}

std::optional<HostCapabilities::OperatingSystem> HostCapabilities::operatingSystem() const
{
    // The first file that opens wins even when it is empty, in which case only the defaults are
    // filled.
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(hostPath(QString::fromLatin1(path)));
        if (file.open(QIODevice::ReadOnly))
            return parseOsRelease(file.read(64 * 1024));
    }
    return std::nullopt;
}

QString HostCapabilities::kernelRelease() const
{
    // uname() describes this machine, not a test tree, so it is consulted only when the root is
    // "/" and the proc file gave nothing.
    const QString release = QString::fromUtf8(readHostFile(hostPath(QStringLiteral("/proc/sys/kernel/osrelease")), 256)).trimmed();
    if (!release.isEmpty() || m_sources.root != QLatin1String("/"))
        return release;
    utsname names {};
    return ::uname(&names) == 0 ? QString::fromUtf8(names.release) : QString();
}

QString HostCapabilities::architecture() const
{
    // Same rule as kernelRelease(): uname's machine field only for the real root.
    const QString arch = QString::fromUtf8(readHostFile(hostPath(QStringLiteral("/proc/sys/kernel/arch")), 64)).trimmed();
    if (!arch.isEmpty() || m_sources.root != QLatin1String("/"))
        return arch;
    utsname names {};
    return ::uname(&names) == 0 ? QString::fromUtf8(names.machine) : QString();
}

bool HostCapabilities::isArm64Host() const
{
    const QString arch = architecture();
    // Linux kernels report "aarch64"; "arm64" is accepted as well.
    return arch == QLatin1String("aarch64") || arch == QLatin1String("arm64");
}

QString HostCapabilities::processorModel() const
{
    const QList<QByteArray> lines = readHostFile(hostPath(QStringLiteral("/proc/cpuinfo"))).split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        // Keys in cpuinfo are padded with tabs before the colon, so the key is trimmed; the first
        // matching line wins.
        if (colon > 0 && line.left(colon).trimmed() == "model name")
            return QString::fromUtf8(line.mid(colon + 1)).trimmed();
    }
    return {};
}

int HostCapabilities::processorCount() const
{
    const QList<QByteArray> lines = readHostFile(hostPath(QStringLiteral("/proc/cpuinfo"))).split('\n');
    int count = 0;
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        // Counts one "processor" line per logical CPU listed.
        if (colon > 0 && line.left(colon).trimmed() == "processor")
            ++count;
    }
    if (count > 0 || m_sources.root != QLatin1String("/"))
        return std::max(1, count);
    // sysconf returns -1 on failure; the max with 1 keeps the answer at least 1.
    return int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

quint64 HostCapabilities::physicalMemory() const
{
    const QList<QByteArray> lines = readHostFile(hostPath(QStringLiteral("/proc/meminfo")), 64 * 1024).split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("MemTotal:"))
            continue;
        // Skips the 9 characters of "MemTotal:"; "MemTotal:   16318480 kB" gives 16318480 × 1024 =
        // 16709623520 bytes.
        QByteArray figure = line.mid(9).trimmed();
        quint64 unit = 1;
        if (figure.endsWith(" kB")) {
            figure.chop(3);
            unit = 1024;
        }
        bool ok = false;
        // A line that does not parse is passed over, and the search continues.
        const quint64 value = figure.trimmed().toULongLong(&ok);
        if (ok)
            return value * unit;
    }
    if (m_sources.root != QLatin1String("/"))
        return 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // Either sysconf value failing (-1) or being zero gives 0.
    return pages > 0 && pageSize > 0 ? quint64(pages) * quint64(pageSize) : 0;
}

QString HostCapabilities::hardwareModel() const
{
    // The device-tree model comes first (boards that describe themselves that way), then the DMI
    // product name.
    for (const char *path : {"/sys/firmware/devicetree/base/model", "/sys/class/dmi/id/product_name"}) {
        // Device-tree strings end with a NUL byte, which would otherwise stay in the text.
        const QString text = QString::fromUtf8(readHostFile(hostPath(QString::fromLatin1(path)), 256)).remove(QChar(0)).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return {};
}

// --- Acceleration -----------------------------------------------------------------------

HostCapabilities::KvmState HostCapabilities::kvm() const
{
    const QByteArray device = QFile::encodeName(hostPath(QStringLiteral("/dev/kvm")));
    struct stat info {};
    // Any stat failure, including an unreadable parent folder, counts as absent.
    if (::stat(device.constData(), &info) != 0)
        return KvmState::absent;
    // Opening read-write tests the same permission a hypervisor user needs; O_NONBLOCK keeps the
    // open from waiting, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(device.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return KvmState::notUsable;
    ::close(fd);
    return KvmState::usable;
}

bool HostCapabilities::acceleratesGuests() const
{
    // KVM runs a guest of the host's own architecture only, and every guest here is ARM64.
    return isArm64Host() && kvm() == KvmState::usable;
}

std::optional<QString> HostCapabilities::nestedVirtualizationProblem() const
{
    // Under emulation there is no problem to report, so nothing is returned.
    if (!acceleratesGuests())
        return std::nullopt;
    return trHost("Nested virtualization is not available while KVM accelerates guests: the QEMU of this "
                  "system cannot give a KVM guest the processor's virtualization extensions.");
}

// --- Components -------------------------------------------------------------------------

QString HostCapabilities::debianPackage(Component component)
{
    // Several components share one package; the return after the switch covers values outside the
    // enumeration.
    switch (component) {
    case Component::emulator: return QStringLiteral("qemu-system-arm");
    case Component::imageTool: return QStringLiteral("qemu-utils");
    case Component::firmwareCode:
    case Component::firmwareVariables: return QStringLiteral("qemu-efi-aarch64");
    case Component::tpmEmulator: return QStringLiteral("swtpm");
    case Component::discTool: return QStringLiteral("xorriso");
    case Component::sshClient:
    case Component::secureCopy:
    case Component::sshKeyTool: return QStringLiteral("openssh-client");
    }
    return {};
}

QString HostCapabilities::componentName(Component component)
{
    // Names only, not paths; component() decides where each is looked for.
    switch (component) {
    case Component::emulator: return QStringLiteral("qemu-system-aarch64");
    case Component::imageTool: return QStringLiteral("qemu-img");
    case Component::firmwareCode: return QStringLiteral("AAVMF_CODE.fd");
    case Component::firmwareVariables: return QStringLiteral("AAVMF_VARS.fd");
    case Component::tpmEmulator: return QStringLiteral("swtpm");
    case Component::discTool: return QStringLiteral("xorriso");
    case Component::sshClient: return QStringLiteral("ssh");
    case Component::secureCopy: return QStringLiteral("scp");
    case Component::sshKeyTool: return QStringLiteral("ssh-keygen");
    }
    return {};
}

HostCapabilities::ComponentStatus HostCapabilities::component(Component component) const
{
    // A set variable names the path even when empty, as the QEMU engine reads it: an override
    // always wins over the installed program.
    const auto overridable = [this](const char *variable, const char *defaultPath) {
        const QString name = QString::fromLatin1(variable);
        return m_sources.environment.contains(name) ? m_sources.environment.value(name)
                                                    : hostPath(QString::fromLatin1(defaultPath));
    };
    // Programs must be executable; firmware files only need to be readable.
    ComponentStatus status;
    bool program = true;
    switch (component) {
    case Component::emulator:
        status.path = overridable("HALVANE_QEMU_BIN", "/usr/bin/qemu-system-aarch64");
        break;
    case Component::imageTool: {
        const QString emulator = overridable("HALVANE_QEMU_BIN", "/usr/bin/qemu-system-aarch64");
        // HALVANE_QEMU_BIN=/opt/q/bin/qemu-system-aarch64 gives /opt/q/bin/qemu-img; without an
        // override the emulator's default path gives <root>/usr/bin/qemu-img; an override set to
        // empty falls back to that default too.
        status.path = emulator.isEmpty() ? hostPath(QStringLiteral("/usr/bin/qemu-img"))
                                         : QFileInfo(emulator).dir().filePath(QStringLiteral("qemu-img"));
        break;
    }
    case Component::firmwareCode:
        status.path = overridable("HALVANE_QEMU_FIRMWARE", "/usr/share/AAVMF/AAVMF_CODE.fd");
        program = false;
        break;
    case Component::firmwareVariables:
        status.path = overridable("HALVANE_QEMU_NVRAM", "/usr/share/AAVMF/AAVMF_VARS.fd");
        program = false;
        break;
    case Component::tpmEmulator:
        status.path = overridable("HALVANE_QEMU_SWTPM", "/usr/bin/swtpm");
        break;
    case Component::discTool:
        status.path = hostPath(QStringLiteral("/usr/bin/xorriso"));
        break;
    case Component::sshClient:
        status.path = hostPath(QStringLiteral("/usr/bin/ssh"));
        break;
    case Component::secureCopy:
        status.path = hostPath(QStringLiteral("/usr/bin/scp"));
        break;
    case Component::sshKeyTool:
        status.path = hostPath(QStringLiteral("/usr/bin/ssh-keygen"));
        break;
    }
    // A relative override is resolved against the current working directory; an empty path is left
    // empty so it is reported absent.
    if (!status.path.isEmpty())
        status.path = QFileInfo(status.path).absoluteFilePath();
    status.present = program ? isExecutableFile(status.path) : isReadableFile(status.path);
    return status;
}

std::optional<QVersionNumber> HostCapabilities::parseVersion(const QByteArray &output)
{
    // "QEMU emulator version 7.2.0" gives 7.2.0 and "version 0.7" gives 0.7.0; \b keeps
    // "subversion" from matching, and only the first 4096 bytes are searched.
    static const QRegularExpression pattern(QStringLiteral("\\bversion\\s+(\\d+)\\.(\\d+)(?:\\.(\\d+))?"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(output.left(4096)));
    if (!match.hasMatch())
        return std::nullopt;
    return QVersionNumber(match.captured(1).toInt(), match.captured(2).toInt(),
                          match.captured(3).isEmpty() ? 0 : match.captured(3).toInt());
}

std::optional<QVersionNumber> HostCapabilities::programVersion(Component component) const
{
    // Only these three are asked; any other component answers nothing even when installed.
    if (component != Component::emulator && component != Component::imageTool && component != Component::tpmEmulator)
        return std::nullopt;
    const ComponentStatus status = this->component(component);
    return status.present ? programVersion(status.path) : std::nullopt;
}

std::optional<QVersionNumber> HostCapabilities::programVersion(const QString &program) const
{
    // Also rejects relative paths that do not resolve and empty ones, so nothing is started or
    // cached for them.
    if (!isExecutableFile(program))
        return std::nullopt;
    const QFileInfo info(program);
    const ProgramKey key{info.absoluteFilePath(), info.size(), info.lastModified().toMSecsSinceEpoch()};
    {
        // The lock covers only the lookup, so other lookups are not held up by a slow program run.
        std::lock_guard lock(m_state->mutex);
        const auto found = m_state->versions.find(key);
        if (found != m_state->versions.end())
            return found->second;
    }
    // Two callers may both ask before either has kept the answer; the answers agree.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The program sees the Sources environment, so a test can steer it the same way it steers the
    // paths.
    process.setProcessEnvironment(m_sources.environment);
    process.start(key.path, {QStringLiteral("--version")});
    std::optional<QVersionNumber> version;
    // Allows 5 s to start and 15 s to finish; a hung program is killed and reaped for up to 2 s,
    // and a crash, non-zero exit or timeout all yield nullopt.
    if (process.waitForStarted(5000)) {
        if (process.waitForFinished(15000)) {
            if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
                version = parseVersion(process.readAll());
        } else {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    std::lock_guard lock(m_state->mutex);
    // Stores even a failed answer; a concurrent store of the same key is simply overwritten.
    m_state->versions[key] = version;
    return version;
}

// --- D-Bus ------------------------------------------------------------------------------

namespace {

// The caller must hold the State mutex, since `name` lives in State; an empty name means no
// connection yet, so a UUID-based name is made and the connection opened, and later calls look it
// up by that name.
QDBusConnection hostBus(QString &name, const QString &address)
{
    if (name.isEmpty()) {
        name = QStringLiteral("halvane-host-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!address.isEmpty())
            return QDBusConnection::connectToBus(address, name);
    }
    return QDBusConnection(name);
}

std::optional<QString> loginObjectCall(const QDBusConnection &bus, const QString &method, const QVariant &argument)
{
    QDBusMessage call = QDBusMessage::createMethodCall(loginService, loginManagerPath, loginManagerInterface, method);
    // logind's Manager methods used here take one argument and reply with an object path.
    call << argument;
    const QDBusMessage reply = bus.call(call, QDBus::Block, hostDBusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QString path = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    // Error replies (no session for that process, unknown session) and the empty path "/" both
    // yield nothing.
    if (path.isEmpty() || path == QLatin1String("/"))
        return std::nullopt;
    return path;
}

std::optional<QVariant> loginProperty(const QDBusConnection &bus, const QString &path, const QString &interface,
                                      const QString &property)
{
    QDBusMessage get = QDBusMessage::createMethodCall(loginService, path, propertiesInterface, QStringLiteral("Get"));
    // Properties.Get takes the interface and the property name and replies with the value wrapped
    // in a variant, unwrapped here.
    get << interface << property;
    const QDBusMessage reply = bus.call(get, QDBus::Block, hostDBusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// The user's display session: the object path in the (so) "Display" property of the user.
std::optional<QString> loginDisplaySession(const QDBusConnection &bus, uint userID)
{
    const std::optional<QString> user = loginObjectCall(bus, QStringLiteral("GetUser"), QVariant::fromValue(userID));
    if (!user)
        return std::nullopt;
    const std::optional<QVariant> display =
        loginProperty(bus, *user, QStringLiteral("org.freedesktop.login1.User"), QStringLiteral("Display"));
    // A struct property arrives as a QDBusArgument that must be demarshalled by hand.
    if (!display || !display->canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = display->value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::StructureType)
        return std::nullopt;
    QString id;
    QDBusObjectPath path;
    argument.beginStructure();
    // The session id is read only to reach the path; a user without a display session has path
    // "/", which yields nothing.
    argument >> id >> path;
    argument.endStructure();
    if (path.path().isEmpty() || path.path() == QLatin1String("/"))
        return std::nullopt;
    return path.path();
}

} // namespace

bool HostCapabilities::hasSecretService() const
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->secretService)
        return *m_state->secretService;
    // Without a session bus address the answer is false, and it is kept like any other answer.
    const QString address = m_sources.environment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    bool answer = false;
    if (!address.isEmpty()) {
        // Opening the connection changes sessionBusName, so it happens under the lock; the lock is
        // then released for the blocking queries.
        const QDBusConnection bus = hostBus(m_state->sessionBusName, address);
        lock.unlock();
        if (bus.isConnected()) {
            QDBusConnectionInterface *daemon = bus.interface();
            // A service counts if it is registered now or can be started on demand; a failed query
            // reads as false or as an empty list.
            answer = daemon->isServiceRegistered(secretServiceName).value()
                || daemon->activatableServiceNames().value().contains(secretServiceName);
        }
        lock.lock();
    }
    // Callers that asked at the same time each store their answer; later calls return the stored
    // one.
    m_state->secretService = answer;
    return answer;
}

std::optional<bool> HostCapabilities::sessionLocked() const
{
    QString address = m_sources.environment.value(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    // The default socket is taken under the root, so a test tree can offer its own bus.
    if (address.isEmpty())
        address = QStringLiteral("unix:path=") + hostPath(QStringLiteral("/run/dbus/system_bus_socket"));
    std::unique_lock lock(m_state->mutex);
    const QDBusConnection bus = hostBus(m_state->systemBusName, address);
    // Copies the kept session under the lock so the D-Bus calls below run unlocked.
    std::optional<QString> session = m_state->loginSession;
    lock.unlock();
    // Without a bus the kept session is left as it is.
    if (!bus.isConnected())
        return std::nullopt;

    if (!session) {
        // Sources::processID when set, else this process.
        const qint64 pid = m_sources.processID > 0 ? m_sources.processID : qint64(::getpid());
        session = loginObjectCall(bus, QStringLiteral("GetSessionByPID"), QVariant::fromValue(uint(pid)));
    }
    if (!session) {
        // Desktops start applications in scopes of the user's service manager, outside any
        // session: the session the desktop told its programs about, else the user's display.
        const QString named = m_sources.environment.value(QStringLiteral("XDG_SESSION_ID"));
        if (!named.isEmpty())
            session = loginObjectCall(bus, QStringLiteral("GetSession"), named);
    }
    if (!session) {
        // Sources::userID when set, else the real user of this process.
        const qint64 uid = m_sources.userID >= 0 ? m_sources.userID : qint64(::getuid());
        session = loginDisplaySession(bus, uint(uid));
    }
    if (!session)
        return std::nullopt;

    const std::optional<QVariant> locked =
        loginProperty(bus, *session, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("LockedHint"));
    lock.lock();
    // A session that no longer answers (logged out) is looked up again next time.
    m_state->loginSession = locked ? session : std::nullopt;
    lock.unlock();
    // A LockedHint that is present but not a boolean still leaves the session kept, yet answers
    // nothing.
    if (!locked || locked->typeId() != QMetaType::Bool)
        return std::nullopt;
    return locked->toBool();
}

// --- The rest ---------------------------------------------------------------------------

QString HostCapabilities::bridgeHelperPath() const
{
    // A fixed location under the root; bridgeHelper() inspects it.
    return hostPath(QStringLiteral("/usr/lib/qemu/qemu-bridge-helper"));
}

HostCapabilities::BridgeHelperState HostCapabilities::bridgeHelper() const
{
    const QByteArray path = QFile::encodeName(bridgeHelperPath());
    struct stat info {};
    // stat follows symlinks; anything but a regular file counts as absent.
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return BridgeHelperState::absent;
    // Sources::userID when set, else the effective user.
    const qint64 uid = m_sources.userID >= 0 ? m_sources.userID : qint64(::geteuid());
    // Only a helper that runs as root can make a tap device for an unprivileged QEMU.
    if (uid == 0 || (info.st_uid == 0 && (info.st_mode & S_ISUID) && (info.st_mode & S_IXOTH)))
        return BridgeHelperState::usable;
    return BridgeHelperState::notPrivileged;
}

QString HostCapabilities::macOSGuestsUnavailableReason()
{
    // Static: the same sentence on every host.
    return trHost("macOS virtual machines need Apple's Virtualization framework on a Mac; they cannot run "
                  "on Linux.");
}

void HostCapabilities::prime() const
{
    // Objects made outside current() and Override have no `self`, so nothing is primed for them.
    const std::shared_ptr<const HostCapabilities> self = m_state->self.lock();
    if (!self)
        return;
    // The task holds a strong reference, so the object outlives it; only kept answers are asked,
    // and sessionLocked() is left out because nothing of it would be reused.
    QThreadPool::globalInstance()->start([self] {
        (void)self->programVersion(Component::emulator);
        (void)self->programVersion(Component::imageTool);
        (void)self->hasSecretService();
    });
}

} // namespace halvane
