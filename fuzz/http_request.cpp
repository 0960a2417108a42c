// Feeds arbitrary bytes to the file server's request head parser and chunked body decoder, cut
// into pieces the way a socket delivers them.

#include "engine/qemu/fileserver/ChunkedBodyDecoder.h"
#include "engine/qemu/fileserver/HTTPRequestHead.h"
#include "engine/qemu/fileserver/WebDAVShareTable.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the piece size, so splits are explored too.
    const size_t piece = size_t(data[0] % 64) + 1;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    HTTPRequestHeadParser parser;
    HTTPRequestHeadParser::Result result;
    qsizetype at = 0;
    while (at < bytes.size()) {
        result = parser.append(bytes.mid(at, qsizetype(piece)));
        at += qsizetype(piece);
        if (result.kind != HTTPRequestHeadParser::Result::Kind::needMoreData)
            break;
    }
    if (result.kind != HTTPRequestHeadParser::Result::Kind::head)
        return 0;
    const HTTPRequestHead &head = result.head;
    (void)head.contentLength();
    (void)head.wantsClose();
    (void)head.depth();
    try {
        const WebDAVShareTable table(QStringLiteral("token"), {});
        (void)table.resolve(head.path);
    } catch (WebDAVShareTable::ResolveError) {
    }
    ChunkedBodyDecoder decoder;
    const QByteArray body = result.remainder + bytes.mid(at);
    for (qsizetype i = 0; i < body.size(); i += qsizetype(piece)) {
        const auto decoded = decoder.append(body.mid(i, qsizetype(piece)));
        if (decoded.kind == ChunkedBodyDecoder::Result::Kind::complete
            || decoded.kind == ChunkedBodyDecoder::Result::Kind::invalid)
            break;
    }
    return 0;
}
