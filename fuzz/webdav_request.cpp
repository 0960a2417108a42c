// Whole WebDAV requests as a guest sends them (head and body), handled on real folders: a
// read-only share and a writable one, each with links that point out of it, next to a folder
// no request may reach. Whatever the method, path, Depth, Range, Destination, Overwrite or If
// header, the handler answers without throwing, never changes anything outside the writable
// share or inside the read-only one, and only ever offers a byte range that lies in a file of
// a share. Range and Destination are also checked on their own against sizes up to 2^64 - 1.

#include "engine/qemu/fileserver/HTTPRequestHead.h"
#include "engine/qemu/fileserver/WebDAVRequestHandler.h"
#include "engine/qemu/fileserver/WebDAVUploadSink.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <unistd.h>

using namespace halvane;

namespace {

// Aborts when the file cannot be opened or the write comes up short, so no run goes ahead on a
// partly built tree.
void writeFuzzFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
}

// Every name below `root` with its kind, size and link target, in a stable order.
QStringList treeListing(const QString &root)
{
    QStringList entries;
    // Hidden and System take in dot files and links whose target is gone. Without FollowSymlinks
    // the iterator lists a link but does not walk into the folder it points at.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Each entry is the path relative to root, then the absolute link target, or the size with
        // -1 for folders. For example, "/sub/b.bin 300" or "/sub -1".
        entries.append(path.mid(root.size()) + u' '
                       + (info.isSymLink() ? QStringLiteral("link ") + info.symLinkTarget()
                                           : QString::number(info.isDir() ? -1 : info.size())));
    }
    // The iterator's order is not fixed, so sorting lets a listing be compared with the one taken
    // at setup.
    entries.sort();
    return entries;
}

// One tree for the whole process. The "outside", "ro" and "rw" folders sit side by side under
// root, and the listings taken after setup are the baseline that check() compares against.
struct FuzzShares
{
    QTemporaryDir root;
    QString outside, readOnly, writable;
    // There is no baseline for the writable share, because writing requests may change it and it
    // is rebuilt instead.
    QStringList outsideListing, readOnlyListing;
    // Built last, because the share table needs the folder paths set above.
    std::unique_ptr<WebDAVRequestHandler> handler;

    FuzzShares()
    {
        if (!root.isValid())
            std::abort();
        outside = root.filePath(QStringLiteral("outside"));
        readOnly = root.filePath(QStringLiteral("ro"));
        writable = root.filePath(QStringLiteral("rw"));
        QDir().mkpath(outside);
        writeFuzzFile(outside + QStringLiteral("/secret.txt"), "secret");
        QDir().mkpath(readOnly + QStringLiteral("/sub"));
        writeFuzzFile(readOnly + QStringLiteral("/a.txt"), "hello, guest");
        writeFuzzFile(readOnly + QStringLiteral("/sub/b.bin"), QByteArray(300, 'b'));
        // A relative link from the read-only share to its sibling, so any request that follows
        // links can reach "outside".
        QFile::link(QStringLiteral("../outside"), readOnly + QStringLiteral("/out"));
        resetWritable();
        outsideListing = treeListing(outside);
        readOnlyListing = treeListing(readOnly);
        // The flag is set for "ro" and clear for "rw", matching which share check() expects to
        // stay unchanged.
        handler = std::make_unique<WebDAVRequestHandler>(WebDAVShareTable(
            QStringLiteral("t0k3n"), {{QStringLiteral("ro"), readOnly, true},
                                      {QStringLiteral("rw"), writable, false}}));
    }

    void resetWritable()
    {
        QDir(writable).removeRecursively();
        QDir().mkpath(writable + QStringLiteral("/dir"));
        writeFuzzFile(writable + QStringLiteral("/c.txt"), "0123456789");
        writeFuzzFile(writable + QStringLiteral("/dir/d.txt"), "d");
        // "secret" is one level below rw and needs one "..", while "dir/up" needs two to reach the
        // same folder.
        QFile::link(QStringLiteral("../outside/secret.txt"), writable + QStringLiteral("/secret"));
        QFile::link(QStringLiteral("../../outside"), writable + QStringLiteral("/dir/up"));
    }

