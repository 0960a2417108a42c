/*
 * Three independent fakes stand in for the VM service, the snapshot service and the guest agent; a
 * test fills their public tables before it drives the handler and reads their public call logs
 * afterwards. The VM fake's status changes land on the same shared VMRecord objects the test put
 * in `list`, so a snapshot restore sees a VM that an earlier stop left stopped. Each logged
 * operation appends to `calls` before it checks for an injected failure, so a failed attempt still
 * shows in the log.
 */
#pragma once

// What the automation handler reads of the VM and snapshot services, as plain tables a test
// fills: the VM list, each running VM's display information, each VM's snapshots. The power,
// creation and snapshot operations the tools call change those tables the way the real
// services do, record each call and throw an injected error when a test sets one. Every
// operation the handler must not call throws, so a stray call fails the test.

#include "models/HalvaneError.h"
#include "models/VMDisplayInfo.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/guest/GuestAgentServiceProtocol.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"

#include <QDateTime>
#include <QHash>
#include <QList>

#include <algorithm>
#include <deque>
#include <functional>
#include <variant>

#include <stdexcept>

namespace halvane::test {

class AutomationVMServiceFake final : public VMServiceProtocol
{
public:
    VMList vms() const override { return list; }
    QMetaObject::Connection observeVms(const QObject *, VMListObserver) override { return {}; }

    // Counts every refresh, including ones that then fail, so `listRefreshes` stays comparable
    // whether or not `failRefresh` is set.
    Task<void> refreshVMList() override
    {
        ++listRefreshes;
        if (failRefresh)
            throw HalvaneError::vmNotFound(QUuid());
        co_return;
    }
    // Each call consumes at most one queued status for this VM. With a queue of starting then
    // running, the first refresh sets starting, the second running, and later refreshes leave
    // running in place because an empty queue changes nothing.
    Task<void> refreshVMState(std::shared_ptr<VMRecord> vm) override
    {
        ++stateRefreshes;
        // The engine's next word on the VM, when a test queued one.
        if (auto next = statusSequence.find(vm->id()); next != statusSequence.end() && !next->isEmpty())
            vm->setStatus(next->takeFirst());
        co_return;
    }
    // The call is logged before the hook runs. Without a hook, a VM with no entry in
    // `framebuffers` gives nullopt, just as a VM that has no display to capture would.
    Task<std::optional<QByteArray>> captureHostFramebuffer(std::shared_ptr<VMRecord> vm) override
    {
        calls.append(QStringLiteral("capture ") + vm->name());
        if (captureHook) {
            std::optional<QByteArray> frame = co_await captureHook(vm);
            co_return frame;
        }
        co_return framebuffers.contains(vm->id()) ? std::optional<QByteArray>(framebuffers.value(vm->id()))
                                                  : std::nullopt;
    }
    // No entry in `forwardedPorts` means nullopt, so a test can tell a VM with a forward apart
    // from one without.
    Task<std::optional<int>> sshForwardedPort(std::shared_ptr<VMRecord> vm) override
    {
        co_return forwardedPorts.contains(vm->id()) ? std::optional<int>(forwardedPorts.value(vm->id()))
                                                    : std::nullopt;
    }
    // A missing id gives a null pointer, since QHash::value returns a default-constructed
    // shared_ptr.
    std::shared_ptr<VMRunSession> currentRunSession(const QUuid &vmID) const override
    {
        return runSessions.value(vmID);
    }
    Task<std::optional<VMDisplayInfo>> getVMDisplayInfo(std::shared_ptr<VMRecord> vm) override
    {
        if (displayInfo.contains(vm->id()))
            co_return displayInfo.value(vm->id());
        co_return std::nullopt;
    }

