#pragma once

#include "core/logging/Logger.h"
#include "engine/qemu/fileserver/ChunkedBodyDecoder.h"
#include "engine/qemu/fileserver/HTTPRequestHead.h"
#include "engine/qemu/fileserver/ShareFiles.h"
#include "engine/qemu/fileserver/WebDAVResponse.h"

#include <QDateTime>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QSocketNotifier;

namespace halvane {

class Clock;
class ClockTimer;
class WebDAVRequestHandler;
class WebDAVUploadSink;

// Serves one accepted TCP connection of a guest file server from its first request to its
// close: reads heads and bodies (pipelined requests included), admits the connection on the
// first request that carries the share token, streams uploads into a sink and files out with
// sendfile, and closes on errors, on request, after 60 s without traffic or when the server
// asks. A connection that ends after an answer while the client may still be sending (a body
// too large, a bad request) shuts its sending side and reads the rest before it closes, so the
// client is not reset before it has read the answer. Lives on one socket thread (see SocketThread); every member except
// closeFromAnotherThread() runs there.
class WebDAVConnection final : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 idleTimeoutMs = 60'000;
    static constexpr qint64 headReceiveSize = 65536;
    static constexpr qint64 uploadReceiveSize = 262144;
    static constexpr qint64 maxSmallBody = 1'048'576;
    static constexpr qint64 filePieceSize = 262144;
    // What is read and dropped after a last answer before the connection closes anyway.
    static constexpr qint64 maxDrainBytes = 16 * 1'048'576;

    // Takes ownership of `socket` (a connected TCP socket). `clock` must outlive the connection.
    WebDAVConnection(int socket, std::shared_ptr<const WebDAVRequestHandler> handler, Clock &clock,
                     Logger logger);
    ~WebDAVConnection() override;

    // Set by the registry before start(); called on the connection's thread.
    std::function<void()> onClose; // once, when the connection has closed
    std::function<bool()> onAuthorized; // asks for an authorized slot; false refuses
    std::function<void(bool)> onActivity; // true: a request starts; false: waiting for a head

    // Starts serving: the idle timer and the first head. Call on the connection's thread.
    void start();
    void close();
    // Any thread: close() on the connection's thread soon.
    void closeFromAnotherThread();

    // The path with its token replaced by "<token>", for the log.
    static QString pathForLog(const QString &path);

private:
    // draining: the last answer is out and the sending side shut; what the client still
    // sends is read and dropped until it closes.
    enum class Phase { idle, head, smallBody, upload, sending, draining, closed };

    void resetIdleTimer();
    void scheduleIdleTimer(qint64 ms);
    void idleTimerFired(quint64 generation);
    void readHead(QByteArray carryOver);
    void onReadable();
    void onWritable();
    void received(QByteArray bytes);
    void peerFinished();
    bool handleParse(const HTTPRequestHeadParser::Result &result);
    void dispatch(HTTPRequestHead head, QByteArray bodySoFar);
    void beginSmallBody(QByteArray soFar);
    void continueSmallBody(const QByteArray &bytes);
    void completeSmallBody(std::optional<QByteArray> body, QByteArray after);
    void beginUpload(QByteArray bodySoFar);
    void continueUpload(const QByteArray &input);
    void uploadFailed(int status);
    void finishUpload(QByteArray carryOver);
    void respond(const WebDAVResponse &response, const HTTPRequestHead *head, bool closeAfter,
                 QByteArray carryOver);
    void respondStatus(int status); // an empty error answer, closing afterwards
    void sendMore();
    void drainThenClose();
    void setReading(bool on);

    int m_socket;
    std::shared_ptr<const WebDAVRequestHandler> m_handler;
    Clock &m_clock;
    Logger m_logger;

    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    std::unique_ptr<ClockTimer> m_idleTimer;
    quint64 m_idleGeneration = 0;
    QDateTime m_idleDeadline;

    // Lets timer callbacks on other threads reach the connection while it exists.
    struct Alive
    {
        std::mutex lock;
        WebDAVConnection *connection = nullptr;
    };
    std::shared_ptr<Alive> m_alive;

    Phase m_phase = Phase::idle;
    bool m_isAuthorized = false;
    HTTPRequestHeadParser m_parser;
    HTTPRequestHead m_head;

    // Small body
    bool m_bodyChunked = false;
    ChunkedBodyDecoder m_decoder;
    QByteArray m_body;
    qint64 m_expected = 0;
    qint64 m_drainLeft = 0;

    // Upload
    std::unique_ptr<WebDAVUploadSink> m_activeUpload;

    // Sending
    QByteArray m_output;
    qsizetype m_outputSent = 0;
    UniqueFd m_file;
    quint64 m_fileRemaining = 0;
    bool m_closeAfter = false;
    QByteArray m_carryOver;
    bool m_isClosed = false;
};

} // namespace halvane
