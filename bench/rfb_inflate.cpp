// Inflate speed of the RFB client's own inflate (RFBInflater) against the system zlib's, on the
// Tight and ZRLE streams of the recorded server sessions (bench/data/rfb). Run by hand:
//   build/bench/bench_rfb_inflate [recording…] [--rounds N] [--repeat N] [--side ours|zlib]
// Each recording's compressed rectangle data is cut out as the client receives it: one chunk per
// rectangle, each Tight stream (and its resets) and the ZRLE stream kept apart. Both sides
// inflate every chunk in turn into a 64 KiB buffer until the chunk gives no more, as the
// decoders pull it; zlib inflates raw (its best case: no Adler-32), after the same 2-byte
// header our side reads. Before timing, both outputs are compared byte for byte; a mismatch or
// an inflate error is reported as a failure. The sides alternate order over N rounds (default
// 5, at least 3), each inflating every stream `repeat` times (default 20); the median per side
// is reported, with ours/zlib as a speed ratio (higher is better for ours).
// --side runs one side only, once, for an instruction count under callgrind.

#include "engine/qemu/vnc/RFBInflater.h"
#include "RecordingFile.h"
#include "support/RfbStreamSummary.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <zlib.h>

using namespace halvane;

namespace {

struct Chunk
{
    const uchar *data;
    qsizetype size;
};

// One zlib stream of a recording: its chunks, the first starting with the zlib header.
struct InflateStream
{
    QString kind;
    std::vector<Chunk> chunks;
    qint64 compressed = 0;
};

std::vector<InflateStream> streamsOf(const QByteArray &recording)
{
    const test::RfbStreamSummary summary = test::RfbStreamSummary::of(recording);
    std::vector<InflateStream> done;
    InflateStream zrle{QStringLiteral("ZRLE"), {}};
    std::array<InflateStream, 4> tight;
    for (InflateStream &s : tight)
        s.kind = QStringLiteral("Tight");
    auto close = [&](InflateStream &s) {
        if (!s.chunks.empty())
            done.push_back(s);
        s.chunks.clear();
        s.compressed = 0;
    };
    const uchar *base = reinterpret_cast<const uchar *>(recording.constData());
    RFBByteReader reader(recording, summary.handshakeLength);
    while (reader.offset() < summary.completeLength) {
        const quint8 type = *reader.readUInt8();
        if (type == 2)
            continue;
        if (type == 3) {
            reader.skip(3);
            reader.skip(std::abs(qint64(qint32(*reader.readUInt32()))));
            continue;
        }
        reader.skip(1);
        const int count = *reader.readUInt16();
        for (int i = 0; i < count; ++i) {
            const std::optional<RFBRectangle> rectangle = RFBRectangle::parse(reader, RFBPixelFormat::bgra32);
            if (!rectangle)
                return {};
            if (const auto *z = std::get_if<RFBRectangle::ZRLE>(&rectangle->value)) {
                zrle.chunks.push_back({base + z->payload.begin, z->payload.size()});
                zrle.compressed += z->payload.size();
            } else if (const auto *t = std::get_if<RFBRectangle::Tight>(&rectangle->value)) {
                RFBByteReader body(recording, t->payload.begin);
                const quint8 control = *body.readUInt8();
                for (int k = 0; k < 4; ++k) {
                    if (control & (1 << k))
                        close(tight[size_t(k)]);
                }
                if ((control >> 4) & 8)
                    continue;
                qint64 dataSize = t->header.width * t->header.height * 3;
                if (control & 0x40) {
                    if (*body.readUInt8() == 1) {
                        const int colours = *body.readUInt8() + 1;
                        body.skip(colours * 3);
                        dataSize = colours == 2 ? (t->header.width + 7) / 8 * t->header.height
                                                : t->header.width * t->header.height;
                    }
                }
                if (dataSize < 12)
                    continue;
                const quint32 length = *readTightCompactLength(body);
                InflateStream &s = tight[size_t((control >> 4) & 3)];
                s.chunks.push_back({base + body.offset(), qsizetype(length)});
                s.compressed += length;
            }
        }
    }
    close(zrle);
    for (InflateStream &s : tight)
        close(s);
    return done;
}

constexpr qint64 pullSize = 65536;

// Our side: every chunk pulled until it gives nothing. Returns the bytes inflated, -1 on an error;
// `sink` (when given) receives the output.
qint64 inflateOurs(const InflateStream &stream, uchar *buffer, QByteArray *sink)
{
    RFBInflater inflater;
    qint64 total = 0;
    for (const Chunk &chunk : stream.chunks) {
        inflater.setInput(chunk.data, chunk.size);
        while (true) {
            const RFBInflater::Result r = inflater.pull(buffer, pullSize);
            if (r.status != RFBInflater::Status::ok)
                return -1;
            if (r.produced == 0)
                break;
            total += r.produced;
            if (sink)
                sink->append(reinterpret_cast<const char *>(buffer), qsizetype(r.produced));
        }
    }
    return total;
}

qint64 inflateZlib(const InflateStream &stream, uchar *buffer, QByteArray *sink)
{
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return -1;
    qint64 total = 0;
    bool first = true;
    for (const Chunk &chunk : stream.chunks) {
        z.next_in = const_cast<Bytef *>(chunk.data);
        z.avail_in = uInt(chunk.size);
        if (first) {
            if (chunk.size < 2)
                return -1;
            z.next_in += 2; // the zlib header, which our side checks and skips the same way
            z.avail_in -= 2;
            first = false;
        }
        while (true) {
            z.next_out = buffer;
            z.avail_out = uInt(pullSize);
            const int code = inflate(&z, Z_NO_FLUSH);
            const qint64 produced = pullSize - z.avail_out;
            total += produced;
            if (sink)
                sink->append(reinterpret_cast<const char *>(buffer), qsizetype(produced));
            if (code != Z_OK && code != Z_BUF_ERROR) {
                inflateEnd(&z);
                return -1;
            }
            if (z.avail_out > 0 || code == Z_BUF_ERROR)
                break;
        }
    }
    inflateEnd(&z);
    return total;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QStringList files;
    int rounds = 5, repeat = 20;
    QString side;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--rounds") && i + 1 < argc)
            rounds = std::max(3, atoi(argv[++i]));
        else if (arg == QLatin1String("--repeat") && i + 1 < argc)
            repeat = std::max(1, atoi(argv[++i]));
        else if (arg == QLatin1String("--side") && i + 1 < argc)
            side = QString::fromLocal8Bit(argv[++i]);
        else
            files.append(arg);
    }
    if (files.isEmpty()) {
        const QDir dir(QStringLiteral(HALVANE_BENCH_DATA_DIR "/rfb"));
        for (const QString &name : dir.entryList({QStringLiteral("*.rfb"), QStringLiteral("*.rfb.gz")}, QDir::Files, QDir::Name))
            files.append(dir.filePath(name));
    }
    std::vector<uchar> buffer(static_cast<size_t>(pullSize));
    int failures = 0;
    std::printf("%-28s %-6s %8s %10s %10s %10s %8s\n", "recording", "kind", "streams", "inflated",
                "ours MB/s", "zlib MB/s", "ratio");
    for (const QString &file : files) {
        const QByteArray recording = bench::readRecordingFile(file);
        const std::vector<InflateStream> streams = streamsOf(recording);
        for (const QString &kind : {QStringLiteral("Tight"), QStringLiteral("ZRLE")}) {
            std::vector<const InflateStream *> mine;
            for (const InflateStream &s : streams) {
                if (s.kind == kind)
                    mine.push_back(&s);
            }
            if (mine.empty())
                continue;
            if (!side.isEmpty()) {
                for (const InflateStream *s : mine)
                    failures += (side == QLatin1String("zlib") ? inflateZlib(*s, buffer.data(), nullptr)
                                                               : inflateOurs(*s, buffer.data(), nullptr)) < 0;
                continue;
            }
            qint64 inflated = 0;
            for (const InflateStream *s : mine) {
                QByteArray ours, theirs;
                const qint64 a = inflateOurs(*s, buffer.data(), &ours);
                const qint64 b = inflateZlib(*s, buffer.data(), &theirs);
                if (a < 0 || b < 0 || ours != theirs) {
                    std::printf("FAILURE: %s %s stream differs (ours %lld, zlib %lld bytes)\n",
                                qPrintable(QFileInfo(file).fileName()), qPrintable(kind),
                                qlonglong(a), qlonglong(b));
                    ++failures;
                }
                inflated += b;
            }
            std::vector<double> oursSeconds, zlibSeconds;
            for (int round = 0; round < rounds; ++round) {
                for (int turn = 0; turn < 2; ++turn) {
                    const bool oursNow = (turn == 0) == (round % 2 == 0);
                    QElapsedTimer timer;
                    timer.start();
                    for (int r = 0; r < repeat; ++r) {
                        for (const InflateStream *s : mine) {
                            const qint64 n = oursNow ? inflateOurs(*s, buffer.data(), nullptr)
                                                     : inflateZlib(*s, buffer.data(), nullptr);
                            failures += n < 0;
                        }
                    }
                    (oursNow ? oursSeconds : zlibSeconds).push_back(double(timer.nsecsElapsed()) / 1e9);
                }
            }
            const double megabytes = double(inflated) * repeat / 1e6;
            const double ours = megabytes / median(oursSeconds), zlib = megabytes / median(zlibSeconds);
            std::printf("%-28s %-6s %8zu %10lld %10.1f %10.1f %8.2f\n",
                        qPrintable(QFileInfo(file).fileName()), qPrintable(kind), mine.size(),
                        qlonglong(inflated), ours, zlib, ours / zlib);
        }
    }
    std::printf("failures: %d\n", failures);
    return failures == 0 ? 0 : 1;
}
