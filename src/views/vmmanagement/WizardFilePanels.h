#pragma once

#include "viewmodels/CreateVMWizardViewModel.h"

#include <QPointer>
#include <QWidget>

namespace halvane {

// The creation wizard's open panels as application-modal file dialogs over `parent`.
class WizardFilePanels final : public CreateVMWizardPanels
{
public:
    explicit WizardFilePanels(QWidget *parent = nullptr) : m_parent(parent) {}

    std::optional<QString> choosePath(const Request &request) override;

private:
    QPointer<QWidget> m_parent;
};

} // namespace halvane
