#include "views/designsystem/HvTextLabel.h"

#include <QLabel>

namespace halvane {

QLabel *hvTextLabel(const QString &text, Hv::TextStyle style, Hv::SystemColor color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Hv::font(style));
    Hv::setForegroundStyle(label, color);
    return label;
}

} // namespace halvane
