#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "engine/qemu/vnc/HostPasteboard.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

// Shares the clipboard between the host and a guest whose guest tools speak the SPICE agent
// protocol. Knows nothing of the wire: the owner turns the callbacks into agent messages and
// feeds the guest's grabs, requests and data back in. The host clipboard is polled every
// 0.5 s; what the bridge writes itself is never announced back (change counts).
//
// GUI thread only; the callbacks run synchronously from these operations, the file-list ones
// from the GUI-thread continuation of the background build.
class GuestClipboardBridge final : public QObject
{
    Q_OBJECT

public:
    class FileListError final : public Error
    {
    public:
        static inline const QString Domain = QStringLiteral("Halvane.GuestClipboardBridge.FileListError");

        enum class Kind { isDirectory, tooLarge, unreadable, unsupportedName, tooMany };

        static FileListError isDirectory(const QString &name) { return {Kind::isDirectory, name}; }
        static FileListError tooLarge(qint64 bytes) { return {Kind::tooLarge, {}, bytes}; }
        static FileListError unreadable(const QString &name) { return {Kind::unreadable, name}; }
        static FileListError unsupportedName(const QString &name) { return {Kind::unsupportedName, name}; }
        static FileListError tooMany(qint64 count) { return {Kind::tooMany, {}, count}; }

        Kind kind() const { return m_kind; }
        QString message() const;

        QString domain() const override { return Domain; }
        int code() const override { return int(m_kind); }
        QString description() const override { return message(); }
        void raise() const override { throw *this; }
        FileListError *clone() const override { return new FileListError(*this); }

        bool operator==(const FileListError &other) const
        {
            return m_kind == other.m_kind && m_name == other.m_name && m_number == other.m_number;
        }

    private:
        FileListError(Kind kind, QString name = {}, qint64 number = 0)
            : m_kind(kind), m_name(std::move(name)), m_number(number)
        {
        }

        Kind m_kind;
        QString m_name;
        qint64 m_number;
    };

    static constexpr int maximumFileCount = 256;
    static constexpr qint64 fileListLimit = 64 << 20;
    static constexpr qint64 maximumImageBytes = 16 << 20;
    static constexpr qint64 maximumGuestImagePixels = 50000000;

    // `pasteboard` must outlive the bridge; `clock` drives the polling.
    explicit GuestClipboardBridge(HostPasteboard *pasteboard, Clock &clock = Clock::system(),
                                  QObject *parent = nullptr);
    ~GuestClipboardBridge() override;

    std::function<void(const QSet<HostClipboardKind> &)> onAnnounce;
    std::function<void(HostClipboardKind)> onRequest;
    std::function<void(const QString &)> onProvideText;
    std::function<void(const QByteArray &)> onProvideImage;
    std::function<void(const QByteArray &)> onProvideFiles;
    std::function<void(const QString &)> onFilesDeclined;
    bool sharesFiles = false;

    void start();
    void stop();
    bool isActive() const { return m_isActive; }
    void checkHostChanges();
    void guestDidGrab(const QSet<HostClipboardKind> &kinds);
    void guestRequests(HostClipboardKind kind);
    void guestDidProvideText(const QString &text);
    void guestDidProvideImage(const QByteArray &png);
    // The owner has written the clipboard-data message for `kind`.
    void didSend(HostClipboardKind kind) { m_inFlightKinds.remove(kind); }
    const QSet<HostClipboardKind> &inFlightKinds() const { return m_inFlightKinds; }

    static std::optional<qint64> pngPixelCount(const QByteArray &png);
    // The clipboard file-list payload; throws FileListError.
    static QByteArray fileListPayload(const QList<QUrl> &urls, qint64 limit);

private:
    struct Announcement
    {
        int changeCount = 0;
        QSet<HostClipboardKind> kinds;
    };

    static Task<void> provideFiles(QPointer<GuestClipboardBridge> bridge, QList<QUrl> urls,
                                   int announcedAt);

    HostPasteboard *m_pasteboard;
    Clock &m_clock;
    Logger m_logger{QStringLiteral("GuestClipboard")};
    std::unique_ptr<ClockTimer> m_timer;
    int m_lastSeenChangeCount = 0;
    std::optional<int> m_selfWrittenChangeCount;
    bool m_isActive = false;
    std::optional<Announcement> m_lastAnnouncement;
    Task<void> m_pendingFileLoad;
    QSet<HostClipboardKind> m_inFlightKinds;
};

} // namespace halvane
