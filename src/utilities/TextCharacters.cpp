/*
 * Counts and cuts by grapheme boundaries with QTextBoundaryFinder. `count` tallies every boundary
 * after the start, which gives 0 for empty text. `leading` cuts at the boundary reached after the
 * requested number of steps.
 */
#include "utilities/TextCharacters.h"

#include <QTextBoundaryFinder>

namespace halvane::TextCharacters {

qsizetype count(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype characters = 0;
    while (finder.toNextBoundary() >= 0)
        ++characters;
    return characters;
}

QString leading(const QString &text, qsizetype characters)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype seen = 0; seen < characters; ++seen) {
        if (finder.toNextBoundary() < 0)
            return text;
    }
    return text.left(finder.position());
}

} // namespace halvane::TextCharacters
