#pragma once

// Alerts of the application shell, recorded instead of shown, answered from a queue.

#include "services/app/AppDialogs.h"

#include <QList>
#include <QStringList>

namespace halvane::test {

class RecordingAppDialogs final : public AppDialogs
{
public:
    int runModal(const Alert &alert) override
    {
        alerts.append(alert);
        return answers.isEmpty() ? 0 : answers.takeFirst();
    }

    void revealInFileManager(const QString &path) override { revealed.append(path); }

    QList<Alert> alerts;
    // The button index each next alert answers with; 0 (the first button) when empty.
    QList<int> answers;
    QStringList revealed;
};

} // namespace halvane::test
