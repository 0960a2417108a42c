/*
 * Provides a private dbus-daemon for tests and a fake logind that answers the lookups the
 * application makes. PrivateDBusDaemon writes a session-type config with an open policy into the
 * given folder, runs dbus-daemon in the foreground and waits for its socket; each connection made
 * through it gets a unique name and is closed before the daemon is killed. FakeLogind exports its
 * manager slots, a session and a user whose Display property is a (so) struct, so that struct's
 * marshalling is registered before anything is exported. Each lookup counts the call and either
 * answers with a fixed path or sends a logind-style error.
 */
#include "support/HostDBusPeers.h"

#include "support/TestSupport.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QFile>
#include <QThread>
#include <QTest>
#include <QUuid>

namespace {

// The (so) pair of a user's "Display" property.
struct FakeLogindSessionReference
{
    QString id;
    QDBusObjectPath path;
};

// Writes a D-Bus structure of a string and an object path, which gives the (so) signature of the
// Display property.
QDBusArgument &operator<<(QDBusArgument &argument, const FakeLogindSessionReference &reference)
{
    argument.beginStructure();
    argument << reference.id << reference.path;
    argument.endStructure();
    return argument;
}

// The reading side of the operator above; qDBusRegisterMetaType needs both.
const QDBusArgument &operator>>(const QDBusArgument &argument, FakeLogindSessionReference &reference)
{
    argument.beginStructure();
    argument >> reference.id >> reference.path;
    argument.endStructure();
    return argument;
}

} // namespace

// Makes the struct known to QVariant, which the Q_PROPERTY and qDBusRegisterMetaType both need.
Q_DECLARE_METATYPE(FakeLogindSessionReference)

namespace {

class FakeLogindUser final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.User")
    Q_PROPERTY(FakeLogindSessionReference Display READ display)

public:
    FakeLogindSessionReference display() const
    {
        // Always the session "c2", the one id GetSession accepts.
        return {QStringLiteral("c2"), QDBusObjectPath(halvane::test::FakeLogind::SessionPath)};
    }
};

} // namespace

namespace halvane::test {

bool PrivateDBusDaemon::start(const QString &folder)
{
    m_socket = folder + QStringLiteral("/bus.sock");
    const QString config = folder + QStringLiteral("/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // %1 is the socket path; only EXTERNAL authentication is offered, and the policy lets any
    // connection own any name, send anywhere and eavesdrop.
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:path=%1</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n")
                   .arg(m_socket)
                   .toUtf8());
    file.close();
    // --nofork keeps dbus-daemon as the tracked child, so kill() in the destructor reaches it.
    if (!startProcess(QStringLiteral("/usr/bin/dbus-daemon"),
                      {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork")}))
        return false;
    // The bus is usable only once its socket accepts connections, waited for up to 10 s.
    return waitForListeningSocket(m_socket, 10000);
}

QDBusConnection PrivateDBusDaemon::connect(const QString &name)
{
    // Unique, so a connection of an earlier daemon that is still closing is never reused.
    const QString unique = name + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Remembered so the destructor can disconnect each name before the daemon goes.
    m_connections.append(unique);
    return QDBusConnection::connectToBus(address(), unique);
}

PrivateDBusDaemon::~PrivateDBusDaemon()
{
    // Connections are dropped before the daemon is killed, so none stays registered under a name
    // pointing at a dead bus.
    for (const QString &name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    kill();
}

bool FakeLogind::publish(QDBusConnection bus, QThread *thread)
{
    // Has to come before UserPath is exported, since the Display property's type must already be
    // known to QtDBus.
    qDBusRegisterMetaType<FakeLogindSessionReference>();
    m_user = std::make_unique<FakeLogindUser>();
    // QtDBus delivers calls in the thread each object lives in, so with `thread` the fake keeps
    // answering while the test's own thread is blocked.
    if (thread) {
        moveToThread(thread);
        session.moveToThread(thread);
        m_user->moveToThread(thread);
    }
    // The chain stops at the first failure; the well-known name is taken last, once every object
    // is in place.
    return bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::ExportAllSlots)
        && bus.registerObject(SessionPath, &session, QDBusConnection::ExportAllProperties)
        && bus.registerObject(UserPath, m_user.get(), QDBusConnection::ExportAllProperties)
        && bus.registerService(QStringLiteral("org.freedesktop.login1"));
}

QDBusObjectPath FakeLogind::refuse(const QString &name, const QString &text)
{
    // sendErrorReply comes from QDBusContext and works only while a D-Bus call is being handled;
    // once an error is set, the empty path returned here is not sent.
    sendErrorReply(name, text);
    return {};
}

QDBusObjectPath FakeLogind::GetSessionByPID(uint pid)
{
    // Refused lookups are counted too, so `calls` is every lookup that reached the fake.
    ++calls;
    if (!answersByPID)
        return refuse(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                      QStringLiteral("PID %1 does not belong to any known session").arg(pid));
    return QDBusObjectPath(SessionPath);
}

QDBusObjectPath FakeLogind::GetSession(const QString &id)
{
    ++calls;
    // Only the id "c2" is known.
    if (!answersByID || id != QLatin1String("c2"))
        return refuse(QStringLiteral("org.freedesktop.login1.NoSuchSession"), QStringLiteral("No session '%1' known").arg(id));
    return QDBusObjectPath(SessionPath);
}

QDBusObjectPath FakeLogind::GetUser(uint uid)
{
    ++calls;
    // Only uid 1000 is known, the userID that FakeHostRoot::sources sets.
    if (!answersByUser || uid != 1000)
        return refuse(QStringLiteral("org.freedesktop.login1.NoSuchUser"), QStringLiteral("User ID %1 is not logged in").arg(uid));
    return QDBusObjectPath(UserPath);
}

bool publishSecretService(QDBusConnection bus)
{
    // Only the name is taken; no object is exported behind it.
    return bus.registerService(QStringLiteral("org.freedesktop.secrets"));
}

} // namespace halvane::test

#include "HostDBusPeers.moc"
