#pragma once

#include "support/QemuPeers.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QProcessEnvironment>

#include <atomic>
#include <memory>

class QThread;

namespace halvane::test {

// dbus-daemon on a private bus of its own (a Unix socket in `folder`), which tests give the
// application as its system or session bus. Ends with the object.
class PrivateDBusDaemon final : public ChildPeer
{
public:
    // False when dbus-daemon is not installed or does not come up.
    bool start(const QString &folder);
    QString address() const { return QStringLiteral("unix:path=") + m_socket; }
    // A connection of the test's own, under `name` (closed by the destructor).
    QDBusConnection connect(const QString &name);
    ~PrivateDBusDaemon();

private:
    QString m_socket;
    QStringList m_connections;
};

// The parts of logind the application reads: the manager's session and user lookups and a
// session's LockedHint. Which lookups answer is the test's choice, to reach each way the
// application finds its session.
class FakeLogindSession final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool LockedHint READ lockedHint)

public:
    bool lockedHint() const { return locked.load(); }
    std::atomic<bool> locked{false};
};

class FakeLogind final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    static inline const QString SessionPath = QStringLiteral("/org/freedesktop/login1/session/c2");
    static inline const QString UserPath = QStringLiteral("/org/freedesktop/login1/user/_1000");

    // Registers the manager, the session "c2" and the user 1000 on `bus` and takes the name.
    // With `thread`, they answer there (for code under test that blocks the test's thread
    // while it waits for logind); the thread must be stopped before the fake goes.
    bool publish(QDBusConnection bus, QThread *thread = nullptr);

    FakeLogindSession session;
    // Which lookups find the session: by process, by the session's id, as the user's display.
    bool answersByPID = true;
    bool answersByID = true;
    bool answersByUser = true;
    std::atomic<int> calls{0};

public Q_SLOTS:
    QDBusObjectPath GetSessionByPID(uint pid);
    QDBusObjectPath GetSession(const QString &id);
    QDBusObjectPath GetUser(uint uid);

private:
    QDBusObjectPath refuse(const QString &name, const QString &text);
    std::unique_ptr<QObject> m_user;
};

// A name owner for "org.freedesktop.secrets" (nothing behind it: the application only asks
// whether one answers).
bool publishSecretService(QDBusConnection bus);

} // namespace halvane::test
