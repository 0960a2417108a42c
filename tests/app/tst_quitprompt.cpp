#include "core/async/Completion.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/HalvaneAppDelegate.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/power/BatteryGuardService.h"
#include "services/storage/LongOperationRegistry.h"
#include "support/RecordingAppDialogs.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"

#include <QLocale>
#include <QSignalSpy>
#include <QTest>

using namespace halvane;

namespace {

using QuitChoice = HalvaneAppDelegate::QuitChoice;

const QString quitInProgressBusyItem = QStringLiteral("A snapshot, clone, backup or suspend");
const QString quitSuspendLine = QStringLiteral(
    "Suspend VMs and Quit keeps their running state, and they resume where they left off next time.");
const QString quitSuspendLineOne = QStringLiteral(
    "Suspend VM and Quit keeps its running state, and it resumes where it left off next time.");

QString quitInProgressLine(const QString &list)
{
    return QStringLiteral("Still in progress: %1. Quitting now interrupts it, and what it has not finished "
                          "is discarded.")
        .arg(list);
}

// A list of VMs whose suspend and stop succeed or fail as a test says, recording the calls.
class ScriptedVMs final : public BatteryProtectableVMs
{
public:
    QList<std::shared_ptr<VMRecord>> vms() const override { return list; }
    Task<void> refreshVMList() override { return done(std::nullopt); }
    bool canSaveStateNow(VMOSType) override { return true; }
    std::optional<QString> saveStateBlocker(const QUuid &id) const override
    {
        return blocked.contains(id) ? std::optional(QStringLiteral("a shared folder is attached")) : std::nullopt;
    }
    Task<void> suspendVM(std::shared_ptr<VMRecord> vm) override
    {
        calls.append(QStringLiteral("suspend ") + vm->name());
        return done(failingSuspends.contains(vm->name())
                        ? std::optional(HalvaneError::vmStopFailed(QStringLiteral("no state saved")))
                        : std::nullopt);
    }
    Task<void> stopVM(std::shared_ptr<VMRecord> vm, bool force) override
    {
        calls.append(QStringLiteral("stop ") + vm->name() + (force ? QStringLiteral(" forced") : QString()));
        return done(failingStops.contains(vm->name())
                        ? std::optional(HalvaneError::vmStopFailed(QStringLiteral("stuck")))
                        : std::nullopt);
    }

    QObject store; // what the records belong to
    QList<std::shared_ptr<VMRecord>> list;
    QStringList failingSuspends;
    QStringList failingStops;
    QSet<QUuid> blocked;
    QStringList calls;

private:
    static Task<void> done(std::optional<HalvaneError> failure)
    {
        co_await yieldToEventLoop();
        if (failure)
            throw *failure;
    }
};

std::shared_ptr<VMRecord> quitTestRecord(ScriptedVMs &vms, const QString &name, VMStatus status, bool stored = true)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = name;
    fields.status = status;
    auto record = std::make_shared<VMRecord>(fields);
    if (stored)
        record->setModelContext(&vms.store);
    vms.list.append(record);
    return record;
}

Task<HalvaneAppDelegate::SuspendAllResult> quitTestSuspendsNothing()
{
    co_return HalvaneAppDelegate::SuspendAllResult{};
}

// A failed suspend's question the test answers when it chooses, the clock running meanwhile.
Task<HalvaneAppDelegate::FailedSuspendChoice> quitTestAnswerWhenTold(
    Completion<HalvaneAppDelegate::FailedSuspendChoice> answer)
{
    const HalvaneAppDelegate::FailedSuspendChoice choice = co_await answer;
    co_return choice;
}

// Three running VMs as a quit finds them, in the library's order: Alpha suspends, Broken's
// state cannot be written, and Files cannot be suspended (a shared folder) and its guest
// ignores the power button.
struct QuitTestThree
{
    std::shared_ptr<VMRecord> alpha;
    std::shared_ptr<VMRecord> broken;
    std::shared_ptr<VMRecord> files;
};

QuitTestThree quitTestThree(test::VMServiceFixture &f)
{
    QuitTestThree vms{f.runningVM(QStringLiteral("Alpha")), f.runningVM(QStringLiteral("Broken")),
                      f.runningVM(QStringLiteral("Files"))};
    vms.alpha->setUpdatedAt(QDateTime(QDate(2030, 1, 3), QTime(9, 0), Qt::UTC));
    vms.broken->setUpdatedAt(QDateTime(QDate(2030, 1, 2), QTime(9, 0), Qt::UTC));
    f.context().save();
    f.service->store().sync();
    f.engine.saveStateBlockers.insert(vms.files->id(), QStringLiteral("a shared folder is attached"));
    f.engine.failingSaves.insert(vms.broken->id(), QStringLiteral("The file \u201cstate.vzvmsave\u201d couldn\u2019t be "
                                                                  "saved. Operation not permitted"));
    f.under->guestIgnoresShutdownRequests(vms.files->id());
    return vms;
}

// Whether the log says the VM's run ended in a forced stop.
bool quitTestForcedOff(const LogCapture &log, const QString &name)
{
    for (const QString &line : log.messages()) {
        if (line.startsWith(QStringLiteral("VM %1.halvane ").arg(name)) && line.contains(QStringLiteral("reason: forced")))
            return true;
    }
    return false;
}

} // namespace