    // Refuses a VM that runs already, as the power controller does.
    Task<void> startVM(std::shared_ptr<VMRecord> vm) override
    {
        // The call is logged first, so a start that fails still appears in `calls`. An injected
        // `startFailure` takes precedence over the already-running check.
        calls.append(QStringLiteral("start ") + vm->name());
        if (startFailure)
            throw *startFailure;
        if (vm->status() == VMStatus::running)
            throw HalvaneError::vmAlreadyRunning(vm->name());
        vm->setStatus(VMStatus::running);
        co_return;
    }
    // Whatever `force` is, the VM ends stopped; the flag only shows up in the logged text.
    Task<void> stopVM(std::shared_ptr<VMRecord> vm, bool force) override
    {
        calls.append(QStringLiteral("stop ") + vm->name() + (force ? QStringLiteral(" force") : QString()));
        vm->setStatus(VMStatus::stopped);
        co_return;
    }
    // Only logs the call: the VM's status stays as it was.
    Task<void> restartVM(std::shared_ptr<VMRecord> vm) override
    {
        calls.append(QStringLiteral("restart ") + vm->name());
        co_return;
    }
    Task<void> suspendVM(std::shared_ptr<VMRecord> vm) override
    {
        calls.append(QStringLiteral("suspend ") + vm->name());
        vm->setStatus(VMStatus::stopped);
        co_return;
    }
    // Returns whatever the test set in `stopWasForced`; stopVM never changes it.
    bool lastStopWasForced(const VMRecord &) const override { return stopWasForced; }
    // The configuration goes into `created` before `createFailure` is checked, so a refused
    // creation still leaves what was asked for. On success the new record gets a fresh id and
    // joins `list`, so the next vms() call includes it.
    Task<std::shared_ptr<VMRecord>> createVM(QString name, VMOSType osType, VMConfiguration configuration) override
    {
        calls.append(QStringLiteral("create ") + name);
        created.append(configuration);
        if (createFailure)
            throw *createFailure;
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = osType;
        auto vm = std::make_shared<VMRecord>(fields);
        list.append(vm);
        co_return vm;
    }
    Task<void> deleteVM(std::shared_ptr<VMRecord> vm, bool permanently) override
    {
        calls.append(QStringLiteral("delete ") + vm->name() + (permanently ? QStringLiteral(" permanently") : QString()));
        // Removes by pointer identity, so only that very record leaves the list, not another
        // record with the same name.
        list.removeAll(vm);
        co_return;
    }

