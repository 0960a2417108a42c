#include "support/QemuPeers.h"

#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>

#include <csignal>
#include <cstdlib>

#include <grp.h>
#include <unistd.h>

namespace halvane::test {

namespace {

QByteArray littleEndianWords(std::initializer_list<quint32> words)
{
    QByteArray bytes;
    for (const quint32 word : words) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.append(char((word >> shift) & 0xff));
    }
    return bytes;
}

// Connects to QEMU's QMP socket, waits for its greeting and hangs up (QEMU then serves the
// next client); false when no greeting came within `milliseconds`.
bool waitForQmpGreeting(const QString &socketPath, int milliseconds)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(milliseconds))
        return false;
    QDeadlineTimer deadline(milliseconds);
    QByteArray received;
    while (!received.contains('\n')) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return false;
        received += socket.readAll();
    }
    socket.disconnectFromServer();
    return received.contains("\"QMP\"");
}

} // namespace

QByteArray tinyGuestImage(TinyGuest guest)
{
    switch (guest) {
    case TinyGuest::powersOff:
        // x0 = PSCI SYSTEM_OFF (0x84000008); hvc #0; b .
        return littleEndianWords({0xD2800100, 0xF2B08000, 0xD4000002, 0x14000000});
    case TinyGuest::honoursPowerdown:
        // Not the GPIO power button of a machine without firmware: that one is a 100 ms pulse
        // on a PL061 line, and a pulse that comes before the guest has set up the PL061 is lost.
        return tinyFlashGuestImage(FlashGuest::powersOffAtOnce);
    case TinyGuest::idles:
        // wfi; b .-4
        return littleEndianWords({0xD503207F, 0x17FFFFFF});
    case TinyGuest::pollsPowerdown:
        // x2 = PL061 GPIO base (0x09030000); loop: w1 = data; while bit 3 clear; then off.
        return littleEndianWords(
            {0xD2A12062, 0xB943FC41, 0x361FFFE1, 0xD2800100, 0xF2B08000, 0xD4000002, 0x14000000});
    case TinyGuest::spins:
        return littleEndianWords({0x14000000});
    }
    return {};
}

QStringList tinyGuestArguments(TinyGuest guest, const QString &image)
{
    if (guest == TinyGuest::honoursPowerdown)
        return {QStringLiteral("-bios"), image};
    return {QStringLiteral("-device"), QStringLiteral("loader,file=%1,addr=0x40200000,cpu-num=0").arg(image)};
}

QByteArray tinyFlashGuestImage(FlashGuest guest)
{
    // First the guest stamps its RAM at 0x42000000 (inside the smallest RAM a test gives) with
    // the virtual counter it started at, a value of this boot alone (x5 = CNTVCT;
    // x6 = 0x42000000; [x6] = x5).
    // The event device at 0x09080000 pulses SPI 9 (INTID 41), so the distributor is told the
    // interrupt is edge-triggered or the pulse would leave nothing pending; the loop reads the
    // event register, tests the power-button bit (1) and otherwise sleeps in WFI.
    if (guest == FlashGuest::ignoresPowerButton) {
        // The stamp, then wfi; b .-4: no interrupt is ever enabled, so the button goes unseen.
        return littleEndianWords({0xD53BE045, 0xD2A84006, 0xF90000C5, 0xD503207F, 0x17FFFFFF});
    }
    QByteArray code = littleEndianWords({0xD53BE045, 0xD2A84006, 0xF90000C5, 0xD2A12103, 0xD2A10001, 0x52800022,
                                         0xB9000022, 0x52804002, 0xB9010422,
                                         0x52800022, 0x3920A422, 0x52A00102, 0xB90C0822, 0xD2A10025, 0x52801FE2,
                                         0xB90004A2, 0x52800022, 0xB90000A2, 0xB9400064, 0x37080064, 0xD503207F,
                                         0x17FFFFFD});
    if (guest == FlashGuest::powersOffAfterAMoment) {
        // CNTV_TVAL = CNTFRQ / 2, the virtual timer (INTID 27) enabled, WFI until its status
        // bit is set.
        code += littleEndianWords({0xD53BE005, 0xD341FCA5, 0xD51BE305, 0x52800022, 0xD51BE322, 0x52A10002,
                                   0xB9010022, 0xD503207F, 0xD53BE326, 0x3617FFC6});
    }
    // x0 = PSCI SYSTEM_OFF; hvc #0; b .
    return code + littleEndianWords({0xD2800100, 0xF2B08000, 0xD4000002, 0x14000000});
}

