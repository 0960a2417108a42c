// The peer's side of a peer-to-peer D-Bus connection from its first byte: the SASL lines of
// the authentication, then whatever messages follow BEGIN, read by a real DBusConnection over
// a socket pair. The authentication must succeed exactly when the lines say so (checked here
// line by line on their own), a connection that got in must end by itself when the peer's
// stream ends, and its close handler must run once.

#include "engine/qemu/dbus/DBusConnection.h"
#include "engine/qemu/dbus/DBusMessage.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

using namespace halvane;

namespace {

// The lines the client reads, as it reads them: each up to CR LF, at most 4094 bytes before
// it; nothing once the stream ends or a line runs too long.
QList<QByteArray> saslLines(const QByteArray &stream)
{
    QList<QByteArray> lines;
    qsizetype at = 0;
    while (lines.size() < 3) {
        const qsizetype end = stream.indexOf("\r\n", at);
        if (end < 0 || end - at > DBusConnection::maximumHandshakeLine)
            break;
        lines.append(stream.mid(at, end - at));
        at = end + 2;
    }
    return lines;
}

bool expectAuthenticated(const QByteArray &stream)
{
    const QList<QByteArray> lines = saslLines(stream);
    qsizetype next = 0;
    if (lines.size() > next && lines[next].startsWith("REJECTED"))
        ++next;
    if (lines.size() <= next || !lines[next].startsWith("OK "))
        return false;
    ++next;
    return lines.size() > next && QString::fromUtf8(lines[next]) == QLatin1String("AGREE_UNIX_FD");
}

bool runUntil(const std::function<bool()> &condition)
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

void sendAllToClient(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            std::abort(); // the pair's buffer holds far more than a fuzz input
        sent += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication *application = new QCoreApplication(*argc, *argv);
    Q_UNUSED(application);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const QByteArray stream(reinterpret_cast<const char *>(data), qsizetype(size));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    sendAllToClient(pair[1], stream);
    ::shutdown(pair[1], SHUT_WR);

    auto closes = std::make_shared<std::atomic<int>>(0);
    {
        DBusConnection connection(pair[0], QStringLiteral("fuzz"));
        connection.setMethodHandler(
            [](const DBusMessage &message) { return DBusConnection::MethodResult::unknownMethod(message); });
        connection.setOnClose([closes](const std::optional<DBusConnectionError> &) { ++*closes; });
        Task<void> authenticating = connection.authenticate(5.0);
        if (!runUntil([&] { return authenticating.isDone(); }))
            std::abort();
        const bool authenticated = !authenticating.exception();
        if (authenticated != expectAuthenticated(stream))
            std::abort();
        if (authenticated) {
            connection.start();
            if (!runUntil([&] { return closes->load() > 0; }))
                std::abort();
        }
    }
    if (closes->load() > 1)
        std::abort();
    ::close(pair[1]);
    return 0;
}
