#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/qemu/vdagent/VDAgentFileTransferError.h"
#include "engine/qemu/vdagent/VDAgentMessageSink.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace halvane {

// Pushes dropped files into the guest over the SPICE agent channel, one at a time: a start
// message, the guest's consent, data messages of at most 64 KiB with one in flight, and the
// guest's final status. Every file's outcome is reported with a user-facing error.
//
// GUI thread only, apart from the file reads (thread pool). onProgress fires when a file
// starts, as its data goes out and when it waits for the guest's answer; onItemFinished once
// per dropped file (at once for refused ones); onQueueDrained when the queue runs empty.
class VDAgentFileTransfer final : public QObject
{
    Q_OBJECT

public:
    struct Item
    {
        QUrl url;
        QString fileName; // the URL's last path component, sent to the guest as it is
        quint64 size = 0;

        bool operator==(const Item &) const = default;
    };

    struct Progress
    {
        QString fileName;
        int index = 0; // 1-based within the batch
        int total = 0; // files accepted since the queue was last empty
        quint64 bytesSent = 0;
        quint64 bytesTotal = 0;

        bool operator==(const Progress &) const = default;
    };

    struct Phase
    {
        enum class Kind { awaitingStart, sending, awaitingCompletion, cancelling, idle };
        Kind kind = Kind::idle;
        quint32 id = 0;

        bool carries(quint32 transfer) const { return kind != Kind::idle && id == transfer; }
        bool operator==(const Phase &) const = default;
    };

    // Nothing for success.
    using Result = std::optional<VDAgentFileTransferError>;

    static constexpr qint64 defaultDataMessageBytes = 65536;

    // `sink` must outlive the transfer; `clock` times the waits for the guest.
    VDAgentFileTransfer(VDAgentMessageSink *sink, qint64 dataMessageBytes = defaultDataMessageBytes,
                        double startTimeout = 15, double completionTimeout = 60,
                        Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~VDAgentFileTransfer() override;

    // The file a URL names, or why it cannot go to a Windows guest.
    static std::variant<Item, VDAgentFileTransferError> validate(const QUrl &url);

    void enqueue(const QList<QUrl> &urls);
    void cancel();
    void handleStatus(quint32 id, VDAgentFileTransferStatus status);
    void agentDisconnected();

    Phase phase() const { return m_phase; }

    std::function<void(const Progress &)> onProgress;
    std::function<void(const Item &, const Result &)> onItemFinished;
    std::function<void()> onQueueDrained;

private:
    static Task<void> runDataTask(QPointer<VDAgentFileTransfer> transfer, Item item, quint32 id,
                                  VDAgentMessageSink *sink, qint64 readSize);

    void startNext();
    void beginSendingData(quint32 id);
    void advance(quint32 id, quint64 bytesSent);
    void dataFinished(quint32 id);
    void reportProgress();
    void armTimeout(double seconds, VDAgentFileTransferError failure, quint32 id);
    void abortCurrent(quint32 id, const VDAgentFileTransferError &error);
    void finishCurrent(const Result &result);
    void sendCancelled(quint32 id);

    Phase m_phase;
    VDAgentMessageSink *m_sink;
    qint64 m_dataMessageBytes;
    double m_startTimeout;
    double m_completionTimeout;
    Clock &m_clock;
    Logger m_logger{QStringLiteral("VDAgentFileTransfer")};
    std::deque<Item> m_queue;
    std::optional<Item> m_current;
    int m_currentIndex = 0;
    int m_totalCount = 0;
    quint32 m_nextIdentifier = 1;
    quint64 m_bytesSent = 0;
    // The value last shown, so a large file still reports every hundredth of its size.
    quint64 m_bytesReported = 0;
    std::unique_ptr<ClockTimer> m_timeout;
    Task<void> m_sendTask;
};

} // namespace halvane
