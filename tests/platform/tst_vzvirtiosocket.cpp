/*
 * Checks the virtio socket device of a simulated Linux machine against listeners on the host:
 * whatever listens at the path that socketPath returns for a port acts as the guest peer on that
 * port. initTestCase installs host, capability and simulation overrides for the whole run, and
 * cleanupTestCase releases them in reverse order. init and cleanup give each case a fresh
 * temporary directory for the machine's files. The cases cover a request-and-answer exchange over
 * a connection, handing the descriptor over to the caller, the errors of failed connections, and
 * the permissions and lifetime of the socket folder.
 */
#include "core/Directories.h"
#include "platform/VZTestMachines.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "support/TestSupport.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;

namespace {

// Returns the PlatformError that call throws, or nullopt when call returns normally; exceptions of
// other types pass through to the caller.
std::optional<PlatformError> errorOfVZVirtioSocket(const std::function<void()> &call)
{
    try {
        call();
    } catch (const PlatformError &error) {
        return error;
    }
    return std::nullopt;
}

// Writes a line and reads the answer line on a blocking descriptor.
QByteArray exchange(int fd, const QByteArray &line)
{
    const QByteArray out = line + '\n';
    // The whole line and its newline must go out in one write; a short or failed write yields an
    // empty answer, which never equals an expected reply.
    if (::write(fd, out.constData(), size_t(out.size())) != out.size())
        return {};
    QByteArray answer;
    char byte;
    // Reads one byte at a time so nothing past the newline is consumed; end of stream or a read
    // error also ends the loop and returns what arrived so far.
    while (::read(fd, &byte, 1) == 1 && byte != '\n')
        answer += byte;
    return answer;
}

} // namespace

