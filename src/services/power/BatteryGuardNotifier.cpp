/*
 * Sends the battery guard's notices through the desktop notification service over D-Bus, or only
 * to the log when no session bus is connected, with the choice made on first use. The D-Bus
 * notifier subscribes once to the service's ActionInvoked and NotificationClosed signals, then
 * checks that the service answers GetCapabilities. Each post sends Notify with the current
 * notice's id, so it replaces the notice shown, and then stores the id returned. A generation
 * counter lets a withdrawal that arrives while Notify is still in flight close the notice as soon
 * as its id comes back. Cancel clicks reach onCancel through the event loop.
 */
#include "services/power/BatteryGuardNotifier.h"

#include "core/async/Signal.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QPointer>
#include <QVariantMap>

namespace halvane {

namespace {

QString batteryGuardNotifierText(const char *source)
{
    return QCoreApplication::translate("BatteryGuardNotifier", source);
}

// The reply of an asynchronous call, awaited on the calling thread. An error reply is
// returned as it is, for the caller to log.
Task<QDBusMessage> awaitReply(QDBusPendingCall call)
{
    // The watcher lives in the coroutine frame. When the reply is already there, finished will not
    // be emitted again, so waiting for it would never end; hence the isFinished check.
    std::unique_ptr<QDBusPendingCallWatcher> watcher(new QDBusPendingCallWatcher(call));
    if (!watcher->isFinished())
        co_await waitForSignal(watcher.get(), &QDBusPendingCallWatcher::finished);
    co_return watcher->reply();
}

QString errorText(const QDBusMessage &reply)
{
    // Falls back to the error name when the service sent an empty message.
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

} // namespace

FreedesktopBatteryGuardNotifier::FreedesktopBatteryGuardNotifier(QDBusConnection connection, QObject *parent)
    : QObject(parent), m_connection(std::move(connection))
{
}

Task<void> FreedesktopBatteryGuardNotifier::prepare()
{
    // The flag makes the signal connections happen only once; later prepare calls only probe the
    // service again.
    if (!m_prepared) {
        m_prepared = true;
        // Naming the service makes the bus library deliver only signals whose sender owns it.
        m_connection.connect(ServiceName, ObjectPath, InterfaceName, QStringLiteral("ActionInvoked"), this,
                             SLOT(handleActionInvoked(uint, QString)));
        m_connection.connect(ServiceName, ObjectPath, InterfaceName, QStringLiteral("NotificationClosed"),
                             this, SLOT(handleNotificationClosed(uint, uint)));
    }
    // The desktop has no per-application permission; a service that does not answer is what
    // "notifications are off" means here.
    co_await probeService(QPointer(this), QString());
}

Task<bool> FreedesktopBatteryGuardNotifier::requestAuthorization()
{
    const bool granted =
        co_await probeService(QPointer(this), QStringLiteral("Requesting notification authorization failed: %1"));
    co_return granted;
}

Task<bool> FreedesktopBatteryGuardNotifier::probeService(QPointer<FreedesktopBatteryGuardNotifier> self,
                                                         QString failureFormat)
{
    // Checked before and after the bus round trip, because the notifier may be destroyed while the
    // call is awaited.
    if (!self)
        co_return false;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(ServiceName, ObjectPath, InterfaceName, QStringLiteral("GetCapabilities"));
    const QDBusMessage reply = co_await awaitReply(self->m_connection.asyncCall(call));
    if (!self)
        co_return false;
    // An error reply or a timeout counts as unavailable and sets the denied flag; a later
    // successful probe clears it.
    const bool available = reply.type() == QDBusMessage::ReplyMessage;
    if (!available && !failureFormat.isEmpty())
        self->m_logger.error(failureFormat.arg(errorText(reply)));
    self->m_isAuthorizationDenied = !available;
    co_return available;
}

Task<void> FreedesktopBatteryGuardNotifier::postProtectionNotice(QString title, QString body, bool cancellable)
{
    QPointer<FreedesktopBatteryGuardNotifier> self(this);
    QStringList actions;
    // The freedesktop action list alternates an identifier with its label.
    if (cancellable)
        actions << CancelActionIdentifier << batteryGuardNotifierText("Cancel");
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("halvane"));
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("dialog-warning"));
    // Critical notices stay until the user acts, so the Cancel action remains reachable.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(cancellable ? 2 : 1)));
    QDBusMessage call =
        QDBusMessage::createMethodCall(ServiceName, ObjectPath, InterfaceName, QStringLiteral("Notify"));
    // Notify's arguments in order: app name, replaces id (0 asks for a new notice, otherwise the
    // shown one is replaced), icon, summary, body, actions, hints, and expire timeout, where -1
    // leaves the timeout to the server.
    call << QStringLiteral("Halvane") << m_currentID << QStringLiteral("halvane") << title << body << actions
         << hints << qint32(-1);
    // Captured before the await and compared after it with the live counter.
    const quint64 generation = m_generation;
    const QDBusMessage reply = co_await awaitReply(m_connection.asyncCall(call));
    if (!self)
        co_return;
    // A valid reply carries exactly one value that converts to uint: the new notice's id.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1
        || !reply.arguments().constFirst().canConvert<uint>()) {
        self->m_logger.error(QStringLiteral("Posting battery guard notice failed: %1")
                                 .arg(reply.type() == QDBusMessage::ErrorMessage
                                          ? errorText(reply)
                                          : QStringLiteral("unexpected reply")));
        co_return;
    }
    const uint id = reply.arguments().constFirst().toUInt();
    // Example: generation 3 is captured, a withdrawal during the await bumps it to 4, so the
    // returned id is closed at once and never stored.
    if (generation != self->m_generation) {
        // Withdrawn while the service was still showing it.
        QDBusMessage close = QDBusMessage::createMethodCall(ServiceName, ObjectPath, InterfaceName,
                                                            QStringLiteral("CloseNotification"));
        close << id;
        // NoBlock sends without waiting for the reply.
        self->m_connection.call(close, QDBus::NoBlock);
        co_return;
    }
    self->m_currentID = id;
}

