#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/network/PortForwardRule.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThread>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace halvane {

class OnceGate;
class VZPortForwarderWorker;

// Forwards TCP ports of the host's 127.0.0.1 to a running guest, one listener per rule. For
// each accepted connection it connects to the guest's current IPv4 address at the rule's
// guest port and copies bytes both ways until both sides have finished. Listening, accepting
// and connecting run on the forwarder's own thread (named "com.halvane.port-forward." + VM
// name), the copying on the threads of the shared RelayThreadPool, never on the thread that
// owns the forwarder.
//
// A connection that arrives while the guest's address is unknown waits, if a refresh
// operation was given, until the refresh ends or `addressWaitLimit` passes, whichever comes
// first, and is then tried once more; without a refresh it is closed at once.
class VZPortForwarder final : public QObject
{
    Q_OBJECT

public:
    // The guest's IPv4 address now, or nothing. Called on the forwarder's thread: it must be
    // safe to call from there and must answer without waiting.
    using ResolveGuestAddress = std::function<std::optional<QString>()>;
    // A fresh attempt to learn the guest's address; started on the owner's thread.
    using RefreshGuestAddress = std::function<Task<void>()>;

    // `refreshGuestAddress` may be empty. `clock` times the address wait and must outlive
    // the forwarder.
    VZPortForwarder(QString vmName, ResolveGuestAddress resolveGuestAddress,
                    RefreshGuestAddress refreshGuestAddress, double addressWaitLimit,
                    Clock &clock = Clock::system(), QObject *parent = nullptr);
    // Stops the forwarder first if needed.
    ~VZPortForwarder() override;

    // Returns at once; the forwarder's thread then opens a listener for each rule whose host
    // port has none yet (of several rules with one host port, the first is served). A host
    // port outside 1…65535 or in Halvane's reserved ranges is refused, and so is a port
    // another program holds; each outcome is logged and signalled. Ignored once stopped.
    void start(const QList<PortForwardRule> &rules);

    // Closes every listener and connection before it returns. For good: a stopped forwarder
    // is not started again. Call it from the owner's thread.
    void stop();

    bool isStopped() const { return m_stopped; }
    const QString &vmName() const { return m_vmName; }
    QString threadName() const;

    // Host ports whose listener is open, and those that could not be opened (as signalled).
    QSet<qint64> readyPorts() const { return m_readyPorts; }
    QSet<qint64> failedPorts() const { return m_failedPorts; }

Q_SIGNALS:
    // Once per listener that opened.
    void listenerReady(qint64 hostPort, qint64 guestPort);
    // Once per rule whose listener could not be opened, with the reason.
    void listenerFailed(qint64 hostPort, const QString &reason);

private:
    struct AddressWait
    {
        std::shared_ptr<OnceGate> gate;
        std::unique_ptr<ClockTimer> timer;
    };

    void beginAddressWait(quint64 connection);
    void endAddressWait(quint64 connection, const std::shared_ptr<OnceGate> &gate);
    static Task<void> awaitRefresh(QPointer<VZPortForwarder> self, RefreshGuestAddress refresh,
                                   quint64 connection, std::shared_ptr<OnceGate> gate);

    QString m_vmName;
    RefreshGuestAddress m_refreshGuestAddress;
    double m_addressWaitLimit;
    Clock &m_clock;
    Logger m_logger;
    bool m_stopped = false;
    QSet<qint64> m_readyPorts;
    QSet<qint64> m_failedPorts;
    std::map<quint64, AddressWait> m_addressWaits;
    std::unique_ptr<QThread> m_thread;
    VZPortForwarderWorker *m_worker = nullptr; // lives on m_thread
};

} // namespace halvane
