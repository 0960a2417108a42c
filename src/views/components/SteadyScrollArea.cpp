#include "views/components/SteadyScrollArea.h"

#include <QApplication>

namespace halvane {

bool SteadyScrollArea::focusNextPrevChild(bool next)
{
    // Qt hands the focus on from a control that is hidden or disabled while it holds it; a
    // Tab or Backtab comes from a control still shown.
    const QWidget *leaving = QApplication::focusWidget();
    if (leaving && (!leaving->isVisible() || !leaving->isEnabled()))
        return QWidget::focusNextPrevChild(next);
    return QScrollArea::focusNextPrevChild(next);
}

} // namespace halvane