    VMList list;
    QHash<QUuid, VMDisplayInfo> displayInfo;
    QHash<QUuid, QList<VMStatus>> statusSequence; // applied one per state refresh
    QHash<QUuid, QByteArray> framebuffers;        // what a host capture of a running VM gives
    // Takes the place of `framebuffers` when set: a capture of a real display.
    std::function<Task<std::optional<QByteArray>>(std::shared_ptr<VMRecord>)> captureHook;
    QHash<QUuid, int> forwardedPorts;
    QHash<QUuid, std::shared_ptr<VMRunSession>> runSessions;
    int listRefreshes = 0;
    int stateRefreshes = 0;
    bool failRefresh = false;
    // "start <name>", "stop <name>[ force]", "restart", "suspend", "create", "delete <name>", in call order.
    QStringList calls;
    QList<VMConfiguration> created;
    std::optional<HalvaneError> startFailure;
    std::optional<HalvaneError> createFailure;
    bool stopWasForced = false;

private:
    // Marked noreturn so the non-void overrides below compile without a return statement. Because
    // these overrides are plain functions and not coroutines, the throw happens at the moment of
    // the call.
    [[noreturn]] static void unused() { throw std::logic_error("not used by the automation handler"); }

public:
    Task<void> updateVMConfiguration(std::shared_ptr<VMRecord>, VMConfiguration) override { unused(); }
    Task<void> requestGuestShutdown(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> pauseVM(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> resumeVM(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> completeInstallation(std::shared_ptr<VMRecord>) override { unused(); }
    void discardSuspendedState(const VMRecord &) override { unused(); }
    bool canSaveStateNow(VMOSType) override { unused(); }
    Task<void> renameVM(std::shared_ptr<VMRecord>, QString) override { unused(); }
    Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord>, QString) override { unused(); }
    Task<std::shared_ptr<VMRecord>> syncImportedVM(QString, QString, std::optional<QString>) override { unused(); }
    Task<qint64> reclaimDiskSpace(std::shared_ptr<VMRecord>, ProgressHandler) override { unused(); }
    Task<QString> getVMLogs(std::shared_ptr<VMRecord>) override { unused(); }
    std::optional<QString> lastFailureReason(const VMRecord &) const override { unused(); }
    // Like observeVms, hands back an empty connection and never calls the observer.
    QMetaObject::Connection observeMacOSInstallPhase(const QObject *, InstallPhaseObserver) override { return {}; }
};

class AutomationSnapshotServiceFake final : public VMSnapshotServiceProtocol
{
public:
    // A VM without an entry gets an empty list.
    QList<std::shared_ptr<VMSnapshot>> listSnapshots(const VMRecord &vm, ModelContext &) override
    {
        return snapshots.value(vm.id());
    }

    // A snapshot of the given kind, created `minutesAgo` before the fake's clock, newest first.
    std::shared_ptr<VMSnapshot> add(const VMRecord &vm, const QString &name, VMSnapshotKind kind, int minutesAgo)
    {
        VMSnapshot::Fields fields;
        fields.id = QUuid::createUuid();
        fields.vmID = vm.id();
        fields.name = name;
        // Example: `minutesAgo` 90 gives `now` minus 5400 seconds, that is an hour and a half
        // earlier.
        fields.createdAt = now.addSecs(-60 * minutesAgo);
        fields.kindRaw = rawValue(kind);
        auto snapshot = std::make_shared<VMSnapshot>(fields);
        auto &list = snapshots[vm.id()];
        list.prepend(snapshot); // the later of two taken at one moment comes first
        // A stable sort keeps the prepended snapshot ahead of any with the same time. takeSnapshot
        // always passes 0 minutes, so two takes in one test share `now` and the later one stays
        // first.
        std::stable_sort(list.begin(), list.end(),
                  [](const auto &a, const auto &b) { return a->createdAt() > b->createdAt(); });
        return snapshot;
    }

    QStringList names(const VMRecord &vm) const
    {
        QStringList result;
        for (const auto &snapshot : snapshots.value(vm.id()))
            result.append(snapshot->name());
        return result;
    }

    // Injected failures are used up one per take, so a test can make the first take fail and let
    // the second succeed. A take that succeeds is stamped at `now` and added through `add`.
    Task<std::shared_ptr<VMSnapshot>> takeSnapshot(std::shared_ptr<VMRecord> vm, QString name, bool includeRAM,
                                                   VMSnapshotKind kind, ModelContext *) override
    {
        calls.append(QStringLiteral("take ") + name + (includeRAM ? QStringLiteral(" with memory") : QString())
                     + (kind == VMSnapshotKind::automatic ? QStringLiteral(" automatic") : QString()));
        if (!takeFailures.isEmpty())
            throw takeFailures.takeFirst();
        co_return add(*vm, name, kind, 0);
    }
    // Refuses any VM that is not stopped. Otherwise it only logs: neither the snapshot list nor
    // the VM changes.
    Task<void> restoreSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                               ModelContext *) override
    {
        calls.append(QStringLiteral("restore ") + snapshot->name());
        if (vm->status() != VMStatus::stopped)
            throw HalvaneError::vmSnapshotRestoreFailed(QStringLiteral("The VM must be stopped."));
        co_return;
    }
    Task<void> deleteSnapshot(std::shared_ptr<VMSnapshot> snapshot, std::shared_ptr<VMRecord> vm,
                              ModelContext *) override
    {
        calls.append(QStringLiteral("delete ") + snapshot->name());
        if (deleteFailure)
            throw *deleteFailure;
        snapshots[vm->id()].removeAll(snapshot);
        co_return;
    }
    // A negative `keeping` deletes nothing and returns 0. Only automatic snapshots count, newest
    // first; with five of them and `keeping` 2, positions 2 to 4 are removed and 3 is returned.
    // Manual snapshots are never touched.
    Task<int> pruneAutomaticSnapshots(std::shared_ptr<VMRecord> vm, int keeping, ModelContext *) override
    {
        calls.append(QStringLiteral("prune keeping %1").arg(keeping));
        if (keeping < 0)
            co_return 0;
        QList<std::shared_ptr<VMSnapshot>> automatic;
        for (const auto &snapshot : snapshots.value(vm->id()))
            if (snapshot->kindRaw() == rawValue(VMSnapshotKind::automatic))
                automatic.append(snapshot);
        std::sort(automatic.begin(), automatic.end(),
                  [](const auto &a, const auto &b) { return a->createdAt() > b->createdAt(); });
        int deleted = 0;
        for (qsizetype i = keeping; i < automatic.size(); ++i) {
            snapshots[vm->id()].removeAll(automatic[i]);
            ++deleted;
        }
        co_return deleted;
    }
    // Returns the test's `canCompact` flag; compactSnapshots does not check it.
    bool canCompactSnapshots(const VMRecord &) override { return canCompact; }
    Task<void> compactSnapshots(std::shared_ptr<VMRecord>, std::function<void(double)>) override
    {
        calls.append(QStringLiteral("compact"));
        if (compactFailure)
            throw *compactFailure;
        co_return;
    }

    // Only snapshots listed in `problems`, looked up by snapshot id, report a problem.
    std::optional<SnapshotDiskProblem> snapshotDiskProblem(const VMSnapshot &snapshot, const VMRecord &) override
    {
        return problems.contains(snapshot.id()) ? std::optional(problems.value(snapshot.id())) : std::nullopt;
    }

    // Keyed by VM id, each list kept newest first by `add`.
    QHash<QUuid, QList<std::shared_ptr<VMSnapshot>>> snapshots;
    // Snapshots whose disk is gone.
    QHash<QUuid, SnapshotDiskProblem> problems;
    // The base time for `add`; snapshot times come only from it, never from the system clock.
    QDateTime now = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
    // "take <name>[ with memory][ automatic]", "restore", "delete <name>", "prune keeping <n>", "compact".
    QStringList calls;
    QList<HalvaneError> takeFailures; // thrown by the next takes, in order
    std::optional<HalvaneError> deleteFailure;
    std::optional<HalvaneError> compactFailure;
    bool canCompact = false;

private:
    [[noreturn]] static void unused() { throw std::logic_error("not used by the automation handler"); }

public:
    void renameSnapshot(const std::shared_ptr<VMSnapshot> &, const VMRecord &, const QString &,
                        ModelContext &) override { unused(); }
    void setSnapshotNote(const std::shared_ptr<VMSnapshot> &, const VMRecord &,
                         const std::optional<QString> &, ModelContext &) override { unused(); }
    std::optional<qint64> snapshotAllocatedBytes(const VMSnapshot &, const VMRecord &) override { unused(); }
};

// The guest agent of a Linux guest as a script: answers commands from a queue (once empty, the
// agent is not enabled, as for a guest without one) and notes every request.
class AutomationGuestAgentFake final : public GuestAgentServiceProtocol
{
public:
    using Answer = std::variant<GuestCommandResult, std::exception_ptr>;
    // One exec request as received, kept so a test can check the command, the user and the timeout
    // the handler passed.
    struct Call
    {
        QString command;
        std::optional<QString> username;
        double timeoutSeconds = 0;
    };