    // Nothing outside the writable share changed.
    void check() const
    {
        // entryList sorts by name, so any new file or folder beside the three shares breaks the
        // comparison.
        const QStringList top = QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                             | QDir::System);
        if (top != QStringList{QStringLiteral("outside"), QStringLiteral("ro"), QStringLiteral("rw")})
            std::abort();
        if (treeListing(outside) != outsideListing || treeListing(readOnly) != readOnlyListing)
            std::abort();
        // The listing records only sizes. A same-length overwrite such as "SECRET" would pass it,
        // so the content is read too.
        QFile secret(outside + QStringLiteral("/secret.txt"));
        if (!secret.open(QIODevice::ReadOnly) || secret.readAll() != "secret")
            std::abort();
    }
};

FuzzShares &fuzzShares()
{
    // Built on first call and never destroyed, so every input runs against the same tree.
    static FuzzShares *shares = new FuzzShares;
    return *shares;
}

void checkRange(const QString &value)
{
    // Totals run from 0 up to 2^64 - 1. For the largest total, offset + length could wrap, so the
    // bound is checked as length > total - offset only after offset < total has held. With offset
    // 2^64 - 2 and length 2, the difference is 1 and the range is caught.
    static const quint64 totals[] = {0, 1, 10, 4096, std::numeric_limits<quint64>::max()};
    for (const quint64 total : totals) {
        const WebDAVRequestHandler::RangeResult range = WebDAVRequestHandler::parseRange(value, total);
        if (range.kind == WebDAVRequestHandler::RangeResult::Kind::range
            && (range.length == 0 || range.offset >= total || range.length > total - range.offset))
            std::abort();
    }
}

void checkBody(const WebDAVResponse &response, const FuzzShares &shares)
{
    if (response.status < 100 || response.status > 599)
        std::abort();
    if (response.body.kind != WebDAVResponseBody::Kind::file)
        return;
    if (response.body.shareRoot != shares.readOnly && response.body.shareRoot != shares.writable)
        std::abort();
    const QFileInfo file(response.body.url);
    // canonicalFilePath resolves links and is empty for a missing file. A body reached through
    // "rw/secret" therefore fails the prefix test. The added '/' keeps a sibling such as "rw2"
    // from matching "rw".
    const QString real = file.canonicalFilePath();
    if (!real.startsWith(QFileInfo(response.body.shareRoot).canonicalFilePath() + u'/') || !file.isFile())
        std::abort();
    const quint64 size = quint64(file.size());
    // Same order as in checkRange, so offset + length is never computed.
    if (response.body.offset > size || response.body.length > size - response.body.offset)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzShares &shares = fuzzShares();
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    HTTPRequestHeadParser parser;
    // The whole input goes in at once, and any result other than a complete head ends the run.
    const HTTPRequestHeadParser::Result parsed = parser.append(input);
    if (parsed.kind != HTTPRequestHeadParser::Result::Kind::head)
        return 0;
    const HTTPRequestHead &head = parsed.head;
    if (const std::optional<QString> range = head.header(QStringLiteral("range")))
        checkRange(*range);
    if (const std::optional<QString> destination = head.header(QStringLiteral("destination"))) {
        const std::optional<QString> path = WebDAVRequestHandler::pathFromDestination(*destination);
        if (path && path->isEmpty())
            std::abort();
    }

    const WebDAVRequestHandler &handler = *shares.handler;
    // A refusal is decided from the head alone, before any body is read.
    if (std::optional<WebDAVResponse> refusal = handler.rejectBeforeBody(head)) {
        checkBody(*refusal, shares);
    } else if (head.method == QLatin1String("PUT")) {
        // PUT takes the path a connection uses for streamed bodies. The bytes after the head go
        // into the sink, and a failed write discards it without a response to check.
        auto begun = handler.beginPut(head);
        if (auto *sink = std::get_if<std::unique_ptr<WebDAVUploadSink>>(&begun)) {
            if ((*sink)->write(parsed.remainder))
                checkBody(handler.finishPut(**sink), shares);
            else
                (*sink)->discard();
        } else {
            checkBody(std::get<WebDAVResponse>(begun), shares);
        }
    } else {
        checkBody(handler.handle({head, parsed.remainder}), shares);
    }
    // Runs after every request. It looks only outside the writable share, so changes inside "rw"
    // pass here.
    shares.check();
    static const QStringList reading{QStringLiteral("GET"), QStringLiteral("HEAD"), QStringLiteral("OPTIONS"),
                                     QStringLiteral("PROPFIND"), QStringLiteral("UNLOCK")};
    // Methods outside this list may have written to "rw", so it is rebuilt before the next input.
    if (!reading.contains(head.method))
        shares.resetWritable();
    return 0;
}
