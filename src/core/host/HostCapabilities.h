#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVersionNumber>

#include <memory>
#include <optional>

namespace halvane {

// What this computer offers the application, answered from the host itself: the operating
// system, processor and memory, whether KVM can accelerate guests, which of the programs and
// firmware files the application runs are installed (with their versions), whether a Secret
// Service and the bridge helper are there, and whether the desktop session is locked.
//
// Every file is read under `Sources::root` ("/" for the real host), so a test lays out a
// folder like a host and asks the same questions of it. Cheap answers (file reads) are read
// afresh at each call and may be asked on any thread. The answers that start a program or
// ask D-Bus block their caller: programVersion() runs the program once per program file and
// keeps the answer, hasSecretService() asks the session bus once, and sessionLocked() asks
// logind at each call. prime() asks the kept ones on a worker, so the GUI thread finds them
// ready. An object is safe to use from several threads at once.
class HostCapabilities final
{
public:
    struct Sources
    {
        // The folder the host's files are read under.
        QString root = QStringLiteral("/");
        // The "HALVANE_QEMU_*" overrides, the D-Bus addresses (DBUS_SESSION_BUS_ADDRESS,
        // DBUS_SYSTEM_BUS_ADDRESS) and XDG_SESSION_ID.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The process whose login session counts; 0: this process.
        qint64 processID = 0;
        // The user whose display session counts when the process has none; -1: this user.
        qint64 userID = -1;
        // No Linux host runs macOS guests: Apple's framework exists only on a Mac. Tests of the
        // macOS code paths turn it on.
        bool macOSGuests = false;
    };

    // The programs and files the application starts or hands to QEMU, where it looks for them.
    enum class Component {
        emulator,          // qemu-system-aarch64, or HALVANE_QEMU_BIN
        imageTool,         // qemu-img beside the emulator
        firmwareCode,      // AAVMF_CODE.fd, or HALVANE_QEMU_FIRMWARE
        firmwareVariables, // AAVMF_VARS.fd, or HALVANE_QEMU_NVRAM
        tpmEmulator,       // swtpm, or HALVANE_QEMU_SWTPM
        discTool,          // xorriso
        sshClient,         // ssh
        secureCopy,        // scp
        sshKeyTool,        // ssh-keygen
    };

    struct ComponentStatus
    {
        QString path;      // where it was looked for (absolute, under the root for defaults)
        bool present = false;
    };

    struct OperatingSystem
    {
        QString id;          // "debian"
        QStringList idLike;  // "ID_LIKE"
        QString name;        // "Debian GNU/Linux"
        QString versionID;   // "12"
        QString prettyName;  // "Debian GNU/Linux 12 (bookworm)"
        bool operator==(const OperatingSystem &) const = default;
    };

    enum class KvmState {
        absent,    // no /dev/kvm: no kernel support, or virtualization is off in the firmware
        notUsable, // there, but this user cannot open it for reading and writing
        usable,
    };

    enum class BridgeHelperState {
        absent,        // qemu-bridge-helper is not installed
        notPrivileged, // installed, but not setuid root: it cannot make tap devices for us
        usable,
    };

    // The real host.
    HostCapabilities();
    explicit HostCapabilities(Sources sources);
    ~HostCapabilities();
    HostCapabilities(const HostCapabilities &) = delete;
    HostCapabilities &operator=(const HostCapabilities &) = delete;

    // The real host, made on first use (tests: what an Override put in place).
    static std::shared_ptr<const HostCapabilities> current();
    // Replaces what current() answers until destroyed (tests).
    class Override
    {
    public:
        explicit Override(std::shared_ptr<const HostCapabilities> capabilities);
        explicit Override(Sources sources);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        std::shared_ptr<const HostCapabilities> m_previous;
    };

    const Sources &sources() const { return m_sources; }
    // `absolutePath` as it lies under the root.
    QString hostPath(const QString &absolutePath) const;

    // /etc/os-release (else /usr/lib/os-release); nothing when neither can be read.
    std::optional<OperatingSystem> operatingSystem() const;
    // The running kernel's release, "6.1.0-18-amd64"; empty when unknown.
    QString kernelRelease() const;
    // The kernel's name for the processor architecture: "aarch64", "x86_64", …
    QString architecture() const;
    bool isArm64Host() const;
    // "model name" of /proc/cpuinfo; empty when the processor does not say.
    QString processorModel() const;
    // Online logical processors (at least 1).
    int processorCount() const;
    // MemTotal of /proc/meminfo, in bytes; 0 when unknown.
    quint64 physicalMemory() const;
    // The machine's model (device tree or DMI product name); empty when unknown.
    QString hardwareModel() const;

    KvmState kvm() const;
    // Whether guests (always ARM64) run with KVM here: an aarch64 host whose /dev/kvm opens.
    // Otherwise QEMU emulates the processor (TCG): guests work, much slower.
    bool acceleratesGuests() const;
    // Whether a Linux guest can run virtual machines of its own, and if not why. Under
    // emulation QEMU gives the guest the processor's virtualization extensions; with KVM the
    // QEMU of Debian 12 cannot.
    std::optional<QString> nestedVirtualizationProblem() const;

    ComponentStatus component(Component component) const;
    // The Debian package that installs a component.
    static QString debianPackage(Component component);
    // The program or file name the user knows it by.
    static QString componentName(Component component);
    // "major.minor.micro" of the program's "--version" answer (emulator, image tool, TPM
    // emulator); nothing when it is missing, does not run or does not say. Runs the program
    // the first time for each program file (blocks up to a few seconds), then answers at once.
    std::optional<QVersionNumber> programVersion(Component component) const;
    // The same for the program file at `program` (an absolute path).
    std::optional<QVersionNumber> programVersion(const QString &program) const;

    // Whether a Secret Service (org.freedesktop.secrets) runs or can be started on the session
    // bus. Asked once; blocks on D-Bus the first time.
    bool hasSecretService() const;

    BridgeHelperState bridgeHelper() const;
    QString bridgeHelperPath() const;

    // logind's LockedHint of this process's session, else of the session XDG_SESSION_ID
    // names, else of the user's display session; nothing when logind cannot tell. Blocks on
    // D-Bus at each call.
    std::optional<bool> sessionLocked() const;

    // Whether macOS guests can run here (never on Linux; see Sources::macOSGuests).
    bool runsMacOSGuests() const { return m_sources.macOSGuests; }
    // The sentence that says why macOS guests cannot run here.
    static QString macOSGuestsUnavailableReason();

    // Asks the slow answers that are kept (program versions, Secret Service) on a worker
    // thread and returns at once.
    void prime() const;

    // The version in a "--version" answer: the first "version N.N[.N]" of its text.
    static std::optional<QVersionNumber> parseVersion(const QByteArray &output);
    // The fields of an os-release text (shell-style quoting, comments and blank lines).
    static OperatingSystem parseOsRelease(const QByteArray &text);

private:
    struct State;
    Sources m_sources;
    std::unique_ptr<State> m_state;
};

} // namespace halvane
