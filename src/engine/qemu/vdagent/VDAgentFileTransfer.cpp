/*
 * Sends local files to the guest agent one at a time through a message sink, as a state machine of
 * phases. Each item goes through a start message, waits for the guest's go-ahead, streams data
 * chunks from a coroutine with one chunk in flight, then waits for the guest's final status before
 * the next queued item starts. Each phase carries the item's transfer id, so late statuses, timers
 * and coroutine steps belonging to an earlier item drop themselves. Every way an item ends
 * (success, rejection, timeout, read failure, cancel, disconnect) goes through finishCurrent,
 * which reports the item and starts the next.
 */
#include "engine/qemu/vdagent/VDAgentFileTransfer.h"

#include "core/async/Completion.h"
#include "core/async/Future.h"
#include "engine/qemu/WindowsShareName.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <cmath>

namespace halvane {

namespace {

// Layout: a 4-byte id and an 8-byte length, little-endian, then the bytes; a 5-byte chunk gives a
// 17-byte payload.
QByteArray dataPayload(quint32 id, const QByteArray &bytes)
{
    QByteArray payload;
    payload.reserve(12 + bytes.size());
    appendLittleEndian(payload, id);
    appendLittleEndian(payload, quint64(bytes.size()));
    payload.append(bytes);
    return payload;
}

// Hands one data message to the sink and waits until the sink has written (or dropped) it, so
// at most one data message is ever in flight.
Task<void> sendDataMessage(VDAgentMessageSink *sink, quint32 id, QByteArray bytes)
{
    // The sink's completion resolves the wait. A VDAgentConnection sink runs it once also when the
    // message is dropped or the channel has ended, so this await does not hang.
    Completion<std::monostate> written;
    sink->send(VDAgentMessageType::fileXferData, dataPayload(id, bytes),
               [written] { written.resolve({}); });
    co_await written;
}

} // namespace

VDAgentFileTransfer::VDAgentFileTransfer(VDAgentMessageSink *sink, qint64 dataMessageBytes, double startTimeout,
                                         double completionTimeout, Clock &clock, QObject *parent)
    : QObject(parent),
      m_sink(sink),
      m_dataMessageBytes(dataMessageBytes),
      m_startTimeout(startTimeout),
      m_completionTimeout(completionTimeout),
      m_clock(clock)
{
}

VDAgentFileTransfer::~VDAgentFileTransfer()
{
    m_sendTask.cancel();
}

std::variant<VDAgentFileTransfer::Item, VDAgentFileTransferError>
VDAgentFileTransfer::validate(const QUrl &url)
{
    // The order of checks decides which error the user sees: missing gives unreadable, a directory
    // gives isDirectory, a name with a line break or one failing the Windows share-name rules
    // gives invalidName, and special or unreadable files give unreadable.
    const QString path = url.toLocalFile();
    const QString name = QFileInfo(path).fileName();
    const QFileInfo info(path);
    if (!info.exists())
        return VDAgentFileTransferError::unreadable(name);
    if (info.isDir())
        return VDAgentFileTransferError::isDirectory(name);
    if (name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r'))
        || std::holds_alternative<WindowsShareName::ValidationError>(WindowsShareName::validate(name)))
        return VDAgentFileTransferError::invalidName(name);
    if (!info.isFile() || info.size() < 0)
        return VDAgentFileTransferError::unreadable(name);
    if (!info.isReadable())
        return VDAgentFileTransferError::unreadable(name);
    // The size is taken now; the start message announces it, and streaming never sends more than
    // it.
    return Item{url, name, quint64(info.size())};
}

void VDAgentFileTransfer::enqueue(const QList<QUrl> &urls)
{
    int accepted = 0;
    for (const QUrl &url : urls) {
        // A rejected URL is reported at once through onItemFinished with size 0; it is never
        // queued and does not count toward the total.
        auto checked = validate(url);
        if (auto *error = std::get_if<VDAgentFileTransferError>(&checked)) {
            if (onItemFinished)
                onItemFinished(Item{url, QFileInfo(url.toLocalFile()).fileName(), 0}, *error);
            continue;
        }
        m_queue.push_back(std::get<Item>(std::move(checked)));
        ++accepted;
    }
    // m_totalCount grows with every accepted batch, so progress reads "index of total" across
    // batches. Items added while a transfer runs wait their turn. A batch with nothing accepted
    // still signals onQueueDrained when idle, so the caller sees the end.
    if (accepted > 0) {
        m_totalCount += accepted;
        if (m_phase.kind == Phase::Kind::idle)
            startNext();
    } else if (m_phase.kind == Phase::Kind::idle) {
        if (onQueueDrained)
            onQueueDrained();
    }
}

void VDAgentFileTransfer::startNext()
{
    // An empty queue resets the counters and the phase, so the next batch counts again from 1.
    if (m_queue.empty()) {
        m_currentIndex = 0;
        m_totalCount = 0;
        m_phase = Phase{};
        if (onQueueDrained)
            onQueueDrained();
        return;
    }
    m_current = m_queue.front();
    m_queue.pop_front();
    ++m_currentIndex;
    m_bytesSent = 0;
    m_bytesReported = 0;
    // Ids rise with every item, so a status for an earlier item never matches the current phase.
    const quint32 id = m_nextIdentifier++;
    m_phase = Phase{Phase::Kind::awaitingStart, id};
    // The first progress report shows 0 bytes, before the start message goes out.
    reportProgress();
    m_sink->send(VDAgentMessageType::fileXferStart,
                 VDAgentProtocol::fileTransferStartPayload(id, m_current->fileName, m_current->size),
                 {});
    // If the guest does not answer within startTimeout seconds, the timer aborts the item: a
    // cancel status is sent and the item ends with startTimedOut.
    armTimeout(m_startTimeout, VDAgentFileTransferError::startTimedOut(), id);
}

void VDAgentFileTransfer::handleStatus(quint32 id, VDAgentFileTransferStatus status)
{
    // Statuses whose id the current phase does not carry are logged and dropped.
    if (!m_phase.carries(id)) {
        m_logger.debug(QStringLiteral("Ignoring a status for another transfer, id=%1").arg(id));
        return;
    }
    switch (m_phase.kind) {
    case Phase::Kind::awaitingStart:
        if (status == VDAgentFileTransferStatus::canSendData) {
            m_phase = Phase{Phase::Kind::sending, id};
            beginSendingData(id);
        } else {
            finishCurrent(VDAgentFileTransferError::guestRejected(status));
        }
        return;
    case Phase::Kind::sending:
    // Success is accepted while data is still being sent as well as after it, and any other status
    // in either phase ends the item as rejected.
    case Phase::Kind::awaitingCompletion:
        if (status == VDAgentFileTransferStatus::success)
            finishCurrent(std::nullopt);
        else
            finishCurrent(VDAgentFileTransferError::guestRejected(status));
        return;
    // Once cancelling, any status for the item ends it as cancelled.
    case Phase::Kind::cancelling:
        finishCurrent(VDAgentFileTransferError::cancelled());
        return;
    case Phase::Kind::idle:
        return;
    }
}

void VDAgentFileTransfer::beginSendingData(quint32 id)
{
    if (!m_current)
        return;
    // Dropping the start timer leaves no timer running while data streams; dataFinished arms the
    // completion timer.
    m_timeout.reset();
    // The QPointer lets the coroutine notice that the transfer was destroyed. The item is copied,
    // so it survives finishCurrent clearing m_current.
    m_sendTask = runDataTask(QPointer<VDAgentFileTransfer>(this), *m_current, id, m_sink,
                             m_dataMessageBytes);
}

Task<void> VDAgentFileTransfer::runDataTask(QPointer<VDAgentFileTransfer> transfer, Item item,
                                            quint32 id, VDAgentMessageSink *sink, qint64 readSize)
{
    const auto file = std::make_shared<QFile>(item.url.toLocalFile());
    // The work is made before the await: GCC 12 miscompiles a capturing lambda inside a
    // co_await expression.
    QFuture<bool> opening = runInBackground([file] { return file->open(QIODevice::ReadOnly); });
    // The file is opened off the GUI thread, so a slow disk does not block it.
    const bool opened = co_await opening;
    if (!opened) {
        // The failure is reported only if this item is still the current one.
        if (transfer && transfer->m_phase.carries(id))
            transfer->finishCurrent(VDAgentFileTransferError::unreadable(item.fileName));
        co_return;
    }
    // An empty file is sent as one data message with no bytes.
    if (item.size == 0) {
        co_await sendDataMessage(sink, id, {});
    } else {
        quint64 total = 0;
        while (total < item.size) {
            co_await checkCancellation();
            // Never past the announced size: a file that grew since sends what was announced.
            const qint64 want = qint64(std::min<quint64>(quint64(readSize), item.size - total));
            QFuture<QByteArray> reading = runInBackground([file, want] { return file->read(want); });
            const QByteArray bytes = co_await reading;
            // An empty read before the announced size is reached aborts the item and sends the
            // guest a cancel status.
            if (bytes.isEmpty()) {
                // Read error, or the file is shorter than it was.
                if (transfer)
                    transfer->abortCurrent(id, VDAgentFileTransferError::unreadable(item.fileName));
                co_return;
            }
            // Waiting for each chunk to be written keeps at most one chunk queued at the sink, so
            // reading keeps pace with the writer.
            co_await sendDataMessage(sink, id, bytes);
            total += quint64(bytes.size());
            // If the transfer was destroyed during the await, the coroutine stops without touching
            // it.
            if (!transfer)
                co_return;
            transfer->advance(id, total);
        }
    }
    if (transfer)
        transfer->dataFinished(id);
}

void VDAgentFileTransfer::advance(quint32 id, quint64 bytesSent)
{
    if (!m_phase.carries(id))
        return;
    m_bytesSent = bytesSent;
    if (!m_current)
        return;
    const quint64 size = m_current->size;
    // A 1000000-byte file uses a step of 65536: the first chunk is reported (nothing was reported
    // yet), then each time another 65536 bytes have gone out. A 100000000-byte file reports about
    // every 1000000 bytes. The last chunk is always reported.
    const quint64 step = size < 0x640000 ? 65536 : size / 100;
    if (bytesSent >= size || m_bytesReported == 0 || bytesSent - m_bytesReported >= step)
        reportProgress();
}

void VDAgentFileTransfer::dataFinished(quint32 id)
{
    // Only the sending phase with this id moves on, so a dataFinished that arrives after a timeout
    // or cancel is ignored.
    if (m_phase.kind != Phase::Kind::sending || m_phase.id != id)
        return;
    m_phase = Phase{Phase::Kind::awaitingCompletion, id};
    reportProgress();
    armTimeout(m_completionTimeout, VDAgentFileTransferError::completionTimedOut(), id);
}

void VDAgentFileTransfer::reportProgress()
{
    if (!m_current || !onProgress)
        return;
    // Remembers the reported count, which advance() measures its step from.
    m_bytesReported = m_bytesSent;
    onProgress(Progress{m_current->fileName, m_currentIndex, m_totalCount, m_bytesSent,
                        m_current->size});
}

void VDAgentFileTransfer::armTimeout(double seconds, VDAgentFileTransferError failure, quint32 id)
{
    const QPointer<VDAgentFileTransfer> self(this);
    // The id check in abortCurrent makes a timer that fires after its item has ended do nothing.
    m_timeout = m_clock.schedule(
        Milliseconds(qint64(std::llround(seconds * 1000))), Clock::Repeat::Once,
        [self, failure, id] {
            // Left to the event loop: the abort drops this very timer.
            QMetaObject::invokeMethod(
                self,
                [self, failure, id] {
                    if (self)
                        self->abortCurrent(id, failure);
                },
                Qt::QueuedConnection);
        });
}

// The status payload is the 4-byte id followed by the 4-byte status value, little-endian.
void VDAgentFileTransfer::sendCancelled(quint32 id)
{
    QByteArray payload;
    appendLittleEndian(payload, id);
    appendLittleEndian(payload, quint32(VDAgentFileTransferStatus::cancelled));
    m_sink->send(VDAgentMessageType::fileXferStatus, payload, {});
}

// The guest is told the transfer is cancelled before the item ends, so it can drop what it
// received.
void VDAgentFileTransfer::abortCurrent(quint32 id, const VDAgentFileTransferError &error)
{
    if (!m_phase.carries(id))
        return;
    sendCancelled(id);
    finishCurrent(error);
}

// The timer and the send task are dropped before the callback, so nothing from the ending item
// reaches the next one. The phase is reset before onItemFinished, so the callback may enqueue or
// cancel; startNext then either starts the next item or signals that the queue is drained.
void VDAgentFileTransfer::finishCurrent(const Result &result)
{
    m_timeout.reset();
    m_sendTask.cancel();
    m_sendTask = {};
    std::optional<Item> item = std::exchange(m_current, std::nullopt);
    m_phase = Phase{};
    if (item && onItemFinished)
        onItemFinished(*item, result);
    startNext();
}

// The queue is cleared first, so finishCurrent's startNext finds it empty and signals
// onQueueDrained. When idle or already cancelling, the call only drops the task and the queue.
void VDAgentFileTransfer::cancel()
{
    m_sendTask.cancel();
    m_sendTask = {};
    m_queue.clear();
    if (m_phase.kind == Phase::Kind::cancelling || m_phase.kind == Phase::Kind::idle)
        return;
    const quint32 id = m_phase.id;
    sendCancelled(id);
    m_phase = Phase{Phase::Kind::cancelling, id};
    finishCurrent(VDAgentFileTransferError::cancelled());
}

// No cancel status is sent, since the channel has gone. Without a current item, the phase is reset
// and no callback runs.
void VDAgentFileTransfer::agentDisconnected()
{
    m_sendTask.cancel();
    m_sendTask = {};
    m_queue.clear();
    if (!m_current) {
        m_phase = Phase{};
        return;
    }
    finishCurrent(VDAgentFileTransferError::disconnected());
}

} // namespace halvane
