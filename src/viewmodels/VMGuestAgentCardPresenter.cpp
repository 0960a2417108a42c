/*
 * Keeps the guest agent card in step with the detail view model and the VM record, and runs the
 * card's own re-ask timer. The constructor connects four view model signals and the shared
 * first-answer signal, and setVM hooks the record's changed signal. Every change goes through
 * updateReask, which arms a one-shot clock timer or drops it to match wantsAnswer(). When the
 * timer fires it queues askQuietly; that marks an ask under way, runs a quiet probe, then clears
 * the mark and re-arms. The status and text getters read view model state on each call, and
 * asynchronous callbacks hold the card only through a QPointer.
 */
#include "viewmodels/VMGuestAgentCardPresenter.h"

#include "engine/vsock/GuestAgentAnswers.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentInstaller.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Every string of the card shares the "VMGuestAgentCard" translation context.
QString trGuestAgentCard(const char *text)
{
    return QCoreApplication::translate("VMGuestAgentCard", text);
}

// A null model at entry returns without calling `done`, so m_didAttachDisc stays as it was.
Task<void> guestAgentCardAttach(QPointer<VMGuestAgentCardPresenter> self, QPointer<VMDetailViewModel> model,
                                std::function<void(bool)> done)
{
    if (!model)
        co_return;
    const bool attached = co_await model->attachGuestAgentDisc();
    if (self)
        done(attached);
}

// One quiet ask of the card's own; `done` runs once it has ended, unless the card is gone.
Task<void> guestAgentCardAsk(QPointer<VMGuestAgentCardPresenter> self, QPointer<VMDetailViewModel> model,
                             std::function<void()> done)
{
    // Unlike the attach, a missing model still reaches `done`, so the card's m_asking flag is
    // always cleared while the card lives.
    if (model) {
        Task<void> probing = model->probeGuestAgent(VMDetailViewModel::ProbeMode::quiet);
        co_await probing;
    }
    // `done` runs only while the card exists, which lets the callback use `self` directly.
    if (self)
        done();
}

} // namespace

VMGuestAgentCardPresenter::VMGuestAgentCardPresenter(VMDetailViewModel *viewModel, Dependencies dependencies,
                                                     QObject *parent)
    : QObject(parent), m_viewModel(viewModel), m_dependencies(dependencies)
{
    // With a clock always set here, later schedule calls need no null check.
    if (!m_dependencies.clock)
        m_dependencies.clock = &Clock::system();
    if (viewModel) {
        // All four signals lead to the same handler, which re-evaluates the timer and tells the
        // view to redraw.
        for (auto signal : {&VMDetailViewModel::guestAgentInfoChanged, &VMDetailViewModel::guestAgentProblemChanged,
                            &VMDetailViewModel::isProbingGuestAgentChanged,
                            &VMDetailViewModel::isInstallingGuestAgentChanged})
            connect(viewModel, signal, this, &VMGuestAgentCardPresenter::viewModelChanged);
        // The card starts on the view model's current record; with no view model it has no VM
        // until setVM is called.
        setVM(viewModel->vm());
    }
    // Queued: the answer is noted inside the exchange that heard it, and the card then asks the
    // agent itself.
    connect(&GuestAgentAnswers::shared(), &GuestAgentAnswers::firstAnswer, this,
            &VMGuestAgentCardPresenter::agentAnswered, Qt::QueuedConnection);
}

VMGuestAgentCardPresenter::~VMGuestAgentCardPresenter() = default;

void VMGuestAgentCardPresenter::setVM(std::shared_ptr<VMRecord> vm)
{
    // The old record's connection is dropped first so its changes no longer reach recordChanged.
    disconnect(m_recordConnection);
    m_vm = std::move(vm);
    // The status is set to the current one so that only a later change of it triggers a probe.
    m_probedStatus.reset();
    if (m_vm) {
        m_probedStatus = m_vm->status();
        m_recordConnection = connect(m_vm.get(), &VMRecord::changed, this, &VMGuestAgentCardPresenter::recordChanged);
    }
    // The next ask is for this VM, a full interval from now.
    m_reask.reset();
    updateReask();
    Q_EMIT changed();
}

void VMGuestAgentCardPresenter::recordChanged()
{
    // A start, stop, pause, resume or suspend makes the last answer stale: ask again.
    if (m_vm && m_probedStatus != m_vm->status()) {
        // The status is stored before probing so a change heard during the probe compares against
        // the new value.
        m_probedStatus = m_vm->status();
        probe();
    }
    updateReask();
    Q_EMIT changed();
}

