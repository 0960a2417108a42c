/*
 * Runs DBusConnection against a real dbus-daemon on a private bus. PrivateBus writes a config,
 * starts the daemon and gives the test a connected Unix socket, which becomes a DBusConnection
 * with a method handler. The test authenticates, starts the connection and calls Hello for a
 * unique name. It then checks that a daemon-side error arrives as a remote DBusConnectionError,
 * and has gdbus subprocesses call the handler through the daemon. Each data row changes only the
 * <auth> part of the config, so the same steps run over two authentication paths.
 */
#include "engine/qemu/dbus/DBusConnection.h"

#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;

namespace {

using DBusDaemonPeerV = DBusValue;

// Fixed absolute paths: servesCallsOnABus skips when either file is missing instead of searching
// PATH.
const QString daemonProgram = QStringLiteral("/usr/bin/dbus-daemon");
const QString gdbusProgram = QStringLiteral("/usr/bin/gdbus");

// dbus-daemon on a private bus whose only listening socket is `folder`/bus.sock.
class PrivateBus final : public test::ChildPeer
{
public:
    // Returns true only when the config was written, the daemon started and its socket accepted
    // connections within 10000 ms. `authentication` is pasted into the config unescaped as %2, so
    // it must be valid busconfig XML.
    bool start(const QString &folder, const QString &authentication)
    {
        m_socket = folder + QStringLiteral("/bus.sock");
        const QString config = folder + QStringLiteral("/bus.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // The default policy allows sending to any destination and owning any name, so gdbus may
        // call the test's connection by its unique name.
        file.write(QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=%1</listen>\n"
            "  %2\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n").arg(m_socket, authentication).toUtf8());
        file.close();
        // --nofork keeps dbus-daemon in the foreground as the process startProcess launched,
        // instead of a detached child.
        if (!startProcess(daemonProgram, {QStringLiteral("--config-file=") + config,
                                          QStringLiteral("--nofork")}))
            return false;
        return test::waitForListeningSocket(m_socket, 10000);
    }

    QString address() const { return QStringLiteral("unix:path=") + m_socket; }

    // Returns a connected stream socket that the caller must close, or -1 when connect fails, in
    // which case the socket is already closed. The zero-initialised sockaddr_un leaves a
    // terminating NUL after any path shorter than sun_path.
    int connectClient() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(m_socket);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    QString m_socket;
};

} // namespace

class DBusDaemonPeerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void servesCallsOnABus_data();
    void servesCallsOnABus();
};

void DBusDaemonPeerTest::servesCallsOnABus_data()
{
    QTest::addColumn<QString>("authentication");
    // The rows differ only in the <auth> element; the second row's name says the client is
    // expected to see REJECTED before ANONYMOUS is accepted.
    QTest::newRow("EXTERNAL") << QStringLiteral("<auth>EXTERNAL</auth>");
    QTest::newRow("REJECTED, then ANONYMOUS")
        << QStringLiteral("<auth>ANONYMOUS</auth><allow_anonymous/>");
}

