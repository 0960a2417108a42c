#pragma once

#include "models/VMDisplayInfo.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class VMDetailViewModel;
class VMRecord;

// What the Display tab reads of the detail pane's model and asks of it.
class DisplayTabModel
{
public:
    virtual ~DisplayTabModel() = default;
    virtual bool isLoadingDisplay() const = 0;
    virtual std::optional<VMDisplayInfo> displayInfo() const = 0;
    virtual std::optional<QString> displayErrorMessage() const = 0;
    virtual std::optional<QString> errorMessage() const = 0;
    // A suspend is saving the VM's state; it reads paused meanwhile.
    virtual bool isSuspending() const = 0;
    // Starts the VM; `done` runs when the start (and the display refresh after a success) has
    // ended, unless the model went away first.
    virtual void startVM(std::function<void()> done) = 0;
    virtual void refreshDisplayInfo() = 0;
};

// The detail view model as the Display tab sees it. The view model must outlive it.
class DetailDisplayTabModel final : public DisplayTabModel
{
public:
    explicit DetailDisplayTabModel(VMDetailViewModel &model) : m_model(model) {}
    bool isLoadingDisplay() const override;
    std::optional<VMDisplayInfo> displayInfo() const override;
    std::optional<QString> displayErrorMessage() const override;
    std::optional<QString> errorMessage() const override;
    bool isSuspending() const override;
    void startVM(std::function<void()> done) override;
    void refreshDisplayInfo() override;

private:
    VMDetailViewModel &m_model;
};

// What the Display tab shows for a VM record, and what its buttons do.
class VMDisplayTabPresenter
{
public:
    enum class Layout { nothing, notRunning, loading, ready, noDisplay };

    // One labelled value of the ready card.
    struct Row
    {
        QString label;
        QString value;
        // The value gets a copy button.
        bool isCopyable = false;
        // A second copy button: its help text and what it copies.
        std::optional<std::pair<QString, QString>> secondaryCopy;
        bool operator==(const Row &) const = default;
    };

    // `openDisplay` opens (or brings forward) a VM's display window. The record and model must
    // outlive the presenter.
    VMDisplayTabPresenter(std::shared_ptr<VMRecord> vm, DisplayTabModel &model,
                          std::function<void(const QUuid &)> openDisplay);

    Layout layout() const;
    // The not-running layout; a suspended VM is named so and resumed by the start.
    QString notRunningTitle() const;
    QString notRunningDescription() const;
    QString startButtonTitle() const;
    // The no-display layout.
    QString noDisplayDescription() const;
    // The ready card, in order.
    QList<Row> rows() const;

    // "Start With Display": opens the window only when the start left no error.
    void startWithDisplay();
    void showDisplay();
    void refresh();

private:
    std::shared_ptr<VMRecord> m_vm;
    DisplayTabModel &m_model;
    std::function<void(const QUuid &)> m_openDisplay;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace halvane
