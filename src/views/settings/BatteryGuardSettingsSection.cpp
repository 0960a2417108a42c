/*
 * Builds the Battery group box: a switch with its explanation, two numeric fields with units, and
 * a notification hint, all mirrored from a BatteryGuardSettingsModel held by reference. Edits go
 * to the model as raw text on each keystroke and are committed on Return or when focus leaves a
 * field. The model's change signals call render, which writes back only the values that differ.
 * appear and disappear forward to the model; the constructor already calls appear once.
 */
#include "views/settings/BatteryGuardSettingsSection.h"

#include "viewmodels/BatteryGuardSettingsModel.h"
#include "views/settings/SettingsFormParts.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Fixed width and right alignment suit short numbers; the object name lets each field be found by
// name.
QLineEdit *batteryGuardField(const QString &name, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setFixedWidth(60);
    field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return field;
}

} // namespace

// The model is held by reference and must outlive the section.
BatteryGuardSettingsSection::BatteryGuardSettingsSection(BatteryGuardSettingsModel &model, QWidget *parent)
    : QGroupBox(tr("Battery"), parent), m_model(model)
{
    setObjectName(QStringLiteral("batterySection"));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);

    auto *toggleRow = new QHBoxLayout;
    m_toggle = new QCheckBox(this);
    m_toggle->setObjectName(QStringLiteral("batteryGuardToggle"));
    m_toggle->setAccessibleName(tr("Protect VMs on Low Battery"));
    toggleRow->addWidget(m_toggle, 0, Qt::AlignTop);
    auto *labels = new QVBoxLayout;
    labels->setSpacing(4);
    labels->addWidget(settingsform::text(tr("Protect VMs on Low Battery"), Hv::TextStyle::body,
                                         Hv::SystemColor::primaryLabel, this));
    labels->addWidget(settingsform::text(
        tr("When this computer runs low on battery, running VMs are suspended to disk and resume where they left off. A "
           "VM that can't be suspended is shut down gracefully after a warning: a Windows VM, a Linux VM with a shared "
           "folder or a USB device attached, and any VM while this computer is locked."),
        Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, this));
    toggleRow->addLayout(labels, 1);
    layout->addLayout(toggleRow);

    // Captures layout and this by reference; it runs only during construction, while both are
    // alive.
    auto addNumberRow = [&](const QString &label, QLineEdit *field, const QString &unit) {
        auto *row = new QHBoxLayout;
        row->addWidget(new QLabel(label, this));
        row->addStretch(1);
        row->addWidget(field);
        row->addWidget(settingsform::text(unit, Hv::TextStyle::body, Hv::SystemColor::secondaryLabel, this, false));
        layout->addLayout(row);
    };
    m_trigger = batteryGuardField(QStringLiteral("batteryLevelField"), this);
    m_trigger->setAccessibleName(tr("Battery Level"));
    addNumberRow(tr("Battery Level"), m_trigger, QStringLiteral("%"));
    m_grace = batteryGuardField(QStringLiteral("warningBeforeShutdownField"), this);
    m_grace->setAccessibleName(tr("Warning Before Shutdown"));
    addNumberRow(tr("Warning Before Shutdown"), m_grace, tr("seconds"));

    m_hint = settingsform::text(BatteryGuardSettingsModel::notificationHintText(), Hv::TextStyle::caption,
                                Hv::SystemColor::secondaryLabel, this);
    m_hint->setObjectName(QStringLiteral("notificationHint"));
    layout->addWidget(m_hint);

    connect(m_toggle, &QCheckBox::toggled, this, [this](bool on) {
        // Comparing first means a toggle that only echoes the model's state does not call the
        // setter again.
        if (on != m_model.isEnabled())
            m_model.setEnabled(on);
    });
    // Each keystroke hands the raw text to the model without committing it.
    connect(m_trigger, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.setTriggerText(text); });
    connect(m_grace, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.setGraceText(text); });
    connect(m_trigger, &QLineEdit::returnPressed, this, [this] { m_model.commitTrigger(); });
    connect(m_grace, &QLineEdit::returnPressed, this, [this] { m_model.commitGrace(); });
    // The field that loses the focus is committed; gaining it from elsewhere commits nothing.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        // Maps a focus widget to its model field; any other widget, including null, maps to none.
        auto fieldOf = [this](QWidget *widget) -> std::optional<BatteryGuardSettingsModel::Field> {
            if (widget == m_trigger)
                return BatteryGuardSettingsModel::Field::trigger;
            if (widget == m_grace)
                return BatteryGuardSettingsModel::Field::grace;
            return std::nullopt;
        };
        // Both ends of the move are passed, so the model decides what to commit. Example: tabbing
        // from the level field to the warning field sends trigger then grace.
        m_model.focusMoved(fieldOf(old), fieldOf(now));
    });
    // Text and enabled changes both lead to the same full render.
    connect(&m_model, &BatteryGuardSettingsModel::textsChanged, this, &BatteryGuardSettingsSection::render);
    connect(&m_model, &BatteryGuardSettingsModel::isEnabledChanged, this, &BatteryGuardSettingsSection::render);
    // The model is told it appeared before the first render, so the render reads whatever appear
    // sets up.
    m_model.appear();
    render();
}

void BatteryGuardSettingsSection::appear()
{
    m_model.appear();
}

void BatteryGuardSettingsSection::disappear()
{
    m_model.disappear();
}

void BatteryGuardSettingsSection::render()
{
    // Blocked so the programmatic check does not reach the toggled handler.
    const QSignalBlocker blocker(m_toggle);
    m_toggle->setChecked(m_model.isEnabled());
    // Text is written only when it differs, so a render during typing leaves the field's cursor
    // alone.
    if (m_trigger->text() != m_model.triggerText())
        m_trigger->setText(m_model.triggerText());
    if (m_grace->text() != m_model.graceText())
        m_grace->setText(m_model.graceText());
    // The hint's visibility is decided by the model on each render.
    m_hint->setVisible(m_model.showsNotificationHint());
}

} // namespace halvane