void FreedesktopBatteryGuardNotifier::withdrawProtectionNotice()
{
    // Bumped even when no id is stored yet, so that a post still in flight is caught.
    ++m_generation;
    if (m_currentID == 0)
        return;
    QDBusMessage close =
        QDBusMessage::createMethodCall(ServiceName, ObjectPath, InterfaceName, QStringLiteral("CloseNotification"));
    close << m_currentID;
    // Cleared before the close is sent, so the NotificationClosed that follows does not match any
    // current id.
    m_currentID = 0;
    m_connection.call(close, QDBus::NoBlock);
}

void FreedesktopBatteryGuardNotifier::handleActionInvoked(uint id, const QString &actionKey)
{
    // 0 is never a real notice, and ids of notices already replaced or closed are ignored.
    if (id == 0 || id != m_currentID || actionKey != CancelActionIdentifier)
        return;
    // The handler may withdraw the notice and replace this object's state: run it from the
    // event loop, not inside the bus library's delivery.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The handler is read when the queued call runs, not when it was queued. Because this
            // object is the context, the call is dropped if the object is destroyed first.
            if (onCancel())
                onCancel()();
        },
        Qt::QueuedConnection);
}

void FreedesktopBatteryGuardNotifier::handleNotificationClosed(uint id, uint)
{
    // The reason is ignored. Forgetting the id makes the next post create a new notice instead of
    // replacing one that is gone.
    if (id != 0 && id == m_currentID)
        m_currentID = 0;
}

Task<void> LoggingBatteryGuardNotifier::prepare()
{
    co_return;
}

Task<bool> LoggingBatteryGuardNotifier::requestAuthorization()
{
    // Never reports denial, yet never grants either.
    co_return false;
}

Task<void> LoggingBatteryGuardNotifier::postProtectionNotice(QString title, QString body, bool)
{
    m_logger.info(QStringLiteral("Battery guard notice (no bundle): %1 — %2").arg(title, body));
    co_return;
}

SessionBusBatteryGuardNotifier::SessionBusBatteryGuardNotifier(std::function<QDBusConnection()> sessionBus)
    : m_sessionBus(std::move(sessionBus))
{
}

BatteryGuardNotifying &SessionBusBatteryGuardNotifier::chosen()
{
    if (!m_chosen) {
        // The session bus is reached only here, on first use, not in the constructor.
        m_chosen = BatteryGuardNotifierFactory::make(m_sessionBus());
        // The relay reads this wrapper's handler each time it fires, so a handler set on the
        // wrapper later still takes effect. The inner notifier is owned here, so capturing this
        // does not outlive it.
        m_chosen->setOnCancel([this] {
            if (onCancel())
                onCancel()();
        });
    }
    return *m_chosen;
}

std::unique_ptr<BatteryGuardNotifying> BatteryGuardNotifierFactory::make(const QDBusConnection &sessionBus)
{
    // Being connected does not prove the notification service exists; the probe in prepare finds
    // that out.
    if (sessionBus.isConnected())
        return std::make_unique<FreedesktopBatteryGuardNotifier>(sessionBus);
    return std::make_unique<LoggingBatteryGuardNotifier>();
}

std::unique_ptr<BatteryGuardNotifying> BatteryGuardNotifierFactory::make()
{
    // Returns the lazy wrapper, which makes the same choice as above when first used.
    return std::make_unique<SessionBusBatteryGuardNotifier>();
}

} // namespace halvane
