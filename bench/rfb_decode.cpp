// Decoding speed of the RFB client against Debian's libvncclient on the same recorded server
// streams (bench/data/rfb/*.rfb.gz or *.rfb, made by bench/data/rfb/record.sh), each replayed
// over a Unix socket to a fresh connection, handshake included. Run by hand:
//   build/bench/bench_rfb_decode [recording…] [--rounds N] [--sessions N]
// The clients take turns, each in a process of its own, over N rounds (default 5, at least 3;
// the order alternates). In its turn a client plays every recording `sessions` times after one
// warm-up and its fastest session counts; the median of the rounds is reported. A session
// ends when the client has handled every update of the recording: ours is woken by its last
// frame, libvncclient by its last update. After each session the client's final picture is
// compared with the other client's; a session that fails, misses updates or ends on a
// different picture is counted as a failure. Frames are the recording's FramebufferUpdate
// messages that change pixels; the ratio is ours / libvncclient in frames per second.

#include "engine/qemu/vnc/RFBConnection.h"
#include "support/RfbStreamSummary.h"

#include <QCoreApplication>
#include <QSet>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <zlib.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef HALVANE_HAVE_LIBVNCCLIENT
#include <rfb/rfbclient.h>
#endif

using namespace halvane;

namespace {

// Serves one recording to one client: all of it as fast as the client takes it, while
// discarding whatever the client sends, then holds the connection until the client leaves.
class ReplayServer
{
public:
    ReplayServer(const QString &path, const QByteArray &bytes) : m_bytes(bytes)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray p = path.toUtf8();
        std::memcpy(address.sun_path, p.constData(), size_t(p.size()));
        ::unlink(address.sun_path);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        m_thread = std::thread([this] { run(); });
    }

    // True once every recorded byte is in the client's socket.
    bool allSent() const { return m_allSent.load(); }

    ~ReplayServer()
    {
        m_thread.join();
        ::close(m_listener);
    }

private:
    void run()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int size = 8 << 20;
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        qsizetype sent = 0;
        char sink[65536];
        while (true) {
            pollfd fd{client, short(POLLIN | (sent < m_bytes.size() ? POLLOUT : 0)), 0};
            if (::poll(&fd, 1, -1) < 0)
                break;
            if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
                if (::recv(client, sink, sizeof sink, MSG_DONTWAIT) == 0)
                    break;
            }
            if ((fd.revents & POLLOUT) && sent < m_bytes.size()) {
                const ssize_t n = ::send(client, m_bytes.constData() + sent,
                                         size_t(m_bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += n;
                if (sent == m_bytes.size())
                    m_allSent.store(true);
            }
        }
        ::close(client);
    }

    QByteArray m_bytes;
    std::atomic<bool> m_allSent{false};
    int m_listener = -1;
    std::thread m_thread;
};

// How one session went: seconds from connecting to the last update, and the final picture
// (red, green, blue per pixel, rows top to bottom), empty when the session failed.
struct SessionResult
{
    double seconds = -1;
    int width = 0;
    int height = 0;
    QByteArray picture;
};

QByteArray rgbOf(const uchar *pixels, int width, int height, qsizetype stride)
{
    QByteArray rgb(qsizetype(width) * height * 3, Qt::Uninitialized);
    char *to = rgb.data();
    for (int y = 0; y < height; ++y) {
        const uchar *row = pixels + y * stride;
        for (int x = 0; x < width; ++x) {
            // Memory order blue, green, red, unused on both clients.
            *to++ = char(row[x * 4 + 2]);
            *to++ = char(row[x * 4 + 1]);
            *to++ = char(row[x * 4]);
        }
    }
    return rgb;
}

SessionResult runOurs(const QString &path, const QByteArray &bytes, int expectedFrames)
{
    SessionResult result;
    ReplayServer server(path, bytes);
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
    double lastFrameAt = 0;
    GuestDisplayImage last;
    QElapsedTimer timer;
    timer.start();
    RFBConnection connection;
    connection.setOnFrame([&](const GuestDisplayImage &image) {
        const double at = double(timer.nsecsElapsed()) / 1e9;
        std::lock_guard guard(lock);
        frames += 1;
        lastFrameAt = at;
        last = image; // shared, not copied: what a view holds
        if (frames >= expectedFrames)
            changed.notify_all();
    });
    Task<void> task = connection.connect(path, 5);
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    try {
        task.result();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ours: %s\n", error.what());
        return result;
    }
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return frames >= expectedFrames; });
        if (!qEnvironmentVariableIsEmpty("HALVANE_BENCH_VERBOSE"))
            std::fprintf(stderr, "ours: %d of %d frames in %.4f s\n", frames, expectedFrames, lastFrameAt);
        if (frames != expectedFrames)
            return result;
        result.seconds = lastFrameAt;
    }
    connection.close();
    result.width = last.width;
    result.height = last.height;
    result.picture = rgbOf(reinterpret_cast<const uchar *>(last.pixels.constData()), last.width,
                           last.height, last.bytesPerLine);
    return result;
}

