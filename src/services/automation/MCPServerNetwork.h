#pragma once

#include "services/automation/HTTPRequestParser.h"
#include "services/automation/MCPConnectionAdmission.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>

class QTcpServer;
class QTcpSocket;

namespace halvane {

class Clock;
class ClockTimer;

// A text read on one thread and replaced on another, always under its lock.
class LockedString
{
public:
    QString value() const
    {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    void setValue(const QString &value)
    {
        std::lock_guard lock(m_lock);
        m_value = value;
    }

private:
    mutable std::mutex m_lock;
    QString m_value;
};

// The network side of the automation server: the loopback listener and every connection,
// living on the server's own thread. It accepts one request per connection, checks the head
// (path and token) before any body byte is waited for, bounds waiting and served connections,
// closes connections that miss their deadlines, answers 400, 401 and 503 itself, and hands
// each complete, authorized request on through requestReady(). sendResponse() writes the
// handler's answer and closes the connection.
//
// Nothing here logs a request path or header: the path may carry the token.
class MCPServerNetwork final : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype MaximumReadBytes = 65536;
    static constexpr int HeadDeadlineMilliseconds = 3000;
    static constexpr int RequestDeadlineMilliseconds = 15000;

    // `clock` must outlive the object; `token` is shared with the owner.
    MCPServerNetwork(Clock &clock, std::shared_ptr<LockedString> token);
    ~MCPServerNetwork() override;

    // Run on the network thread (through a blocking queued call): the error text, or empty
    // once listening on 127.0.0.1:`port`.
    Q_INVOKABLE QString listen(int port);
    // Stops listening; accepted connections run to their own end.
    Q_INVOKABLE void close();
    // Closes every connection at once (shutting down).
    Q_INVOKABLE void closeAll();
    Q_INVOKABLE void sendResponse(quint64 connection, const QByteArray &bytes);
    Q_INVOKABLE void cancelConnection(quint64 connection);

    // For tests and diagnostics; network thread.
    Q_INVOKABLE int openConnectionCount() const { return int(m_slots.size()); }

Q_SIGNALS:
    void requestReady(quint64 connection, const halvane::HTTPRequest &request);
    // The listener stopped on its own (an accept error).
    void listenerFailed(const QString &description);

private:
    struct Slot;
    using SlotPointer = std::shared_ptr<Slot>;

    void serve(QTcpSocket *socket);
    void receive(const SlotPointer &slot);
    void send(const SlotPointer &slot, const QByteArray &bytes);
    // Turns a connection away with a complete 503 and closes it once that is written. HTTP
    // clients that pool connections (undici's fetch) can lose a request for good when a fresh
    // connection closes before it was sent on it; an answer always reaches them.
    void refuse(const SlotPointer &slot);
    void cancel(const SlotPointer &slot);
    void scheduleDeadline(const SlotPointer &slot, int milliseconds, bool headOnly);
    bool authorizeHead(const QString &path, const std::map<QString, QString> &headers) const;

    Clock &m_clock;
    std::shared_ptr<LockedString> m_token;
    QTcpServer *m_server = nullptr;
    MCPConnectionAdmission<Slot> m_admission;
    QHash<quint64, SlotPointer> m_slots;
    quint64 m_nextConnection = 1;
};

} // namespace halvane
