#pragma once

#include <QScrollArea>

namespace halvane {

// A page that scrolls to the control the user tabs to, and keeps its place when the control
// holding the focus goes away or is disabled with a change of state (a card drawn again for a
// new status, a row that goes with the run): the focus passes to the next control in the chain,
// which may sit anywhere further down, and the page does not follow it there.
class SteadyScrollArea final : public QScrollArea
{
    Q_OBJECT

public:
    using QScrollArea::QScrollArea;

protected:
    bool focusNextPrevChild(bool next) override;
};

} // namespace halvane
