// A VNC server's side of the connection from its first byte, read by a real RFBConnection over
// a Unix socket: protocol version, security types or the refusal with its reason, the security
// result, ServerInit with the desktop name, then whatever messages follow (updates, bells,
// cut texts of any announced length). connect() must succeed exactly when the handshake bytes
// say so (checked here on their own); a connection that streamed reports its end exactly
// once, one that did not never.

#include "engine/qemu/vnc/RFBConnection.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;

namespace {

// Whether the client accepts the handshake at the front of `stream`.
bool expectHandshake(const QByteArray &stream)
{
    qsizetype at = 0;
    const auto take = [&](qsizetype count) -> std::optional<QByteArray> {
        if (stream.size() - at < count)
            return std::nullopt;
        const QByteArray bytes = stream.mid(at, count);
        at += count;
        return bytes;
    };
    const std::optional<QByteArray> version = take(12);
    if (!version || !version->startsWith("RFB 003."))
        return false;
    const std::optional<QByteArray> count = take(1);
    if (!count || count->at(0) == 0)
        return false;
    const std::optional<QByteArray> types = take(quint8(count->at(0)));
    if (!types || !types->contains('\x01'))
        return false;
    const std::optional<QByteArray> result = take(4);
    if (!result || *result != QByteArray(4, '\0'))
        return false;
    const std::optional<QByteArray> serverInit = take(24);
    if (!serverInit)
        return false;
    const quint16 width = qFromBigEndian<quint16>(serverInit->constData());
    const quint16 height = qFromBigEndian<quint16>(serverInit->constData() + 2);
    const quint32 nameLength = qFromBigEndian<quint32>(serverInit->constData() + 20);
    if (nameLength > 4096 || !take(qsizetype(nameLength)))
        return false;
    return width <= RFBConnection::maximumServerDimension && height <= RFBConnection::maximumServerDimension;
}

bool runEventsUntil(const std::function<bool()> &condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct DisplaySocket
{
    QTemporaryDir folder;
    QString path;
    int fd = -1;

    DisplaySocket()
    {
        path = folder.filePath(QStringLiteral("vnc"));
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = path.toUtf8();
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
            || ::listen(fd, 4) != 0)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The user default the connection reads lives in a folder of this run.
    static QTemporaryDir *home = new QTemporaryDir;
    qputenv("HOME", home->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home->filePath(QStringLiteral("config")).toUtf8());
    static QCoreApplication *application = new QCoreApplication(*argc, *argv);
    Q_UNUSED(application);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    static DisplaySocket *server = new DisplaySocket;
    const QByteArray stream(reinterpret_cast<const char *>(data), qsizetype(size));

    auto ends = std::make_shared<std::atomic<int>>(0);
    int peer = -1;
    bool connected = false;
    {
        RFBConnection connection;
        connection.setHandshakeReadTimeout(std::chrono::milliseconds(5000));
        connection.setOnFrame([](const GuestDisplayImage &) {});
        connection.setOnResize([](int, int) {});
        connection.setOnDisconnect([ends](std::exception_ptr) { ++*ends; });
        Task<void> connecting = connection.connect(server->path, 5.0);
        // The client's socket is in the listener's queue once connect() first suspends.
        peer = ::accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            std::abort();
        qsizetype sent = 0;
        while (sent < stream.size()) {
            const ssize_t n = ::send(peer, stream.constData() + sent, size_t(stream.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break; // the client gave up and closed
            sent += n;
        }
        ::shutdown(peer, SHUT_WR);
        if (!runEventsUntil([&] { return connecting.isDone(); }))
            std::abort();
        connected = !connecting.exception();
        if (connected != expectHandshake(stream))
            std::abort();
        if (connected && !runEventsUntil([&] { return ends->load() > 0; }))
            std::abort();
    }
    ::close(peer);
    if (ends->load() != (connected ? 1 : 0))
        std::abort();
    return 0;
}
