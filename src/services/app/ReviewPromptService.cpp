/*
 * Keeps the usage facts for a review prompt in UserDefaults: the constructor fills in a default
 * version and clock and stores the first-use time once, and recordSuccessfulVMStart() increments a
 * stored count. Nothing here reads these values back to request a rating.
 */
#include "services/app/ReviewPromptService.h"

#include "core/settings/UserDefaults.h"

#include <QCoreApplication>

#include <cmath>
#include <limits>

namespace halvane {

ReviewPromptService::ReviewPromptService(UserDefaults &userDefaults, ReviewPromptPolicy policy,
                                         bool isChannelSupported, QString currentVersion, Now now,
                                         QObject *parent)
    : QObject(parent),
      m_userDefaults(&userDefaults),
      m_policy(policy),
      m_isChannelSupported(isChannelSupported),
      m_currentVersion(std::move(currentVersion)),
      m_now(std::move(now))
{
    if (m_currentVersion.isEmpty()) {
        const QString version = QCoreApplication::applicationVersion();
        m_currentVersion = version.isEmpty() ? QStringLiteral("0") : version;
    }
    // The default clock is UTC, so the stored first-use time does not depend on the time zone.
    if (!m_now)
        m_now = [] { return QDateTime::currentDateTimeUtc(); };
    // Written once per account: a value of any type already there is the first use.
    if (!m_userDefaults->contains(FirstUseAtKey))
        m_userDefaults->setValue(FirstUseAtKey, UserDefaultsValue(m_now()));
}

ReviewPromptService &ReviewPromptService::shared()
{
    // The shared service uses the default policy, an unsupported channel, the application's
    // version and the system clock.
    static ReviewPromptService *instance = new ReviewPromptService(
        UserDefaults::standard(), ReviewPromptPolicy{}, false, {}, {}, QCoreApplication::instance());
    return *instance;
}

void ReviewPromptService::recordSuccessfulVMStart()
{
    qint64 count = 0;
    // An integer is taken as is; a real only when finite and well inside qint64, truncated, so 4.7
    // reads as 4 and 5 is stored. Any other value leaves 0, so the count restarts at 1.
    if (const std::optional<qint64> stored = m_userDefaults->integer(SuccessfulVMStartsKey)) {
        count = *stored;
    } else if (const std::optional<double> real = m_userDefaults->real(SuccessfulVMStartsKey)) {
        if (std::isfinite(*real) && std::abs(*real) < double(std::numeric_limits<qint64>::max() / 2))
            count = qint64(*real);
    }
    // At the maximum the count stays put instead of overflowing.
    if (count < std::numeric_limits<qint64>::max())
        ++count;
    m_userDefaults->setValue(SuccessfulVMStartsKey, UserDefaultsValue(count));
}

} // namespace halvane
