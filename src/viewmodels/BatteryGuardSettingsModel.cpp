/*
 * Edits the battery guard's trigger level and grace period as text fields and stores valid whole
 * numbers in the user defaults that BatteryGuardService reads. appear loads the texts, the setters
 * change them freely, and focusMoved or disappear commits them. Each commit writes only an
 * in-range number, then shows the value in force again, so invalid text reverts. The enabled
 * switch and the notification hint are read live from the service, whose isEnabledChanged signal
 * is relayed.
 */
#include "viewmodels/BatteryGuardSettingsModel.h"

#include "core/settings/UserDefaults.h"
#include "services/power/BatteryGuardService.h"
#include "services/storage/SettingsService.h"

namespace halvane {

BatteryGuardSettingsModel::BatteryGuardSettingsModel(BatteryGuardService &service, QObject *parent)
    : QObject(parent), m_service(service)
{
    connect(&m_service, &BatteryGuardService::isEnabledChanged, this, &BatteryGuardSettingsModel::isEnabledChanged);
}

// Accepts only digits after one optional sign. Empty or sign-only text, spaces and "1.5" all give
// none.
std::optional<qint64> BatteryGuardSettingsModel::parseWholeNumber(const QString &text)
{
    qsizetype start = 0;
    if (!text.isEmpty() && (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-')))
        start = 1;
    if (start == text.size())
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    // toLongLong takes the sign and refuses what overflows 64 bits.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

qint64 BatteryGuardSettingsModel::stored(const QString &key) const
{
    // A missing key reads as 0.
    return m_service.settingsService().userDefaults().integer(key, 0);
}

QString BatteryGuardSettingsModel::textInForce(const QString &key, int minimum, int maximum, int fallback) const
{
    const qint64 value = stored(key);
    // The stored value is shown only within the limits; otherwise the fallback is shown. For
    // example, with limits 10 to 50 and fallback 20, a stored 70 shows "20".
    return QString::number(value >= minimum && value <= maximum ? value : qint64(fallback));
}

void BatteryGuardSettingsModel::setTriggerText(const QString &text)
{
    if (text == m_triggerText)
        return;
    m_triggerText = text;
    Q_EMIT textsChanged();
}

void BatteryGuardSettingsModel::setGraceText(const QString &text)
{
    if (text == m_graceText)
        return;
    m_graceText = text;
    Q_EMIT textsChanged();
}

bool BatteryGuardSettingsModel::isEnabled() const
{
    return m_service.isEnabled();
}

void BatteryGuardSettingsModel::setEnabled(bool enabled)
{
    m_service.setEnabled(enabled);
}

bool BatteryGuardSettingsModel::showsNotificationHint() const
{
    return m_service.isEnabled() && m_service.notifier().isAuthorizationDenied();
}

QString BatteryGuardSettingsModel::notificationHintText()
{
    return tr("Notifications are turned off for Halvane. Warnings will appear in the app window only.");
}

void BatteryGuardSettingsModel::appear()
{
    // Both texts are reset from the stored values each time the tab appears, which discards any
    // unfinished edit.
    m_triggerText = textInForce(BatteryGuardService::TriggerPercentKey, MinimumTriggerPercent,
                                MaximumTriggerPercent, DefaultTriggerPercent);
    m_graceText = textInForce(BatteryGuardService::GraceSecondsKey, MinimumGraceSeconds, MaximumGraceSeconds,
                              DefaultGraceSeconds);
    Q_EMIT textsChanged();
}

void BatteryGuardSettingsModel::disappear()
{
    // Both fields are committed, because the focused one may never have reported losing focus.
    commitTrigger();
    commitGrace();
}

void BatteryGuardSettingsModel::focusMoved(std::optional<Field> from, std::optional<Field> to)
{
    // There is nothing to commit when focus comes from no field or stays on the same one.
    if (!from || from == to)
        return;
    if (*from == Field::trigger)
        commitTrigger();
    else
        commitGrace();
}

void BatteryGuardSettingsModel::commitTrigger()
{
    const std::optional<qint64> entry = parseWholeNumber(m_triggerText);
    // Out-of-range or unparsable text writes nothing and only leads to the field being reset
    // below.
    if (entry && *entry >= MinimumTriggerPercent && *entry <= MaximumTriggerPercent) {
        const int before = m_service.triggerPercent();
        m_service.settingsService().userDefaults().setValue(BatteryGuardService::TriggerPercentKey,
                                                            UserDefaultsValue(*entry));
        // Only a new level starts the guard afresh: committing the level already in force
        // (which merely leaving the tab does) must not undo the user's choice to skip the
        // current protection.
        if (m_service.triggerPercent() != before)
            m_service.resetTriggerState();
    }
    // The field is rewritten from the stored value, so invalid text reverts and "+007" would show
    // as "7".
    const QString shown = textInForce(BatteryGuardService::TriggerPercentKey, MinimumTriggerPercent,
                                      MaximumTriggerPercent, DefaultTriggerPercent);
    if (shown != m_triggerText) {
        m_triggerText = shown;
        Q_EMIT textsChanged();
    }
}

void BatteryGuardSettingsModel::commitGrace()
{
    const std::optional<qint64> entry = parseWholeNumber(m_graceText);
    // Same rule as the trigger level, except there is no trigger state to reset.
    if (entry && *entry >= MinimumGraceSeconds && *entry <= MaximumGraceSeconds)
        m_service.settingsService().userDefaults().setValue(BatteryGuardService::GraceSecondsKey,
                                                            UserDefaultsValue(*entry));
    const QString shown =
        textInForce(BatteryGuardService::GraceSecondsKey, MinimumGraceSeconds, MaximumGraceSeconds, DefaultGraceSeconds);
    if (shown != m_graceText) {
        m_graceText = shown;
        Q_EMIT textsChanged();
    }
}

} // namespace halvane
