/*
 * Moves clipboard content between the host pasteboard and the guest. A repeating 500 ms poll
 * compares the pasteboard's change count and announces new kinds through onAnnounce. The guest's
 * requests are answered from the current pasteboard through the onProvide callbacks, and guest
 * data is written back to the host. Change counts tie these together: each answer is checked
 * against the count its announcement was made at, and counts the bridge writes itself are recorded
 * so the poll skips them. Files are packed off the GUI thread by a coroutine whose result is
 * dropped if the clipboard changed meanwhile.
 */
#include "engine/qemu/vnc/GuestClipboardBridge.h"

#include "core/async/Future.h"
#include "engine/qemu/vdagent/VDAgentProtocol.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace halvane {

namespace {

QString lastPathComponent(const QUrl &url)
{
    return QFileInfo(url.toLocalFile()).fileName();
}

// Rejects names Windows can't hold: an empty name, one over 255 UTF-16 units, the . and ..
// entries, or any name with a reserved character or NUL; "a:b.txt" fails on the colon.
bool isSupportedName(const QString &name)
{
    if (name.size() < 1 || name.size() > 255)
        return false;
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar character : name) {
        switch (character.unicode()) {
        case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        case 0:
            return false;
        default:
            break;
        }
    }
    return true;
}

} // namespace

// tooMany shows m_number, the file count; tooLarge carries a byte total, but its text does not
// show it.
QString GuestClipboardBridge::FileListError::message() const
{
    switch (m_kind) {
    case Kind::isDirectory:
        return tr("\u201C%1\u201D is a folder. Only files can be pasted into Windows.").arg(m_name);
    case Kind::tooLarge:
        return tr("These files are too large to paste into Windows. Drag them onto the display "
                  "window instead.");
    case Kind::unreadable:
        return tr("\u201C%1\u201D could not be read.").arg(m_name);
    case Kind::unsupportedName:
        return tr("\u201C%1\u201D can't be pasted into Windows because its name contains "
                  "characters Windows doesn't allow in file names (\\ / : * ? \" < > |). Rename "
                  "it, or drag it onto the display window.")
            .arg(m_name);
    case Kind::tooMany:
        return tr("%1 files can't be pasted at once. Paste up to 256 files, or drag them onto the "
                  "display window.")
            .arg(m_number);
    }
    return {};
}

GuestClipboardBridge::GuestClipboardBridge(HostPasteboard *pasteboard, Clock &clock, QObject *parent)
    : QObject(parent), m_pasteboard(pasteboard), m_clock(clock)
{
}

// The timer is dropped before the file load is cancelled, so no further poll is scheduled once
// teardown begins.
GuestClipboardBridge::~GuestClipboardBridge()
{
    m_timer.reset();
    m_pendingFileLoad.cancel();
}

void GuestClipboardBridge::start()
{
    // Calling stop() first lets start() run again, dropping an earlier timer and file load. Taking
    // the current change count as already seen means content already on the host clipboard is not
    // announced until it changes.
    stop();
    m_lastSeenChangeCount = m_pasteboard->changeCount();
    m_selfWrittenChangeCount.reset();
    m_lastAnnouncement.reset();
    m_inFlightKinds.clear();
    m_isActive = true;
    const QPointer<GuestClipboardBridge> self(this);
    // The QPointer makes a tick that outlives the bridge do nothing.
    m_timer = m_clock.schedule(Milliseconds(500), Clock::Repeat::Repeating, [self] {
        if (self)
            self->checkHostChanges();
    });
}

void GuestClipboardBridge::stop()
{
    m_timer.reset();
    m_isActive = false;
    m_lastAnnouncement.reset();
    m_inFlightKinds.clear();
    m_pendingFileLoad.cancel();
    m_pendingFileLoad = {};
}

void GuestClipboardBridge::checkHostChanges()
{
    if (!m_isActive)
        return;
    const int count = m_pasteboard->changeCount();
    if (count == m_lastSeenChangeCount)
        return;
    m_lastSeenChangeCount = count;
    // Content the bridge itself just wrote from the guest is not announced back to it.
    if (m_selfWrittenChangeCount && *m_selfWrittenChangeCount == count)
        return;
    QSet<HostClipboardKind> kinds = HostPasteboard::kinds(m_pasteboard->types());
    // With file sharing off, a clipboard holding only files announces nothing.
    if (!sharesFiles)
        kinds.remove(HostClipboardKind::files);
    if (kinds.isEmpty())
        return;
    // The announcement keeps the count it was made at, so a later request can tell it is stale.
    m_lastAnnouncement = Announcement{count, kinds};
    if (onAnnounce)
        onAnnounce(kinds);
}

