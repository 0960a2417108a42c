// A misbehaving RFB server for the client's handshake and stream tests. It listens on the
// Unix socket given as the only argument, prints "ready" once it listens, serves one client
// and exits. HALVANE_RFB_FAULT picks the behaviour:
//   version:<12 bytes>   announce this protocol version (then a normal handshake)
//   security:<hex>       offer these security types
//   reason:<n>           offer no security type, with a reason of n bytes ("r" repeated)
//   result-fail          a failed SecurityResult
//   name:<n>             a ServerInit name of n bytes
//   size:<w>x<h>         a ServerInit of that size
//   stall                stop answering after the version
//   close                close the socket after the versions
//   split                after the handshake, one 2x2 Raw update written one byte at a time
//   badlength            after the handshake, a ZRLE rectangle whose length is 0xffffffff
//   replay:<file>        after the handshake, the file's bytes, then wait for the client
//   (empty)              a normal handshake, then wait for the client
// HALVANE_RFB_FAULT_LOG names a file that receives every byte the client sent. Sizes default to
// 64x48 and may be set with HALVANE_RFB_FAULT_SIZE=<w>x<h> (for replay).

#include <QByteArray>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int client = -1;
QFile logFile;

void writeBytes(const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(client, bytes.constData() + sent, size_t(bytes.size() - sent),
                                 MSG_NOSIGNAL);
        if (n <= 0)
            std::exit(0);
        sent += n;
    }
}

QByteArray readBytes(qsizetype count)
{
    QByteArray bytes;
    while (bytes.size() < count) {
        char chunk[4096];
        const ssize_t n = ::recv(client, chunk,
                                 size_t(std::min<qsizetype>(count - bytes.size(), sizeof chunk)), 0);
        if (n <= 0)
            std::exit(0);
        bytes.append(chunk, qsizetype(n));
    }
    if (logFile.isOpen()) {
        logFile.write(bytes);
        logFile.flush();
    }
    return bytes;
}

// Logs what the client sends until it closes.
[[noreturn]] void drainUntilClosed()
{
    while (true)
        readBytes(1);
}

QByteArray be16(unsigned v)
{
    return QByteArray(1, char(v >> 8)) + QByteArray(1, char(v & 0xFF));
}

QByteArray be32(quint32 v)
{
    return be16(v >> 16) + be16(v & 0xFFFF);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const QByteArray mode = qgetenv("HALVANE_RFB_FAULT");
    const QByteArray logPath = qgetenv("HALVANE_RFB_FAULT_LOG");
    if (!logPath.isEmpty()) {
        logFile.setFileName(QString::fromLocal8Bit(logPath));
        logFile.open(QIODevice::WriteOnly);
    }
    unsigned width = 64, height = 48;
    QByteArray size = mode.startsWith("size:") ? mode.mid(5) : qgetenv("HALVANE_RFB_FAULT_SIZE");
    if (!size.isEmpty()) {
        const QList<QByteArray> parts = size.split('x');
        width = parts.value(0).toUInt();
        height = parts.value(1).toUInt();
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    ::unlink(argv[1]);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0)
        return 3;
    std::puts("ready");
    std::fflush(stdout);
    client = ::accept(listener, nullptr, nullptr);
    if (client < 0)
        return 4;

    writeBytes(mode.startsWith("version:") ? mode.mid(8) : QByteArray("RFB 003.008\n"));
    if (mode == "stall") {
        ::pause();
        return 0;
    }
    readBytes(12);
    if (mode == "close")
        return 0;

    if (mode.startsWith("reason:")) {
        const int length = mode.mid(7).toInt();
        writeBytes(QByteArray(1, '\0') + be32(quint32(length)) + QByteArray(length, 'r'));
        drainUntilClosed();
    }
    const QByteArray types =
        mode.startsWith("security:") ? QByteArray::fromHex(mode.mid(9)) : QByteArray(1, '\1');
    writeBytes(QByteArray(1, char(types.size())) + types);
    readBytes(1);
    writeBytes(mode == "result-fail" ? be32(1) : be32(0));
    if (mode == "result-fail")
        drainUntilClosed();
    readBytes(1);

    const QByteArray name =
        mode.startsWith("name:") ? QByteArray(mode.mid(5).toInt(), 'n') : QByteArray("fault");
    const QByteArray format = QByteArray::fromHex("2018000100ff00ff00ff100800000000");
    writeBytes(be16(width) + be16(height) + format + be32(quint32(name.size())) + name);
    readBytes(20);
    const QByteArray encodings = readBytes(4);
    readBytes(((uchar(encodings[2]) << 8) | uchar(encodings[3])) * 4);

    if (mode == "split") {
        QByteArray update = QByteArray::fromHex("00000001") + be16(0) + be16(0) + be16(2) +
                            be16(2) + be32(0);
        for (int i = 0; i < 4; ++i)
            update += QByteArray::fromHex("102030ff");
        for (const char byte : update) {
            writeBytes(QByteArray(1, byte));
            ::usleep(2000);
        }
    } else if (mode == "badlength") {
        writeBytes(QByteArray::fromHex("00000001") + be16(0) + be16(0) + be16(1) + be16(1) +
                   be32(16) + be32(0xFFFFFFFF));
    } else if (mode.startsWith("replay:")) {
        QFile file(QString::fromLocal8Bit(mode.mid(7)));
        if (!file.open(QIODevice::ReadOnly))
            return 5;
        writeBytes(file.readAll());
    }
    drainUntilClosed();
}
