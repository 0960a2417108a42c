/*
 * Decides what the shared-folders status card of a Windows VM shows. It gathers inputs from the VM
 * record, the guest file server registry, a configuration snapshot and a clock ticking every
 * tickInterval. It then hands them to the static content(), which picks one state by priority.
 * Configuration reads start when the record's status or update time changes, and a shared
 * generation counter lets only the latest read publish. Every input change ends in changed(), and
 * restart() and copyAddress() act through injected callbacks.
 */
#include "viewmodels/WindowsSharesStatusCardPresenter.h"

#include "models/VMRecord.h"
#include "services/storage/ModelContext.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>
#include <QPointer>

namespace halvane {

namespace {

QString trSharesStatusCard(const char *text)
{
    return QCoreApplication::translate("WindowsSharesStatusCard", text);
}

// The reference date of the reload key (2001-01-01 UTC).
const QDateTime &sharesStatusCardReferenceDate()
{
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return reference;
}

// Publishes the read only if the presenter still exists and no later read has started. The counter
// is held through a shared pointer, so checking it stays valid after the presenter is gone.
Task<void> sharesStatusCardReload(QPointer<WindowsSharesStatusCardPresenter> presenter,
                                  std::function<Task<std::optional<HalvaneVMConfig>>()> reload,
                                  std::shared_ptr<quint64> generation, quint64 started,
                                  std::function<void(std::optional<HalvaneVMConfig>)> publish)
{
    std::optional<HalvaneVMConfig> config = co_await reload();
    if (presenter && *generation == started)
        publish(std::move(config));
}

// An already finished read with no configuration, used once the detail model is gone.
Task<std::optional<HalvaneVMConfig>> sharesStatusCardNoConfig()
{
    co_return std::nullopt;
}

} // namespace

WindowsSharesStatusCardPresenter::WindowsSharesStatusCardPresenter(std::shared_ptr<VMRecord> vm,
                                                                   VMDetailViewModel *viewModel,
                                                                   Dependencies dependencies, QObject *parent)
    : QObject(parent), m_vm(std::move(vm)), m_viewModel(viewModel), m_dependencies(std::move(dependencies))
{
    // Null dependencies fall back to the shared registry, the system clock, and the detail model's
    // reload, power state and restart request. copyText has no fallback, so copyAddress() does
    // nothing without it.
    if (!m_dependencies.registry)
        m_dependencies.registry = &GuestFileServerRegistry::shared();
    if (!m_dependencies.clock)
        m_dependencies.clock = &Clock::system();
    // Every fallback captures a guarded pointer. Once the detail model is destroyed, the reload
    // yields no configuration, isPerformingPowerAction returns false and the restart request does
    // nothing.
    QPointer<VMDetailViewModel> model(m_viewModel);
    if (!m_dependencies.reloadConfig)
        m_dependencies.reloadConfig = [model]() -> Task<std::optional<HalvaneVMConfig>> {
            return model ? model->reloadConfigSnapshot() : sharesStatusCardNoConfig();
        };
    if (!m_dependencies.isPerformingPowerAction)
        m_dependencies.isPerformingPowerAction = [model] { return model && model->isPerformingPowerAction(); };
    if (!m_dependencies.requestRestart)
        m_dependencies.requestRestart = [model] {
            if (model)
                model->requestPowerAction(VMPowerAction::restart);
        };

    // m_now is read here and again on each tick, so the setup hint can appear while nothing else
    // changes.
    m_now = m_dependencies.clock->now();
    m_tick = m_dependencies.clock->schedule(tickInterval, Clock::Repeat::Repeating, [this] {
        m_now = m_dependencies.clock->now();
        Q_EMIT changed();
    });
    connect(m_dependencies.registry, &GuestFileServerRegistry::statusesChanged, this,
            &WindowsSharesStatusCardPresenter::changed);
    connect(m_dependencies.registry, &GuestFileServerRegistry::contactsChanged, this,
            &WindowsSharesStatusCardPresenter::changed);
    if (m_viewModel) {
        // With a detail model, the snapshot it publishes is the card's configuration.
        m_config = m_viewModel->configSnapshot();
        connect(m_viewModel, &VMDetailViewModel::configSnapshotChanged, this, [this] {
            m_config = m_viewModel->configSnapshot();
            Q_EMIT changed();
        });
        // The activity registry's changes come through here.
        connect(m_viewModel, &VMDetailViewModel::aboutToChange, this, &WindowsSharesStatusCardPresenter::changed,
                Qt::QueuedConnection);
    }
    if (m_vm) {
        connect(m_vm.get(), &VMRecord::changed, this, [this] {
            reloadIfKeyChanged();
            Q_EMIT changed();
        });
        connect(m_vm.get(), &QObject::destroyed, this, &WindowsSharesStatusCardPresenter::changed);
        // Deleting the record from the library tells only its store.
        if (auto *store = qobject_cast<ModelContext *>(m_vm->modelContext()))
            connect(store, &ModelContext::contentsChanged, this, &WindowsSharesStatusCardPresenter::changed);
    }
    // Starts the first read when the card is shown. m_reloads is still zero, so the read runs
    // whatever the key.
    reloadIfKeyChanged();
}

WindowsSharesStatusCardPresenter::~WindowsSharesStatusCardPresenter()
{
    // Moving the shared generation on keeps a read still running from publishing afterwards.
    ++*m_reloadGeneration;
}

bool WindowsSharesStatusCardPresenter::isShown() const
{
    // A record detached from its store no longer shows the card and starts no reads.
    return m_vm && !m_vm->isDetachedFromStore();
}

QString WindowsSharesStatusCardPresenter::reloadKey() const
{
    if (!m_vm)
        return {};
    // Joins the status's raw value with the whole seconds from a fixed reference to the last
    // update. A status change, or an update in a different second, starts a new read. Two updates
    // within the same second share a key.
    const qint64 seconds = sharesStatusCardReferenceDate().secsTo(m_vm->updatedAt());
    return rawValue(m_vm->status()) + QLatin1Char('-') + QString::number(seconds);
}

void WindowsSharesStatusCardPresenter::reloadIfKeyChanged()
{
    if (!isShown())
        return;
    const QString key = reloadKey();
    // The first read always runs; later reads run only on a new key.
    if (key == m_reloadKey && m_reloads > 0)
        return;
    m_reloadKey = key;
    ++m_reloads;
    // Each read takes a new generation number. A read that finishes after a newer one started
    // finds the counter moved on, and its result is dropped.
    const quint64 started = ++*m_reloadGeneration;
    Task<void> reloading = sharesStatusCardReload(
        QPointer<WindowsSharesStatusCardPresenter>(this), m_dependencies.reloadConfig, m_reloadGeneration, started,
        [this](std::optional<HalvaneVMConfig> config) {
            // With a detail model the card follows its published snapshot (set by this read).
            if (!m_viewModel)
                m_config = std::move(config);
            else
                m_config = m_viewModel->configSnapshot();
            Q_EMIT changed();
        });
}

bool WindowsSharesStatusCardPresenter::isEnabled() const
{
    return isEnabled(m_config);
}

bool WindowsSharesStatusCardPresenter::needsRestart() const
{
    // A running VM with shared folders but no file server status started before the folders were
    // set up. A VM that is not running never needs a restart.
    return m_vm && m_vm->status() == VMStatus::running && !m_vm->sharedFolders().isEmpty()
           && !m_dependencies.registry->status(m_vm->id());
}

bool WindowsSharesStatusCardPresenter::shouldSuggestGuestSetup() const
{
    return m_vm && shouldSuggestGuestSetup(m_dependencies.registry->contact(m_vm->id()), m_now);
}

WindowsSharesStatusCardPresenter::Content WindowsSharesStatusCardPresenter::content() const
{
    if (!m_vm)
        return {};
    return content(isEnabled(), m_dependencies.registry->status(m_vm->id()), needsRestart(),
                   !m_vm->sharedFolders().isEmpty(), shouldSuggestGuestSetup(), m_vm->hasPendingInstallerImage());
}

bool WindowsSharesStatusCardPresenter::canRestart() const
{
    return !m_dependencies.isPerformingPowerAction();
}

void WindowsSharesStatusCardPresenter::restart()
{
    if (canRestart())
        m_dependencies.requestRestart();
}

void WindowsSharesStatusCardPresenter::copyAddress()
{
    const Content shown = content();
    // Only the running state sets an address, so nothing is copied in any other state.
    if (shown.state == State::running && m_dependencies.copyText)
        m_dependencies.copyText(shown.address);
}

bool WindowsSharesStatusCardPresenter::isEnabled(const std::optional<HalvaneVMConfig> &config)
{
    // No configuration read yet counts as enabled. Otherwise only a Windows configuration counts,
    // and an absent shares section means on.
    if (!config)
        return true;
    return config->os == VMOSType::windows && (!config->windowsShares || config->windowsShares->enabled);
}

bool WindowsSharesStatusCardPresenter::shouldSuggestGuestSetup(const std::optional<GuestContact> &contact,
                                                               const QDateTime &now)
{
    // The hint appears once the guest has been waiting for setupHintSeconds or longer. Other
    // contact kinds never show it.
    return contact && contact->kind == GuestContact::Kind::waiting && contact->since.secsTo(now) >= setupHintSeconds;
}

WindowsSharesStatusCardPresenter::Content
WindowsSharesStatusCardPresenter::content(bool isEnabled, const std::optional<GuestFileServerStatus> &status,
                                          bool needsRestart, bool hasSharedFolders, bool suggestsGuestSetup,
                                          bool installerAttached)
{
    Content shown;
    // The first matching case wins: switched off, a failed server, a running server, the
    // installer, a needed restart, folders waiting for the VM, then no folders. A failed status
    // therefore shows even when a restart would also be needed.
    if (!isEnabled) {
        shown.state = State::switchedOff;
        shown.text = trSharesStatusCard("Folder sharing is switched off in this VM's config.json.");
        shown.symbol = QStringLiteral("xmark.circle");
    } else if (status && status->kind == GuestFileServerStatus::Kind::failed) {
        shown.state = State::failed;
        shown.text = trSharesStatusCard("Folder sharing could not start: %1").arg(status->message);
        shown.symbol = QStringLiteral("exclamationmark.triangle");
    } else if (status) {
        shown.state = State::running;
        shown.text = trSharesStatusCard("Sharing is running. Run Connect-Halvane-Shares from the HALVANE drive "
                                        "inside Windows to connect it as drive Z.");
        shown.symbol = QStringLiteral("checkmark.circle");
        shown.showsSetupHint = suggestsGuestSetup;
        shown.address = status->url;
        // Shown only when the server bound a port other than its preferred one.
        if (status->port != status->preferredPort)
            shown.portNotice = trSharesStatusCard("The usual port was busy, so this session uses port %1. Reconnect "
                                                  "inside Windows if the drive is missing.")
                                   .arg(qint64(status->port));
        if (!status->skippedShares.isEmpty())
            shown.skippedNotice = trSharesStatusCard("Skipped folders with names Windows cannot use: %1")
                                      .arg(status->skippedShares.join(QStringLiteral(", ")));
    } else if (installerAttached && hasSharedFolders) {
        // The engine starts no share server for a boot from the installer.
        shown.state = State::waitsForInstall;
        shown.text = trSharesStatusCard("Folder sharing starts after Complete Install: Windows gets no shared "
                                        "folders while its installer is attached.");
        shown.symbol = QStringLiteral("info.circle");
    } else if (needsRestart) {
        shown.state = State::needsRestart;
        shown.text = trSharesStatusCard(
            "This VM started before these shared folders were set up, so Windows cannot see them yet.");
        shown.symbol = QStringLiteral("arrow.clockwise.circle");
    } else if (hasSharedFolders) {
        shown.state = State::startsWithVM;
        shown.text = trSharesStatusCard("Folder sharing starts with the VM.");
        shown.symbol = QStringLiteral("info.circle");
    } else {
        shown.state = State::noFolders;
        shown.text = trSharesStatusCard(
            "Folder sharing is on, but this VM has no shared folders yet, so no drive will appear in Windows.");
        shown.symbol = QStringLiteral("folder.badge.questionmark");
    }
    return shown;
}

} // namespace halvane
