/*
 * Builds the texts for a QEMU run that ended badly from its exit status and standard error.
 * detailLines splits stderr at every Unicode line break, trims tabs and space separators, strips a
 * leading "qemu-system-…:" name and drops empty lines. It then keeps the last five lines and
 * shortens each to 300 graphemes plus "...". reason puts a status or signal headline above those
 * lines, and exitReason uses the headline only when there are no lines.
 */
#include "engine/qemu/supervisor/QEMUStartupFailure.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace halvane {

namespace {

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    // LF, VT, FF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR; a CR LF pair leaves an empty
    // piece between them, which take drops.
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

bool isHorizontalSpace(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontally(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text.at(begin)))
        ++begin;
    while (end > begin && isHorizontalSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// The first `count` user-perceived characters, or nothing when the text is not longer.
std::optional<QString> graphemePrefix(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    qsizetype cut = -1;
    // cut marks the end of the count-th grapheme and is returned only once a further one exists,
    // e.g. count 3: "abcd" gives "abc", "abc" gives nullopt.
    while (finder.toNextBoundary() >= 0) {
        ++seen;
        if (seen == count)
            cut = finder.position();
        if (seen > count)
            return text.left(cut);
    }
    return std::nullopt;
}

} // namespace

QStringList QEMUStartupFailure::detailLines(const QString &stderrText)
{
    // Anchored and case-insensitive, and applied after trimming; e.g. "qemu-system-x86_64: "
    // including trailing whitespace is removed.
    static const QRegularExpression programName(QStringLiteral("^qemu-system-[^\\s:]*:\\s*"),
                                                QRegularExpression::CaseInsensitiveOption);
    QStringList pieces;
    qsizetype start = 0;
    const auto take = [&](qsizetype end) {
        if (end > start)
            pieces.append(stderrText.mid(start, end - start));
    };
    for (qsizetype i = 0; i < stderrText.size(); ++i) {
        if (isLineBreak(stderrText.at(i))) {
            take(i);
            start = i + 1;
        }
    }
    take(stderrText.size());

    QStringList lines;
    for (const QString &piece : std::as_const(pieces)) {
        QString line = trimmedHorizontally(piece);
        const QRegularExpressionMatch match = programName.match(line);
        if (match.hasMatch())
            line.remove(0, match.capturedLength());
        if (!line.isEmpty())
            lines.append(line);
    }
    // E.g. 8 lines keeps the last 5, indices 3 to 7.
    if (lines.size() > maximumDetailLines)
        lines = lines.mid(lines.size() - maximumDetailLines);
    for (QString &line : lines) {
        if (const std::optional<QString> prefix = graphemePrefix(line, maximumLineLength))
            line = *prefix + QStringLiteral("...");
    }
    return lines;
}

QString QEMUStartupFailure::reason(qint64 terminationStatus, bool wasSignaled,
                                   const QString &stderrText)
{
    // When wasSignaled, terminationStatus is shown as the signal number.
    const QString headline =
        wasSignaled
            ? tr("The virtual machine was terminated by signal %1 during startup.").arg(terminationStatus)
            : tr("The virtual machine exited during startup with status %1.").arg(terminationStatus);
    QStringList lines{headline};
    lines << detailLines(stderrText);
    return lines.join(QLatin1Char('\n'));
}

QString QEMUStartupFailure::exitReason(qint64 terminationStatus, const QString &stderrText)
{
    const QStringList lines = detailLines(stderrText);
    // When stderr gives lines, the status is left out.
    if (!lines.isEmpty())
        return lines.join(QLatin1Char('\n'));
    return tr("The virtual machine exited with status %1.").arg(terminationStatus);
}

} // namespace halvane
