#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <map>

namespace halvane {

// The status line and headers of one response of the guest file server.
struct HTTPResponseHead
{
    int status = 200;
    QString reason;
    std::map<QString, QString> headers;
    qint64 contentLength = 0;
    bool closeConnection = false;

    // Status line, headers sorted by name (Content-Length, Date, Server and, when closing,
    // Connection set here) and the blank line.
    QByteArray serialized(const QDateTime &date) const;

    // A date in the form of RFC 1123, always in GMT ("Tue, 05 Mar 2024 09:07:03 GMT").
    static QString httpDate(const QDateTime &date);
};

} // namespace halvane
