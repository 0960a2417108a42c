#pragma once

// Alerts of the application shell, recorded instead of shown, answered from a queue.

#include "services/app/AppDialogs.h"

#include <QList>
#include <QStringList>

#include <functional>

namespace halvane::test {

class RecordingAppDialogs final : public AppDialogs
{
public:
    int runModal(const Alert &alert) override
    {
        alerts.append(alert);
        if (whileShown)
            whileShown(alert);
        return answers.isEmpty() ? 0 : answers.takeFirst();
    }

    void closeOpenAlerts() override { ++closeRequests; }

    void revealInFileManager(const QString &path) override { revealed.append(path); }

    QList<Alert> alerts;
    // The button index each next alert answers with; 0 (the first button) when empty.
    QList<int> answers;
    QStringList revealed;
    // Runs while each alert is up, before it is answered.
    std::function<void(const Alert &)> whileShown;
    int closeRequests = 0;
};

} // namespace halvane::test
