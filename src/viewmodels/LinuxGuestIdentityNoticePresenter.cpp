/*
 * Decides whether the identity notice shows by running an asynchronous check: optionally reload
 * the VM's configuration, look for the identity-reset marker in the bundle on a background thread,
 * then set the shown flag from both results. Each new VM or status change cancels the running
 * check task and starts another. The task holds only a QPointer to the presenter, so a result that
 * comes in after destruction is dropped. copyCommand and dismiss are the user's actions, and
 * changed() reports each visible change.
 */
#include "viewmodels/LinuxGuestIdentityNoticePresenter.h"

#include "core/async/Future.h"
#include "engine/VMBundle.h"
#include "models/VMRecord.h"
#include "services/guest/GuestIdentityReset.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace halvane {

LinuxGuestIdentityNoticePresenter::LinuxGuestIdentityNoticePresenter(VMDetailViewModel *viewModel,
                                                                     Dependencies dependencies, QObject *parent)
    : QObject(parent), m_viewModel(viewModel), m_dependencies(std::move(dependencies))
{
    // Without a view model no VM is set and the notice stays hidden until setVM.
    if (viewModel)
        setVM(viewModel->vm());
}

LinuxGuestIdentityNoticePresenter::~LinuxGuestIdentityNoticePresenter()
{
    // The check still running is cancelled; runCheck also tests its QPointer before touching the
    // presenter.
    if (m_check)
        m_check->cancel();
}

void LinuxGuestIdentityNoticePresenter::setVM(std::shared_ptr<VMRecord> vm)
{
    // Drops the previous record's hook, so status changes of a VM no longer shown start no checks.
    disconnect(m_recordConnection);
    m_vm = std::move(vm);
    if (m_vm) {
        m_recordConnection = connect(m_vm.get(), &VMRecord::changed, this, [this](VMRecord::Field field) {
            // Only status changes start a new check; other field changes are ignored.
            if (field == VMRecord::Field::status)
                check();
        });
    }
    check();
}

void LinuxGuestIdentityNoticePresenter::check()
{
    if (m_check)
        m_check->cancel();
    // At most one check task is kept alive at a time.
    m_check.reset();
    if (!m_vm) {
        setShown(false);
        return;
    }
    std::function<Task<std::optional<HalvaneVMConfig>>()> reload = m_dependencies.reloadConfig;
    // An injected reload wins; otherwise the detail model's reload is wrapped with a QPointer.
    // With neither, no configuration is read and the notice cannot show.
    if (!reload && m_viewModel) {
        QPointer<VMDetailViewModel> model = m_viewModel;
        reload = [model] { return reloadFrom(model); };
    }
    // vm is handed over as a shared_ptr copy, so the record stays alive for the whole task.
    m_check = std::make_unique<Task<void>>(runCheck(QPointer(this), m_vm, std::move(reload)));
}

bool LinuxGuestIdentityNoticePresenter::isChecking() const
{
    return m_check && !m_check->isDone();
}

Task<void> LinuxGuestIdentityNoticePresenter::runCheck(QPointer<LinuxGuestIdentityNoticePresenter> self,
                                                       std::shared_ptr<VMRecord> vm,
                                                       std::function<Task<std::optional<HalvaneVMConfig>>()> reload)
{
    std::optional<HalvaneVMConfig> config;
    // Without a reload, config stays nullopt and shows() returns false whatever the marker says.
    if (reload)
        config = co_await reload();
    const QString bundlePath = vm->vmPath();
    // The file test runs off the GUI thread; the path is captured by value, so the task needs no
    // member of the presenter.
    QFuture<bool> probe =
        runInBackground([bundlePath] { return QFileInfo::exists(GuestIdentityReset::markerPath(VMBundle(bundlePath))); });
    const bool markerExists = co_await probe;
    // self is null if the presenter was destroyed while the task was waiting.
    if (self)
        self->setShown(shows(markerExists, config));
}

Task<std::optional<HalvaneVMConfig>> LinuxGuestIdentityNoticePresenter::reloadFrom(QPointer<VMDetailViewModel> model)
{
    if (!model)
        co_return std::nullopt;
    std::optional<HalvaneVMConfig> config = co_await model->reloadConfigSnapshot();
    co_return config;
}

void LinuxGuestIdentityNoticePresenter::setShown(bool shown)
{
    if (m_isShown == shown)
        return;
    m_isShown = shown;
    Q_EMIT changed();
}

QString LinuxGuestIdentityNoticePresenter::copyButtonTitle() const
{
    return m_didCopy ? QCoreApplication::translate("LinuxGuestIdentityNotice", "Copied")
                     : QCoreApplication::translate("LinuxGuestIdentityNotice", "Copy");
}

void LinuxGuestIdentityNoticePresenter::copyCommand()
{
    // With no clipboard nothing is copied, yet the button still turns to "Copied".
    if (m_dependencies.clipboard)
        m_dependencies.clipboard->replaceWithPlainText(resetCommand());
    if (!m_didCopy) {
        m_didCopy = true;
        Q_EMIT changed();
    }
}

void LinuxGuestIdentityNoticePresenter::dismiss()
{
    // Without a VM nothing is removed, but the notice is still hidden.
    if (m_vm)
        GuestIdentityReset::clear(VMBundle(m_vm->vmPath()));
    setShown(false);
}

QString LinuxGuestIdentityNoticePresenter::resetCommand()
{
    return QStringLiteral("sudo rm -f /etc/machine-id /run/systemd/netif/leases/* && sudo systemd-machine-id-setup "
                          "&& sudo systemctl restart systemd-networkd");
}

bool LinuxGuestIdentityNoticePresenter::shows(bool markerExists, const std::optional<HalvaneVMConfig> &config)
{
    // Example: marker present, Linux guest, agent setting unset gives true, because an unset agent
    // counts as off; a missing config, another OS or an agent that is on gives false.
    return markerExists && config && config->os == VMOSType::linux && !config->linuxGuestAgent.value_or(false);
}

} // namespace halvane
