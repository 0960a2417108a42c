/*
 * Keeps a wrapping label's size hints and its heights for given widths so they are not worked out
 * again. Each of the three sizing overrides first calls refreshInputs. That call snapshots every
 * property the answers depend on and drops all kept answers when the snapshot differs. The
 * override then returns a kept answer, or asks QLabel once and keeps the result.
 */
#include "views/designsystem/HvTextLabel.h"

#include <algorithm>

namespace halvane {

namespace {

// Enough for the widths one settling of the layouts asks about.
constexpr std::size_t wrappingLabelKeptHeights = 8;

} // namespace

void HvWrappingLabel::refreshInputs() const
{
    Inputs inputs;
    inputs.text = text();
    inputs.font = font();
    inputs.wordWrap = wordWrap();
    inputs.format = textFormat();
    inputs.alignment = alignment();
    inputs.margin = margin();
    inputs.indent = indent();
    inputs.contents = contentsMargins();
    inputs.direction = layoutDirection();
    inputs.hasPixmap = !pixmap().isNull();
    inputs.maximumWidth = maximumWidth();
    inputs.interaction = textInteractionFlags();
    // Equal snapshots mean the kept answers still hold, so nothing is forgotten.
    if (inputs == m_inputs)
        return;
    m_inputs = std::move(inputs);
    m_heights.clear();
    m_sizeHint.reset();
    m_minimumSizeHint.reset();
}

QSize HvWrappingLabel::sizeHint() const
{
    refreshInputs();
    if (!m_sizeHint)
        m_sizeHint = QLabel::sizeHint();
    return *m_sizeHint;
}

QSize HvWrappingLabel::minimumSizeHint() const
{
    refreshInputs();
    if (!m_minimumSizeHint)
        m_minimumSizeHint = QLabel::minimumSizeHint();
    return *m_minimumSizeHint;
}

int HvWrappingLabel::heightForWidth(int width) const
{
    refreshInputs();
    const auto kept = std::find_if(m_heights.begin(), m_heights.end(),
                                   [width](const std::pair<int, int> &entry) { return entry.first == width; });
    if (kept != m_heights.end())
        return kept->second;
    const int height = QLabel::heightForWidth(width);
    // The kept widths form a queue of at most eight: when it is full, the oldest width asked is
    // dropped, so a ninth new width evicts the first.
    if (m_heights.size() == wrappingLabelKeptHeights)
        m_heights.erase(m_heights.begin());
    m_heights.emplace_back(width, height);
    return height;
}

QLabel *hvTextLabel(const QString &text, Hv::TextStyle style, std::optional<Hv::SystemColor> color,
                    QWidget *parent)
{
    auto *label = new HvWrappingLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Hv::font(style));
    if (color)
        Hv::setForegroundStyle(label, *color);
    return label;
}

} // namespace halvane
