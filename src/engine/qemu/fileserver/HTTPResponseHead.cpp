/*
 * Writes an HTTP/1.1 response head. The caller's headers are merged with Content-Length, Date,
 * Server and, when asked for, Connection: close.
 */
#include "engine/qemu/fileserver/HTTPResponseHead.h"

#include <QLocale>
#include <QTimeZone>

namespace halvane {

QString HTTPResponseHead::httpDate(const QDateTime &date)
{
    // The C locale writes English day and month names whatever the user's locale.
    return QLocale::c().toString(date.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

QByteArray HTTPResponseHead::serialized(const QDateTime &date) const
{
    // The computed headers replace caller entries with exactly the same name. std::map writes all
    // headers in sorted name order.
    std::map<QString, QString> all = headers;
    all[QStringLiteral("Content-Length")] = QString::number(contentLength);
    all[QStringLiteral("Date")] = httpDate(date);
    all[QStringLiteral("Server")] = QStringLiteral("Halvane");
    if (closeConnection)
        all[QStringLiteral("Connection")] = QStringLiteral("close");
    // Example: status 404 with reason "Not Found" starts "HTTP/1.1 404 Not Found".
    QString text = QStringLiteral("HTTP/1.1 %1 %2\r\n").arg(status).arg(reason);
    for (const auto &[name, value] : all)
        text += name + QStringLiteral(": ") + value + QStringLiteral("\r\n");
    text += QStringLiteral("\r\n");
    return text.toUtf8();
}

} // namespace halvane
