#pragma once

#include "engine/FirmwareBootReport.h"
#include "models/RecordValueTypes.h"

#include <QWidget>

class QLabel;

namespace halvane {

// The strip that says a running guest's firmware gave up booting, and what to do: the
// problem, the advice for the guest's system (and whether it has an installer) and the console line that shows it. The detail
// pane puts it under the header, the display window above the guest's screen.
class FirmwareBootNoticeView final : public QWidget
{
    Q_OBJECT

public:
    FirmwareBootNoticeView(const FirmwareBootProblem &problem, VMOSType os, bool installerAttached,
                           QWidget *parent = nullptr);

    void setProblem(const FirmwareBootProblem &problem, VMOSType os, bool installerAttached);
    QLabel *summaryLabel() const { return m_summary; }
    QLabel *adviceLabel() const { return m_advice; }
    QLabel *evidenceLabel() const { return m_evidence; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_summary;
    QLabel *m_advice;
    QLabel *m_evidence;
};

} // namespace halvane
