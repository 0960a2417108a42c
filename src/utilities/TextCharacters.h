#pragma once

#include <QString>

namespace halvane {

// Counting and cutting text by user-perceived characters (grapheme clusters), the way length
// limits shown to people are meant: "é" written with a combining accent, or an emoji made of
// several code points, is one character.
namespace TextCharacters {

qsizetype count(const QString &text);

// The first `characters` characters (all of the text when it is shorter).
QString leading(const QString &text, qsizetype characters);

} // namespace TextCharacters

} // namespace halvane
