#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace halvane {

// Fetches one large file over HTTP(S) straight to disk. The body goes into a companion file
// named like the destination with ".part" appended; only a complete transfer is moved onto
// the destination (in one rename, so an old destination stays whole until then). A broken
// transfer is retried after a growing pause and, for a resuming caller, continued from the
// ".part" file with an open-ended Range request; a ".part" file left by an earlier failed call
// is continued by the next.
//
// One instance is made per attempt, inside download(); it is the reply's handler for that
// attempt only.
class StreamingFileDownloader final : public QObject
{
    Q_OBJECT

public:
    // What the URL session is built from.
    struct Configuration
    {
        // Where the retry pauses are measured; null means the system clock.
        Clock *clock = nullptr;
        // A request that receives nothing for this long fails as a transport error.
        Milliseconds requestTimeout{60000};
    };

    // Receives the completion fraction (0 to 1), or nothing when the total size is unknown.
    // Called on the thread that runs download(), once when the answer arrives and once per
    // chunk written.
    using OnFraction = std::function<void(std::optional<double>)>;

    // Failures of the transfer itself (refused or dropped connections, time-outs, a body cut
    // short) are PlatformErrors of this domain whose code is the QNetworkReply::NetworkError;
    // they are the ones that are retried.
    static inline const QString transportErrorDomain = QStringLiteral("com.halvane.download.transport");

    // Downloads `url` to `destination`. `resumeAttempts` is both the number of retries and the
    // switch that keeps and continues the ".part" file (0: start from byte 0, try once, and
    // leave no ".part" file behind). Pauses are retryBackoff × (retry number), at most 30 s.
    //
    // Throws StreamingDownloadError::httpStatus for an answer outside 200–299 (never
    // retried); the last transport error once the retries are used up; FileError when the
    // folder, the ".part" file or the destination cannot be written (never retried); and
    // CancelledError when the calling task is cancelled, after removing the ".part" file. A
    // ".part" file survives a failure only for a resuming caller.
    static Task<void> download(QUrl url, QString destination, Configuration configuration,
                               int resumeAttempts, Milliseconds retryBackoff, OnFraction onFraction);

    // The companion file of `destination`.
    static QString partialPath(const QString &destination);

    ~StreamingFileDownloader() override;

Q_SIGNALS:
    // The attempt ended (successfully or not); emitted once.
    void finished();

private:
    StreamingFileDownloader(int fd, QString partPath, qint64 offset, OnFraction onFraction);

    void start(const QUrl &url, Milliseconds timeout);
    void abort();
    void abortSoon();
    void handleResponse();
    void handleData();
    void handleFinished();
    void failWith(std::exception_ptr error);
    void report(std::optional<double> fraction) const;
    // Closes the ".part" file; throws FileError when the kernel reports a failed write then.
    void closeFile();

    int m_fd = -1;
    QString m_partPath;
    OnFraction m_onFraction;
    QNetworkAccessManager *m_network = nullptr; // owned through the QObject tree
    QPointer<QNetworkReply> m_reply;
    std::exception_ptr m_writeError;
    qint64 m_expectedBytes = -1;
    qint64 m_receivedBytes = 0;
    qint64 m_offset = 0;
    bool m_responseHandled = false;
    bool m_abortedByUs = false;
    bool m_endedShort = false;
    bool m_rangeAlreadyComplete = false;
    bool m_done = false;
};

} // namespace halvane