    // Throws at once; the handler does not ping.
    Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord>) override { throw std::logic_error("not used by the automation handler"); }
    // The request is logged even when the queue is empty and the guest then reports no agent.
    Task<GuestCommandResult> exec(QString command, std::shared_ptr<VMRecord> vm, std::optional<QString> username,
                                  double timeoutSeconds) override
    {
        calls.append(Call{command, username, timeoutSeconds});
        if (answers.empty())
            throw HalvaneError::guestAgentNotEnabled(vm->name());
        Answer answer = answers.front();
        answers.pop_front();
        // A queued exception_ptr lets a test script any kind of exception, which is rethrown as
        // is.
        if (const auto *error = std::get_if<std::exception_ptr>(&answer))
            std::rethrow_exception(*error);
        co_return std::get<GuestCommandResult>(answer);
    }
    // Without `screenshotData` the guest reports no agent; with it, every call returns the same
    // bytes.
    Task<QByteArray> screenshot(std::shared_ptr<VMRecord> vm, std::optional<QString>) override
    {
        if (!screenshotData)
            throw HalvaneError::guestAgentNotEnabled(vm->name());
        co_return *screenshotData;
    }

    // Used from the front, one per exec, in the order the test pushed them.
    std::deque<Answer> answers;
    QList<Call> calls;
    std::optional<QByteArray> screenshotData;
};

} // namespace halvane::test
