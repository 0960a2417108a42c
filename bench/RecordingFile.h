#pragma once

// The recorded RFB streams under bench/data are stored gzipped; a benchmark reads one whole.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <zlib.h>

namespace halvane::bench {

// The recording's bytes, inflated when the file is gzipped; empty when it cannot be read.
inline QByteArray readRecordingFile(const QString &file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stored = in.readAll();
    if (!file.endsWith(QStringLiteral(".gz")))
        return stored;
    QByteArray out;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) // 16: a gzip header, not zlib's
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

} // namespace halvane::bench