class TestQuitPrompt : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The list's wording below is English as the Unicode CLDR writes lists.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void cleanup()
    {
        HalvaneAppDelegate::suspendAllHandler = nullptr;
        HalvaneAppDelegate::launchHandler = nullptr;
    }

    void decision_data()
    {
        QTest::addColumn<QStringList>("operations");
        QTest::addColumn<int>("busy");
        QTest::addColumn<int>("running");
        QTest::addColumn<bool>("handler");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<int>("unsuspendable");

        const QString stopLine1 = QStringLiteral("Quitting will stop 1 running virtual machine.");
        const QString stopLine2 = QStringLiteral("Quitting will stop 2 running virtual machines.");
        const QStringList quitAnyway{QStringLiteral("Quit Anyway"), QStringLiteral("Cancel")};
        const QStringList stopOnly{QStringLiteral("Stop VMs and Quit"), QStringLiteral("Cancel")};
        const QStringList stopOne{QStringLiteral("Stop VM and Quit"), QStringLiteral("Cancel")};
        const QStringList three{QStringLiteral("Stop VMs and Quit"), QStringLiteral("Suspend VMs and Quit"),
                                QStringLiteral("Cancel")};
        const QStringList threeForOne{QStringLiteral("Stop VM and Quit"), QStringLiteral("Suspend VM and Quit"),
                                      QStringLiteral("Cancel")};
        const struct
        {
            const char *row;
            QStringList operations;
            int busy;
            int running;
            bool handler;
            bool asks;
            QStringList lines;
            QStringList buttons;
            int unsuspendable = 0; // running VMs whose engine cannot save them
        } cases[] = {
            {"nothing busy", {}, 0, 0, true, false, {}, {}},
            {"only a clone", {QStringLiteral("Cloning Debian")}, 0, 0, true, true,
             {quitInProgressLine(QStringLiteral("Cloning Debian"))}, quitAnyway},
            {"only a gated stopped VM", {}, 1, 0, true, true, {quitInProgressLine(quitInProgressBusyItem)}, quitAnyway},
            {"two operations sorted", {QStringLiteral("Restoring backup"), QStringLiteral("Cloning Debian")}, 0, 0,
             false, true, {quitInProgressLine(QStringLiteral("Cloning Debian and Restoring backup"))}, quitAnyway},
            {"sorted by code units, not locale", {QStringLiteral("beta"), QStringLiteral("Zulu")}, 0, 0, false, true,
             {quitInProgressLine(QStringLiteral("Zulu and beta"))}, quitAnyway},
            {"two operations and a gated VM",
             {QStringLiteral("Restoring backup"), QStringLiteral("Cloning Debian")}, 2, 0, false, true,
             {quitInProgressLine(QStringLiteral("Cloning Debian, Restoring backup, and ") + quitInProgressBusyItem)},
             quitAnyway},
            {"one running with handler", {}, 0, 1, true, true, {stopLine1, quitSuspendLineOne}, threeForOne},
            {"one running without handler", {}, 0, 1, false, true, {stopLine1}, stopOne},
            {"one running that cannot be suspended", {}, 0, 1, true, true,
             {stopLine1, QStringLiteral("\u201cVM 1\u201d can't be suspended, because a shared folder is attached.")},
             stopOne, 1},
            {"running with handler", {}, 0, 2, true, true, {stopLine2, quitSuspendLine}, three},
            {"running without handler", {}, 0, 2, false, true, {stopLine2}, stopOnly},
            {"running, none can be suspended", {}, 0, 2, true, true,
             {stopLine2, QStringLiteral("\u201cVM 1\u201d can't be suspended, because a shared folder is attached.\n"
                                        "\u201cVM 2\u201d can't be suspended, because a shared folder is attached.")},
             stopOnly, 2},
            {"running, one of two cannot be suspended", {}, 0, 2, true, true,
             {stopLine2,
              QStringLiteral("With Suspend VMs and Quit:\n"
                             "\u2022 \u201cVM 1\u201d is shut down instead: it can't be suspended, because a shared "
                             "folder is attached.\n"
                             "\u2022 \u201cVM 2\u201d is suspended: it keeps its running state and resumes where it "
                             "left off next time.")},
             three, 1},
            {"running and an operation", {QStringLiteral("Cloning Debian")}, 0, 2, true, true,
             {quitInProgressLine(QStringLiteral("Cloning Debian")), stopLine2}, stopOnly},
            {"running and a gated VM", {}, 1, 2, true, true, {quitInProgressLine(quitInProgressBusyItem), stopLine2},
             stopOnly},
        };
        for (const auto &c : cases)
            QTest::newRow(c.row) << c.operations << c.busy << c.running << c.handler << c.asks << c.lines << c.buttons
                                 << c.unsuspendable;
    }

    void decision()
    {
        QFETCH(QStringList, operations);
        QFETCH(int, busy);
        QFETCH(int, running);
        QFETCH(bool, handler);
        QFETCH(bool, asks);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, buttons);
        QFETCH(int, unsuspendable);

        HalvaneAppDelegate::QuitFacts facts;
        facts.operationNames = operations;
        facts.busyVMCount = busy;
        facts.hasRunningVMs = running > 0;
        for (int i = 1; i <= running; ++i) {
            facts.runningVMs.append({QStringLiteral("VM %1").arg(i),
                                     i <= unsuspendable ? std::optional(QStringLiteral("a shared folder is attached"))
                                                        : std::nullopt});
        }
        facts.hasSuspendHandler = handler;
        const std::optional<HalvaneAppDelegate::QuitPrompt> prompt = HalvaneAppDelegate::quitPrompt(facts);
        QCOMPARE(prompt.has_value(), asks);
        if (!prompt)
            return;
        QCOMPARE(prompt->messageText, QStringLiteral("Quit Halvane?"));
        QCOMPARE(prompt->informativeText, lines.join(QStringLiteral("\n\n")));
        QCOMPARE(prompt->buttons, buttons);
        QCOMPARE(prompt->offersSuspend, buttons.size() == 3);
    }

    void suspendAllCounts_data()
    {
        QTest::addColumn<QStringList>("vms"); // "name:status[:detached|:unsavable]"
        QTest::addColumn<QStringList>("failingSuspends");
        QTest::addColumn<QStringList>("failingStops");
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QStringList>("calls");

        QTest::newRow("nothing running") << QStringList{"A:stopped", "B:starting", "C:error"} << QStringList{}
                                         << QStringList{} << QList<int>{0, 0, 0} << QStringList{};
        QTest::newRow("paused like running") << QStringList{"A:paused", "B:running"} << QStringList{} << QStringList{}
                                             << QList<int>{2, 0, 0} << QStringList{"suspend A", "suspend B"};
        // Nobody to ask: a failed suspend's stop begins at once, beside the next suspend.
        QTest::newRow("first cannot save") << QStringList{"A:running", "B:running"} << QStringList{"A"}
                                           << QStringList{} << QList<int>{1, 1, 0}
                                           << QStringList{"suspend A", "stop A", "suspend B"};
        // The stops of the VMs the engine cannot save begin before the first suspend.
        QTest::newRow("engine cannot save the first")
            << QStringList{"A:running:unsavable", "B:running", "C:paused:unsavable"} << QStringList{} << QStringList{}
            << QList<int>{1, 2, 0} << QStringList{"stop A", "stop C", "suspend B"};
        QTest::newRow("neither suspend nor stop") << QStringList{"A:running", "B:stopped"} << QStringList{"A"}
                                                  << QStringList{"A"} << QList<int>{0, 0, 1}
                                                  << QStringList{"suspend A", "stop A"};
        QTest::newRow("deleted record skipped") << QStringList{"A:running:detached", "B:running"} << QStringList{}
                                                << QStringList{} << QList<int>{1, 0, 0} << QStringList{"suspend B"};
    }

    void suspendAllCounts()
    {
        QFETCH(QStringList, vms);
        QFETCH(QStringList, failingSuspends);
        QFETCH(QStringList, failingStops);
        QFETCH(QList<int>, counts);
        QFETCH(QStringList, calls);

        ScriptedVMs scripted;
        scripted.failingSuspends = failingSuspends;
        scripted.failingStops = failingStops;
        for (const QString &entry : vms) {
            const QStringList parts = entry.split(u':');
            const QString flag = parts.value(2);
            const auto vm = quitTestRecord(scripted, parts.at(0), vmStatusFromString(parts.at(1)).value(),
                                           flag != QLatin1String("detached"));
            if (flag == QLatin1String("unsavable"))
                scripted.blocked.insert(vm->id());
        }
        Task<HalvaneAppDelegate::SuspendAllResult> task = HalvaneAppDelegate::suspendAll(scripted);
        QTRY_VERIFY_WITH_TIMEOUT(task.isDone(), 10000);
        const HalvaneAppDelegate::SuspendAllResult result = task.result();
        QCOMPARE((QList<int>{result.suspendedCount, result.stoppedCount, result.failedCount}), counts);
        QCOMPARE(scripted.calls, calls);
    }

    void answers_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("operation");
        QTest::addColumn<bool>("handler");
        QTest::addColumn<int>("pressed");
        QTest::addColumn<int>("reply");
        QTest::addColumn<bool>("vmStillRuns");

        using R = HalvaneAppDelegate::TerminateReply;
        QTest::newRow("nothing busy quits at once") << false << false << true << -2 << int(R::terminateNow) << false;
        QTest::newRow("quit anyway") << false << true << true << 0 << int(R::terminateNow) << false;
        QTest::newRow("cancel of two") << false << true << true << 1 << int(R::terminateCancel) << false;
        QTest::newRow("alert closed") << true << false << true << -1 << int(R::terminateCancel) << true;
        QTest::newRow("cancel of three") << true << false << true << 2 << int(R::terminateCancel) << true;
        QTest::newRow("stop VMs") << true << true << true << 0 << int(R::terminateLater) << false;
        QTest::newRow("suspend VMs") << true << false << true << 1 << int(R::terminateLater) << false;
        // The handler leaves the VM running: the engines stop it before the reply.
        QTest::newRow("suspend that leaves a VM") << true << false << false << 1 << int(R::terminateLater) << false;
    }

    void answers()
    {
        QFETCH(bool, running);
        QFETCH(bool, operation);
        QFETCH(bool, handler);
        QFETCH(int, pressed);
        QFETCH(int, reply);
        QFETCH(bool, vmStillRuns);

        test::VMServiceFixture f;
        LongOperationRegistry operations;
        test::RecordingAppDialogs dialogs;
        std::shared_ptr<VMRecord> vm = running ? f.runningVM(QStringLiteral("Debian")) : f.addVM(QStringLiteral("Debian"));
        const QUuid operationID = operation ? operations.begin(QStringLiteral("Cloning Debian")) : QUuid();
        int handlerCalls = 0;
        VMService *service = f.service.get();
        HalvaneAppDelegate::suspendAllHandler = [&handlerCalls, service, handler](HalvaneAppDelegate::FailedSuspendQuestion) {
            ++handlerCalls;
            if (!handler)
                return quitTestSuspendsNothing();
            return HalvaneAppDelegate::suspendAll(*service);
        };
        if (pressed >= -1)
            dialogs.answers = {pressed};

        HalvaneAppDelegate delegate(dialogs, operations, f.gate, f.engine);
        QSignalSpy replies(&delegate, &HalvaneAppDelegate::replyToApplicationShouldTerminate);
        QCOMPARE(int(delegate.applicationShouldTerminate()), reply);
        QCOMPARE(dialogs.alerts.size(), pressed == -2 ? 0 : 1);
        if (reply == int(HalvaneAppDelegate::TerminateReply::terminateLater)) {
            QVERIFY(delegate.isTerminationPending());
            // A second request meanwhile shows nothing and waits for the same reply.
            QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateLater);
            QCOMPARE(dialogs.alerts.size(), 1);
            QVERIFY(f.under->driveUntil([&] { return replies.size() > 0; }));
            QCOMPARE(replies.size(), 1);
            QCOMPARE(replies.first().first().toBool(), true);
            QCOMPARE(handlerCalls, pressed == 1 ? 1 : 0);
        } else {
            f.under->settle();
            QCOMPARE(replies.size(), 0);
            QCOMPARE(handlerCalls, 0);
        }
        QCOMPARE(f.engine.hasRunningVMs(), vmStillRuns);
        if (operation)
            operations.end(operationID);
        if (f.engine.hasRunningVMs())
            f.under->drive(f.service->stopVM(vm, true));
    }

    // The engine tells which running VMs it can save: a Windows guest on QEMU 7.2 cannot, so
    // quitting with only that guest running offers no suspend at all.
    void noSuspendWhereTheEngineCannotSave()
    {
        test::VMServiceFixture f;
        LongOperationRegistry operations;
        test::RecordingAppDialogs dialogs;
        std::shared_ptr<VMRecord> vm = f.runningVM(QStringLiteral("Office"));
        f.engine.saveStateBlockers.insert(vm->id(), QStringLiteral("its system disk is an NVMe drive"));
        HalvaneAppDelegate::suspendAllHandler = [](HalvaneAppDelegate::FailedSuspendQuestion) {
            return quitTestSuspendsNothing();
        };
        HalvaneAppDelegate delegate(dialogs, operations, f.gate, f.engine);
        delegate.setVMNames([vm](const QUuid &id) { return id == vm->id() ? std::optional(vm->name()) : std::nullopt; });
        const HalvaneAppDelegate::QuitFacts facts = delegate.currentQuitFacts();
        QCOMPARE(facts.runningVMs.size(), 1);
        QCOMPARE(facts.unsuspendableVMCount(), 1);
        dialogs.answers = {1};
        QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateCancel);
        QCOMPARE(dialogs.alerts.size(), 1);
        // One VM: the button names one.
        QCOMPARE(dialogs.alerts.first().buttons,
                 (QStringList{QStringLiteral("Stop VM and Quit"), QStringLiteral("Cancel")}));
        QVERIFY(dialogs.alerts.first().informativeText.endsWith(
            QStringLiteral("\u201cOffice\u201d can't be suspended, because its system disk is an NVMe drive.")));
        f.under->drive(f.service->stopVM(vm, true));
    }

    // "Suspend VMs and Quit" with a VM that can be suspended and one that cannot, whose guest
    // ignores the power button: the first is suspended, the second is asked to shut down and
    // powered off when the engines' 30 seconds are up, and the reply comes then. Both show
    // their step first. A cancelled quit leaves nothing behind: a VM that stops later quits
    // nothing.
    void suspendAndQuitEndsInTime()
    {
        test::VMServiceFixture f;
        LongOperationRegistry operations;
        test::RecordingAppDialogs dialogs;
        const std::shared_ptr<VMRecord> debian = f.runningVM(QStringLiteral("Debian"));
        const std::shared_ptr<VMRecord> files = f.runningVM(QStringLiteral("Files"));
        f.engine.saveStateBlockers.insert(files->id(), QStringLiteral("a shared folder is attached"));
        // Writing the memory takes a while: the other guest's wait must not begin after it.
        f.engine.saveStateTakes = Milliseconds(20000);
        QStringList steps;
        using Step = HalvaneAppDelegate::QuitStep;
        const HalvaneAppDelegate::QuitProgress progress = [&](const QUuid &id, Step step, const QDateTime &forcedAt) {
            const QString name = id == files->id() ? files->name() : debian->name();
            if (step == Step::waiting) {
                steps.append(QStringLiteral("wait ") + name);
                return;
            }
            if (step == Step::suspending) {
                steps.append(QStringLiteral("suspend ") + name);
                return;
            }
            // The countdown ends when the engines give up waiting.
            const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(forcedAt);
            steps.append(QStringLiteral("stop %1 in %2 s").arg(name).arg((left + 999) / 1000));
        };
        VMService *service = f.service.get();
        HalvaneAppDelegate::suspendAllHandler = [service, progress](HalvaneAppDelegate::FailedSuspendQuestion ask) {
            return HalvaneAppDelegate::suspendAll(*service, progress, std::move(ask));
        };
        HalvaneAppDelegate delegate(dialogs, operations, f.gate, f.engine);
        delegate.setVMNames([&](const QUuid &id) { return std::optional(id == files->id() ? files->name() : debian->name()); });
        QSignalSpy replies(&delegate, &HalvaneAppDelegate::replyToApplicationShouldTerminate);

        dialogs.answers = {2};
        QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateCancel);
        QCOMPARE(dialogs.alerts.first().informativeText,
                 QStringLiteral("Quitting will stop 2 running virtual machines.\n\n"
                                "With Suspend VMs and Quit:\n\u2022 \u201cDebian\u201d is suspended: it keeps its "
                                "running state and resumes where it left off next time.\n"
                                "\u2022 \u201cFiles\u201d is shut down instead: it can't be suspended, because a "
                                "shared folder is attached."));
        QVERIFY(!delegate.isTerminationPending());
        f.under->drive(f.service->stopVM(files, true));
        f.under->settle();
        QCOMPARE(replies.size(), 0);

        f.under->drive(f.service->startVM(files));
        f.under->guestIgnoresShutdownRequests(files->id());
        dialogs.answers = {1};
        const QDateTime asked = f.under->clock().now();
        QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateLater);
        QVERIFY(f.under->driveUntil([&] { return replies.size() > 0; }, 3600));
        const qint64 took = asked.msecsTo(f.under->clock().now());
        QVERIFY2(took >= 30000 && took <= 35000, qPrintable(QString::number(took)));
        // Both are told before either begins; the stop's wait runs beside the suspend.
        QCOMPARE(steps, (QStringList{QStringLiteral("stop Files in 30 s"), QStringLiteral("wait Debian"),
                                     QStringLiteral("suspend Debian")}));
        QVERIFY(!f.engine.hasRunningVMs());
        QCOMPARE(debian->status(), VMStatus::stopped);
        QVERIFY(debian->hasSuspendedState());
        QCOMPARE(files->status(), VMStatus::stopped);
        QVERIFY(!files->hasSuspendedState());
        QVERIFY(f.service->lastStopWasForced(*files));
    }

    // "Suspend VMs and Quit" where one VM's state cannot be written: the user is asked, with
    // the VM's name and the engine's reason, whether to stop it and quit or to cancel. Cancel
    // keeps it running, leaves the VM suspended before it suspended, and no quit pending: no
    // reply comes, every window's power controls come back, and the next request asks afresh.
    // Without a user (a termination signal) nobody is asked: the VM is shut down, the log
    // says which and why, and the reply comes.
    void failedSuspendDuringQuit_data()
    {
        QTest::addColumn<int>("answer"); // the question's button; -1 closed; -2 nobody to ask
        QTest::addColumn<bool>("quits");

        QTest::newRow("stop and quit") << 0 << true;
        QTest::newRow("cancel") << 1 << false;
        QTest::newRow("question closed") << -1 << false;
        QTest::newRow("nobody to ask") << -2 << true;
        // A termination signal while the question is up closes it: nobody may be left to answer.
        QTest::newRow("termination signal while asked") << -3 << true;
    }

    void failedSuspendDuringQuit()
    {
        QFETCH(int, answer);
        QFETCH(bool, quits);

        test::VMServiceFixture f;
        LongOperationRegistry operations;
        test::RecordingAppDialogs dialogs;
        // The VMs the quit covers, as the windows learn them.
        QSet<QUuid> covered;
        const std::shared_ptr<VMRecord> broken = f.runningVM(QStringLiteral("Broken"));
        const std::shared_ptr<VMRecord> alpha = f.runningVM(QStringLiteral("Alpha"));
        const std::shared_ptr<VMRecord> later = f.runningVM(QStringLiteral("Later"));
        // The library lists the most recently changed first: Alpha, then Broken, then Later.
        alpha->setUpdatedAt(QDateTime(QDate(2030, 1, 3), QTime(9, 0), Qt::UTC));
        broken->setUpdatedAt(QDateTime(QDate(2030, 1, 2), QTime(9, 0), Qt::UTC));
        later->setUpdatedAt(QDateTime(QDate(2030, 1, 1), QTime(9, 0), Qt::UTC));
        f.context().save();
        f.service->store().sync();
        // What the engine says when the bundle folder cannot be written (chattr +i, a read-only
        // bind mount): its own file name and the system's bare words.
        f.engine.failingSaves.insert(broken->id(), QStringLiteral("The file \u201cstate.vzvmsave\u201d couldn\u2019t be "
                                                                  "saved. Operation not permitted"));
        const QString reason = QStringLiteral("Halvane can't write to this VM's folder (%1), so its memory could not "
                                              "be saved. Make the folder writable for your user, or shut the VM down "
                                              "instead. The system said: Operation not permitted.")
                                   .arg(broken->vmPath());

        VMService *service = f.service.get();
        HalvaneAppDelegate::suspendAllHandler = [service, &covered](HalvaneAppDelegate::FailedSuspendQuestion ask) {
            const HalvaneAppDelegate::QuitProgress progress = [&covered](const QUuid &id, HalvaneAppDelegate::QuitStep step,
                                                                         const QDateTime &) {
                if (step == HalvaneAppDelegate::QuitStep::released)
                    covered.remove(id);
                else
                    covered.insert(id);
            };
            return HalvaneAppDelegate::suspendAll(*service, progress, std::move(ask));
        };
        HalvaneAppDelegate delegate(dialogs, operations, f.gate, f.engine);
        QSignalSpy replies(&delegate, &HalvaneAppDelegate::replyToApplicationShouldTerminate);
        LogCapture log;

        if (answer == -3) {
            dialogs.whileShown = [&](const AppDialogs::Alert &alert) {
                if (alert.messageText.endsWith(QStringLiteral("Couldn't Be Suspended")))
                    QCOMPARE(delegate.terminateWithoutPrompt(), HalvaneAppDelegate::TerminateReply::terminateLater);
            };
        }
        if (answer == -2) {
            QCOMPARE(delegate.terminateWithoutPrompt(), HalvaneAppDelegate::TerminateReply::terminateLater);
        } else {
            // What closing the question leaves: no button.
            dialogs.answers = {1, answer == -3 ? -1 : answer};
            QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateLater);
        }
        if (quits) {
            QVERIFY(f.under->driveUntil([&] { return replies.size() > 0; }, 3600));
        } else {
            QVERIFY(f.under->driveUntil([&] { return !delegate.isTerminationPending(); }, 3600));
            f.under->settle();
        }

        QCOMPARE(dialogs.alerts.size(), answer == -2 ? 0 : 2);
        QCOMPARE(dialogs.closeRequests, answer == -3 ? 1 : 0);
        if (answer != -2) {
            const AppDialogs::Alert &question = dialogs.alerts.at(1);
            QCOMPARE(question.messageText, QStringLiteral("\u201cBroken\u201d Couldn't Be Suspended"));
            QCOMPARE(question.informativeText,
                     reason
                         + QStringLiteral("\n\nStop VM and Quit shuts it down: anything not saved inside it is lost, "
                                          "and it starts afresh next time. Cancel keeps it running and Halvane open. "
                                          "\u201cLater\u201d keeps running too. \u201cAlpha\u201d stays suspended."));
            QCOMPARE(question.buttons, (QStringList{QStringLiteral("Stop VM and Quit"), QStringLiteral("Cancel")}));
        }
        // The VM suspended before the failure stays suspended whatever the answer.
        QCOMPARE(alpha->status(), VMStatus::stopped);
        QVERIFY(alpha->hasSuspendedState());
        QVERIFY(!broken->hasSuspendedState());
        QCOMPARE(replies.size(), quits ? 1 : 0);
        QVERIFY(!delegate.isTerminationPending());
        if (quits) {
            QCOMPARE(broken->status(), VMStatus::stopped);
            QCOMPARE(later->status(), VMStatus::stopped);
            QVERIFY(later->hasSuspendedState());
            QVERIFY(!f.engine.hasRunningVMs());
            if (answer == -2) {
                QVERIFY2(log.contains(QStringLiteral("Shutting down Broken instead of suspending it, with nobody to "
                                                     "ask: ") + reason),
                         qPrintable(log.messages().join(u'\n')));
            }
            return;
        }
        // Called off: the VM that failed and the one not reached yet run on, with their
        // controls back in every window.
        QCOMPARE(broken->status(), VMStatus::running);
        QCOMPARE(later->status(), VMStatus::running);
        QVERIFY(!later->hasSuspendedState());
        // Every VM the quit covered is released, the suspended one too.
        QVERIFY2(covered.isEmpty(), qPrintable(QString::number(covered.size())));
        for (const auto &vm : {alpha, broken, later})
            QVERIFY2(!f.powerProgress.isActive(vm->id()), qPrintable(vm->name()));
        // Nothing pending: the next request asks afresh.
        dialogs.answers = {2};
        QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateCancel);
        QCOMPARE(dialogs.alerts.size(), 3);
        f.under->settle();
        QCOMPARE(replies.size(), 0);
        f.under->drive(f.service->stopVM(broken, true));
        f.under->drive(f.service->stopVM(later, true));
    }

    // The failed suspend's question names, before the user chooses, what Cancel does to each
    // other VM of the quit, in words that fit one VM or several.
    void failedSuspendQuestion_data()
    {
        QTest::addColumn<QStringList>("suspended");
        QTest::addColumn<QStringList>("shuttingDown");
        QTest::addColumn<QStringList>("notReached");
        QTest::addColumn<QString>("cancelWords");

        QTest::newRow("alone") << QStringList{} << QStringList{} << QStringList{}
                               << QStringLiteral("Cancel keeps it running and Halvane open.");
        QTest::newRow("one of each")
            << QStringList{QStringLiteral("Alpha")} << QStringList{QStringLiteral("Files")}
            << QStringList{QStringLiteral("Later")}
            << QStringLiteral("Cancel keeps it running and Halvane open. \u201cLater\u201d keeps running too. "
                              "\u201cAlpha\u201d stays suspended. \u201cFiles\u201d is already shutting down: it "
                              "finishes by itself, and Cancel does not power it off.");
        QTest::newRow("several of each")
            << QStringList{QStringLiteral("Alpha"), QStringLiteral("Beta")}
            << QStringList{QStringLiteral("Files"), QStringLiteral("Share")}
            << QStringList{QStringLiteral("Later"), QStringLiteral("Last")}
            << QStringLiteral("Cancel keeps it running and Halvane open. \u201cLater\u201d and \u201cLast\u201d keep "
                              "running too. \u201cAlpha\u201d and \u201cBeta\u201d stay suspended. \u201cFiles\u201d "
                              "and \u201cShare\u201d are already shutting down: they finish by themselves, and Cancel "
                              "does not power them off.");
    }

    void failedSuspendQuestion()
    {
        QFETCH(QStringList, suspended);
        QFETCH(QStringList, shuttingDown);
        QFETCH(QStringList, notReached);
        QFETCH(QString, cancelWords);
        HalvaneAppDelegate::FailedSuspend failure;
        failure.vmName = QStringLiteral("Broken");
        failure.reason = QStringLiteral("The reason.");
        failure.suspended = suspended;
        failure.shuttingDown = shuttingDown;
        failure.notReached = notReached;
        QCOMPARE(HalvaneAppDelegate::failedSuspendText(failure),
                 QStringLiteral("The reason.\n\nStop VM and Quit shuts it down: anything not saved inside it is lost, and "
                                "it starts afresh next time. ")
                     + cancelWords);
    }

    // "Suspend VMs and Quit" with a VM that suspends (Alpha), one whose state cannot be written
    // (Broken) and one QEMU cannot save (Files, a shared folder) whose guest takes its time
    // over the power button; the user presses Cancel at the question. Alpha is suspended and
    // the user's again at once (resumable, nothing holds it), Broken runs on, and Files, whose
    // guest was asked already, is not powered off when the quit's wait would have ended: no
    // forced stop, whatever the clock does, and nothing of the quit stays busy.
    void cancelReleasesEveryVMTheQuitTouched()
    {
        test::VMServiceFixture f;
        LongOperationRegistry operations;
        test::RecordingAppDialogs dialogs;
        QSet<QUuid> covered;
        QSet<QUuid> waited;
        const std::shared_ptr<VMRecord> alpha = f.runningVM(QStringLiteral("Alpha"));
        const std::shared_ptr<VMRecord> broken = f.runningVM(QStringLiteral("Broken"));
        const std::shared_ptr<VMRecord> files = f.runningVM(QStringLiteral("Files"));
        alpha->setUpdatedAt(QDateTime(QDate(2030, 1, 3), QTime(9, 0), Qt::UTC));
        broken->setUpdatedAt(QDateTime(QDate(2030, 1, 2), QTime(9, 0), Qt::UTC));
        f.context().save();
        f.service->store().sync();
        f.engine.saveStateBlockers.insert(files->id(), QStringLiteral("a shared folder is attached"));
        f.engine.failingSaves.insert(broken->id(), QStringLiteral("The file \u201cstate.vzvmsave\u201d couldn\u2019t be "
                                                                  "saved. Operation not permitted"));
        f.under->guestIgnoresShutdownRequests(files->id());

        VMService *service = f.service.get();
        HalvaneAppDelegate::suspendAllHandler = [service, &covered, &waited](HalvaneAppDelegate::FailedSuspendQuestion ask) {
            const HalvaneAppDelegate::QuitProgress progress = [&](const QUuid &id, HalvaneAppDelegate::QuitStep step,
                                                                  const QDateTime &) {
                if (step == HalvaneAppDelegate::QuitStep::released)
                    covered.remove(id);
                else
                    covered.insert(id);
                if (step == HalvaneAppDelegate::QuitStep::waiting)
                    waited.insert(id);
            };
            return HalvaneAppDelegate::suspendAll(*service, progress, std::move(ask));
        };
        HalvaneAppDelegate delegate(dialogs, operations, f.gate, f.engine);
        QSignalSpy replies(&delegate, &HalvaneAppDelegate::replyToApplicationShouldTerminate);
        dialogs.answers = {1, 1}; // Suspend VMs and Quit, then Cancel
        QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateLater);
        QVERIFY(f.under->driveUntil([&] { return !delegate.isTerminationPending(); }, 3600));
        const QDateTime cancelled = f.under->clock().now();

        QCOMPARE(dialogs.alerts.size(), 2);
        QCOMPARE(dialogs.alerts.at(1).informativeText,
                 QStringLiteral("Halvane can't write to this VM's folder (%1), so its memory could not be saved. Make "
                                "the folder writable for your user, or shut the VM down instead. The system said: "
                                "Operation not permitted.\n\nStop VM and Quit shuts it down: anything not saved inside "
                                "it is lost, and it starts afresh next time. Cancel keeps it running and Halvane open. "
                                "\u201cAlpha\u201d stays suspended. \u201cFiles\u201d is already shutting down: it "
                                "finishes by itself, and Cancel does not power it off.")
                     .arg(broken->vmPath()));
        QVERIFY(!dialogs.alerts.at(1).informativeText.contains(QStringLiteral("vzvmsave")));
        // Both suspends waited their turn; nothing of the quit holds any VM now.
        QCOMPARE(waited, (QSet<QUuid>{alpha->id(), broken->id()}));
        QVERIFY2(covered.isEmpty(), qPrintable(QString::number(covered.size())));
        QCOMPARE(alpha->status(), VMStatus::stopped);
        QVERIFY(alpha->hasSuspendedState());
        QCOMPARE(broken->status(), VMStatus::running);

        // Long past the quit's 30 seconds, the guest that was asked to shut down was never
        // forced off; its stop no longer shows anywhere.
        const int forcedBefore = f.engine.forcedStops; // the suspend's own power-off counts too
        f.under->driveUntil([&] { return cancelled.msecsTo(f.under->clock().now()) > 90000; }, 100000);
        QCOMPARE(f.engine.forcedStops, forcedBefore);
        QCOMPARE(f.engine.status(files->id()), std::optional(VMStatus::running));
        QCOMPARE(files->status(), VMStatus::running);
        QVERIFY(!f.service->lastStopWasForced(*files));
        for (const auto &vm : {alpha, broken, files})
            QVERIFY2(!f.powerProgress.isActive(vm->id()), qPrintable(vm->name()));
        QCOMPARE(replies.size(), 0);

        // The guest finishes by itself; the suspended VM resumes at once.
        f.under->guestPowersOff(files->id());
        QVERIFY(f.under->driveUntil([&] { return files->status() == VMStatus::stopped; }));
        QVERIFY(!f.service->lastStopWasForced(*files));
        f.under->drive(f.service->startVM(alpha));
        QCOMPARE(alpha->status(), VMStatus::running);
        QVERIFY(!alpha->hasSuspendedState());
        f.under->drive(f.service->stopVM(alpha, true));
        f.under->drive(f.service->stopVM(broken, true));
    }

    // The failed suspend's question left open long past the quit's 30 seconds, while the guest
    // the quit asked to shut down (Files) ignores the power button: nothing is powered off while
    // it is open, and the windows show the wait held, without a countdown. Cancel then leaves
    // the guest running for good (no forced stop logged, ever) and shows it shutting down by
    // itself until it is down; "Stop VM and Quit" powers it off at once, without a new grace,
    // and the quit ends.
    void questionOpenPastTheGrace_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancel") << true;
        QTest::newRow("stop and quit") << false;
    }

    void questionOpenPastTheGrace()
    {
        QFETCH(bool, cancel);
        test::VMServiceFixture f;
        const QuitTestThree vms = quitTestThree(f);
        ManualClock &clock = f.under->clock();
        LogCapture log;
        QList<HalvaneAppDelegate::FailedSuspend> asked;
        Completion<HalvaneAppDelegate::FailedSuspendChoice> answer;
        const HalvaneAppDelegate::FailedSuspendQuestion ask =
            [&](HalvaneAppDelegate::FailedSuspend failure, AsyncStream<HalvaneAppDelegate::FailedSuspend>) {
                asked.append(failure);
                return quitTestAnswerWhenTold(answer);
            };
        const QDateTime began = clock.now();
        Task<HalvaneAppDelegate::SuspendAllResult> quitting = HalvaneAppDelegate::suspendAll(*f.service, {}, ask);
        QVERIFY(f.under->driveUntil([&] { return !asked.isEmpty(); }));
        QCOMPARE(asked.first().shuttingDown, QStringList{QStringLiteral("Files")});

        // A minute with the question up: twice the grace Files was given when the quit began.
        QVERIFY(f.under->driveUntil([&] { return began.msecsTo(clock.now()) > 60000; }, 100000));
        QCOMPARE(f.engine.status(vms.files->id()), std::optional(VMStatus::running));
        QVERIFY(!quitTestForcedOff(log, QStringLiteral("Files")));
        QVERIFY(!f.service->lastStopWasForced(*vms.files));
        QVERIFY(f.powerProgress.isGracefulStopHeld(vms.files->id()));
        QVERIFY(!quitting.isDone());

        const QDateTime answered = clock.now();
        answer.resolve(cancel ? HalvaneAppDelegate::FailedSuspendChoice::cancel
                              : HalvaneAppDelegate::FailedSuspendChoice::stopAndQuit);
        if (!cancel) {
            // Its grace ran out while the user was asked: powered off now, and the quit ends
            // without giving it another wait.
            QVERIFY(f.under->driveUntil([&] { return vms.files->status() == VMStatus::stopped; }));
            const qint64 forcedAfter = answered.msecsTo(clock.now());
            QVERIFY2(forcedAfter <= 1000, qPrintable(QString::number(forcedAfter)));
            QVERIFY(f.service->lastStopWasForced(*vms.files));
            QVERIFY(quitTestForcedOff(log, QStringLiteral("Files")));
            QVERIFY(f.under->driveUntil([&] { return quitting.isDone(); }));
            const qint64 ended = answered.msecsTo(clock.now());
            QVERIFY2(ended < 5000, qPrintable(QString::number(ended)));
            const HalvaneAppDelegate::SuspendAllResult result = quitting.result();
            QCOMPARE(result.cancelled, false);
            QCOMPARE(result.suspendedCount, 1);
            QCOMPARE(result.stoppedCount, 2);
            QVERIFY(!f.engine.hasRunningVMs());
            return;
        }

        QVERIFY(f.under->driveUntil([&] { return quitting.isDone(); }));
        QVERIFY(quitting.result().cancelled);
        // Long after the answer too, the guest that was asked is never forced off; it shows
        // shutting down by itself, with nothing holding it busy.
        QVERIFY(f.under->driveUntil([&] { return answered.msecsTo(clock.now()) > 90000; }, 100000));
        QCOMPARE(f.engine.status(vms.files->id()), std::optional(VMStatus::running));
        QCOMPARE(vms.files->status(), VMStatus::running);
        QVERIFY(!quitTestForcedOff(log, QStringLiteral("Files")));
        QVERIFY(!f.service->lastStopWasForced(*vms.files));
        QVERIFY(f.powerProgress.isShuttingDownByItself(vms.files->id()));
        QVERIFY(!f.powerProgress.isActive(vms.files->id()));
        QVERIFY(!f.powerProgress.isGracefulStopHeld(vms.files->id()));

        // Down by itself: nothing shows it shutting down any more, and it was not forced.
        f.under->guestPowersOff(vms.files->id());
        QVERIFY(f.under->driveUntil([&] { return vms.files->status() == VMStatus::stopped; }));
        QVERIFY(f.under->driveUntil([&] { return !f.powerProgress.isShuttingDownByItself(vms.files->id()); }));
        QVERIFY(!f.service->lastStopWasForced(*vms.files));
        QVERIFY(!quitTestForcedOff(log, QStringLiteral("Files")));
        f.under->drive(f.service->stopVM(vms.broken, true));
    }

    // A guest the quit asked to shut down finishes while the failed suspend's question is up:
    // the open question no longer names it as shutting down, and reads so when it is answered.
    void questionFollowsAGuestThatFinishes()
    {
        test::VMServiceFixture f;
        LongOperationRegistry operations;
        test::RecordingAppDialogs dialogs;
        const QuitTestThree vms = quitTestThree(f);
        VMService *service = f.service.get();
        HalvaneAppDelegate::suspendAllHandler = [service](HalvaneAppDelegate::FailedSuspendQuestion ask) {
            return HalvaneAppDelegate::suspendAll(*service, {}, std::move(ask));
        };
        HalvaneAppDelegate delegate(dialogs, operations, f.gate, f.engine);
        QString whileUp;
        dialogs.whileShown = [&](const AppDialogs::Alert &alert) {
            if (!alert.messageText.endsWith(QStringLiteral("Couldn't Be Suspended")))
                return;
            f.under->guestPowersOff(vms.files->id());
            for (int i = 0; i < 100 && vms.files->status() != VMStatus::stopped; ++i)
                f.under->settle();
            f.under->settle();
            whileUp = dialogs.shownNow->informativeText;
        };
        dialogs.answers = {1, 1}; // Suspend VMs and Quit, then Cancel
        QCOMPARE(delegate.applicationShouldTerminate(), HalvaneAppDelegate::TerminateReply::terminateLater);
        QVERIFY(f.under->driveUntil([&] { return !delegate.isTerminationPending(); }, 3600));

        const QString reason = QStringLiteral("Halvane can't write to this VM's folder (%1), so its memory could not be "
                                              "saved. Make the folder writable for your user, or shut the VM down "
                                              "instead. The system said: Operation not permitted.\n\nStop VM and Quit "
                                              "shuts it down: anything not saved inside it is lost, and it starts afresh "
                                              "next time. Cancel keeps it running and Halvane open. \u201cAlpha\u201d "
                                              "stays suspended.")
                                   .arg(vms.broken->vmPath());
        QCOMPARE(dialogs.alerts.size(), 2);
        QCOMPARE(dialogs.alerts.at(1).informativeText,
                 reason + QStringLiteral(" \u201cFiles\u201d is already shutting down: it finishes by itself, and "
                                         "Cancel does not power it off."));
        QCOMPARE(vms.files->status(), VMStatus::stopped);
        QCOMPARE(whileUp, reason);
        QCOMPARE(dialogs.answered.at(1).informativeText, reason);
        QCOMPARE(dialogs.answered.at(1).messageText, QStringLiteral("\u201cBroken\u201d Couldn't Be Suspended"));
        QVERIFY(!f.service->lastStopWasForced(*vms.files));
        f.under->drive(f.service->stopVM(vms.broken, true));
    }

    void launchHandlerRunsWhenSet()
    {
        test::VMServiceFixture f;
        LongOperationRegistry operations;
        test::RecordingAppDialogs dialogs;
        HalvaneAppDelegate delegate(dialogs, operations, f.gate, f.engine);
        delegate.applicationDidFinishLaunching(); // nothing set: nothing happens
        int launches = 0;
        HalvaneAppDelegate::launchHandler = [&launches] { ++launches; };
        delegate.applicationDidFinishLaunching();
        QCOMPARE(launches, 1);
    }
};

HALVANE_TEST_MAIN(TestQuitPrompt)
#include "tst_quitprompt.moc"
