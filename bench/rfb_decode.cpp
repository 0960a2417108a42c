// Decoding speed of the RFB client against Debian's libvncclient on the same recorded server
// streams (bench/data/rfb/*.rfb.gz or *.rfb, made by bench/data/rfb/record.sh), each replayed
// over a Unix socket to a fresh connection, handshake included. Run by hand:
//   build/bench/bench_rfb_decode [recording…] [--rounds N] [--sessions N] [--steady-passes N]
//                                [--keep-freed-memory]
// The clients take turns, each in a process of its own, over N rounds (default 5, at least 3;
// the order alternates). In its turn a client plays every recording `sessions` times (default
// 5) after one warm-up and its fastest session counts; the median of the rounds is reported.
// A session ends when the client has handled every update of the recording: ours is woken by
// its last frame, libvncclient by the update that holds it. After each session the client's
// final picture is compared with the other client's; a session that fails, misses updates or
// ends on a different picture is counted as a failure. Frames are the recording's
// FramebufferUpdate messages that change pixels; the ratios are ours / libvncclient in frames
// per second, once for the stream (decoding alone) and once for the whole session.
// Each recording is measured twice: as recorded (one pass, a connection just started), and
// with its updates played --steady-passes times (default 8; 1 leaves it out) in one
// connection, the stream then timed from the end of the first pass (a connection that has
// been running). Both run with glibc's malloc defaults.

#include "engine/qemu/vnc/RFBConnection.h"
#include "RecordingFile.h"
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
// Bell messages follow the recording: libvncclient waits on its socket for the next message
// even while one still sits in its read buffer, so without more bytes behind it the last
// update of a recording could stay unread there. Neither client counts them as frames.
class ReplayServer
{
public:
    static constexpr qsizetype trailingBells = 65536;

