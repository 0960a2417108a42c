/*
 * Supplies the Overview tab of one VM: which cards it shows, the rows of its machine, storage and
 * timeline cards, the Windows disk-reclaim row, the recent agent activity and the start-up switch.
 * The constructor routes changes from the record, its store, the detail view model, the automation
 * server, the activity log and the operation gate into one changed() signal. Each getter derives
 * its result again from those sources through the static derivations, which take plain values.
 * Every getter returns empty once the record is missing or detached from its store.
 */
#include "viewmodels/VMOverviewTabPresenter.h"

#include "core/logging/Logger.h"
#include "engine/qemu/QEMUHostProfile.h"
#include "models/VMRecord.h"
#include "services/automation/MCPServerService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/storage/ModelContext.h"
#include "utilities/ByteCountFormatter.h"
#include "utilities/PluralText.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>
#include <exception>

namespace halvane {

namespace {

// Looks text up under the "VMOverviewTab" context.
QString trOverviewTab(const char *text)
{
    return QCoreApplication::translate("VMOverviewTab", text);
}

const Logger &overviewTabLogger()
{
    static const Logger logger(QStringLiteral("VMOverviewTab"));
    return logger;
}

QString overviewTabMemoryText(qint64 bytes)
{
    // Formats with the Memory count style, which both the memory and the disk size rows use.
    return ByteCountFormatter::string(bytes, ByteCountFormatter::CountStyle::Memory);
}

} // namespace

VMOverviewTabPresenter::VMOverviewTabPresenter(std::shared_ptr<VMRecord> vm, Dependencies dependencies,
                                               QObject *parent)
    : QObject(parent), m_vm(std::move(vm)), m_dependencies(dependencies)
{
    // Missing clock and gate are replaced with the shared instances, so the gate connection at the
    // end of the constructor and the busy test in reclaimRow always have an object.
    if (!m_dependencies.clock)
        m_dependencies.clock = &Clock::system();
    if (!m_dependencies.operationGate)
        m_dependencies.operationGate = &VMOperationGate::shared();
    if (m_vm) {
        connect(m_vm.get(), &VMRecord::changed, this, &VMOverviewTabPresenter::changed);
        // Destruction of the record also redraws the tab, so it can change what it shows.
        connect(m_vm.get(), &QObject::destroyed, this, &VMOverviewTabPresenter::changed);
    }
    // Deleting the record from the library tells only its store.
    ModelContext *store = m_dependencies.modelContext;
    // Without an injected context, the record's own context is used for the deletion signal. Saves
    // in setStartsWithHalvane still use only the injected one.
    if (!store && m_vm)
        store = qobject_cast<ModelContext *>(m_vm->modelContext());
    if (store)
        connect(store, &ModelContext::contentsChanged, this, &VMOverviewTabPresenter::changed);
    if (VMDetailViewModel *model = m_dependencies.viewModel) {
        // These signals cover the reclaim row's progress, notice and error, and the snapshot list
        // that its refusal reason reads.
        for (auto signal : {&VMDetailViewModel::diskReclaimProgressChanged, &VMDetailViewModel::diskReclaimNoticeChanged,
                            &VMDetailViewModel::diskReclaimErrorChanged, &VMDetailViewModel::snapshotsChanged})
            connect(model, signal, this, &VMOverviewTabPresenter::changed);
    }
    if (m_dependencies.mcpServer)
        connect(m_dependencies.mcpServer, &MCPServerService::isEnabledChanged, this, &VMOverviewTabPresenter::changed);
    if (m_dependencies.activityLog)
        connect(m_dependencies.activityLog, &AgentActivityLog::entriesChanged, this, &VMOverviewTabPresenter::changed);
    connect(m_dependencies.operationGate, &VMOperationGate::busyVMIDsChanged, this, &VMOverviewTabPresenter::changed);
}

VMOverviewTabPresenter::~VMOverviewTabPresenter() = default;

bool VMOverviewTabPresenter::isShown() const
{
    // A record deleted from the library stays in memory but is detached. Every getter then returns
    // empty, which hides the tab's content.
    return m_vm && !m_vm->isDetachedFromStore();
}

bool VMOverviewTabPresenter::isServerEnabled() const
{
    return m_dependencies.mcpServer && m_dependencies.mcpServer->isEnabled();
}

QList<VMOverviewTabPresenter::Card> VMOverviewTabPresenter::cards() const
{
    if (!isShown())
        return {};
    return cards(m_vm->osType(), m_vm->isEphemeral(), isServerEnabled(), !activityEntries().isEmpty());
}

QList<VMOverviewTabPresenter::Row> VMOverviewTabPresenter::machineRows() const
{
    if (!isShown())
        return {};
    // An injected test takes precedence; otherwise the host profile decides. The choice sets both
    // the engine name and the engine explanation.
    const bool kvm = m_dependencies.hostHasKvm ? m_dependencies.hostHasKvm() : QEMUHostProfile::kvmAccelerates();
    return machineRows(*m_vm, kvm);
}

QList<VMOverviewTabPresenter::Row> VMOverviewTabPresenter::storageRows() const
{
    return isShown() ? storageRows(*m_vm) : QList<Row>{};
}

QList<VMOverviewTabPresenter::Row> VMOverviewTabPresenter::timelineRows() const
{
    return isShown() ? timelineRows(*m_vm) : QList<Row>{};
}

std::optional<VMOverviewTabPresenter::ReclaimRow> VMOverviewTabPresenter::reclaimRow() const
{
    // The reclaim row exists only for Windows guests.
    if (!isShown() || m_vm->osType() != VMOSType::windows)
        return std::nullopt;
    VMDetailViewModel *model = m_dependencies.viewModel;
    const std::optional<double> progress = model ? model->diskReclaimProgress() : std::nullopt;
    const bool canReclaim = model && model->canReclaimDiskSpace();
    QString reason;
    // A refusal reason is worked out only when there is neither a running compaction nor an offer,
    // which are the only cases where reclaimRow shows it.
    if (!progress && !canReclaim)
        reason = reclaimUnavailableReason(m_vm->isShutDownForEditing(), model && !model->liveSnapshots().isEmpty(),
                                          m_dependencies.operationGate->isBusy(m_vm->id()), m_vm->hasSuspendedState());
    return reclaimRow(progress, canReclaim, reason, model ? model->diskReclaimNotice() : std::nullopt,
                      model ? model->diskReclaimError() : std::nullopt);
}

QList<AgentActivityEntry> VMOverviewTabPresenter::activityEntries() const
{
    if (!isShown() || !m_dependencies.activityLog)
        return {};
    // Entries are looked up by both name and id, then cut to the newest ones.
    return newestEntries(m_dependencies.activityLog->entries(m_vm->name(), m_vm->id()));
}

bool VMOverviewTabPresenter::startsWithHalvane() const
{
    // An unset choice reads as off.
    return m_vm && m_vm->startsWithHalvane().value_or(false);
}

void VMOverviewTabPresenter::setStartsWithHalvane(bool on)
{
    if (!isShown())
        return;
    // The old values are kept so that a failed save can put the record back the way it was.
    const std::optional<bool> previousFlag = m_vm->startsWithHalvane();
    const QDateTime previousUpdate = m_vm->updatedAt();
    m_vm->setStartsWithHalvane(on);
    m_vm->setUpdatedAt(m_dependencies.clock->now());
    // Without a model context, the change stays only in memory and nothing is rolled back.
    if (!m_dependencies.modelContext)
        return;
    try {
        m_dependencies.modelContext->save();
    } catch (const std::exception &error) {
        // Showing a choice the store does not hold would start (or not start) the VM against
        // what the switch says at the next launch.
        m_vm->setStartsWithHalvane(previousFlag);
        m_vm->setUpdatedAt(previousUpdate);
        overviewTabLogger().error(QStringLiteral("Could not store the start-up choice of VM %1: %2")
                                      .arg(m_vm->id().toString(QUuid::WithoutBraces), QString::fromUtf8(error.what())));
        Q_EMIT changed();
    }
}

void VMOverviewTabPresenter::reclaimDiskSpace()
{
    // The row then follows the reclaim through the progress, notice and error signals connected in
    // the constructor.
    if (VMDetailViewModel *model = m_dependencies.viewModel)
        Task<void> reclaiming = model->reclaimDiskSpace();
}

void VMOverviewTabPresenter::cancelReclaim()
{
    if (VMDetailViewModel *model = m_dependencies.viewModel)
        model->cancelDiskReclaim();
}

// --- Derivations ---------------------------------------------------------------------------------

QList<VMOverviewTabPresenter::Card> VMOverviewTabPresenter::cards(VMOSType os, bool isEphemeral, bool serverEnabled,
                                                                  bool hasActivity)
{
    // Five cards are always present, in this order, and the optional ones are appended after them.
    // For example, a non-ephemeral Windows VM with the server on gives machine, storage, network,
    // notes, timeline, startup, windowsGuestTools and sshCredentials.
    QList<Card> result{Card::machine, Card::storage, Card::network, Card::notes, Card::timeline};
    if (!isEphemeral)
        result << Card::startup;
    if (os == VMOSType::windows)
        result << Card::windowsGuestTools;
    if (os == VMOSType::linux)
        result << Card::linuxGuestIdentity;
    if (serverEnabled) {
        // The guest-agent card is for Linux only, while SSH credentials show for any OS once the
        // server is on.
        if (os == VMOSType::linux)
            result << Card::guestAgent;
        result << Card::sshCredentials;
    }
    if (hasActivity)
        result << Card::agentActivity;
    return result;
}

QList<VMOverviewTabPresenter::Row> VMOverviewTabPresenter::machineRows(const VMRecord &vm, bool hostHasKvm)
{
    QList<Row> rows;
    // The OS version label wins; the list display name is only the fallback.
    rows << Row{trOverviewTab("Guest System"), {}, vm.osVersionLabel().value_or(vm.listOSDisplayName()), false};
    rows << Row{trOverviewTab("Processor"), {}, pluralText("VMOverviewTab", "%n core", "%n cores", vm.cpuCount())};
    // The conversion to qint64 happens before the multiplication, so 4096 MB becomes 4294967296
    // bytes instead of overflowing an int.
    rows << Row{trOverviewTab("Memory"), {}, overviewTabMemoryText(qint64(vm.memoryMB()) * 1024 * 1024)};
    rows << Row{trOverviewTab("Disk Size"),
                trOverviewTab("The image is sparse: it grows as the guest writes, up to this ceiling."),
                overviewTabMemoryText(vm.diskSizeBytes())};
    QString engineDetail;
    if (vm.osType() == VMOSType::windows)
        engineDetail = hostHasKvm ? trOverviewTab("Windows guests run on Halvane's built-in engine: QEMU, accelerated "
                                                  "by this computer's KVM.")
                                  : trOverviewTab("Windows guests run on Halvane's built-in engine: QEMU, emulating "
                                                  "the ARM64 processor because this computer has no KVM for it.");
    else
        engineDetail = hostHasKvm ? trOverviewTab("Runs on QEMU, accelerated by this computer's KVM.")
                                  : trOverviewTab("Runs on QEMU, emulating the ARM64 processor because this computer "
                                                  "has no KVM for it. Expect it to be slower than on ARM64 hardware.");
    rows << Row{trOverviewTab("Engine"), engineDetail, engineName(hostHasKvm)};
    // Image Source appears only when it is set and non-empty. Installer ISO appears only for a
    // path that is not blank after trimming.
    if (vm.imageSource() && !vm.imageSource()->isEmpty())
        rows << Row{trOverviewTab("Image Source"), {}, *vm.imageSource()};
    if (vm.pendingInstallerImagePath() && !vm.pendingInstallerImagePath()->trimmed().isEmpty())
        rows << Row{trOverviewTab("Installer ISO"),
                    trOverviewTab("Mounted on every boot until you mark the installation complete."),
                    *vm.pendingInstallerImagePath(), true, true};
    return rows;
}

QList<VMOverviewTabPresenter::Row> VMOverviewTabPresenter::storageRows(const VMRecord &vm)
{
    QList<Row> rows;
    rows << Row{trOverviewTab("Location"), {}, vm.vmPath(), false, true};
    // Mounted images and USB devices are shown as counts and left out when there are none.
    if (vm.mountedImages() && !vm.mountedImages()->isEmpty())
        rows << Row{trOverviewTab("Mounted Images"), trOverviewTab("Attached read-only when the guest starts."),
                    QString::number(vm.mountedImages()->size())};
    if (vm.usbStorageDevices() && !vm.usbStorageDevices()->isEmpty())
        rows << Row{trOverviewTab("USB Storage"), {}, QString::number(vm.usbStorageDevices()->size())};
    return rows;
}

QList<VMOverviewTabPresenter::Row> VMOverviewTabPresenter::timelineRows(const VMRecord &vm)
{
    QList<Row> rows;
    rows << Row{trOverviewTab("Created"), {}, formattedDate(vm.createdAt()), false};
    rows << Row{trOverviewTab("Last Updated"), {}, formattedDate(vm.updatedAt())};
    // A VM that has never been launched has no Last Launched row.
    if (vm.lastLaunchedAt())
        rows << Row{trOverviewTab("Last Launched"), {}, formattedDate(*vm.lastLaunchedAt())};
    return rows;
}

QString VMOverviewTabPresenter::engineName(bool hostHasKvm)
{
    return hostHasKvm ? trOverviewTab("QEMU with KVM") : trOverviewTab("QEMU, emulated");
}

QString VMOverviewTabPresenter::reclaimUnavailableReason(bool isShutDownForEditing, bool hasLiveSnapshots, bool isBusy,
                                                         bool hasSuspendedState)
{
    // The first true condition gives the reason, so a running VM that also has snapshots is told
    // to shut down first. When all conditions are false, the generic text remains.
    if (!isShutDownForEditing)
        return trOverviewTab("Shut down the VM before reclaiming disk space.");
    if (hasLiveSnapshots)
        return trOverviewTab("Delete the snapshots before reclaiming disk space.");
    if (isBusy)
        return trOverviewTab("Wait for the current operation on this VM to finish.");
    if (hasSuspendedState)
        return trOverviewTab("Discard the suspended state before reclaiming disk space.");
    return trOverviewTab("This build cannot reclaim disk space.");
}

VMOverviewTabPresenter::ReclaimRow VMOverviewTabPresenter::reclaimRow(const std::optional<double> &progress,
                                                                      bool canReclaim, const QString &unavailableReason,
                                                                      const std::optional<QString> &notice,
                                                                      const std::optional<QString> &error)
{
    ReclaimRow row;
    row.notice = notice;
    row.error = error;
    // A running compaction takes precedence over the offer. The notice and error are passed
    // through in every state.
    if (progress) {
        row.state = ReclaimRow::State::compacting;
        row.detail = trOverviewTab("Compacting the disk. Keep the VM shut down until this finishes.");
        row.progress = *progress;
        row.percentText = percentText(*progress);
    } else if (canReclaim) {
        row.state = ReclaimRow::State::offer;
        row.detail = trOverviewTab("Frees host space taken by files deleted inside Windows. The VM must be shut down.");
    } else {
        row.state = ReclaimRow::State::refuse;
        row.detail = unavailableReason;
    }
    return row;
}

QString VMOverviewTabPresenter::percentText(double fraction)
{
    // The value is truncated, not rounded, so 0.999 shows "99%" and only a finished compaction
    // shows "100%".
    return QString::number(qint64(std::trunc(fraction * 100))) + QLatin1Char('%');
}

QString VMOverviewTabPresenter::formattedDate(const QDateTime &date)
{
    // Qt has no medium date style: the locale's long date without the weekday and with the
    // abbreviated month name ("Jan 5, 2026"), then the short time.
    const QLocale locale;
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    // The pattern removes four d's and the punctuation up to the next date field. For example,
    // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy", and then "MMM d, yyyy" after the month is
    // shortened.
    static const QRegularExpression weekday(QStringLiteral("d{4}[^dMy]*"));
    dateFormat.remove(weekday);
    dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // The time is converted to local time before formatting, so the date and time match the user's
    // clock.
    const QDateTime local = date.toLocalTime();
    return locale.toString(local.date(), dateFormat.trimmed()) + QStringLiteral(", ")
           + locale.toString(local.time(), QLocale::ShortFormat);
}

QList<AgentActivityEntry> VMOverviewTabPresenter::newestEntries(QList<AgentActivityEntry> entriesNewestFirst)
{
    // The input is expected newest first, so cutting the list keeps the newest
    // maximumActivityEntries entries.
    if (entriesNewestFirst.size() > maximumActivityEntries)
        entriesNewestFirst.resize(maximumActivityEntries);
    return entriesNewestFirst;
}

} // namespace halvane