void DBusDaemonPeerTest::servesCallsOnABus()
{
    QFETCH(QString, authentication);
    if (!QFile::exists(daemonProgram) || !QFile::exists(gdbusProgram))
        QSKIP("dbus-daemon and gdbus are needed");
    QTemporaryDir folder;
    PrivateBus bus;
    QVERIFY(bus.start(folder.path(), authentication));
    const int fd = bus.connectClient();
    QVERIFY(fd >= 0);

    DBusConnection connection(fd, QStringLiteral("bus"));
    // Ping with at least one argument replies "pong:" plus the first argument's text, so
    // Ping("hi") gives "pong:hi". Refuse answers with a named error. Every other member, including
    // Nope, gets the unknown-method error that gdbus then prints.
    connection.setMethodHandler([](const DBusMessage &call) {
        if (call.member == QStringLiteral("Ping") && !call.body.empty())
            return DBusConnection::MethodResult::reply(
                {DBusDaemonPeerV::string(QStringLiteral("pong:") + call.body[0].text())});
        if (call.member == QStringLiteral("Refuse"))
            return DBusConnection::MethodResult::error(QStringLiteral("org.halvane.Refused"),
                                                       QStringLiteral("not now"));
        return DBusConnection::MethodResult::unknownMethod(call);
    });
    // Authentication runs to completion before start(), and the handler is already installed by
    // then.
    Task<void> auth = connection.authenticate(10);
    test::runTask(auth);
    connection.start();

    DBusMessage hello;
    hello.kind = DBusMessage::Kind::methodCall;
    hello.path = QStringLiteral("/org/freedesktop/DBus");
    hello.interface = QStringLiteral("org.freedesktop.DBus");
    hello.member = QStringLiteral("Hello");
    hello.destination = QStringLiteral("org.freedesktop.DBus");
    // The bus expects Hello as the first call. Its one reply argument is the unique name, which
    // gdbus needs as --dest because the connection owns no well-known name.
    Task<DBusMessage> helloTask = connection.call(hello, 10);
    const DBusMessage welcome = test::runTask(helloTask);
    QCOMPARE(welcome.body.size(), size_t(1));
    const QString uniqueName = welcome.body[0].text();
    QVERIFY2(uniqueName.startsWith(QLatin1Char(':')), qPrintable(uniqueName));

    // The daemon's own error for an unknown name comes back as remote.
    DBusMessage lookup = hello;
    // Keeps Hello's path, interface and destination; only the member and body change.
    lookup.member = QStringLiteral("GetNameOwner");
    lookup.body = {DBusDaemonPeerV::string(QStringLiteral("org.halvane.Nobody"))};
    Task<DBusMessage> lookupTask = connection.call(lookup, 10);
    try {
        (void)test::runTask(lookupTask);
        QFAIL("the daemon found an owner");
    } catch (const DBusConnectionError &error) {
        QCOMPARE(error.kind(), DBusConnectionError::Kind::remote);
        QCOMPARE(error.name(), QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"));
    }

    // GLib's command-line client calls our handler through the daemon.
    struct Row
    {
        QString method;
        QStringList arguments;
        int exitCode;
        QByteArray output;
    };
    // Each row holds the method gdbus calls, its arguments, the expected exit code and a fragment
    // that must appear in the output. A successful reply prints as a one-element tuple.
    const Row rows[] = {
        {QStringLiteral("org.halvane.Listener.Ping"), {QStringLiteral("hi")}, 0, "('pong:hi',)\n"},
        {QStringLiteral("org.halvane.Listener.Refuse"), {}, 1, "org.halvane.Refused: not now"},
        {QStringLiteral("org.halvane.Listener.Nope"), {}, 1,
         "org.freedesktop.DBus.Error.UnknownMethod: No such method org.halvane.Listener.Nope"},
    };
    for (const Row &row : rows) {
        QProcess gdbus;
        gdbus.start(gdbusProgram, QStringList{QStringLiteral("call"), QStringLiteral("--address"),
                                              bus.address(), QStringLiteral("--dest"), uniqueName,
                                              QStringLiteral("--object-path"),
                                              QStringLiteral("/org/halvane/Listener"),
                                              QStringLiteral("--method"), row.method}
                                      + row.arguments);
        QVERIFY(gdbus.waitForFinished(20000));
        QCOMPARE(gdbus.exitCode(), row.exitCode);
        // gdbus prints replies and errors on different streams, so both are joined before the
        // fragment is searched.
        const QByteArray output = gdbus.readAllStandardOutput() + gdbus.readAllStandardError();
        QVERIFY2(output.contains(row.output), output.constData());
    }
    // Closed only after every gdbus row has finished.
    connection.close();
}

HALVANE_TEST_MAIN(DBusDaemonPeerTest)
#include "tst_dbusdaemonpeer.moc"
