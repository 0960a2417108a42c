#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace halvane {

class BatteryGuardService;

// The "Battery" section of the General tab: the guard's switch and its two numbers typed as
// text. An entry is committed on Return, when the focus leaves its field and when the section
// goes away; only a whole number inside its range is stored, and the field then shows the
// value in force. GUI thread only.
class BatteryGuardSettingsModel final : public QObject
{
    Q_OBJECT

public:
    enum class Field { trigger, grace };

    static constexpr int MinimumTriggerPercent = 5;
    static constexpr int MaximumTriggerPercent = 50;
    static constexpr int DefaultTriggerPercent = 20;
    static constexpr int MinimumGraceSeconds = 10;
    static constexpr int MaximumGraceSeconds = 600;
    static constexpr int DefaultGraceSeconds = 60;

    // `service` must outlive the model.
    explicit BatteryGuardSettingsModel(BatteryGuardService &service, QObject *parent = nullptr);

    QString triggerText() const { return m_triggerText; }
    QString graceText() const { return m_graceText; }
    // What the user typed; nothing is stored until a commit.
    void setTriggerText(const QString &text);
    void setGraceText(const QString &text);

    bool isEnabled() const;
    void setEnabled(bool enabled);
    // The guard is on but no notification service takes its warnings.
    bool showsNotificationHint() const;
    static QString notificationHintText();

    // The section is shown: both fields show the values in force.
    void appear();
    // The section goes away: both fields are committed, the trigger first.
    void disappear();
    // The focus moved from `from` to `to`: the field left is committed.
    void focusMoved(std::optional<Field> from, std::optional<Field> to);
    void commitTrigger();
    void commitGrace();

    // A decimal whole number as the fields accept it: an optional sign, then ASCII digits
    // only, within 64 bits.
    static std::optional<qint64> parseWholeNumber(const QString &text);

Q_SIGNALS:
    void textsChanged();
    void isEnabledChanged();

private:
    qint64 stored(const QString &key) const;
    QString textInForce(const QString &key, int minimum, int maximum, int fallback) const;

    BatteryGuardService &m_service;
    QString m_triggerText;
    QString m_graceText;
};

} // namespace halvane
