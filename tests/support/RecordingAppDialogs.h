#pragma once

// Alerts of the application shell, recorded instead of shown, answered from a queue.

#include "services/app/AppDialogs.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvane::test {

class RecordingAppDialogs final : public AppDialogs
{
public:
    int runModal(const Alert &alert) override
    {
        alerts.append(alert);
        const std::optional<Alert> outer = shownNow;
        shownNow = alert;
        if (whileShown)
            whileShown(alert);
        answered.append(*shownNow);
        shownNow = outer;
        return answers.isEmpty() ? 0 : answers.takeFirst();
    }

    void closeOpenAlerts() override { ++closeRequests; }

    // Rewords the last alert shown while it is up, as the question then reads.
    void updateOpenAlert(const Alert &shown, const Alert &updated) override
    {
        if (!shownNow || *shownNow != shown)
            return;
        updates.append(updated);
        shownNow->messageText = updated.messageText;
        shownNow->informativeText = updated.informativeText;
    }

    void revealInFileManager(const QString &path) override { revealed.append(path); }

    // Each alert as first shown, and as it read when it was answered (after its updates).
    QList<Alert> alerts;
    QList<Alert> answered;
    // The alert up now, as it reads now.
    std::optional<Alert> shownNow;
    QList<Alert> updates;
    // The button index each next alert answers with; 0 (the first button) when empty.
    QList<int> answers;
    QStringList revealed;
    // Runs while each alert is up, before it is answered.
    std::function<void(const Alert &)> whileShown;
    int closeRequests = 0;
};

} // namespace halvane::test
