#pragma once

#include "core/errors/Error.h"

namespace halvane {

// An HTTP answer whose status lies outside 200–299. It has no text of its own beyond naming
// the status; callers show a generic text or map it.
class StreamingDownloadError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.download");

    static StreamingDownloadError httpStatus(int status) { return StreamingDownloadError(status); }

    int status() const { return m_status; }

    QString domain() const override { return Domain; }
    int code() const override { return m_status; }
    QString description() const override;

    void raise() const override { throw *this; }
    StreamingDownloadError *clone() const override { return new StreamingDownloadError(*this); }

    bool operator==(const StreamingDownloadError &other) const { return m_status == other.m_status; }

private:
    explicit StreamingDownloadError(int status) : m_status(status) {}

    int m_status;
};

} // namespace halvane