#ifdef HALVANE_HAVE_LIBVNCCLIENT
int tag;

void quiet(const char *, ...)
{
}

struct LibvncSession
{
    QElapsedTimer *timer = nullptr;
    int frames = 0;
    double lastFrameAt = 0;
};

SessionResult runLibvncclient(const QString &path, const QByteArray &bytes, int expectedFrames)
{
    SessionResult result;
    ReplayServer server(path, bytes);
    QElapsedTimer timer;
    timer.start();
    rfbClient *client = rfbGetClient(8, 3, 4);
    // The same memory layout as ours: blue, green, red, unused.
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    LibvncSession session;
    session.timer = &timer;
    rfbClientSetClientData(client, &tag, &session);
    // Called after every FramebufferUpdate message; those without pixels (a cursor shape, a
    // size) are not frames.
    client->GotFrameBufferUpdate = [](rfbClient *c, int, int, int, int) {
        auto *s = static_cast<LibvncSession *>(rfbClientGetClientData(c, &tag));
        s->lastFrameAt = -1; // this update changed pixels
    };
    client->FinishedFrameBufferUpdate = [](rfbClient *c) {
        auto *s = static_cast<LibvncSession *>(rfbClientGetClientData(c, &tag));
        if (s->lastFrameAt < 0) {
            s->frames += 1;
            s->lastFrameAt = double(s->timer->nsecsElapsed()) / 1e9;
        }
    };
    client->serverHost = strdup(path.toUtf8().constData());
    client->serverPort = 0;
    if (!rfbInitClient(client, nullptr, nullptr))
        return result; // rfbInitClient has freed the client
    double finishedAt = 0;
    while (session.frames < expectedFrames) {
        if (session.lastFrameAt > 0)
            finishedAt = session.lastFrameAt;
        const int ready = WaitForMessage(client, 2000000);
        if (ready <= 0 || !HandleRFBServerMessage(client))
            break;
    }
    if (session.lastFrameAt > 0)
        finishedAt = session.lastFrameAt;
    if (!qEnvironmentVariableIsEmpty("HALVANE_BENCH_VERBOSE"))
        std::fprintf(stderr, "libvncclient: %d of %d frames in %.4f s\n", session.frames, expectedFrames,
                     finishedAt);
    if (session.frames == expectedFrames) {
        result.seconds = finishedAt;
        result.width = client->width;
        result.height = client->height;
        result.picture = rgbOf(client->frameBuffer, client->width, client->height, qsizetype(client->width) * 4);
    }
    rfbClientCleanup(client);
    return result;
}
#endif

QByteArray readRecording(const QString &file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stored = in.readAll();
    if (!file.endsWith(QStringLiteral(".gz")))
        return stored;
    // gzip: inflate with the gzip header.
    QByteArray out;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.constData()));
    stream.avail_in = uInt(stored.size());
    char chunk[1 << 16];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : QByteArray();
}

} // namespace

// One client's turn: every recording, one warm-up and `sessions` timed sessions each. Prints
// "<file> <frames> <best seconds or -1> <failures> <picture file>" lines; the picture of the
// last good session goes to a file in `pictures` for the parent to compare.
int runClient(const QString &client, const QStringList &files, int sessions, const QString &pictures)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("replay.sock");
    for (qsizetype index = 0; index < files.size(); ++index) {
        const QByteArray bytes = readRecording(files[index]);
        const test::RfbStreamSummary summary = test::RfbStreamSummary::of(bytes);
        double best = -1;
        int failures = 0;
        SessionResult kept;
        for (int session = 0; session <= sessions; ++session) {
            SessionResult result;
            if (client == "ours")
                result = runOurs(path, bytes, summary.pixelUpdates);
#ifdef HALVANE_HAVE_LIBVNCCLIENT
            else
                result = runLibvncclient(path, bytes, summary.pixelUpdates);
#endif
            if (result.seconds < 0) {
                failures += 1;
                continue;
            }
            if (session > 0) // the first one warms up
                best = best < 0 ? result.seconds : std::min(best, result.seconds);
            if (kept.picture.isEmpty())
                kept = result;
            else if (result.picture != kept.picture)
                failures += 1; // the same stream must always end on the same picture
        }
        const QString picture = QStringLiteral("%1/%2-%3.rgb").arg(pictures, client).arg(index);
        QFile out(picture);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(QByteArray::number(kept.width) + ' ' + QByteArray::number(kept.height) + '\n');
            out.write(kept.picture);
        }
        std::printf("%s %d %.6f %d\n", qPrintable(files[index]), summary.pixelUpdates, best, failures);
        std::fflush(stdout);
    }
    return 0;
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
#ifdef HALVANE_HAVE_LIBVNCCLIENT
    if (qEnvironmentVariableIsEmpty("HALVANE_BENCH_VERBOSE")) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
    }
