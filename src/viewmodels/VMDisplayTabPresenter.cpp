/*
 * Adapts the detail view model for the Display tab, then turns the VM record and its display info
 * into the tab's layout, texts, info rows and button actions. DetailDisplayTabModel forwards each
 * read to VMDetailViewModel and starts its asynchronous calls without awaiting them. The presenter
 * reads only through the DisplayTabModel interface and holds no state of its own beyond an alive
 * flag, so every getter recomputes from the record and model on each call. layout() picks one of
 * five states, and the other text getters fill in whichever state it chose.
 */
#include "viewmodels/VMDisplayTabPresenter.h"

#include "core/async/Task.h"
#include "models/VMRecord.h"
#include "services/guest/GuestSSHEndpoint.h"
#include "viewmodels/VMDetailViewModel.h"
#include "viewmodels/VMStateWording.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>

namespace halvane {

namespace {

// Every string of this file shares the "VMDisplayTab" translation context.
QString trDisplayTab(const char *text)
{
    return QCoreApplication::translate("VMDisplayTab", text);
}

// The view model is held through a QPointer, so the check after the co_await sees a view model
// destroyed during the start and skips `done`; a null model at entry skips it as well.
Task<void> displayTabStart(QPointer<VMDetailViewModel> model, std::function<void()> done)
{
    if (!model)
        co_return;
    co_await model->startVM();
    if (model)
        done();
}

} // namespace

bool DetailDisplayTabModel::isLoadingDisplay() const
{
    return m_model.isLoadingDisplay();
}

std::optional<VMDisplayInfo> DetailDisplayTabModel::displayInfo() const
{
    return m_model.displayInfo();
}

std::optional<QString> DetailDisplayTabModel::displayErrorMessage() const
{
    return m_model.displayErrorMessage();
}

std::optional<QString> DetailDisplayTabModel::errorMessage() const
{
    return m_model.errorMessage();
}

bool DetailDisplayTabModel::isSuspending() const
{
    return m_model.isSuspending();
}

void DetailDisplayTabModel::startVM(std::function<void()> done)
{
    // The task lives only in this local and is not awaited; the coroutine gets a QPointer rather
    // than the reference so its own checks can tell whether the view model went away.
    Task<void> starting = displayTabStart(QPointer<VMDetailViewModel>(&m_model), std::move(done));
}

void DetailDisplayTabModel::refreshDisplayInfo()
{
    Task<void> refreshing = m_model.refreshDisplayInfo();
}

VMDisplayTabPresenter::VMDisplayTabPresenter(std::shared_ptr<VMRecord> vm, DisplayTabModel &model,
                                             std::function<void(const QUuid &)> openDisplay)
    : m_vm(std::move(vm)), m_model(model), m_openDisplay(std::move(openDisplay))
{
}

// Order matters: a stopped or errored VM reads notRunning even if display info is stale or
// loading, and only a running or paused VM reaches the loading and info checks.
VMDisplayTabPresenter::Layout VMDisplayTabPresenter::layout() const
{
    if (!m_vm || m_vm->isDetachedFromStore())
        return Layout::nothing;
    if (m_vm->status() == VMStatus::stopped || m_vm->status() == VMStatus::error)
        return Layout::notRunning;
    if (m_model.isLoadingDisplay())
        return Layout::loading;
    const std::optional<VMDisplayInfo> info = m_model.displayInfo();
    // Missing info and info without a usable display both give noDisplay.
    return info && info->hasUsableDisplay ? Layout::ready : Layout::noDisplay;
}

QString VMDisplayTabPresenter::notRunningTitle() const
{
    return m_vm && m_vm->hasSuspendedState() ? trDisplayTab("The virtual machine is suspended")
                                             : trDisplayTab("The virtual machine is not running");
}

QString VMDisplayTabPresenter::notRunningDescription() const
{
    // A pending installer image outranks a suspended state here and in startButtonTitle, so a
    // suspended VM with an installer still gets the installer wording.
    if (m_vm && m_vm->hasPendingInstallerImage()) {
        if (m_vm->osType() == VMOSType::windows)
            return trDisplayTab("Next boot will mount the Windows installer ISO. Once Windows is installed, shut it "
                                "down and click \"Complete Install\". That step switches the display from the basic "
                                "install-time framebuffer to the virtio-gpu adapter, which is what gives Windows its "
                                "full resolution.");
        return trDisplayTab("Next boot will mount the Linux installer image first. Halvane usually auto-detects when "
                            "installation is complete after shutdown; click \"Complete Install\" only if "
                            "auto-detection did not work.");
    }
    if (m_vm && m_vm->hasSuspendedState())
        return trDisplayTab("Resume the VM to continue where it left off.");
    return trDisplayTab("Start the VM to open its display.");
}

QString VMDisplayTabPresenter::startButtonTitle() const
{
    if (m_vm && m_vm->hasPendingInstallerImage())
        return trDisplayTab("Start Installer With Display");
    if (m_vm && m_vm->hasSuspendedState())
        return trDisplayTab("Resume With Display");
    return trDisplayTab("Start With Display");
}

QString VMDisplayTabPresenter::noDisplayDescription() const
{
    // Not "running": the guest is paused on its way to disk.
    if (m_model.isSuspending())
        return VMStateWording::suspendingDetail();
    // The model's own display error wins; the generic hint is used only when it has none.
    return m_model.displayErrorMessage().value_or(
        trDisplayTab("The VM is running, but its display is not ready yet. Please try refreshing."));
}

// Rows come in a fixed order: Resolution, Network, SSH, then at most one address row; each row
// appears only when its value was reported.
QList<VMDisplayTabPresenter::Row> VMDisplayTabPresenter::rows() const
{
    QList<Row> rows;
    const std::optional<VMDisplayInfo> info = m_model.displayInfo();
    if (!info)
        return rows;
    if (info->resolution)
        rows.append(Row{trDisplayTab("Resolution"), *info->resolution, false, std::nullopt});
    if (info->network)
        rows.append(Row{trDisplayTab("Network"), info->network->label(), false, std::nullopt});
    const bool isLinux = m_vm && m_vm->osType() == VMOSType::linux;
    if (info->sshForwardPort) {
        // The usable way in: the guest's own address on QEMU's NAT network is not.
        const GuestSSHEndpoint endpoint{QStringLiteral("127.0.0.1"), *info->sshForwardPort};
        Row row{trDisplayTab("SSH"), endpoint.displayText(), true, std::nullopt};
        // Only Linux guests get the ssh-command copy button.
        if (isLinux)
            row.secondaryCopy = std::make_pair(trDisplayTab("Copy ssh command"), endpoint.sshCommand());
        rows.append(row);
    }
    // Without network info the address is not treated as private, so it shows as a plain IP
    // Address row.
    const bool addressIsPrivate = info->network && !info->network->hasHostVisibleAddress;
    if (info->ipAddress && addressIsPrivate) {
        rows.append(Row{trDisplayTab("Guest Address (NAT)"), *info->ipAddress, true, std::nullopt});
    } else if (info->ipAddress) {
        Row row{trDisplayTab("IP Address"), *info->ipAddress, true, std::nullopt};
        // Only a real address goes into a command meant for a shell; whatever else the guest
        // reported is offered as plain text alone.
        const QHostAddress address(*info->ipAddress);
        // The guest-address ssh command is skipped when a forwarded port exists, because the SSH
        // row already offers one; a QHostAddress that fails to parse is null.
        if (isLinux && !address.isNull() && !info->sshForwardPort)
            row.secondaryCopy = std::make_pair(trDisplayTab("Copy ssh command"),
                                               GuestSSHEndpoint{*info->ipAddress, std::nullopt}.sshCommand());
        rows.append(row);
    } else if (info->network && !info->sshForwardPort) {
        rows.append(Row{trDisplayTab("IP Address"), info->network->missingAddressHint(), false, std::nullopt});
    }
    return rows;
}

void VMDisplayTabPresenter::startWithDisplay()
{
    if (!m_vm)
        return;
    // The id is copied now so the callback does not read m_vm.
    const QUuid id = m_vm->id();
    // Only a weak copy is captured; once the presenter's m_alive is released it expires, and the
    // callback returns before touching `this`.
    std::weak_ptr<bool> alive = m_alive;
    m_model.startVM([this, alive, id] {
        if (alive.expired())
            return;
        const std::optional<QString> error = m_model.errorMessage();
        // A null or empty error counts as a clean start; an empty m_openDisplay opens nothing.
        if ((!error || error->isEmpty()) && m_openDisplay)
            m_openDisplay(id);
    });
}

void VMDisplayTabPresenter::showDisplay()
{
    if (m_vm && m_openDisplay)
        m_openDisplay(m_vm->id());
}

void VMDisplayTabPresenter::refresh()
{
    m_model.refreshDisplayInfo();
}

} // namespace halvane
