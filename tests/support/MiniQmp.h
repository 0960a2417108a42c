#pragma once

// A minimal blocking QMP exchange for tests that need a command or two of a real QEMU
// (screendump, cont). Kept apart so it can give way to the engine's QMP client.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cctype>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane::test {

class MiniQmp
{
public:
    ~MiniQmp()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Connects (retrying while QEMU starts) and negotiates capabilities.
    bool open(const QString &path, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = path.toUtf8();
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        while (timer.elapsed() < timeoutMs) {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                break;
            ::close(m_fd);
            m_fd = -1;
            ::usleep(50000);
        }
        if (m_fd < 0 || !readLine().contains("QMP"))
            return false;
        return execute("qmp_capabilities").contains("return");
    }

    // The reply object of one command (events before it are skipped).
    QJsonObject execute(const QString &command, const QJsonObject &arguments = {})
    {
        QJsonObject request{{"execute", command}};
        if (!arguments.isEmpty())
            request.insert("arguments", arguments);
        const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n";
        if (::send(m_fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) != line.size())
            return {};
        while (true) {
            const QByteArray reply = readLine();
            if (reply.isEmpty())
                return {};
            const QJsonObject object = QJsonDocument::fromJson(reply).object();
            if (object.contains("return") || object.contains("error"))
                return object;
        }
    }

    // A binary PPM (P6, maximum 255) as QEMU's screendump writes it.
    struct Picture
    {
        int width = 0;
        int height = 0;
        QByteArray rgb; // 3 bytes a pixel, rows top to bottom

        bool isNull() const { return rgb.isEmpty(); }
        // 0xFFRRGGBB, the form GuestDisplayImage::pixel() gives.
        quint32 pixel(int x, int y) const
        {
            const auto *p = reinterpret_cast<const uchar *>(rgb.constData()) + (y * width + x) * 3;
            return 0xFF000000u | quint32(p[0]) << 16 | quint32(p[1]) << 8 | p[2];
        }
    };

    // The guest screen through QMP "screendump", or a null picture.
    Picture screendump(const QString &ppmPath)
    {
        if (!execute("screendump", {{"filename", ppmPath}}).contains("return"))
            return {};
        QFile file(ppmPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray data = file.readAll();
        // Header: "P6" width height 255, separated by single whitespace characters.
        QList<QByteArray> fields;
        qsizetype at = 0;
        while (fields.size() < 4 && at < data.size()) {
            while (at < data.size() && std::isspace(uchar(data[at])))
                ++at;
            const qsizetype start = at;
            while (at < data.size() && !std::isspace(uchar(data[at])))
                ++at;
            fields.append(data.mid(start, at - start));
        }
        if (fields.size() != 4 || fields[0] != "P6" || fields[3] != "255")
            return {};
        Picture picture;
        picture.width = fields[1].toInt();
        picture.height = fields[2].toInt();
        picture.rgb = data.mid(at + 1);
        if (picture.rgb.size() != qsizetype(picture.width) * picture.height * 3)
            return {};
        return picture;
    }

private:
    // The limit only ends a hung peer: QEMU listens before it greets, and on a busy machine it
    // may take many seconds more to set the machine up and answer.
    QByteArray readLine(int timeoutMs = 60000)
    {
        while (!m_pending.contains('\n')) {
            pollfd fd{m_fd, POLLIN, 0};
            if (::poll(&fd, 1, timeoutMs) != 1)
                return {};
            char chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            m_pending.append(chunk, qsizetype(n));
        }
        const qsizetype end = m_pending.indexOf('\n');
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        return line;
    }

    int m_fd = -1;
    QByteArray m_pending;
};

} // namespace halvane::test
