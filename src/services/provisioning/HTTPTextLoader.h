#pragma once

#include "core/async/Task.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace halvane {

// Small HTTP GETs whose answer is read as text: release directory pages and checksum lists.
namespace HTTPTextLoader {

// Pages and checksum lists are small; a larger answer is refused rather than buffered.
inline constexpr qint64 maximumBodySize = 32 * 1024 * 1024;

// The answer as text. Throws StreamingDownloadError::httpStatus when the HTTP status lies
// outside 200–299; otherwise the body is read as UTF-8 with invalid sequences replaced, which
// never fails. `httpStatus` is nothing for an answer that did not come over HTTP.
QString text(const QByteArray &body, std::optional<int> httpStatus);

// GETs `url` and gives text(). Transport failures are PlatformErrors of
// StreamingFileDownloader::transportErrorDomain; an answer over maximumBodySize is one too.
Task<QString> load(QUrl url);

} // namespace HTTPTextLoader

} // namespace halvane
