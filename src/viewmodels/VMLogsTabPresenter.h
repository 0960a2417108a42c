#pragma once

#include "services/guest/GuestCrashDetector.h"

#include <QString>

#include <optional>

namespace halvane {

class VMDetailViewModel;

// What the Logs tab reads of the detail pane's model and asks of it.
class LogsTabModel
{
public:
    virtual ~LogsTabModel() = default;
    virtual QString logs() const = 0;
    virtual bool isLoadingLogs() const = 0;
    virtual std::optional<QString> logsErrorMessage() const = 0;
    virtual std::optional<GuestCrashDetector::Finding> guestCrash() const = 0;
    // Starts a load and returns at once.
    virtual void refreshLogs() = 0;
};

// The detail view model as the Logs tab sees it. The view model must outlive it.
class DetailLogsTabModel final : public LogsTabModel
{
public:
    explicit DetailLogsTabModel(VMDetailViewModel &model) : m_model(model) {}
    QString logs() const override;
    bool isLoadingLogs() const override;
    std::optional<QString> logsErrorMessage() const override;
    std::optional<GuestCrashDetector::Finding> guestCrash() const override;
    void refreshLogs() override;

private:
    VMDetailViewModel &m_model;
};

// What the Logs tab shows: the header, then either the progress indicator or the failure line,
// the crash banner and the log text.
class VMLogsTabPresenter
{
public:
    struct Banner
    {
        QString summary;
        QString advice;
        QString evidence;
        bool operator==(const Banner &) const = default;
    };

    // The model must outlive the presenter.
    explicit VMLogsTabPresenter(LogsTabModel &model) : m_model(model) {}

    static QString headerText();
    bool showsProgress() const { return m_model.isLoadingLogs(); }
    // Shown in red above the text; absent while loading.
    std::optional<QString> failureText() const;
    std::optional<Banner> banner() const;
    // The log text; empty while loading (the progress indicator stands in its place).
    QString text() const;
    // What "Copy" puts on the pasteboard: the last loaded text, even while a load runs.
    QString copyText() const { return m_model.logs(); }
    void refresh() { m_model.refreshLogs(); }

private:
    LogsTabModel &m_model;
};

} // namespace halvane