void VMGuestAgentCardPresenter::viewModelChanged()
{
    updateReask();
    Q_EMIT changed();
}

void VMGuestAgentCardPresenter::setShown(bool shown)
{
    // A repeated value returns early and leaves the timer alone.
    if (m_shown == shown)
        return;
    m_shown = shown;
    updateReask();
}

bool VMGuestAgentCardPresenter::wantsAnswer() const
{
    // A present guestAgentInfo means the agent has already answered, so the card stops asking;
    // m_asking keeps a second ask from starting while one runs.
    return m_shown && vmRuns() && m_viewModel && !m_viewModel->isProbingGuestAgent()
           && !m_viewModel->guestAgentInfo() && !m_asking;
}

void VMGuestAgentCardPresenter::updateReask()
{
    // Any failed condition, such as the card being hidden or the VM being stopped, cancels a
    // pending ask.
    if (!wantsAnswer()) {
        m_reask.reset();
        return;
    }
    // An armed timer is kept as it is, so repeated change signals do not push the next ask further
    // out.
    if (m_reask)
        return;
    QPointer<VMGuestAgentCardPresenter> self(this);
    // One-shot: after reaskInterval (5000 ms) the ask is queued; the card is captured as a
    // QPointer and checked before use.
    m_reask = m_dependencies.clock->schedule(reaskInterval, Clock::Repeat::Once, [self] {
        // Not inside the timer's own call: the ask replaces the timer.
        if (self)
            QMetaObject::invokeMethod(self.data(), &VMGuestAgentCardPresenter::askQuietly, Qt::QueuedConnection);
    });
}

void VMGuestAgentCardPresenter::askQuietly()
{
    // The timer is dropped first so that updateReask can arm a new one later; with m_reask still
    // set, it would return early.
    m_reask.reset();
    if (!wantsAnswer())
        return;
    // While m_asking is set, wantsAnswer() is false and no timer runs; the callback clears it and
    // re-arms, so with a silent agent the next ask comes 5000 ms after this one ends.
    m_asking = true;
    QPointer<VMGuestAgentCardPresenter> self(this);
    (void)guestAgentCardAsk(self, m_viewModel, [self] {
        self->m_asking = false;
        self->updateReask();
    });
}

// The connection is queued, so this runs after the exchange that heard the answer has finished.
void VMGuestAgentCardPresenter::agentAnswered(const QUuid &id)
{
    // Something else reached the agent: the card need not wait for its next ask.
    if (!m_vm || m_vm->id() != id)
        return;
    // The pending timer is replaced by an immediate ask; askQuietly still checks wantsAnswer(), so
    // a hidden card or an ask already under way does nothing.
    m_reask.reset();
    askQuietly();
}

bool VMGuestAgentCardPresenter::vmRuns() const
{
    return m_vm && m_vm->status() == VMStatus::running;
}

VMGuestAgentCardPresenter::StatusKind VMGuestAgentCardPresenter::statusKind() const
{
    // Probing outranks connected, and connected also requires a running VM.
    if (m_viewModel && m_viewModel->isProbingGuestAgent())
        return StatusKind::probing;
    if (m_viewModel && m_viewModel->guestAgentInfo() && vmRuns())
        return StatusKind::connected;
    return StatusKind::unreachable;
}

QString VMGuestAgentCardPresenter::detailsLine() const
{
    // Connected implies that m_viewModel and its guestAgentInfo exist, so the dereference holds.
    return statusKind() == StatusKind::connected ? detailsLine(*m_viewModel->guestAgentInfo()) : QString();
}

QString VMGuestAgentCardPresenter::warning() const
{
    return statusKind() == StatusKind::connected ? warning(*m_viewModel->guestAgentInfo()) : QString();
}

QString VMGuestAgentCardPresenter::problem() const
{
    // The view model's own problem wins; otherwise a reason is derived from the record.
    if (m_viewModel && m_viewModel->guestAgentProblem())
        return *m_viewModel->guestAgentProblem();
    // An answer heard while the VM ran, before the view model has asked again.
    if (m_vm)
        if (const std::optional<QString> reason = VMDetailViewModel::guestAgentUnreachableReason(*m_vm))
            return *reason;
    return {};
}