    ReplayServer(const QString &path, const QByteArray &bytes)
        : m_bytes(bytes + QByteArray(trailingBells, char(2)))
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

// How one session went: seconds from connecting to the last frame, seconds from the first
// frame to the last (the stream alone, without connecting and the handshake), and the final
// picture (red, green, blue per pixel, rows top to bottom), empty when the session failed.
struct SessionResult
{
    double seconds = -1;
    double streamSeconds = -1; // from frame `streamFrom` to the last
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

// HALVANE_BENCH_TRACE=<prefix> (a diagnosis, not for timing): each client appends a hash of
// its picture after every frame to <prefix>-<client>.txt, and with HALVANE_BENCH_TRACE_FRAME=N
// writes the picture of frame N to <prefix>-<client>.ppm, so the first frame on which the two
// clients part shows with `diff`.
void traceFrame(const char *client, int frame, const uchar *pixels, int width, int height, qsizetype stride)
{
    static const QByteArray prefix = qgetenv("HALVANE_BENCH_TRACE");
    static const int pictureFrame = qEnvironmentVariableIntValue("HALVANE_BENCH_TRACE_FRAME");
    if (prefix.isEmpty())
        return;
    const QByteArray rgb = rgbOf(pixels, width, height, stride);
    QFile hashes(QString::fromLocal8Bit(prefix + '-' + client + ".txt"));
    if (hashes.open(QIODevice::Append))
        hashes.write(QByteArray::number(frame) + ' ' + QByteArray::number(qHash(rgb), 16) + '\n');
    if (frame != pictureFrame)
        return;
    QFile picture(QString::fromLocal8Bit(prefix + '-' + client + ".ppm"));
    if (picture.open(QIODevice::WriteOnly)) {
        picture.write("P6\n" + QByteArray::number(width) + ' ' + QByteArray::number(height) + "\n255\n");
        picture.write(rgb);
    }
}

SessionResult runOurs(const QString &path, const QByteArray &bytes, int expectedFrames, int streamFrom)
{
    SessionResult result;
    ReplayServer server(path, bytes);
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
    double firstFrameAt = 0, lastFrameAt = 0, streamFromAt = 0;
    GuestDisplayImage last;
    QElapsedTimer timer;
    timer.start();
    RFBConnection connection;
    connection.setOnFrame([&](const GuestDisplayImage &image) {
        const double at = double(timer.nsecsElapsed()) / 1e9;
        std::lock_guard guard(lock);
        frames += 1;
        lastFrameAt = at;
        if (frames == 1)
            firstFrameAt = at;
        if (frames == streamFrom)
            streamFromAt = at;
        last = image; // shared, not copied: what a view holds
        traceFrame("ours", frames, reinterpret_cast<const uchar *>(image.pixels.constData()), image.width,
                   image.height, image.bytesPerLine);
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
            std::fprintf(stderr, "ours: %d of %d frames in %.4f s, the first at %.4f s\n", frames,
                         expectedFrames, lastFrameAt, firstFrameAt);
        if (frames != expectedFrames)
            return result;
        result.seconds = lastFrameAt;
        result.streamSeconds = lastFrameAt - streamFromAt;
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
    const QList<bool> *touchesPixels = nullptr;
    int updates = 0; // FramebufferUpdate messages handled
    int frames = 0;  // of which changed pixels
    int streamFrom = 1;
    double firstFrameAt = 0, lastFrameAt = 0, streamFromAt = 0;
};

SessionResult runLibvncclient(const QString &path, const QByteArray &bytes, const QList<bool> &updateTouchesPixels,
                              int streamFrom)
{
    SessionResult result;
    // libvncclient reports pseudo-rectangles through GotFrameBufferUpdate as well (QEMU's
    // first updates hold only those), so which updates are frames comes from the recording, as
    // for ours: the session ends with the update that holds the last frame.
    const int expectedFrames = int(updateTouchesPixels.count(true));
    const int lastFrameUpdate = int(updateTouchesPixels.lastIndexOf(true)) + 1;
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
    session.touchesPixels = &updateTouchesPixels;
    session.streamFrom = streamFrom;
    rfbClientSetClientData(client, &tag, &session);
    // Called after every FramebufferUpdate message.
    client->FinishedFrameBufferUpdate = [](rfbClient *c) {
        auto *s = static_cast<LibvncSession *>(rfbClientGetClientData(c, &tag));
        s->updates += 1;
        if (s->updates <= s->touchesPixels->size() && s->touchesPixels->at(s->updates - 1)) {
            s->frames += 1;
            s->lastFrameAt = double(s->timer->nsecsElapsed()) / 1e9;
            if (s->frames == 1)
                s->firstFrameAt = s->lastFrameAt;
            if (s->frames == s->streamFrom)
                s->streamFromAt = s->lastFrameAt;
            traceFrame("libvncclient", s->frames, c->frameBuffer, c->width, c->height, qsizetype(c->width) * 4);
        }
    };
    client->serverHost = strdup(path.toUtf8().constData());
    client->serverPort = 0;
    if (!rfbInitClient(client, nullptr, nullptr))
        return result; // rfbInitClient has freed the client
    while (session.updates < lastFrameUpdate) {
        const int ready = WaitForMessage(client, 2000000);
        if (ready <= 0 || !HandleRFBServerMessage(client))
            break;
    }
    const double finishedAt = session.lastFrameAt;
    if (!qEnvironmentVariableIsEmpty("HALVANE_BENCH_VERBOSE"))
        std::fprintf(stderr, "libvncclient: %d of %d frames in %.4f s, the first at %.4f s\n", session.frames,
                     expectedFrames, finishedAt, session.firstFrameAt);
    if (session.frames == expectedFrames && session.updates == lastFrameUpdate) {
        result.seconds = finishedAt;
        result.streamSeconds = finishedAt - session.streamFromAt;
        result.width = client->width;
        result.height = client->height;
        result.picture = rgbOf(client->frameBuffer, client->width, client->height, qsizetype(client->width) * 4);
    }
    rfbClientCleanup(client);
    return result;
}
#endif

// ---- the steady state: one connection plays the recording's updates several times ----
//
// Tight and ZRLE run zlib streams through a whole connection, so recorded compressed bytes
// cannot simply be sent twice. The updates are therefore re-compressed once, here: every Tight
// and ZRLE rectangle's data is inflated from the recording and deflated again (level 6, a sync
// flush per rectangle, as servers send it) by streams that run on through all passes. Both
// clients get the same bytes. Pseudo-rectangles that describe the session (desktop size, the
// key-event extension) stay in the first pass only; updates left without rectangles are dropped.
class ZlibPair
{
public:
    ZlibPair() { reset(); }
    ~ZlibPair()
    {
        inflateEnd(&m_in);
        deflateEnd(&m_out);
    }
    void resetInput()
    {
        inflateEnd(&m_in);
        m_in = {};
        inflateInit(&m_in);
    }
    // All that `data` inflates to on the recording's stream; empty on an error.
    QByteArray inflated(const char *data, qsizetype size)
    {
        QByteArray out;
        m_in.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_in.avail_in = uInt(size);
        char chunk[65536];
        while (true) {
            m_in.next_out = reinterpret_cast<Bytef *>(chunk);
            m_in.avail_out = sizeof chunk;
            const int code = inflate(&m_in, Z_SYNC_FLUSH);
            out.append(chunk, qsizetype(sizeof chunk - m_in.avail_out));
            if (code == Z_BUF_ERROR || (m_in.avail_in == 0 && m_in.avail_out > 0))
                return out;
            if (code != Z_OK)
                return {};
        }
    }
    QByteArray deflated(const QByteArray &data)
    {
        QByteArray out(qsizetype(deflateBound(&m_out, uLong(data.size()))) + 64, Qt::Uninitialized);
        m_out.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        m_out.avail_in = uInt(data.size());
        m_out.next_out = reinterpret_cast<Bytef *>(out.data());
        m_out.avail_out = uInt(out.size());
        deflate(&m_out, Z_SYNC_FLUSH);
        out.resize(out.size() - qsizetype(m_out.avail_out));
        return out;
    }

private:
    void reset()
    {
        inflateInit(&m_in);
        deflateInit(&m_out, 6);
    }
    z_stream m_in{};
    z_stream m_out{};
};

QByteArray bigEndian(quint32 value, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char(value >> (8 * i)));
    return out;
}

QByteArray tightLength(qsizetype length)
{
    QByteArray bytes(1, char((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
    if (length > 0x7F) {
        bytes.append(char(((length >> 7) & 0x7F) | (length > 0x3FFF ? 0x80 : 0)));
        if (length > 0x3FFF)
            bytes.append(char(length >> 14));
    }
    return bytes;
}

// The recording with its updates played `passes` times, and which updates change pixels.
// Empty when a rectangle could not be re-compressed.
struct RepeatedStream
{
    QByteArray bytes;
    QList<bool> updateTouchesPixels;
    int pixelUpdates = 0;
    int pixelUpdatesPerPass = 0;
};

RepeatedStream repeatedUpdates(const QByteArray &recording, const test::RfbStreamSummary &summary, int passes)
{
    RepeatedStream result;
    result.bytes = recording.left(summary.handshakeLength);
    ZlibPair zrle;
    std::array<ZlibPair, 4> tight;
    for (int pass = 0; pass < passes; ++pass) {
        RFBByteReader reader(recording, summary.handshakeLength);
        const bool first = pass == 0;
        for (ZlibPair &stream : tight)
            stream.resetInput();
        zrle.resetInput();
        while (reader.offset() < summary.completeLength) {
            const qsizetype messageStart = reader.offset();
            const quint8 type = *reader.readUInt8();
            if (type == 2) {
                result.bytes.append(char(2));
                continue;
            }
            if (type == 3) {
                reader.skip(3);
                const qint64 length = std::abs(qint64(qint32(*reader.readUInt32())));
                reader.skip(length);
                result.bytes.append(recording.mid(messageStart, reader.offset() - messageStart));
                continue;
            }
            reader.skip(1);
            const int count = *reader.readUInt16();
            QByteArray rectangles;
            int kept = 0;
            bool pixels = false;
            for (int i = 0; i < count; ++i) {
                const qsizetype start = reader.offset();
                const std::optional<RFBRectangle> rectangle = RFBRectangle::parse(reader, RFBPixelFormat::bgra32);
                if (!rectangle)
                    return {};
                const QByteArray whole = recording.mid(start, reader.offset() - start);
                if (const auto *z = std::get_if<RFBRectangle::ZRLE>(&rectangle->value)) {
                    const QByteArray tiles = zrle.inflated(recording.constData() + z->payload.begin, z->payload.size());
                    if (tiles.isEmpty())
                        return {};
                    const QByteArray data = zrle.deflated(tiles);
                    rectangles += whole.left(12) + bigEndian(quint32(data.size()), 4) + data;
                    pixels = true;
                } else if (const auto *t = std::get_if<RFBRectangle::Tight>(&rectangle->value)) {
                    RFBByteReader body(recording, t->payload.begin);
                    const quint8 control = *body.readUInt8();
                    const int stream = (control >> 4) & 3;
                    for (int k = 0; k < 4; ++k) {
                        if (control & (1 << k))
                            tight[size_t(k)].resetInput();
                    }
                    // The new streams never reset: they run on through every pass.
                    QByteArray out = whole.left(12) + char(control & 0xF0);
                    if ((control >> 4) & 8) {
                        out += recording.mid(body.offset(), t->payload.end - body.offset());
                    } else {
                        const qsizetype filterAt = body.offset();
                        qint64 dataSize = t->header.width * t->header.height * 3;
                        if (control & 0x40) {
                            const quint8 filter = *body.readUInt8();
                            if (filter == 1) {
                                const int colours = *body.readUInt8() + 1;
                                body.skip(colours * 3);
                                dataSize = colours == 2 ? (t->header.width + 7) / 8 * t->header.height
                                                        : t->header.width * t->header.height;
                            }
                        }
                        out += recording.mid(filterAt, body.offset() - filterAt);
                        if (dataSize < 12) {
                            out += recording.mid(body.offset(), t->payload.end - body.offset());
                        } else {
                            const quint32 length = *readTightCompactLength(body);
                            const QByteArray plain =
                                tight[size_t(stream)].inflated(recording.constData() + body.offset(), length);
                            if (plain.size() != dataSize)
                                return {};
                            const QByteArray data = tight[size_t(stream)].deflated(plain);
                            out += tightLength(data.size()) + data;
                        }
                    }
                    rectangles += out;
                    pixels = true;
                } else if (std::holds_alternative<RFBRectangle::Raw>(rectangle->value) ||
                           std::holds_alternative<RFBRectangle::CopyRect>(rectangle->value)) {
                    rectangles += whole;
                    pixels = true;
                } else if (first || std::holds_alternative<RFBRectangle::Cursor>(rectangle->value)) {
                    rectangles += whole;
                } else {
                    continue;
                }
                ++kept;
            }
            if (kept == 0)
                continue;
            result.bytes += char(0) + QByteArray(1, '\0') + bigEndian(quint32(kept), 2) + rectangles;
            result.updateTouchesPixels.append(pixels);
            result.pixelUpdates += pixels ? 1 : 0;
        }
        if (first)
            result.pixelUpdatesPerPass = result.pixelUpdates;
    }
    return result;
}

} // namespace

// One client's turn: every recording, one warm-up and `sessions` timed sessions each. Prints
// "<file> <frames> <best seconds or -1> <best stream seconds or -1> <failures>" lines; the picture of the
// last good session goes to a file in `pictures` for the parent to compare.
int runClient(const QString &client, const QStringList &files, int sessions, int passes, const QString &pictures)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("replay.sock");
    for (qsizetype index = 0; index < files.size(); ++index) {
        const QByteArray recording = bench::readRecordingFile(files[index]);
        const test::RfbStreamSummary summary = test::RfbStreamSummary::of(recording);
        // One pass: the recording as it is, the stream timed from the first frame. Several: the
        // stream timed from the end of the first pass, so that it shows a connection that has
        // been running, not one starting.
        QByteArray bytes = recording;
        QList<bool> touches = summary.updateTouchesPixels;
        int frames = summary.pixelUpdates, streamFrom = 1;
        if (passes > 1) {
            const RepeatedStream repeated = repeatedUpdates(recording, summary, passes);
            bytes = repeated.bytes;
            touches = repeated.updateTouchesPixels;
            frames = repeated.pixelUpdates;
            streamFrom = repeated.pixelUpdatesPerPass;
        }
        double best = -1, bestStream = -1;
        int failures = 0;
        SessionResult kept;
        for (int session = 0; session <= sessions; ++session) {
            SessionResult result;
            if (bytes.isEmpty()) // could not be re-compressed
                result = {};
            else if (client == "ours")
                result = runOurs(path, bytes, frames, streamFrom);
#ifdef HALVANE_HAVE_LIBVNCCLIENT
            else
                result = runLibvncclient(path, bytes, touches, streamFrom);
#endif
            if (result.seconds < 0) {
                failures += 1;
                continue;
            }
            if (session > 0) { // the first one warms up
                best = best < 0 ? result.seconds : std::min(best, result.seconds);
                bestStream = bestStream < 0 ? result.streamSeconds : std::min(bestStream, result.streamSeconds);
            }
            if (kept.picture.isEmpty())
                kept = result;
            else if (result.picture != kept.picture)
                failures += 1; // the same stream must always end on the same picture
        }
        const QString picture = QStringLiteral("%1/%2-%3-%4.rgb").arg(pictures, client).arg(index).arg(passes);
        QFile out(picture);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(QByteArray::number(kept.width) + ' ' + QByteArray::number(kept.height) + '\n');
            out.write(kept.picture);
        }
        std::printf("%s %d %d %.6f %.6f %d\n", qPrintable(files[index]), frames, frames - streamFrom, best,
                    bestStream, failures);
        std::fflush(stdout);
    }
    return 0;
}

// A session lasts 10 to 50 ms, a connection of the application minutes. Both clients run with
// glibc's malloc defaults, as the application does, so memory a session frees may go back to the
// kernel and be faulted in again by the next one. --keep-freed-memory (a diagnosis only, not the
// figure that counts) runs both with malloc keeping freed memory instead.
constexpr char keptMemoryTunables[] = "glibc.malloc.trim_threshold=536870912:glibc.malloc.mmap_threshold=33554432";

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
    bool keepFreedMemory = false;
    int sessions = 5; // sessions of 10 to 50 ms: the fastest of a few rides out a busy machine
    int passes = 1;
    int steadyPasses = 8;
    QString client;
    QString pictures;
    QStringList files;
    const QStringList arguments = app.arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--rounds" && i + 1 < arguments.size())
            rounds = std::max(3, arguments[++i].toInt());
        else if (arguments[i] == "--sessions" && i + 1 < arguments.size())
            sessions = std::max(1, arguments[++i].toInt());
        else if (arguments[i] == "--steady-passes" && i + 1 < arguments.size())
            steadyPasses = std::max(1, arguments[++i].toInt());
        else if (arguments[i] == "--keep-freed-memory")
            keepFreedMemory = true;
        else if (arguments[i] == "--client" && i + 1 < arguments.size())
            client = arguments[++i];
        else if (arguments[i] == "--passes" && i + 1 < arguments.size())
            passes = std::max(1, arguments[++i].toInt());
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
        return runClient(client, files, sessions, passes, pictures);

#ifndef HALVANE_HAVE_LIBVNCCLIENT
    Q_UNUSED(keepFreedMemory);
    Q_UNUSED(steadyPasses);
    std::fprintf(stderr, "built without libvncclient (libvncserver-dev): nothing to compare with\n");
    return 2;
#else
    QTemporaryDir pictureDir;
    const QStringList clients{"ours", "libvncclient"};
    std::vector<int> modes{1};
    if (steadyPasses > 1)
        modes.push_back(steadyPasses);
    // Results by client, then by "<file> <passes>".
    QMap<QString, QMap<QString, std::vector<double>>> times;
    QMap<QString, QMap<QString, std::vector<double>>> streamTimes;
    QMap<QString, QMap<QString, int>> failures;
    QMap<QString, int> frames, streamFrames;
    int differentPictures = 0, comparisons = 0;
    auto keyOf = [](const QString &file, int mode) -> QString { return file + ' ' + QString::number(mode); };
    for (int round = 0; round < rounds; ++round) {
        for (const int mode : modes) {
            for (int turn = 0; turn < 2; ++turn) {
                const QString &name = clients[(turn + round) % 2];
                QProcess child;
                child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
                if (keepFreedMemory) {
                    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                    environment.insert(QStringLiteral("GLIBC_TUNABLES"), QString::fromLatin1(keptMemoryTunables));
                    child.setProcessEnvironment(environment);
                }
                child.start(QCoreApplication::applicationFilePath(),
                            QStringList{"--client", name, "--sessions", QString::number(sessions), "--passes",
                                        QString::number(mode), "--pictures", pictureDir.path()} +
                                files);
                child.waitForFinished(-1);
                QSet<QString> reported;
                for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
                    const QList<QByteArray> fields = line.split(' ');
                    if (fields.size() != 6)
                        continue;
                    const QString file = QString::fromLocal8Bit(fields[0]);
                    const QString key = keyOf(file, mode);
                    reported.insert(file);
                    frames[key] = fields[1].toInt();
                    streamFrames[key] = fields[2].toInt();
                    const double seconds = fields[3].toDouble();
                    if (seconds > 0)
                        times[name][key].push_back(seconds);
                    const double streamSeconds = fields[4].toDouble();
                    if (streamSeconds > 0)
                        streamTimes[name][key].push_back(streamSeconds);
                    failures[name][key] += fields[5].toInt();
                }
                for (const QString &file : files) {
                    if (!reported.contains(file))
                        failures[name][keyOf(file, mode)] += sessions + 1; // the child died
                }
            }
            // Both clients must end every recording on the same picture.
            for (qsizetype index = 0; index < files.size(); ++index) {
                ++comparisons;
                QFile a(QStringLiteral("%1/ours-%2-%3.rgb").arg(pictureDir.path()).arg(index).arg(mode));
                QFile b(QStringLiteral("%1/libvncclient-%2-%3.rgb").arg(pictureDir.path()).arg(index).arg(mode));
                if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly)) {
                    ++differentPictures;
                    continue;
                }
                const QByteArray ours = a.readAll(), theirs = b.readAll();
                if (ours != theirs || ours.size() < 8) {
                    qsizetype differing = 0;
                    for (qsizetype i = 0; i < std::min(ours.size(), theirs.size()); ++i)
                        differing += ours[i] != theirs[i] ? 1 : 0;
                    std::fprintf(stderr, "round %d, %d passes: %s: the final pictures differ (%lld of %lld bytes)\n",
                                 round + 1, mode, qPrintable(QFileInfo(files[index]).fileName()),
                                 qlonglong(differing), qlonglong(ours.size()));
                    ++differentPictures;
                }
            }
        }
    }
    std::printf("%d rounds, clients alternating, best of %d sessions per turn, median over rounds.\n"
                "Frames: FramebufferUpdates that change pixels. malloc: %s.\n"
                "1 pass: the recording as recorded; \"stream\" times the frames after the first (decoding in a\n"
                "fresh connection), \"session\" all frames from connecting (handshake included).\n",
                rounds, sessions,
                keepFreedMemory ? "freed memory kept (both clients; a diagnosis, not the figure that counts)"
                                : "glibc defaults (both clients)");
    if (steadyPasses > 1)
        std::printf("%d passes: the recording's updates played %d times in one connection (Tight and ZRLE data\n"
                    "re-compressed once, the same bytes for both); \"stream\" times passes 2-%d (a connection that\n"
                    "has been running), \"session\" everything from connecting.\n",
                    steadyPasses, steadyPasses, steadyPasses);
    std::printf("%-24s %6s %6s %11s %11s %8s %11s %11s %8s %9s\n", "recording", "passes", "frames", "ours",
                "libvnc", "ratio", "ours", "libvnc", "ratio", "failures");
    std::printf("%-24s %6s %6s %11s %11s %8s %11s %11s %8s\n", "", "", "", "stream fps", "stream fps", "",
                "session fps", "session fps", "");
    for (const int mode : modes) {
        for (const QString &file : files) {
            const QString key = keyOf(file, mode);
            const int n = frames.value(key), streamN = streamFrames.value(key);
            auto fps = [](int count, double seconds) { return seconds > 0 ? count / seconds : 0.0; };
            const double oursStream = fps(streamN, medianOf(streamTimes["ours"][key]));
            const double theirsStream = fps(streamN, medianOf(streamTimes["libvncclient"][key]));
            const double ours = fps(n, medianOf(times["ours"][key]));
            const double theirs = fps(n, medianOf(times["libvncclient"][key]));
            std::printf("%-24s %6d %6d %11.1f %11.1f %8.2f %11.1f %11.1f %8.2f %4d / %-4d\n",
                        qPrintable(QFileInfo(file).fileName()), mode, n, oursStream, theirsStream,
                        theirsStream > 0 ? oursStream / theirsStream : 0.0, ours, theirs,
                        theirs > 0 ? ours / theirs : 0.0, failures["ours"][key], failures["libvncclient"][key]);
        }
    }
    std::printf("final pictures compared: %d of %d differ\n", differentPictures, comparisons);
    return differentPictures > 0 ? 1 : 0;
#endif
}
