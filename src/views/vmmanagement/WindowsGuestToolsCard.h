#pragma once

#include "viewmodels/WindowsGuestToolsCardPresenter.h"

#include <QWidget>

class QVBoxLayout;

namespace halvane {

class HvCard;

// The "Guest Tools" card of a Windows VM; its lines are drawn again on every change.
class WindowsGuestToolsCard final : public QWidget
{
    Q_OBJECT

public:
    WindowsGuestToolsCard(VMDetailViewModel *viewModel, WindowsGuestToolsCardPresenter::Dependencies dependencies,
                          QWidget *parent = nullptr);

    WindowsGuestToolsCardPresenter *presenter() const { return m_presenter; }

private:
    void refresh();

    WindowsGuestToolsCardPresenter *m_presenter = nullptr;
    HvCard *m_card;
    QVBoxLayout *m_lines;
};

} // namespace halvane
