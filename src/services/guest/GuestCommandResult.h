#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvane {

// What one command run in a guest produced, by whichever channel ran it. A non-zero exit
// status, a time-out or clipped output is reported here, never thrown.
struct GuestCommandResult
{
    qint32 exitCode = 0;
    QByteArray stdout;  // raw bytes, to be read with `textEncoding`
    QString stderrText; // already decoded
    bool timedOut = false;
    // The IANA name of the encoding `stdout` is in ("UTF-8" unless a Windows code page says
    // otherwise).
    QString textEncoding = QStringLiteral("UTF-8");
    std::optional<qint32> codePage; // the Windows code page it was derived from
    bool outputTruncated = false;

    bool operator==(const GuestCommandResult &) const = default;

    // What an error message says of a failed command: its own words, else its status.
    QString failureDetail() const
    {
        return stderrText.isEmpty() ? QStringLiteral("exit code ") + QString::number(exitCode) : stderrText;
    }
};

} // namespace halvane
