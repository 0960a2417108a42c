/*
 * Each trim moves a begin index forward and an end index back over characters of one class, then
 * takes the span between them; an all-blank input gives an empty string.
 */
#include "core/text/TextTrimming.h"

namespace halvane {

QString trimSpacesAndTabs(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

namespace {

bool textTrimmingIsBlank(QChar c)
{
    const char16_t u = c.unicode();
    // Tab, line feed, vertical tab, form feed, carriage return and next line are control
    // characters with no Z category.
    if ((u >= 0x09 && u <= 0x0D) || u == 0x85)
        return true;
    switch (c.category()) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

QString trimWhitespaceAndNewlines(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && textTrimmingIsBlank(text.at(begin)))
        ++begin;
    while (end > begin && textTrimmingIsBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QStringList trimmedNonEmpty(const QStringList &entries)
{
    QStringList kept;
    for (const QString &entry : entries) {
        // Qt's own white-space rules decide here, unlike the functions above.
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            kept.append(trimmed);
    }
    return kept;
}

} // namespace halvane
