#pragma once

#include "viewmodels/VMNetworkCardPresenter.h"

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace halvane {

class HvSectionCard;

// The Overview tab's "Network" card: the presenter's content drawn in a section card, built
// again whenever the presenter says its content changed.
class VMNetworkCard final : public QWidget
{
    Q_OBJECT

public:
    VMNetworkCard(VMDetailViewModel *viewModel, VMNetworkCardPresenter::Dependencies dependencies,
                  QWidget *parent = nullptr);

    VMNetworkCardPresenter *presenter() const { return m_presenter; }
    HvSectionCard *sectionCard() const { return m_card; }

private:
    void rebuild();
    QWidget *ruleRow(const VMNetworkCardPresenter::RuleRow &row);

    VMNetworkCardPresenter *m_presenter;
    QVBoxLayout *m_layout;
    QPointer<HvSectionCard> m_card;
};

} // namespace halvane
