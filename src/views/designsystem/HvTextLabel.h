#pragma once

#include "views/designsystem/HvTokens.h"

#include <QFont>
#include <QLabel>
#include <QMargins>

#include <optional>
#include <vector>

class QString;
class QWidget;

namespace halvane {

// A QLabel that works out its sizes and its height for a width once. Nested box layouts ask a
// wrapping label for its sizes and the same few widths over and over while they settle, and
// QLabel lays its text out afresh for most questions; the answers are kept until anything
// they depend on (text, font, wrapping, format, alignment, margins, direction, maximum width,
// interaction) changes.
class HvWrappingLabel : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    struct Inputs
    {
        QString text;
        QFont font;
        bool wordWrap = false;
        Qt::TextFormat format = Qt::AutoText;
        Qt::Alignment alignment;
        int margin = 0;
        int indent = 0;
        QMargins contents;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        bool hasPixmap = false;
        int maximumWidth = 0;
        Qt::TextInteractionFlags interaction;

        bool operator==(const Inputs &) const = default;
    };
    // Forgets the kept answers when an input changed since they were worked out.
    void refreshInputs() const;

    mutable Inputs m_inputs;
    mutable std::vector<std::pair<int, int>> m_heights; // width, height
    mutable std::optional<QSize> m_sizeHint;
    mutable std::optional<QSize> m_minimumSizeHint;
};

// A wrapping label in a text style of the design system, in a colour of it or the palette's
// text colour without one. Its text is shown as plain text: names, paths and messages from
// outside never become markup or links.
QLabel *hvTextLabel(const QString &text, Hv::TextStyle style, std::optional<Hv::SystemColor> color,
                    QWidget *parent = nullptr);

} // namespace halvane
