#pragma once

#include "engine/qemu/fileserver/HTTPRequestHead.h"
#include "engine/qemu/fileserver/WebDAVResponse.h"
#include "engine/qemu/fileserver/WebDAVShareTable.h"
#include "engine/qemu/fileserver/WebDAVUploadSink.h"

#include <QDateTime>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>

namespace halvane {

class Clock;

struct WebDAVRequest
{
    HTTPRequestHead head;
    QByteArray body;

    bool operator==(const WebDAVRequest &) const = default;
};

// Answers WebDAV requests on the folders of one share table. Keeps no state between requests
// and never touches the network; every refusal is a response, nothing is thrown. Safe to call
// from several connection threads at once.
class WebDAVRequestHandler final
{
public:
    static const QStringList &allowedMethods();
    static const QStringList &refusedFileNames();
    static inline const QString uploadPrefix = QStringLiteral(".halvane-upload-");
    static inline const QString replacedPrefix = QStringLiteral(".halvane-replaced-");
    static constexpr qint64 uploadAgeLimit = 900;      // seconds
    static constexpr qint64 replacedAgeLimit = 86400;  // seconds
    static constexpr qint64 lockTimeoutSeconds = 3600;

    struct RangeResult
    {
        enum class Kind { range, ignore, unsatisfiable };
        Kind kind = Kind::ignore;
        quint64 offset = 0;
        quint64 length = 0;

        bool operator==(const RangeResult &) const = default;
    };

    struct FileIdentity
    {
        qint32 device = 0;
        quint64 inode = 0;

        bool operator==(const FileIdentity &) const = default;
    };

    // `clock` gives "now" for listings and the lazy sweep; it must outlive the handler
    // (the system clock when null).
    explicit WebDAVRequestHandler(WebDAVShareTable table, const Clock *clock = nullptr);

    const WebDAVShareTable &table() const { return m_table; }

    WebDAVResponse handle(const WebDAVRequest &request) const;
    std::optional<WebDAVResponse> rejectBeforeBody(const HTTPRequestHead &head) const;

    WebDAVResponse options() const;
    WebDAVResponse propfind(const HTTPRequestHead &head, const QByteArray &body,
                            const WebDAVShareTable::Resolved &resolved) const;
    WebDAVResponse proppatch(const HTTPRequestHead &head, const QByteArray &body,
                             const WebDAVShareTable::Resolved &resolved) const;
    WebDAVResponse get(const HTTPRequestHead &head, const WebDAVShareTable::Resolved &resolved,
                       bool includeBody) const;

    WebDAVResponse mkcol(const HTTPRequestHead &head, const WebDAVShareTable::Resolved &resolved) const;
    WebDAVResponse deleteItem(const WebDAVShareTable::Resolved &resolved) const;
    WebDAVResponse lock(const HTTPRequestHead &head, const WebDAVShareTable::Resolved &resolved) const;
    WebDAVResponse copyOrMove(const HTTPRequestHead &head, const WebDAVShareTable::Resolved &resolved,
                              bool isMove) const;

    // An open sink for the body, or the response to send instead.
    std::variant<std::unique_ptr<WebDAVUploadSink>, WebDAVResponse> beginPut(const HTTPRequestHead &head) const;
    // The response once the sink holds the whole body.
    WebDAVResponse finishPut(WebDAVUploadSink &sink) const;

    // Deletes an upload temporary (900 s) or replaced-file backup (86,400 s) old enough by its
    // modification time; leaves every other name alone; never fails.
    static void removeIfStale(const QString &url, const QDateTime &now);
    static bool isRegularFile(const QString &url);
    static RangeResult parseRange(const QString &value, quint64 totalLength);
    static std::optional<QString> pathFromDestination(const QString &value);
    static QList<FileIdentity> ancestorIdentities(const QString &url, const QString &root);

private:
    QDateTime now() const;

    WebDAVShareTable m_table;
    const Clock *m_clock;
};

} // namespace halvane
