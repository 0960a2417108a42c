#pragma once

#include <QGroupBox>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace halvane {

class BatteryGuardSettingsModel;

// The "Battery" section of the General tab: the guard's switch, the battery level and the
// warning period typed as numbers (committed on Return, when the focus leaves a field and when
// the section goes away), and the hint when warnings cannot reach the desktop.
class BatteryGuardSettingsSection final : public QGroupBox
{
    Q_OBJECT

public:
    // `model` must outlive the section.
    explicit BatteryGuardSettingsSection(BatteryGuardSettingsModel &model, QWidget *parent = nullptr);

    QCheckBox *toggle() const { return m_toggle; }
    QLineEdit *triggerField() const { return m_trigger; }
    QLineEdit *graceField() const { return m_grace; }
    QLabel *notificationHint() const { return m_hint; }

    // The section is shown again (fields reload) or goes away (fields commit).
    void appear();
    void disappear();

private:
    void render();

    BatteryGuardSettingsModel &m_model;
    QCheckBox *m_toggle;
    QLineEdit *m_trigger;
    QLineEdit *m_grace;
    QLabel *m_hint;
};

} // namespace halvane
