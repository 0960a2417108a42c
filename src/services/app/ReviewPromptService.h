#pragma once

#include "core/logging/Logger.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>

namespace halvane {

class UserDefaults;

// Where the VM view models report a successful start for the review prompt.
class ReviewPromptRecording
{
public:
    virtual ~ReviewPromptRecording() = default;
    // Adds one to the count of successful VM starts.
    virtual void recordSuccessfulVMStart() = 0;
};

// The thresholds a request for a rating would be based on.
struct ReviewPromptPolicy
{
    int minimumSuccessfulStarts = 3;
    int minimumDaysSinceFirstUse = 2;
    int minimumDaysBetweenRequests = 90;

    bool operator==(const ReviewPromptPolicy &) const = default;
};

// Keeps the usage facts a rating request would be based on: when the application was first
// used and how many VMs were started successfully. This distribution cannot ask for ratings,
// so the service never asks and isRequestPending() stays false; the facts are only kept.
// Lives on the GUI thread.
class ReviewPromptService final : public QObject, public ReviewPromptRecording
{
    Q_OBJECT
    Q_PROPERTY(bool isRequestPending READ isRequestPending NOTIFY isRequestPendingChanged)

public:
    static inline const QString FirstUseAtKey = QStringLiteral("com.halvane.review.first_use_at");
    static inline const QString SuccessfulVMStartsKey = QStringLiteral("com.halvane.review.successful_vm_starts");
    static inline const QString LogCategory = QStringLiteral("ReviewPromptService");

    using Now = std::function<QDateTime()>;

    // `userDefaults` must outlive the service. An empty `currentVersion` means the
    // application's version ("0" when it has none); an empty `now` the system time. Stores the
    // first-use date when the key holds nothing at all.
    ReviewPromptService(UserDefaults &userDefaults, ReviewPromptPolicy policy, bool isChannelSupported,
                        QString currentVersion = {}, Now now = {}, QObject *parent = nullptr);

    // The application's service over the standard user defaults, made on first use.
    static ReviewPromptService &shared();

    bool isRequestPending() const { return m_isRequestPending; }
    const ReviewPromptPolicy &policy() const { return m_policy; }
    bool isChannelSupported() const { return m_isChannelSupported; }
    const QString &currentVersion() const { return m_currentVersion; }

    // Reads the count (0 when absent or not a number), adds one and stores it.
    void recordSuccessfulVMStart() override;

Q_SIGNALS:
    void isRequestPendingChanged();

private:
    UserDefaults *m_userDefaults;
    ReviewPromptPolicy m_policy;
    bool m_isChannelSupported;
    QString m_currentVersion;
    Now m_now;
    bool m_isRequestPending = false;
    Logger m_logger{LogCategory};
};

} // namespace halvane