QString qemuSystemProgram()
{
    const QString override = qEnvironmentVariable("HALVANE_QEMU_BIN");
    const QString program =
        override.isEmpty() ? QStringLiteral("/usr/bin/qemu-system-aarch64") : override;
    return QFileInfo(program).isExecutable() ? program : QString();
}

QString swtpmProgram()
{
    const QString program = QStringLiteral("/usr/bin/swtpm");
    return QFileInfo(program).isExecutable() ? program : QString();
}

ChildPeer::~ChildPeer()
{
    kill();
}

bool ChildPeer::startProcess(const QString &program, const QStringList &arguments,
                             const QProcessEnvironment &environment, std::function<void()> modifier,
                             QProcess::ProcessChannelMode channels)
{
    kill();
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(program);
    m_process->setArguments(arguments);
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(channels);
    if (modifier)
        m_process->setChildProcessModifier(modifier);
    m_exitSignal = 0;
    QObject::connect(m_process.get(), &QProcess::finished, m_process.get(),
                     [this](int code, QProcess::ExitStatus status) {
                         // Qt reports the terminating signal as the exit code of a crash.
                         m_exitSignal = status == QProcess::CrashExit ? code : 0;
                     });
    m_process->start();
    return m_process->waitForStarted(10000);
}

void ChildPeer::sendSignal(int signal)
{
    if (isRunning())
        ::kill(pid_t(m_process->processId()), signal);
}

void ChildPeer::pause()
{
    sendSignal(SIGSTOP);
}

void ChildPeer::resume()
{
    sendSignal(SIGCONT);
}

void ChildPeer::kill()
{
    if (!m_process)
        return;
    if (isRunning()) {
        sendSignal(SIGKILL);
        sendSignal(SIGCONT);
        m_process->waitForFinished(10000);
    }
}

bool ChildPeer::waitForExit(int milliseconds)
{
    if (!m_process)
        return true;
    return QTest::qWaitFor([this] { return m_process->state() == QProcess::NotRunning; },
                           milliseconds);
}

bool ChildPeer::wasKilledBy(int signal) const
{
    return m_process && m_process->state() == QProcess::NotRunning && m_exitSignal == signal;
}

bool QemuWithQmp::start(const QString &folder, TinyGuest guest, const QStringList &extraArguments)
{
    if (!startListening(folder, guest, extraArguments))
        return false;
    // QEMU listens while it is still setting the machine up and greets only from its main
    // loop, which on a busy machine can be seconds later. A QEMU the tests stand in for (one
    // left from an earlier session, one that is being driven) has long been greeting, so the
    // start waits for the greeting: otherwise the time QEMU takes to come up counts against
    // the time limit of whatever the test connects next.
    if (!waitForQmpGreeting(m_socketPath, 60000)) {
        m_error = QStringLiteral("QEMU did not greet on its QMP socket");
        return false;
    }
    return true;
}

bool QemuWithQmp::startListening(const QString &folder, TinyGuest guest, const QStringList &extraArguments)
{
    const QString program = qemuSystemProgram();
    if (program.isEmpty()) {
        m_error = QStringLiteral("qemu-system-aarch64 is not installed");
        return false;
    }
    const QString image = QDir(folder).filePath(QStringLiteral("guest.bin"));
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || file.write(tinyGuestImage(guest)) < 0) {
        m_error = QStringLiteral("cannot write the guest");
        return false;
    }
    file.close();
    m_socketPath = QDir(folder).filePath(QStringLiteral("q.sock"));
    QStringList arguments{QStringLiteral("-M"),        QStringLiteral("virt"),
                          QStringLiteral("-accel"),    QStringLiteral("tcg"),
                          QStringLiteral("-cpu"),      QStringLiteral("max"),
                          QStringLiteral("-m"),        QStringLiteral("256M"),
                          QStringLiteral("-nodefaults"), QStringLiteral("-display"),
                          QStringLiteral("none"),      QStringLiteral("-qmp"),
                          QStringLiteral("unix:%1,server=on,wait=off").arg(m_socketPath)};
    arguments << tinyGuestArguments(guest, image);
    arguments << extraArguments;
    if (!startProcess(program, arguments)) {
        m_error = QStringLiteral("QEMU did not start");
        return false;
    }
    if (!waitForListeningSocket(m_socketPath, 20000)) {
        m_error = QStringLiteral("QEMU made no QMP socket");
        return false;
    }
    return true;
}