bool VMGuestAgentCardPresenter::showsInstallOptions() const
{
    // Options are hidden only when the card is connected to an agent of version 6 or later; an
    // agent of version 5, or a VM that does not run, shows them.
    return !isCurrent(statusKind() == StatusKind::connected ? m_viewModel->guestAgentInfo() : std::nullopt);
}

bool VMGuestAgentCardPresenter::showsSSHOption() const
{
    return showsInstallOptions() && offersSSH(m_vm.get());
}

bool VMGuestAgentCardPresenter::canCheckAgain() const
{
    return !(m_viewModel && m_viewModel->isProbingGuestAgent());
}

bool VMGuestAgentCardPresenter::canInstallOverSSH() const
{
    return !isInstalling();
}

bool VMGuestAgentCardPresenter::isInstalling() const
{
    return m_viewModel && m_viewModel->isInstallingGuestAgent();
}

bool VMGuestAgentCardPresenter::hasDisc() const
{
    return m_viewModel && m_viewModel->hasGuestAgentDisc();
}

void VMGuestAgentCardPresenter::probe()
{
    // A default-mode probe whose returned task is discarded.
    if (m_viewModel)
        (void)m_viewModel->probeGuestAgent();
}

void VMGuestAgentCardPresenter::copyCommands()
{
    // Without a clipboard nothing is copied, but the confirmation flag is still set.
    if (m_dependencies.clipboard)
        m_dependencies.clipboard->replaceWithPlainText(commands());
    m_didCopyCommands = true;
    QPointer<VMGuestAgentCardPresenter> self(this);
    // Each click adds its own timer to the vector; each timer clears the flag confirmationDuration
    // (2000 ms) after its own click.
    m_copyResets.push_back(m_dependencies.clock->schedule(confirmationDuration, Clock::Repeat::Once, [self] {
        if (!self)
            return;
        self->m_didCopyCommands = false;
        Q_EMIT self->changed();
    }));
    Q_EMIT changed();
}

void VMGuestAgentCardPresenter::attachDisc()
{
    QPointer<VMGuestAgentCardPresenter> self(this);
    (void)guestAgentCardAttach(self, m_viewModel, [self](bool attached) {
        self->m_didAttachDisc = attached;
        Q_EMIT self->changed();
    });
}

void VMGuestAgentCardPresenter::removeDisc()
{
    // The flag is cleared even when there is no view model.
    if (m_viewModel)
        m_viewModel->detachGuestAgentDisc();
    m_didAttachDisc = false;
    Q_EMIT changed();
}

void VMGuestAgentCardPresenter::installOverSSH()
{
    if (m_viewModel)
        (void)m_viewModel->installGuestAgentOverSSH();
}

bool VMGuestAgentCardPresenter::isCurrent(const std::optional<GuestAgentInfo> &info)
{
    // No info gives false; otherwise the version must reach firstSteadyAgentVersion (6).
    return info && info->agentVersion >= firstSteadyAgentVersion;
}

QString VMGuestAgentCardPresenter::detailsLine(const GuestAgentInfo &info)
{
    // Example: os "Linux", Python "3.12" and agent 6 give "Linux · Python 3.12 · agent 6".
    return info.os + QStringLiteral(" \u00B7 Python ") + info.pythonVersion + QStringLiteral(" \u00B7 agent ")
           + QString::number(info.agentVersion);
}

QString VMGuestAgentCardPresenter::warning(const GuestAgentInfo &info)
{
    // The checks run in order: versions up to 3 get the first text, 4 and 5 the second, and 6 or
    // later without a screenshot tool the third; otherwise the result is empty.
    if (info.agentVersion <= 3)
        return trGuestAgentCard("This guest has an older agent. Install it again from the options below to pick up "
                                "newer features, including screenshots of guests with no desktop installed.");
    if (info.agentVersion < firstSteadyAgentVersion)
        return trGuestAgentCard("This guest has an older agent, which can miss a request sent right after another "
                                "one. Install it again from the options below.");
    if (!info.screenshotTool)
        return trGuestAgentCard("Screenshots are not available in this guest: it has no screenshot tool and no "
                                "readable kernel framebuffer. Install grim (Wayland) or scrot (X11) to enable them.");
    return {};
}

bool VMGuestAgentCardPresenter::offersSSH(const VMRecord *vm)
{
    // A username that is present but empty does not count.
    return vm && vm->sshUsername() && !vm->sshUsername()->isEmpty();
}

QString VMGuestAgentCardPresenter::commands()
{
    return GuestAgentInstaller::sharedFolderInstructions();
}

} // namespace halvane
