#pragma once

#include "models/LinuxDistribution.h"
#include "models/RecordValueTypes.h"

#include <QWidget>

class QLineEdit;
class QVBoxLayout;

namespace halvane {

class CreateVMWizardViewModel;
class HvSelectableCard;

// The wizard's first page: the guest system as cards (Windows only where this host can run
// it), then what happens for that system: the macOS download note, the Linux distribution
// cards, or the Windows installer section with the disc the user names and what was found on
// it. Every choice goes straight into the model; the page keeps none.
class Step1OSView final : public QWidget
{
    Q_OBJECT

public:
    // `model` must outlive the page.
    explicit Step1OSView(CreateVMWizardViewModel &model, QWidget *parent = nullptr);

    // The card of a guest system or distribution; null when it is not shown.
    HvSelectableCard *osCard(VMOSType os) const;
    HvSelectableCard *distributionCard(LinuxDistribution distribution) const;
    // Rebuilt after the model changes, once the event loop runs.
    // The section under the cards (objectName "macOSSection", "linuxSection" or "windowsSection").
    QWidget *systemSection() const { return m_section; }

public Q_SLOTS:
    void refresh();

private:
    void scheduleRefresh();
    QWidget *makeOSCard(VMOSType os, QWidget *parent);
    QWidget *makeDistributionCard(LinuxDistribution distribution, QWidget *parent);
    QWidget *makeLinuxSection(QWidget *parent);
    QWidget *makeWindowsSection(QWidget *parent);

    CreateVMWizardViewModel &m_model;
    QWidget *m_page;
    QWidget *m_section = nullptr;
    bool m_refreshScheduled = false;
};

} // namespace halvane
