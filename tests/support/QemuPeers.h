#pragma once

// Real and fake peers of the QEMU engine for tests: a tiny aarch64 guest, QEMU started with a
// QMP socket, the fake QMP peer program (tests/helpers/fake_qmp_peer.cpp) and swtpm. Each
// peer is a child process that its object ends (SIGKILL) and waits for when it goes.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace halvane::test {

// Guests of a few instructions for QEMU's "virt" machine, loaded as tinyGuestArguments() says.
// Most sleep in WFI between events, so a guest left running costs the host no CPU time.
enum class TinyGuest {
    powersOff, // asks the firmware interface (PSCI over HVC) to power off at once
    // Sleeps until the power button ("system_powerdown") is pressed, then powers off. It runs
    // as the machine's firmware, so the machine has its ACPI event device, which holds a press
    // until the guest reads it: a press that comes before the guest has set itself up (QMP
    // may answer before the guest's processor has run at all) still counts.
    honoursPowerdown,
    idles, // sleeps forever and ignores the power button
    // The two that keep a host processor busy, for the few cases that need a guest that
    // visibly runs: a power button poll that never sleeps, and a loop that never ends.
    pollsPowerdown,
    spins,
};

// The guest's bytes: its instruction words, little-endian.
QByteArray tinyGuestImage(TinyGuest guest);
// The QEMU arguments that load `guest` from `image` (a file holding tinyGuestImage(guest)):
// as the firmware, or at 0x40200000 in RAM with the processor starting there.
QStringList tinyGuestArguments(TinyGuest guest, const QString &image);

// Guests in the first flash of the "virt" machine, where the machine has its ACPI event device
// and the power button is that device's event: each sleeps until the button is pressed, then
// powers off at once or after half a second (as a real guest takes a moment to shut down);
// or sleeps for ever, ignoring the button (a guest that will not shut down).
// The caller pads the image to the flash size.
// Flash guests stamp their RAM at flashGuestStampAddress with the 8-byte virtual counter they
// started at, which tells one boot from another.
enum class FlashGuest { powersOffAtOnce, powersOffAfterAMoment, ignoresPowerButton };
inline constexpr qint64 flashGuestStampAddress = 0x42000000;
QByteArray tinyFlashGuestImage(FlashGuest guest);

// "HALVANE_QEMU_BIN" when set, else Debian's qemu-system-aarch64; empty when no such file.
QString qemuSystemProgram();
// Debian's swtpm; empty when it is not installed.
QString swtpmProgram();

// A child process that is killed and waited for when the object goes.
class ChildPeer
{
public:
    ChildPeer() = default;
    ~ChildPeer();
    ChildPeer(const ChildPeer &) = delete;
    ChildPeer &operator=(const ChildPeer &) = delete;

    QProcess &process() { return *m_process; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    bool isRunning() const { return m_process && m_process->state() == QProcess::Running; }

    void sendSignal(int signal);
    // SIGSTOP and SIGCONT.
    void pause();
    void resume();
    // SIGKILL (after SIGCONT, so a stopped child goes too) and waits.
    void kill();
    // Waits for the child to end on its own; false after `milliseconds`.
    bool waitForExit(int milliseconds);
    // True when the child ended by the signal `signal`.
    bool wasKilledBy(int signal) const;

protected:
    // Starts `program`; `modifier` runs in the child before exec (may be empty).
    bool startProcess(const QString &program, const QStringList &arguments,
                      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                      std::function<void()> modifier = {},
                      QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel);

private:
    std::unique_ptr<QProcess> m_process;
    int m_exitSignal = 0;
};

// qemu-system-aarch64 under TCG with 256 MiB, no default devices, no display, the tiny guest
// loaded by tinyGuestArguments() and QMP at `folder`/q.sock (server, not waiting for a client).
class QemuWithQmp final : public ChildPeer
{
public:
    // Writes the guest into `folder`, starts QEMU and returns once QMP listens and greets;
    // false when it could not start (see errorText()).
    bool start(const QString &folder, TinyGuest guest, const QStringList &extraArguments = {});
    // The same, but returns once QMP listens, before it greets: for a test whose own client
    // is already knocking. QEMU's monitor serves one client at a time, so a second one, made
    // to wait for the greeting, would not be greeted while the test's client holds it.
    bool startListening(const QString &folder, TinyGuest guest, const QStringList &extraArguments = {});
    QString socketPath() const { return m_socketPath; }
    QString errorText() const { return m_error; }

private:
    QString m_socketPath;
    QString m_error;
};

// qemu-system-aarch64 "virt", stopped (-S), with one display device, the test's own QMP at
// `folder`/q.sock and the display either as QEMU's VNC server at `folder`/v.sock or as the
// D-Bus display ("-display dbus,p2p=yes") attached through the monitor at `folder`/d.sock.
// start() returns once both sockets listen. QEMU's output (its traces included) is readable
// from process().
class QemuDisplayGuest final : public ChildPeer
{
public:
    enum class Display { vnc, dbus };

    bool start(const QString &folder, Display display, const QString &device,
               const QStringList &extraArguments = {});
    QString qmpSocketPath() const { return m_folder + QStringLiteral("/q.sock"); }
    QString vncSocketPath() const { return m_folder + QStringLiteral("/v.sock"); }
    QString displaySocketPath() const { return m_folder + QStringLiteral("/d.sock"); }
    QString errorText() const { return m_error; }

private:
    QString m_folder;
    QString m_error;
};

// qemu-system-aarch64 "virt", stopped (-S), holding one qcow2 image open for writing as a
// guest's emulator does (node "system" on the virtio disk "disk"), with its human monitor on
// standard input and output. start() returns once the monitor prompts, the image opened by
// then.
class EmulatorHoldingDisk final : public ChildPeer
{
public:
    bool start(const QString &image);
    // Runs a monitor command; what QEMU printed up to its next prompt, or nothing when no
    // prompt came within ten seconds.
    std::optional<QByteArray> monitor(const QByteArray &command);
    // "quit" through the monitor; false when QEMU did not end within ten seconds.
    bool quit();

private:
    std::optional<QByteArray> untilPrompt();
};

// The fake QMP peer program listening at `socketPath` in `mode` (see the helper's header for
// the modes and FAKE_QMP_SIGTERM). start() returns once the peer listens. With a `modifier`
// (which may change the child's user) it runs a copy every user may execute.
class FakeQmpPeer final : public ChildPeer
{
public:
    bool start(const QString &socketPath, const QString &mode = QStringLiteral("echo"),
               const QString &onSigterm = QStringLiteral("exit"),
               std::function<void()> modifier = {});
};

// swtpm serving a TPM 2.0 in `folder` (state in `folder`/state), its control socket at
// `folder`/ctrl.sock and its data socket at `folder`/tpm.sock. start() returns once the
// control socket listens.
class SwtpmPeer final : public ChildPeer
{
public:
    bool start(const QString &folder);
    QString controlSocketPath() const { return m_controlSocket; }

private:
    QString m_controlSocket;
};

// Runs in a child before exec: becomes user and group 65534 (nobody/nogroup).
void becomeNobody();

} // namespace halvane::test