bool EmulatorHoldingDisk::start(const QString &image)
{
    const QString program = qemuSystemProgram();
    if (program.isEmpty()
        || !startProcess(program,
                         {QStringLiteral("-machine"), QStringLiteral("virt"), QStringLiteral("-accel"),
                          QStringLiteral("tcg"), QStringLiteral("-nodefaults"), QStringLiteral("-display"),
                          QStringLiteral("none"), QStringLiteral("-S"), QStringLiteral("-blockdev"),
                          QStringLiteral("driver=qcow2,node-name=system,file.driver=file,file.filename=") + image,
                          QStringLiteral("-device"), QStringLiteral("virtio-blk-device,drive=system,id=disk"),
                          QStringLiteral("-monitor"), QStringLiteral("stdio")}))
        return false;
    return untilPrompt().has_value();
}

std::optional<QByteArray> EmulatorHoldingDisk::untilPrompt()
{
    QByteArray said;
    while (!said.endsWith("(qemu) ")) {
        if (!process().waitForReadyRead(10000))
            return std::nullopt;
        said += process().readAllStandardOutput();
    }
    return said;
}

std::optional<QByteArray> EmulatorHoldingDisk::monitor(const QByteArray &command)
{
    process().write(command + '\n');
    return untilPrompt();
}

bool EmulatorHoldingDisk::quit()
{
    process().write("quit\n");
    return process().waitForFinished(10000);
}

bool QemuDisplayGuest::start(const QString &folder, Display display, const QString &device,
                             const QStringList &extraArguments)
{
    const QString program = qemuSystemProgram();
    if (program.isEmpty()) {
        m_error = QStringLiteral("qemu-system-aarch64 is not installed");
        return false;
    }
    m_folder = folder;
    QStringList arguments{QStringLiteral("-M"), QStringLiteral("virt"), QStringLiteral("-nodefaults"),
                          QStringLiteral("-S"), QStringLiteral("-qmp"),
                          QStringLiteral("unix:%1,server=on,wait=off").arg(qmpSocketPath())};
    if (display == Display::vnc) {
        arguments << QStringLiteral("-display") << QStringLiteral("none") << QStringLiteral("-vnc")
                  << QStringLiteral("unix:%1,lossy=on").arg(vncSocketPath());
    } else {
        arguments << QStringLiteral("-display") << QStringLiteral("dbus,p2p=yes") << QStringLiteral("-qmp")
                  << QStringLiteral("unix:%1,server=on,wait=off").arg(displaySocketPath());
    }
    arguments << QStringLiteral("-device") << device << extraArguments;
    if (!startProcess(program, arguments, QProcessEnvironment::systemEnvironment(), {}, QProcess::MergedChannels)) {
        m_error = QStringLiteral("QEMU did not start");
        return false;
    }
    const QString displaySocket = display == Display::vnc ? vncSocketPath() : displaySocketPath();
    if (!waitForListeningSocket(qmpSocketPath(), 20000) || !waitForListeningSocket(displaySocket, 20000)) {
        m_error = QStringLiteral("QEMU made no display or QMP socket");
        return false;
    }
    return true;
}

bool FakeQmpPeer::start(const QString &socketPath, const QString &mode, const QString &onSigterm,
                        std::function<void()> modifier)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_QMP_MODE"), mode);
    environment.insert(QStringLiteral("FAKE_QMP_SIGTERM"), onSigterm);
    // A peer that changes its user in the child runs a copy every user may execute.
    const QString program = modifier ? helperProgramForAnyUser(QStringLiteral("fake_qmp_peer"))
                                     : helperProgram(QStringLiteral("fake_qmp_peer"));
    if (program.isEmpty() || !startProcess(program, {socketPath}, environment, std::move(modifier)))
        return false;
    process().setReadChannel(QProcess::StandardOutput);
    return QTest::qWaitFor([this] { return process().canReadLine() || !isRunning(); }, 10000)
           && process().readLine() == "ready\n";
}

bool SwtpmPeer::start(const QString &folder)
{
    const QString program = swtpmProgram();
    if (program.isEmpty())
        return false;
    const QString state = QDir(folder).filePath(QStringLiteral("state"));
    QDir().mkpath(state);
    m_controlSocket = QDir(folder).filePath(QStringLiteral("ctrl.sock"));
    const QStringList arguments{
        QStringLiteral("socket"),
        QStringLiteral("--tpm2"),
        QStringLiteral("--tpmstate"),
        QStringLiteral("dir=%1").arg(state),
        QStringLiteral("--ctrl"),
        QStringLiteral("type=unixio,path=%1").arg(m_controlSocket),
        QStringLiteral("--server"),
        QStringLiteral("type=unixio,path=%1").arg(QDir(folder).filePath(QStringLiteral("tpm.sock"))),
    };
    return startProcess(program, arguments) && waitForListeningSocket(m_controlSocket, 10000);
}

void becomeNobody()
{
    const gid_t group = 65534;
    if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(126);
}

} // namespace halvane::test
