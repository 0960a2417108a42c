#pragma once

#include "views/designsystem/HvTokens.h"

#include <QWidget>

class QLabel;

namespace halvane {

// A symbol followed by a text that wraps over as many lines as it needs, both in one colour:
// the notes, warnings and hints of the sheets. The text is plain, never rich text, since
// many of these lines carry names, paths and reasons from outside.
class SymbolTextLabel final : public QWidget
{
    Q_OBJECT

public:
    SymbolTextLabel(const QString &symbolName, const QString &text, Hv::TextStyle style, Hv::SystemColor color,
                    QWidget *parent = nullptr);
    SymbolTextLabel(const QString &symbolName, const QString &text, Hv::TextStyle style, QFont::Weight weight,
                    Hv::SystemColor color, QWidget *parent = nullptr);

    QString symbolName() const { return m_symbolName; }
    Hv::SystemColor color() const { return m_color; }
    QLabel *textLabel() const { return m_text; }
    QLabel *symbolLabel() const { return m_symbol; }
    void setText(const QString &text);
    void setColor(Hv::SystemColor color);

private:
    QString m_symbolName;
    Hv::SystemColor m_color;
    QLabel *m_symbol;
    QLabel *m_text;
};

} // namespace halvane
