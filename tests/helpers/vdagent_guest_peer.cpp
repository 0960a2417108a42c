// Plays the guest tools on the far end of a SPICE agent channel: listens on the Unix socket
// path given as the first argument, prints "ready" once listening and serves the first
// connection. Every message it receives is printed as "recv <type> <payload bytes> <first 64
// payload bytes in hex>". The mode comes from HALVANE_VDAGENT_GUEST_MODE:
//   tools    (default) answers the host's capabilities with its own request (bits 3, 5 and
//            28), sends a mouse state, a second announcement and a text grab, then serves
//            file transfers like "transfer"
//   transfer answers each file start with HALVANE_VDAGENT_START_STATUS (default 0, may send
//            data) and, once the announced bytes arrived, with HALVANE_VDAGENT_END_STATUS
//            (default 3, success); "none" for either sends nothing
//   silent   reads everything and never writes
//   stall    never reads
//   badchunk sends a chunk header announcing 33554453 bytes (one past a whole largest message)
// In "tools" mode HALVANE_VDAGENT_GUEST_BITS replaces the announced capability word (decimal),
// and HALVANE_VDAGENT_GUEST_GRABS makes it answer each grab from the host with that many text
// grabs of its own, back to back.
// The guest ends the connection when it reads "quit" as clipboard text, or on end of stream.
#include <QByteArray>
#include <QMap>
#include <QtEndian>

#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connection = -1;

void writeAll(const QByteArray &bytes)
{
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const ssize_t count = ::send(connection, bytes.constData() + offset,
                                     size_t(bytes.size() - offset), MSG_NOSIGNAL);
        if (count <= 0)
            std::exit(0);
        offset += count;
    }
}

void word(QByteArray &data, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    data.append(bytes, 4);
}

void sendMessage(quint32 type, const QByteArray &payload)
{
    QByteArray message;
    word(message, 1);
    word(message, type);
    word(message, 0);
    word(message, 0);
    word(message, quint32(payload.size()));
    message.append(payload);
    for (qsizetype offset = 0; offset < message.size(); offset += 2048) {
        const QByteArray piece = message.mid(offset, 2048);
        QByteArray chunk;
        word(chunk, 1);
        word(chunk, quint32(piece.size()));
        writeAll(chunk + piece);
    }
}

QByteArray twoWords(quint32 first, quint32 second)
{
    QByteArray payload;
    word(payload, first);
    word(payload, second);
    return payload;
}

bool readExactly(char *into, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(connection, into + done, size - done);
        if (count <= 0)
            return false;
        done += size_t(count);
    }
    return true;
}

std::optional<quint32> statusFromEnvironment(const char *name, quint32 fallback)
{
    const char *value = std::getenv(name);
    if (!value)
        return fallback;
    if (std::strcmp(value, "none") == 0)
        return std::nullopt;
    return quint32(std::atoi(value));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    const char *modeText = std::getenv("HALVANE_VDAGENT_GUEST_MODE");
    const std::string mode = modeText ? modeText : "tools";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof(address.sun_path))
        return 2;
    std::strcpy(address.sun_path, argv[1]);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 4) != 0)
        return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0)
        return 2;

    if (mode == "stall") {
        char byte;
        // Waits for the host to go away without reading anything it sent.
        while (::recv(connection, &byte, 1, MSG_PEEK) > 0)
            ::usleep(50000);
        return 0;
    }
    if (mode == "badchunk") {
        writeAll(QByteArray::fromHex("0100000015000002"));
    }

    const std::optional<quint32> startStatus = statusFromEnvironment("HALVANE_VDAGENT_START_STATUS", 0);
    const std::optional<quint32> endStatus = statusFromEnvironment("HALVANE_VDAGENT_END_STATUS", 3);
    QMap<quint32, quint64> expected; // transfer id → bytes still to come
    QByteArray pending;
    quint32 pendingType = 0;
    qint64 pendingSize = -1;
    for (;;) {
        char header[8];
        if (!readExactly(header, 8))
            return 0;
        const quint32 size = qFromLittleEndian<quint32>(header + 4);
        QByteArray chunk(size, '\0');
        if (!readExactly(chunk.data(), size))
            return 0;
        if (pendingSize < 0) {
            if (chunk.size() < 20)
                continue;
            pendingType = qFromLittleEndian<quint32>(chunk.constData() + 4);
            pendingSize = qFromLittleEndian<quint32>(chunk.constData() + 16);
            pending = chunk.mid(20);
        } else {
            pending.append(chunk);
        }
        if (pending.size() < pendingSize)
            continue;
        const QByteArray payload = pending.left(pendingSize);
        const quint32 type = pendingType;
        pendingSize = -1;
        pending.clear();
        std::printf("recv %u %lld %s\n", type, qint64(payload.size()),
                    payload.left(64).toHex().constData());
        std::fflush(stdout);
        if (mode == "silent" || mode == "badchunk")
            continue;

        if (type == 6 && mode == "tools") {
            if (qFromLittleEndian<quint32>(payload.constData()) == 1) {
                quint32 bits = (1u << 3) | (1u << 5) | (1u << 28);
                if (const char *bitsText = std::getenv("HALVANE_VDAGENT_GUEST_BITS"))
                    bits = quint32(std::strtoul(bitsText, nullptr, 10));
                sendMessage(6, twoWords(1, bits));
                sendMessage(1, QByteArray(12, '\0'));
                sendMessage(6, twoWords(0, bits | (1u << 14)));
                sendMessage(7, twoWords(1, 2).left(4));
            }
        } else if (type == 7 && mode == "tools" && std::getenv("HALVANE_VDAGENT_GUEST_GRABS")) {
            for (long grab = std::strtol(std::getenv("HALVANE_VDAGENT_GUEST_GRABS"), nullptr, 10); grab > 0; --grab)
                sendMessage(7, twoWords(1, 2).left(4));
        } else if (type == 4 && payload.mid(4) == "quit") {
            return 0;
        } else if (type == 10 && payload.size() >= 4) {
            const quint32 id = qFromLittleEndian<quint32>(payload.constData());
            const QByteArray text = payload.mid(4);
            const qsizetype at = text.indexOf("\nsize=");
            expected[id] = text.mid(at + 6, text.indexOf('\n', at + 6) - at - 6).toULongLong();
            if (startStatus)
                sendMessage(11, twoWords(id, *startStatus));
        } else if (type == 12 && payload.size() >= 12) {
            const quint32 id = qFromLittleEndian<quint32>(payload.constData());
            const quint64 length = qFromLittleEndian<quint64>(payload.constData() + 4);
            auto found = expected.find(id);
            if (found == expected.end())
                continue;
            *found -= std::min<quint64>(*found, length);
            if (*found == 0) {
                expected.erase(found);
                if (endStatus)
                    sendMessage(11, twoWords(id, *endStatus));
            }
        }
    }
}
