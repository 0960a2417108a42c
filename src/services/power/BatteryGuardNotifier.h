#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>

namespace halvane {

// System notifications of the battery guard: one notice at a time, with a Cancel action while
// shutdowns are pending. Used from the GUI thread only.
class BatteryGuardNotifying
{
public:
    static inline const QString CategoryIdentifier = QStringLiteral("com.pellmoor.halvane.battery-guard");
    static inline const QString CancelActionIdentifier =
        QStringLiteral("com.pellmoor.halvane.battery-guard.cancel");
    static inline const QString NoticeIdentifier = QStringLiteral("com.pellmoor.halvane.battery-guard.notice");

    virtual ~BatteryGuardNotifying() = default;

    // Called on the GUI thread when the user picks the notice's Cancel action; never for a
    // click on the notice itself.
    void setOnCancel(std::function<void()> handler) { m_onCancel = std::move(handler); }
    const std::function<void()> &onCancel() const { return m_onCancel; }

    // Notifications are known to be turned off for the application.
    virtual bool isAuthorizationDenied() const = 0;
    // One-time setup before the first notice.
    virtual Task<void> prepare() = 0;
    // True when notices can be shown.
    virtual Task<bool> requestAuthorization() = 0;
    // Shows the notice, replacing the previous one; failures are logged and go no further.
    virtual Task<void> postProtectionNotice(QString title, QString body, bool cancellable) = 0;
    // Removes the notice; harmless when none is shown.
    virtual void withdrawProtectionNotice() = 0;

private:
    std::function<void()> m_onCancel;
};

// Notices through the desktop's notification service (org.freedesktop.Notifications on the
// session bus). Every notice replaces the one before it, so at most one is shown. Only
// signals that the notification service itself sends, about the notice shown now, count.
class FreedesktopBatteryGuardNotifier final : public QObject, public BatteryGuardNotifying
{
    Q_OBJECT

public:
    static inline const QString ServiceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString ObjectPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString InterfaceName = QStringLiteral("org.freedesktop.Notifications");

    explicit FreedesktopBatteryGuardNotifier(QDBusConnection connection, QObject *parent = nullptr);

    bool isAuthorizationDenied() const override { return m_isAuthorizationDenied; }
    Task<void> prepare() override;
    Task<bool> requestAuthorization() override;
    Task<void> postProtectionNotice(QString title, QString body, bool cancellable) override;
    void withdrawProtectionNotice() override;

    // The service's identifier of the notice shown now; 0 when none.
    uint currentNotificationID() const { return m_currentID; }

private Q_SLOTS:
    void handleActionInvoked(uint id, const QString &actionKey);
    void handleNotificationClosed(uint id, uint reason);

private:
    static Task<bool> probeService(QPointer<FreedesktopBatteryGuardNotifier> self, QString failureFormat);

    QDBusConnection m_connection;
    Logger m_logger{QStringLiteral("BatteryGuardNotifier")};
    bool m_isAuthorizationDenied = false;
    bool m_prepared = false;
    uint m_currentID = 0;
    // Bumped by every withdrawal, so that a notice whose post was still under way when it was
    // withdrawn is closed as soon as its identifier arrives.
    quint64 m_generation = 0;
};

// Stand-in where no session bus exists: notices go to the log only; the in-app notice still
// tells the user.
class LoggingBatteryGuardNotifier final : public BatteryGuardNotifying
{
public:
    bool isAuthorizationDenied() const override { return false; }
    Task<void> prepare() override;
    Task<bool> requestAuthorization() override;
    Task<void> postProtectionNotice(QString title, QString body, bool cancellable) override;
    void withdrawProtectionNotice() override {}

private:
    Logger m_logger{QStringLiteral("BatteryGuardNotifier")};
};

// Chooses between the desktop notifier and the logging one when first used, not when made:
// reaching the session bus waits on Qt's D-Bus thread, and the application makes its battery
// guard while it starts.
class SessionBusBatteryGuardNotifier final : public BatteryGuardNotifying
{
public:
    explicit SessionBusBatteryGuardNotifier(std::function<QDBusConnection()> sessionBus = &QDBusConnection::sessionBus);

    bool isAuthorizationDenied() const override { return m_chosen && m_chosen->isAuthorizationDenied(); }
    Task<void> prepare() override { return chosen().prepare(); }
    Task<bool> requestAuthorization() override { return chosen().requestAuthorization(); }
    Task<void> postProtectionNotice(QString title, QString body, bool cancellable) override
    {
        return chosen().postProtectionNotice(std::move(title), std::move(body), cancellable);
    }
    // Before the first use nothing can be shown, so there is nothing to withdraw.
    void withdrawProtectionNotice() override
    {
        if (m_chosen)
            m_chosen->withdrawProtectionNotice();
    }

private:
    BatteryGuardNotifying &chosen();

    std::function<QDBusConnection()> m_sessionBus;
    std::unique_ptr<BatteryGuardNotifying> m_chosen;
};

namespace BatteryGuardNotifierFactory {
// The desktop notifier when the session bus is connected, else the logging one.
std::unique_ptr<BatteryGuardNotifying> make(const QDBusConnection &sessionBus);
// The same choice, made on first use (SessionBusBatteryGuardNotifier).
std::unique_ptr<BatteryGuardNotifying> make();
} // namespace BatteryGuardNotifierFactory

} // namespace halvane
