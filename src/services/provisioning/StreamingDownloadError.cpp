#include "services/provisioning/StreamingDownloadError.h"

#include <QCoreApplication>

namespace halvane {

// The text names only the status, e.g. "The server answered with HTTP status 404."
QString StreamingDownloadError::description() const
{
    return QCoreApplication::translate("StreamingDownloadError", "The server answered with HTTP status %1.")
        .arg(m_status);
}

} // namespace halvane