class TestVZVirtioSocket : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<HostSystem::Override> m_host;
    std::unique_ptr<HostCapabilities::Override> m_macHost;
    std::unique_ptr<VZSimulation::Override> m_simulation;
    std::unique_ptr<QTemporaryDir> m_dir;

    // Builds a machine from the Linux test configuration in this case's temporary directory and
    // waits until start has finished, so callers get a running machine.
    std::unique_ptr<VZVirtualMachine> runningMachine()
    {
        auto vm = std::make_unique<VZVirtualMachine>(test::linuxConfiguration(m_dir->path()));
        test::runTask(vm->start());
        return vm;
    }

    // value(0) gives null when the machine has no socket device, and qobject_cast gives null when
    // the first device is another type, so callers must check the result.
    static VZVirtioSocketDevice *socketOf(VZVirtualMachine &vm)
    {
        return qobject_cast<VZVirtioSocketDevice *>(vm.socketDevices().value(0));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_host = std::make_unique<HostSystem::Override>(test::vzTestHost());
        m_macHost = std::make_unique<HostCapabilities::Override>(test::vzMacHostSources());
        // No clock is passed here, and test::runTask alone is enough to complete every machine
        // operation in these cases.
        m_simulation = std::make_unique<VZSimulation::Override>(
            VZSimulation::Settings{nullptr, VZSimulationTimings::immediate(), true, {}});
    }
    void cleanupTestCase()
    {
        m_simulation.reset();
        m_macHost.reset();
        m_host.reset();
    }
    // Machines are locals of each case, so they are gone before cleanup removes the directory they
    // use.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }
    void cleanup() { m_dir.reset(); }

    void guestProgramAnswersThroughTheConnection()
    {
        auto vm = runningMachine();
        VZVirtioSocketDevice *device = socketOf(*vm);
        QVERIFY(device);
        QProcess guest;
        // The helper gets the socket path for port 59801; the test waits for its "ready" line
        // before connecting, so the connection is not tried before the helper is up.
        guest.start(test::helperProgram(QStringLiteral("vsock_guest_peer")), {device->socketPath(59801)});
        QVERIFY(guest.waitForStarted());
        QVERIFY(guest.waitForReadyRead(5000));
        QCOMPARE(guest.readLine().trimmed(), QByteArray("ready"));

        std::unique_ptr<VZVirtioSocketConnection> connection = test::runTask(device->connectToPort(59801));
        QVERIFY(connection);
        QCOMPARE(connection->destinationPort(), 59801u);
        const int fd = connection->fileDescriptor();
        QVERIFY(fd >= 0);
        // The helper answers by prefixing "pong:", so "ping" comes back as "pong:ping".
        QCOMPARE(exchange(fd, "ping"), QByteArray("pong:ping"));

        // Stopping the machine takes the guest away: the guest side sees the end and exits.
        test::runTask(vm->stop());
        // The guest may already have exited, and then waitForFinished would return false, so the
        // state is checked first.
        QVERIFY(guest.state() == QProcess::NotRunning || guest.waitForFinished(5000));
        QCOMPARE(guest.exitStatus(), QProcess::NormalExit);
        QCOMPARE(guest.exitCode(), 0);
        char byte;
        // A zero-byte read is end of stream: after the stop the host end of the connection sees
        // the peer gone.
        QCOMPARE(::read(fd, &byte, 1), ssize_t(0));
        connection->close();
        QCOMPARE(connection->fileDescriptor(), -1);
    }

    void takenDescriptorBelongsToTheTaker()
    {
        auto vm = runningMachine();
        VZVirtioSocketDevice *device = socketOf(*vm);
        QLocalServer guest;
        QVERIFY(guest.listen(device->socketPath(7)));
        int fd;
        {
            std::unique_ptr<VZVirtioSocketConnection> connection = test::runTask(device->connectToPort(7));
            // Taking hands the descriptor to the caller: the connection then reports -1, and a
            // second take also gives -1.
            fd = connection->takeFileDescriptor();
            QVERIFY(fd >= 0);
            QCOMPARE(connection->fileDescriptor(), -1);
            QCOMPARE(connection->takeFileDescriptor(), -1);
        }
        // Still open after the connection object is gone, and not shut down by a stop.
        QVERIFY(guest.hasPendingConnections() || guest.waitForNewConnection(5000));
        QLocalSocket *peer = guest.nextPendingConnection();
        QVERIFY(peer);
        test::runTask(vm->stop());
        // The write after the stop still reaches the peer, so neither destroying the connection
        // nor stopping the machine closed the taken descriptor; the test closes it itself.
        QCOMPARE(::write(fd, "x", 1), ssize_t(1));
        QVERIFY(peer->waitForReadyRead(5000));
        QCOMPARE(peer->readAll(), QByteArray("x"));
        ::close(fd);
    }

    void connectionFailures()
    {
        auto vm = runningMachine();
        VZVirtioSocketDevice *device = socketOf(*vm);

        // Nothing exists at the socket path for port 1024, so the connect fails with ENOENT in the
        // POSIX domain.
        auto nobody = errorOfVZVirtioSocket([&] { (void)test::runTask(device->connectToPort(1024)); });
        QVERIFY(nobody);
        QCOMPARE(nobody->domain(), vzError::PosixDomain);
        QCOMPARE(nobody->code(), ENOENT);

        // A socket file whose listener is gone refuses the connection.
        const QByteArray stale = QFile::encodeName(device->socketPath(1025));
        // Binding creates the socket file for port 1025 without ever listening, and closing leaves
        // the file behind with no listener.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zero-initialised address leaves the path NUL-terminated as long as it is shorter
        // than sun_path, which the last case checks for the longest port.
        std::memcpy(address.sun_path, stale.constData(), size_t(stale.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        auto refused = errorOfVZVirtioSocket([&] { (void)test::runTask(device->connectToPort(1025)); });
        QVERIFY(refused);
        QCOMPARE(refused->code(), ECONNREFUSED);

        // Port 1024 gave ENOENT while running; getting the state error here shows the machine
        // state is checked before the socket file.
        test::runTask(vm->pause());
        auto paused = errorOfVZVirtioSocket([&] { (void)test::runTask(device->connectToPort(1024)); });
        QVERIFY(paused);
        QCOMPARE(paused->domain(), vzError::Domain);
        QCOMPARE(paused->code(), int(vzError::invalidVirtualMachineState));
    }

    void socketFolderIsPrivateAndTemporary()
    {
        QString folder;
        {
            auto vm = runningMachine();
            folder = socketOf(*vm)->hostSocketDirectory();
            QVERIFY(folder.startsWith(Directories::runtime()));
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
            // Only the owner may read, write or enter the folder: the permission bits must be
            // exactly 0700.
            QCOMPARE(info.st_mode & 0777, mode_t(0700));
            // 4294967295 is the largest unsigned 32-bit port and so the longest port number; even
            // its path must stay under 108 bytes to fit the sun_path buffer used above.
            QVERIFY(QFile::encodeName(socketOf(*vm)->socketPath(4294967295u)).size() < 108);
        }
        // Destroying the machine at the end of the block must also remove its socket folder.
        QVERIFY(!QFileInfo::exists(folder));
    }
};

HALVANE_TEST_MAIN(TestVZVirtioSocket)
#include "tst_vzvirtiosocket.moc"
