#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/qemu/AcceleratedDriverProbe.h"
#include "engine/qemu/vdagent/GuestToolsRegistry.h"
#include "models/HalvaneVMConfig.h"
#include "models/RecordValueTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class AcceleratedDriverRegistry;
class VMDetailViewModel;
class VMRecord;

// The Overview tab's "Guest Tools" card of a Windows VM: whether a SPICE agent answers inside
// Windows and what it gives, whether an imported VM still runs on the basic display adapter, and
// whether Windows uses the graphics-acceleration driver. Reports only; follows both registries as
// they change. Lives on the GUI thread.
class WindowsGuestToolsCardPresenter final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        GuestToolsRegistry *registry = nullptr;              // null: the shared one
        AcceleratedDriverRegistry *driverRegistry = nullptr; // null: the shared one
        Clock *clock = nullptr;                              // null: the system clock
        // Re-reads the VM's configuration document; null: the detail model's reload.
        std::function<Task<std::optional<HalvaneVMConfig>>()> reloadConfig;
    };

    struct Line
    {
        QString symbol;
        bool isWarning = false; // orange, else the secondary colour
        QString text;
        QString secondText; // empty for none
        bool operator==(const Line &) const = default;
    };

    struct Content
    {
        std::optional<Line> basicDisplay;
        std::optional<Line> driver;
        Line guestTools;
        // The driver line is the one that waits for the probe's answer.
        bool isCheckingDriver = false;
    };

    static constexpr Milliseconds driverCheckTimeout{120000};

    WindowsGuestToolsCardPresenter(VMDetailViewModel *viewModel, Dependencies dependencies,
                                   QObject *parent = nullptr);
    ~WindowsGuestToolsCardPresenter() override;

    // Shows `vm`; the flags start over.
    void setVM(std::shared_ptr<VMRecord> vm);
    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }

    Content content() const;
    bool usesBasicDisplay() const { return m_usesBasicDisplay; }
    bool graphicsAutoDisabled() const { return m_graphicsAutoDisabled; }
    bool driverCheckTimedOut() const { return m_driverCheckTimedOut; }
    bool isRefreshing() const;

    static bool areCurrent(const std::optional<GuestToolsState> &state);
    // `tools`: what the SPICE agent announced, none while none has; `agentChannelOpen`: a display
    // window has the agent channel open.
    static Content content(VMStatus status, const std::optional<GuestToolsState> &tools, bool agentChannelOpen,
                           std::optional<AcceleratedDriverProbe::Status> driver, bool usesBasicDisplay,
                           bool graphicsAutoDisabled, bool driverCheckTimedOut);

Q_SIGNALS:
    void changed();

private:
    struct Key
    {
        VMStatus status;
        bool current;
        bool operator==(const Key &) const = default;
    };

    // Something the card reads changed: restarts what is keyed on it, then redraws.
    void update();
    void startRefresh();
    static Task<void> refresh(QPointer<WindowsGuestToolsCardPresenter> self,
                              std::function<Task<std::optional<HalvaneVMConfig>>()> reload);
    static Task<std::optional<HalvaneVMConfig>> reloadFrom(QPointer<VMDetailViewModel> model);

    QPointer<VMDetailViewModel> m_viewModel;
    Dependencies m_dependencies;
    std::shared_ptr<VMRecord> m_vm;
    QMetaObject::Connection m_recordConnection;
    bool m_usesBasicDisplay = false;
    bool m_graphicsAutoDisabled = false;
    bool m_driverCheckTimedOut = false;
    std::optional<Key> m_refreshKey;
    std::unique_ptr<Task<void>> m_refresh;
    std::optional<VMStatus> m_driverCheckStatus;
    std::unique_ptr<ClockTimer> m_driverCheck;
};

} // namespace halvane
