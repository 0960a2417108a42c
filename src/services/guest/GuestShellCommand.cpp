#include "services/guest/GuestShellCommand.h"

namespace halvane::GuestShellCommand {

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QStringList agentUploadCommands(const QByteArray &data, const QString &path)
{
    const QString temporary = shellQuoted(path + uploadSuffix);
    const QString encoded = QString::fromLatin1(data.toBase64());
    QStringList commands;
    qsizetype offset = 0;
    do {
        const QString piece = encoded.mid(offset, uploadPieceLength);
        commands << QStringLiteral("printf '%s' ") + shellQuoted(piece) + QStringLiteral(" | base64 -d ")
                        + (offset == 0 ? QStringLiteral("> ") : QStringLiteral(">> ")) + temporary;
        offset += uploadPieceLength;
    } while (offset < encoded.size());
    commands << QStringLiteral("mv -f -- ") + temporary + u' ' + shellQuoted(path);
    return commands;
}

QString agentUploadCleanupCommand(const QString &path)
{
    return QStringLiteral("rm -f -- ") + shellQuoted(path + uploadSuffix);
}

QString agentDownloadCommand(const QString &path, qint64 maximumBytes)
{
    const QString quoted = shellQuoted(path);
    return QStringList{
        QStringLiteral("if [ ! -f ") + quoted + QStringLiteral(" ]; then printf 'No such file: %s\\n' ") + quoted
            + QStringLiteral(" >&2; exit 1; fi"),
        QStringLiteral("s=$(wc -c < ") + quoted + QStringLiteral(" | tr -d '[:blank:]')"),
        QStringLiteral("if [ \"$s\" -gt ") + QString::number(maximumBytes)
            + QStringLiteral(" ]; then printf 'halvane-too-large=%s\\n' \"$s\" >&2; exit 3; fi"),
        QStringLiteral("base64 < ") + quoted + QStringLiteral(" | tr -d '\\n'"),
    }.join(u'\n');
}

} // namespace halvane::GuestShellCommand