#endif
    int rounds = 5;
    int sessions = 3;
    QString client;
    QString pictures;
    QStringList files;
    const QStringList arguments = app.arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--rounds" && i + 1 < arguments.size())
            rounds = std::max(3, arguments[++i].toInt());
        else if (arguments[i] == "--sessions" && i + 1 < arguments.size())
            sessions = std::max(1, arguments[++i].toInt());
        else if (arguments[i] == "--client" && i + 1 < arguments.size())
            client = arguments[++i];
        else if (arguments[i] == "--pictures" && i + 1 < arguments.size())
            pictures = arguments[++i];
        else
            files.append(arguments[i]);
    }
    if (files.isEmpty()) {
        const QDir data(QStringLiteral(HALVANE_BENCH_DATA_DIR "/rfb"));
        for (const QString &name : data.entryList({"*.rfb", "*.rfb.gz"}, QDir::Files, QDir::Name))
            files.append(data.filePath(name));
    }
    if (!client.isEmpty())
        return runClient(client, files, sessions, pictures);

#ifndef HALVANE_HAVE_LIBVNCCLIENT
    std::fprintf(stderr, "built without libvncclient (libvncserver-dev): nothing to compare with\n");
    return 2;
#else
    QTemporaryDir pictureDir;
    const QStringList clients{"ours", "libvncclient"};
    QMap<QString, QMap<QString, std::vector<double>>> times; // client → file → best per round
    QMap<QString, QMap<QString, int>> failures;
    QMap<QString, int> frames;
    int differentPictures = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const QString &name = clients[(turn + round) % 2];
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        QStringList{"--client", name, "--sessions", QString::number(sessions), "--pictures",
                                    pictureDir.path()} + files);
            child.waitForFinished(-1);
            QSet<QString> reported;
            for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() != 4)
                    continue;
                const QString file = QString::fromLocal8Bit(fields[0]);
                reported.insert(file);
                frames[file] = fields[1].toInt();
                const double seconds = fields[2].toDouble();
                if (seconds > 0)
                    times[name][file].push_back(seconds);
                failures[name][file] += fields[3].toInt();
            }
            for (const QString &file : files) {
                if (!reported.contains(file))
                    failures[name][file] += sessions + 1; // the child died
            }
        }
        // Both clients must end every recording on the same picture.
        for (qsizetype index = 0; index < files.size(); ++index) {
            QFile a(QStringLiteral("%1/ours-%2.rgb").arg(pictureDir.path()).arg(index));
            QFile b(QStringLiteral("%1/libvncclient-%2.rgb").arg(pictureDir.path()).arg(index));
            if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly)) {
                ++differentPictures;
                continue;
            }
            const QByteArray ours = a.readAll(), theirs = b.readAll();
            if (ours != theirs || ours.size() < 8) {
                qsizetype differing = 0;
                for (qsizetype i = 0; i < std::min(ours.size(), theirs.size()); ++i)
                    differing += ours[i] != theirs[i] ? 1 : 0;
                std::fprintf(stderr, "round %d: %s: the final pictures differ (%lld of %lld bytes)\n", round + 1,
                             qPrintable(QFileInfo(files[index]).fileName()), qlonglong(differing),
                             qlonglong(ours.size()));
                ++differentPictures;
            }
        }
    }
    std::printf("%d rounds, clients alternating, best of %d sessions per turn; frames per second of\n"
                "FramebufferUpdates that change pixels (median over rounds)\n",
                rounds, sessions);
    std::printf("%-26s %6s %12s %12s %16s %9s\n", "recording", "frames", "ours fps", "libvnc fps",
                "ours/libvnc fps", "failures");
    for (const QString &file : files) {
        const double ours = medianOf(times["ours"][file]);
        const double theirs = medianOf(times["libvncclient"][file]);
        const int n = frames.value(file);
        const double oursFps = ours > 0 ? n / ours : 0, theirFps = theirs > 0 ? n / theirs : 0;
        std::printf("%-26s %6d %12.1f %12.1f %16.2f %4d / %-4d\n", qPrintable(QFileInfo(file).fileName()), n,
                    oursFps, theirFps, theirFps > 0 ? oursFps / theirFps : 0.0, failures["ours"][file],
                    failures["libvncclient"][file]);
    }
    std::printf("final pictures compared: %d of %lld differ\n", differentPictures,
                qlonglong(rounds * files.size()));
    return differentPictures > 0 ? 1 : 0;
#endif
}
