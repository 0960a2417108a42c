#pragma once

#include "viewmodels/VMGuestAgentCardPresenter.h"

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace halvane {

class HvCard;

// The "Guest Agent (no SSH needed)" card of a Linux VM. Probes the agent each time it comes
// on screen, and while on screen asks again by itself until the agent answers.
class VMGuestAgentCard final : public QWidget
{
    Q_OBJECT

public:
    VMGuestAgentCard(VMDetailViewModel *viewModel, VMGuestAgentCardPresenter::Dependencies dependencies,
                     QWidget *parent = nullptr);

    VMGuestAgentCardPresenter *presenter() const { return m_presenter; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();
    QWidget *option(const QString &heading, const QString &description, QWidget *extra, QList<QWidget *> controls);

    VMGuestAgentCardPresenter *m_presenter;
    HvCard *m_card;
    QVBoxLayout *m_column;
    QPointer<QWidget> m_body;
};

} // namespace halvane