void GuestClipboardBridge::guestDidGrab(const QSet<HostClipboardKind> &kinds)
{
    if (!m_isActive || !onRequest)
        return;
    // Only one kind is requested, text before image; files are never requested from the guest.
    if (kinds.contains(HostClipboardKind::text))
        onRequest(HostClipboardKind::text);
    else if (kinds.contains(HostClipboardKind::image))
        onRequest(HostClipboardKind::image);
}

void GuestClipboardBridge::guestRequests(HostClipboardKind kind)
{
    // A request is answered only for a kind in the latest announcement, and only if the clipboard
    // has not changed since then.
    if (!m_isActive || !m_lastAnnouncement || !m_lastAnnouncement->kinds.contains(kind)
        || m_lastAnnouncement->changeCount != m_pasteboard->changeCount()) {
        m_logger.info(QStringLiteral("The guest asked for clipboard content that was not "
                                     "announced or is outdated; ignored"));
        return;
    }
    // A kind stays in flight until didSend() is called or, for files, until the build ends stale
    // or failed. Repeated requests in that time get no second answer.
    if (m_inFlightKinds.contains(kind)) {
        m_logger.debug(QStringLiteral("The guest asked again for clipboard content already in "
                                      "flight; merged"));
        return;
    }
    switch (kind) {
    case HostClipboardKind::text: {
        const std::optional<QString> text = m_pasteboard->string();
        if (!text || text->isEmpty())
            return;
        m_inFlightKinds.insert(kind);
        QString guestText = *text;
        // Line endings are normalized to CRLF. Every CRLF first becomes LF so it is not doubled,
        // then every LF becomes CRLF: "a\r\nb\nc" becomes "a\r\nb\r\nc".
        guestText.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        guestText.replace(QLatin1String("\n"), QLatin1String("\r\n"));
        if (onProvideText)
            onProvideText(guestText);
        return;
    }
    case HostClipboardKind::image: {
        const std::optional<QByteArray> png = m_pasteboard->pngImage();
        if (!png || png->isEmpty())
            return;
        // maximumImageBytes is 16,777,216 bytes. A larger PNG is skipped and not marked in flight,
        // so the guest gets no answer.
        if (png->size() > maximumImageBytes) {
            m_logger.error(QStringLiteral("Clipboard image of %1 bytes is over the limit; not "
                                          "synced this time")
                               .arg(png->size()));
            return;
        }
        m_inFlightKinds.insert(kind);
        if (onProvideImage)
            onProvideImage(*png);
        return;
    }
    case HostClipboardKind::files: {
        if (!sharesFiles)
            return;
        const QList<QUrl> urls = m_pasteboard->fileURLs();
        if (urls.isEmpty())
            return;
        m_inFlightKinds.insert(kind);
        // A build still running for an earlier request is cancelled and replaced.
        m_pendingFileLoad.cancel();
        m_pendingFileLoad = provideFiles(QPointer<GuestClipboardBridge>(this), urls,
                                         m_lastAnnouncement->changeCount);
        return;
    }
    }
}

