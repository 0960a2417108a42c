#pragma once

#include "core/logging/Logger.h"
#include "engine/network/PortForwardRule.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace halvane {

class RelayThreadPool;
class TcpRelay;

// The socket side of a VZPortForwarder, living on the forwarder's thread: listeners,
// connections that wait for the guest's address, and the relayed pairs, which run on the
// threads of the shared RelayThreadPool. Only VZPortForwarder uses it.
class VZPortForwarderWorker final : public QObject
{
    Q_OBJECT

public:
    using ResolveGuestAddress = std::function<std::optional<QString>()>;

    VZPortForwarderWorker(QString vmName, ResolveGuestAddress resolveGuestAddress, bool canRefresh);
    ~VZPortForwarderWorker() override;

    void startRules(const QList<PortForwardRule> &rules);
    // Closes every listener, waiting connection and pair; later connections are refused.
    void stopAll();
    // The address wait of `connection` ended: try once more, else close it.
    void resumeWaiting(quint64 connection);

Q_SIGNALS:
    void listenerReady(qint64 hostPort, qint64 guestPort);
    void listenerFailed(qint64 hostPort, const QString &reason);
    // `connection` waits for the owner to refresh the guest's address.
    void addressWaitStarted(quint64 connection);

private:
    struct Listener
    {
        int fd = -1;
        qint64 guestPort = 0;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    struct Waiting
    {
        int fd = -1;
        qint64 guestPort = 0;
    };

    void startListener(const PortForwardRule &rule);
    void acceptPending(qint64 hostPort);
    void accept(int inbound, qint64 guestPort);
    void connectToGuest(int inbound, const QString &address, qint64 guestPort);
    std::optional<QString> resolve() const;
    void logNoAddress() const;

    QString m_vmName;
    ResolveGuestAddress m_resolveGuestAddress;
    bool m_canRefresh;
    bool m_stopped = false;
    Logger m_logger;
    quint64 m_nextConnection = 1;
    std::map<qint64, Listener> m_listeners;
    std::map<quint64, Waiting> m_waiting;
    std::shared_ptr<RelayThreadPool> m_pool;
    std::map<quint64, TcpRelay *> m_relays; // on the pool's threads; owned here
};

} // namespace halvane