Task<void> GuestClipboardBridge::provideFiles(QPointer<GuestClipboardBridge> bridge,
                                              QList<QUrl> urls, int announcedAt)
{
    // Only cancellation escapes the try. Any other failure is kept so it can be reported after the
    // staleness check.
    std::optional<QByteArray> payload;
    std::exception_ptr failure;
    try {
        // Made before the await: GCC 12 miscompiles a capturing lambda inside co_await.
        QFuture<QByteArray> building =
            runInBackground([urls] { return fileListPayload(urls, fileListLimit); });
        QByteArray built = co_await building;
        payload = std::move(built);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A small list can be built before the guest's request returns; the answer still goes out
    // on a later turn so a clipboard change made in the meantime drops it as stale.
    co_await yieldToEventLoop();
    // If the task was cancelled, it ends here, before it touches the bridge.
    co_await checkCancellation();
    if (!bridge)
        co_return;
    // A stale result is dropped silently, and the in-flight mark is cleared so the next request
    // can start a new build.
    if (!bridge->m_isActive || !bridge->sharesFiles
        || bridge->m_pasteboard->changeCount() != announcedAt) {
        bridge->m_inFlightKinds.remove(HostClipboardKind::files);
        co_return;
    }
    if (failure) {
        bridge->m_inFlightKinds.remove(HostClipboardKind::files);
        QString message;
        try {
            std::rethrow_exception(failure);
        } catch (const FileListError &error) {
            bridge->m_logger.error(QStringLiteral("Clipboard files could not be sent to the "
                                                  "guest: %1")
                                       .arg(error.description()));
            message = error.message();
        } catch (...) {
            // Failures other than FileListError are reported as the first file being unreadable.
            message = tr("\u201C%1\u201D could not be read.").arg(lastPathComponent(urls.value(0)));
        }
        if (bridge->onFilesDeclined)
            bridge->onFilesDeclined(message);
        co_return;
    }
    // On success, files stay in flight until the owner calls didSend().
    if (bridge->onProvideFiles)
        bridge->onProvideFiles(*payload);
}

void GuestClipboardBridge::guestDidProvideText(const QString &text)
{
    if (!m_isActive)
        return;
    QString hostText = text;
    // The guest's CRLF line endings become LF on the host.
    hostText.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const int count = m_pasteboard->setString(hostText);
    // Recording the count this write produced makes the next poll treat the change as seen.
    // Through the self-written count, it is never announced back.
    m_selfWrittenChangeCount = count;
    m_lastSeenChangeCount = count;
}

void GuestClipboardBridge::guestDidProvideImage(const QByteArray &png)
{
    if (!m_isActive || png.isEmpty())
        return;
    const std::optional<qint64> pixels = pngPixelCount(png);
    // maximumGuestImagePixels is 50,000,000. A 1920x1080 image has 2,073,600 pixels and passes; an
    // image without a readable header is refused.
    if (!pixels || *pixels > maximumGuestImagePixels) {
        m_logger.error(QStringLiteral("The image on the guest clipboard has invalid or too large "
                                      "dimensions; not put on the host clipboard"));
        return;
    }
    const int count = m_pasteboard->setPNGImage(png);
    m_selfWrittenChangeCount = count;
    m_lastSeenChangeCount = count;
}

std::optional<qint64> GuestClipboardBridge::pngPixelCount(const QByteArray &png)
{
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    // A PNG begins with the 8-byte signature, then the first chunk's 4-byte length, then its type
    // at offset 12, which must be IHDR. Width and height follow as big-endian 32-bit values at
    // offsets 16 and 20, so 24 bytes is the least that can be read.
    if (png.size() < 24 || std::memcmp(png.constData(), signature, 8) != 0
        || std::memcmp(png.constData() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    const quint64 width = qFromBigEndian<quint32>(png.constData() + 16);
    const quint64 height = qFromBigEndian<quint32>(png.constData() + 20);
    if (width == 0 || height == 0)
        return std::nullopt;
    // Both below 2^32, so the product fits in 64 unsigned bits; refuse what a signed one can't hold.
    const quint64 product = width * height;
    if (product > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return qint64(product);
}

QByteArray GuestClipboardBridge::fileListPayload(const QList<QUrl> &urls, qint64 limit)
{
    // Checks run cheapest first: the count, then every name, before any file is touched.
    if (urls.size() > maximumFileCount)
        throw FileListError::tooMany(urls.size());
    for (const QUrl &url : urls) {
        const QString name = lastPathComponent(url);
        if (!isSupportedName(name))
            throw FileListError::unsupportedName(name);
    }
    QList<qint64> sizes;
    qint64 total = 0;
    for (const QUrl &url : urls) {
        const QString name = lastPathComponent(url);
        const QFileInfo info(url.toLocalFile());
        if (!info.exists())
            throw FileListError::unreadable(name);
        if (info.isDir())
            throw FileListError::isDirectory(name);
        if (!info.isFile() || info.size() < 0)
            throw FileListError::unreadable(name);
        sizes.append(info.size());
        // The running total throws at the first file past the limit. With fileListLimit at 64 MiB
        // and three 30 MiB files, the third brings it to 94,371,840 bytes and throws tooLarge.
        total += info.size();
        if (total > limit)
            throw FileListError::tooLarge(total);
    }
    QByteArray payload;
    // The capacity allows 64 bytes per file for the name and length fields, plus the 4-byte count.
    payload.reserve(total + 64 * urls.size() + 4);
    // The layout is a little-endian 32-bit file count, then for each file a 32-bit UTF-8 name
    // length, the name, a 64-bit content length and the content.
    appendLittleEndian(payload, quint32(urls.size()));
    for (qsizetype index = 0; index < urls.size(); ++index) {
        const QString name = lastPathComponent(urls[index]);
        QFile file(urls[index].toLocalFile());
        if (!file.open(QIODevice::ReadOnly))
            throw FileListError::unreadable(name);
        // One byte more than expected shows a file that grew since its size was taken.
        const QByteArray content = file.read(sizes[index] + 1);
        // A short read means the file shrank or could not be read, so it is refused rather than
        // sent with a wrong length.
        if (content.size() != sizes[index])
            throw FileListError::unreadable(name);
        const QByteArray utf8 = name.toUtf8();
        appendLittleEndian(payload, quint32(utf8.size()));
        payload.append(utf8);
        appendLittleEndian(payload, quint64(content.size()));
        payload.append(content);
    }
    return payload;
}

} // namespace halvane
