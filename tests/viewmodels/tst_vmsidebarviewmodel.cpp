/*
 * Tests the sidebar view model, which lists VMs and runs start, pause, resume, power, delete,
 * rename and clone actions for them. SidebarFixture connects a model to the VM service fixture, an
 * activity registry, the fixture's operation gate and a review prompt service whose count of
 * successful starts is kept in the fixture's defaults. show() binds the service and model context
 * and then waits for loading to finish. Model actions return tasks that the fixture's engine
 * drives, but list updates from the service arrive on a later turn of the event loop, so tests
 * call processEvents before checking them. A VM counts as busy through either the registry or the
 * gate, and tests check whether the model's error, sheet error and forced-stop notice are set,
 * kept or cleared.
 */
#include "core/settings/UserDefaults.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/app/ReviewPromptService.h"
#include "support/AutomationServiceFakes.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMSidebarViewModel.h"

#include <QSignalSpy>
#include <QTest>

using namespace halvane;

namespace {

// A sidebar model over the VM service fixture, with its own registry, gate and review counter.
class SidebarFixture
{
public:
    SidebarFixture() : SidebarFixture(test::VMServiceFixture::Options{}) {}
    // Members are built in declaration order: service, then registry, then review, then model.
    // This order lets the review clock and the model use the service and registry that are already
    // built.
    explicit SidebarFixture(test::VMServiceFixture::Options options)
        : service(options),
          review(service.defaults, ReviewPromptPolicy{}, false, QStringLiteral("1.0"),
                 [this] { return service.under->clock().now(); }),
          model(std::make_unique<VMSidebarViewModel>(service.settings, &review, &registry))
    {
        // The gate is set at construction, so busy checks see it even before show() binds a
        // service.
        model->setOperationGate(&service.gate);
    }

    // Binds the model the way the sidebar does when it is shown.
    void show()
    {
        model->configure(service.service.get());
        model->setModelContext(&service.context());
        settle();
    }

    // Waits until the model stops loading, then lets the engine finish any remaining work.
    void settle()
    {
        service.under->driveUntil([this] { return !model->isLoading(); });
        service.under->settle();
    }

    // Successful VM starts as recorded by the review service in the shared defaults; 0 when
    // nothing is stored yet.
    qint64 starts() const { return service.defaults.integer(ReviewPromptService::SuccessfulVMStartsKey, 0); }

    QStringList names() const
    {
        QStringList list;
        for (const auto &vm : model->vms())
            list.append(vm->name());
        return list;
    }

    // Two overloads, so that both named tasks and the temporaries returned by model calls can be
    // driven.
    template<typename T>
    T drive(Task<T> &task)
    {
        return service.under->drive(task);
    }
    template<typename T>
    T drive(Task<T> &&task)
    {
        return service.under->drive(task);
    }

    test::VMServiceFixture service;
    VMActivityRegistry registry;
    ReviewPromptService review;
    std::unique_ptr<VMSidebarViewModel> model;
};

// Names in list order, used to compare the model's list with the service's list.
QStringList sidebarNamesOf(const VMServiceProtocol::VMList &vms)
{
    QStringList names;
    for (const auto &vm : vms)
        names.append(vm->name());
    return names;
}

} // namespace

class TestVMSidebarViewModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // --- The list ---------------------------------------------------------------------

    // Until the service delivers, the store's records show, most recently changed first;
    // the service's delivery comes on a later turn of the event loop and replaces them.
    void fallbackThenServiceList()
    {
        SidebarFixture f;
        auto older = f.service.addVM(QStringLiteral("Older"));
        auto newest = f.service.addVM(QStringLiteral("Newest"));
        auto middle = f.service.addVM(QStringLiteral("Middle"));
        // Three distinct update times fix the fallback order: Newest in March, Middle in February
        // and Older in January.
        older->setUpdatedAt(QDateTime(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC));
        newest->setUpdatedAt(QDateTime(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC));
        middle->setUpdatedAt(QDateTime(QDate(2025, 2, 1), QTime(8, 0), Qt::UTC));
        f.service.context().save();
        // The service reports only Middle, so its list can be told apart from the store's three
        // records.
        f.service.service->setVms({middle});
        QList<QStringList> lists;
        QObject::connect(f.model.get(), &VMSidebarViewModel::vmsChanged, f.model.get(),
                         [&] { lists.append(f.names()); });

        f.model->configure(f.service.service.get());
        f.model->setModelContext(&f.service.context());

        // Binding alone emits three lists, and the last of them is the store's records, newest
        // first; the queued service delivery arrives only as the fourth, on the next
        // processEvents.
        QCOMPARE(lists, (QList<QStringList>{{"Middle"}, {"Middle"}, {"Newest", "Middle", "Older"}}));
        QCoreApplication::processEvents();
        QCOMPARE(lists.value(3), (QStringList{"Middle"}));
        f.settle();
        QVERIFY(!f.model->isLoading());
        // After settling, the model's list has the same names in the same order as the service's,
        // which by then holds all three records.
        QCOMPARE(sidebarNamesOf(f.model->vms()), sidebarNamesOf(f.service.service->vms()));
        QCOMPARE(f.model->vms().size(), 3);
    }

    void bindingTwiceDeliversOnce()
    {
        SidebarFixture f;
        f.service.addVM(QStringLiteral("Debian"));
        // The model is bound three times in all; if subscriptions piled up, deliveries would
        // outnumber publications.
        f.show();
        f.show();
        f.model->configure(f.service.service.get());
        f.settle();
        QSignalSpy delivered(f.model.get(), &VMSidebarViewModel::vmsChanged);
        QSignalSpy published(f.service.service.get(), &VMService::vmsChanged);

        auto fedora = f.service.addVM(QStringLiteral("Fedora"));
        // addVM makes the service publish at once, while the model's delivery waits for the event
        // loop.
        QVERIFY(published.count() >= 1);
        QCOMPARE(delivered.count(), 0); // not within the service's own call
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();

        // One delivery per publication: one live subscription.
        QCOMPARE(delivered.count(), published.count());
        QVERIFY(f.model->vms().contains(fedora));
    }

    void noDeliveryAfterDestruction()
    {
        SidebarFixture f;
        f.service.addVM(QStringLiteral("Debian"));
        f.show();
        f.service.service->setVms({});
        QPointer<VMSidebarViewModel> model(f.model.get());
        // The model is destroyed while the service lives on and still has a delivery to send; the
        // QPointer confirms the destruction.
        f.model.reset();
        QVERIFY(!model);
        // Queued and later deliveries find nobody and do nothing.
        f.service.addVM(QStringLiteral("Fedora"));
        QCoreApplication::processEvents();
        // The service keeps working after the model is gone.
        QCOMPARE(f.service.service->vms().size(), 2);
    }

    void refreshFailures_data()
    {
        QTest::addColumn<bool>("reportErrors");
        QTest::newRow("reported") << true;
        QTest::newRow("logged") << false;
    }

    void refreshFailures()
    {
        QFETCH(bool, reportErrors);
        test::VMServiceFixture f;
        VMActivityRegistry registry;
        ReviewPromptService review(f.defaults, ReviewPromptPolicy{}, false);
        VMSidebarViewModel model(f.settings, &review, &registry);
        // Without a service nothing happens, not even the loading flag.
        QSignalSpy loading(&model, &VMSidebarViewModel::isLoadingChanged);
        test::runTask(model.refreshVMs(true));
        QCOMPARE(loading.count(), 0);

        test::AutomationVMServiceFake fake;
        // The fake fails every refresh with a vmNotFound error for the null id, which is the
        // description expected below.
        fake.failRefresh = true;
        model.configure(&fake);
        model.setErrorMessage(QStringLiteral("earlier"));
        LogCapture capture;
        test::runTask(model.refreshVMs(reportErrors));

        const QString description = HalvaneError::vmNotFound(QUuid()).errorDescription();
        // When errors are reported, the failure replaces the earlier error; otherwise the earlier
        // error is kept and the failure is logged under the model's log category.
        QCOMPARE(model.errorMessage(), std::optional(reportErrors ? description : QStringLiteral("earlier")));
        QCOMPARE(capture.messages(VMSidebarViewModel::LogCategory).contains(
                     QStringLiteral("Background VM refresh failed: ") + description),
                 !reportErrors);
        QVERIFY(!model.isLoading());
    }

    void busyFromRegistryOrGate()
    {
        SidebarFixture f;
        auto first = f.service.addVM(QStringLiteral("First"));
        auto second = f.service.addVM(QStringLiteral("Second"));
        f.show();
        QSignalSpy changes(f.model.get(), &VMSidebarViewModel::aboutToChange);

        QVERIFY(f.registry.beginPowerAction(first->id(), true));
        // f.service.gate.begin makes the second VM busy through the gate, while the first is busy
        // through the registry; isPerformingAction must see both sources.
        QVERIFY(changes.count() >= 1); // the registry's change reaches the model's observers
        f.service.gate.begin(second->id(), second->name());

        QVERIFY(f.model->isPerformingAction(*first));
        QVERIFY(f.model->isPerformingAction(*second));
        // Ending the registration and releasing the gate clears both VMs.
        f.registry.endPowerAction(first->id());
        f.service.gate.release(second->id());
        QVERIFY(!f.model->isPerformingAction(*first));
        QVERIFY(!f.model->isPerformingAction(*second));
    }

    void displayInfo()
    {
        test::VMServiceFixture f;
        VMActivityRegistry registry;
        ReviewPromptService review(f.defaults, ReviewPromptPolicy{}, false);
        VMSidebarViewModel model(f.settings, &review, &registry);
        auto vm = f.addVM(QStringLiteral("Debian"));
        // With no service, no fake entry or a fake entry, displayInfo returns nothing, nothing and
        // then exactly the stored info.
        QCOMPARE(test::runTask(model.displayInfo(vm)), std::optional<VMDisplayInfo>());

        test::AutomationVMServiceFake fake;
        model.configure(&fake);
        QCOMPARE(test::runTask(model.displayInfo(vm)), std::optional<VMDisplayInfo>());
        VMDisplayInfo info;
        info.ipAddress = QStringLiteral("192.168.64.7");
        info.sshForwardPort = 47123;
        fake.displayInfo.insert(vm->id(), info);
        QCOMPARE(test::runTask(model.displayInfo(vm)), std::optional(info));
    }

    // --- Power actions -------------------------------------------------------------------

    void startCountsOnlySuccess()
    {
        SidebarFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();

        f.drive(f.model->startVM(vm));
        QCOMPARE(vm->status(), VMStatus::running);
        // The review counter rises once per successful start.
        QCOMPARE(f.starts(), 1);
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QVERIFY(f.registry.powerActionCounts().isEmpty());

        // Refused by the registry: nothing runs and nothing is said.
        f.model->setErrorMessage(QStringLiteral("kept"));
        // With the VM registered elsewhere, pauseVM is refused without pausing the VM and without
        // touching the error.
        QVERIFY(f.registry.beginPowerAction(vm->id(), true));
        f.drive(f.model->pauseVM(vm));
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(f.model->errorMessage(), std::optional(QStringLiteral("kept")));
        f.registry.endPowerAction(vm->id());

        // A failing start: the error text, no count, the registration ended.
        f.drive(f.model->startVM(vm));
        QCOMPARE(f.model->errorMessage(), std::optional(HalvaneError::vmAlreadyRunning(QStringLiteral("Debian"))
                                                            .errorDescription()));
        QCOMPARE(f.starts(), 1);
        QVERIFY(f.registry.powerActionCounts().isEmpty());

        f.drive(f.model->pauseVM(vm));
        QCOMPARE(vm->status(), VMStatus::paused);
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        f.drive(f.model->resumeVM(vm));
        QCOMPARE(vm->status(), VMStatus::running);
        // The VM is stopped first so that the next start actually reaches the launch.
        f.drive(f.service.service->stopVM(vm, true));

        // With a launch fault injected, the next start fails, an error is set and the count stays
        // at 1.
        f.service.under->injectFault(QUuid(), test::EngineUnderTest::Fault::launch);
        f.drive(f.model->startVM(vm));
        QVERIFY(f.model->errorMessage().has_value());
        QCOMPARE(f.starts(), 1);
    }

    void powerRequests()
    {
        SidebarFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.show();

        // Busy in the gate: a stop asks nothing; a force stop says why it does nothing.
        f.service.gate.begin(vm->id(), vm->name());
        // While the gate holds the VM, a stop request is dropped silently and a force stop request
        // sets the busy text; neither leaves a pending request.
        f.model->requestPowerAction(VMPowerAction::stop, vm);
        QVERIFY(!f.model->pendingPowerRequest());
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        f.model->requestPowerAction(VMPowerAction::forceStop, vm);
        QVERIFY(!f.model->pendingPowerRequest());
        QCOMPARE(f.model->errorMessage(),
                 std::optional(QStringLiteral("\"Debian\" is busy saving or restoring its state. Try again when it finishes.")));
        f.service.gate.release(vm->id());
        f.model->setErrorMessage(std::nullopt);

        // Once the gate is released, a restart request becomes pending and carries its action and
        // the VM's id.
        f.model->requestPowerAction(VMPowerAction::restart, vm);
        QVERIFY(f.model->pendingPowerRequest());
        QCOMPARE(f.model->pendingPowerRequest()->action, VMPowerAction::restart);
        QCOMPARE(f.model->pendingPowerRequest()->vmID, vm->id());

        f.model->setForcedStopNotice(QStringLiteral("earlier notice"));
        f.model->setErrorMessage(QStringLiteral("earlier error"));
        // Performing the restart clears the earlier error but keeps the earlier forced-stop
        // notice, as this stop was not forced, and the VM is running again.
        f.drive(f.model->perform(*f.model->pendingPowerRequest(), {}));
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        QCOMPARE(f.model->forcedStopNotice(), std::optional(QStringLiteral("earlier notice")));
        QCOMPARE(vm->status(), VMStatus::running);
        // perform() leaves the pending request to the dialog.
        QVERIFY(f.model->pendingPowerRequest());

        f.drive(f.model->perform(VMPowerActionRequest(vm, VMPowerAction::forceStop), {}));
        QCOMPARE(vm->status(), VMStatus::stopped);
        // After the force stop, a restart fails because the VM is not running, and the failure's
        // message becomes the error.
        f.drive(f.model->perform(VMPowerActionRequest(vm, VMPowerAction::restart), {}));
        QCOMPARE(f.model->errorMessage(), std::optional(QStringLiteral("VM 'Debian' is not running")));

        // A record gone from the store is ignored.
        f.model->setPendingPowerRequest(std::nullopt);
        f.service.context().remove(vm);
        f.model->requestPowerAction(VMPowerAction::stop, vm);
        QVERIFY(!f.model->pendingPowerRequest());
    }

    // A start while a stop confirmed elsewhere still runs for the same VM does nothing.
    void startWhileAStopRuns()
    {
        SidebarFixture f;
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.show();
        // A second coordinator shares the fixture's registry, standing for a stop confirmed in
        // another window.
        VMPowerActionCoordinator elsewhere(&f.registry);
        Task<VMPowerActionOutcome> stopping =
            elsewhere.perform(VMPowerActionRequest(vm, VMPowerAction::stop), f.service.service.get(), {});
        QVERIFY(f.registry.isPerformingPowerAction(vm->id()));

        // startVM returns a task that is already finished, sets no error and never starts the VM,
        // so the start count stays at 0.
        Task<void> starting = f.model->startVM(vm);
        QVERIFY(starting.isDone());
        QCOMPARE(f.model->errorMessage(), std::nullopt);
        f.drive(stopping);
        QCOMPARE(vm->status(), VMStatus::stopped);
        QCOMPARE(f.starts(), 0);
    }

    // --- Delete, rename, clone -----------------------------------------------------------

    void deleteHidesTheRowAtOnce_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("deleted") << false;
        QTest::newRow("deletion fails") << true;
    }

    void deleteHidesTheRowAtOnce()
    {
        QFETCH(bool, fails);
        SidebarFixture f;
        auto keep = f.service.addVM(QStringLiteral("Keep"));
        auto vm = f.service.addVM(QStringLiteral("Doomed"));
        f.show();
        // The disposer is set to fail, so deletion reports the read-only reason.
        if (fails)
            f.service.disposer->failure = HalvaneError::vmDeleteFailed(QStringLiteral("The disk is read-only."));

        // Every list the sidebar shows from here on: when the failure and the refresh after it
        // both finish before deleteVM returns, the row is already back by then.
        QList<QStringList> shown;
        QObject::connect(f.model.get(), &VMSidebarViewModel::vmsChanged, f.model.get(),
                         [&] { shown.append(f.names()); });
        // The first list shown lacks the deleted row before the task is driven at all.
        Task<void> deleting = f.model->deleteVM(vm, false);
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown.first(), QStringList{"Keep"});
        f.drive(deleting);
        f.settle();

        // On failure the row returns and the error contains the disposer's reason; on success only
        // Keep remains.
        if (fails) {
            QVERIFY(f.model->errorMessage().value_or(QString()).contains(QStringLiteral("The disk is read-only.")));
            QVERIFY(f.names().contains(QStringLiteral("Doomed")));
        } else {
            QCOMPARE(f.model->errorMessage(), std::nullopt);
            QCOMPARE(f.names(), QStringList{"Keep"});
        }
        QVERIFY(f.registry.powerActionCounts().isEmpty());
    }

    void renameAndClone()
    {
        SidebarFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.service.addVM(QStringLiteral("Fedora"));
        f.show();

        // Blank names do nothing at all.
        f.model->setSheetErrorMessage(QStringLiteral("kept"));
        // Whitespace-only names are refused: rename returns false, clone returns null, and the
        // sheet error keeps its earlier text.
        QCOMPARE(f.drive(f.model->renameVM(vm, QStringLiteral(" \n\t "))), false);
        QCOMPARE(f.drive(f.model->cloneVM(vm, QStringLiteral("  \n"))), nullptr);
        QCOMPARE(f.model->sheetErrorMessage(), std::optional(QStringLiteral("kept")));

        // The duplicate check ignores case, so fedora clashes with Fedora and the name stays
        // Debian.
        QCOMPARE(f.drive(f.model->renameVM(vm, QStringLiteral("fedora"))), false);
        QCOMPARE(f.model->sheetErrorMessage(), std::optional(QStringLiteral("A VM named 'fedora' already exists.")));
        QCOMPARE(vm->name(), QStringLiteral("Debian"));
        // Surrounding whitespace is trimmed before the rename, giving Trixie.
        QCOMPARE(f.drive(f.model->renameVM(vm, QStringLiteral("  Trixie \n"))), true);
        QCOMPARE(f.model->sheetErrorMessage(), std::nullopt);
        QCOMPARE(vm->name(), QStringLiteral("Trixie"));
        QVERIFY(!f.model->isSheetActionInProgress());

        // A clone name that cannot be a folder name is refused before anything is copied.
        const int before = f.service.service->vms().size();
        // A name that would leave the VM folder fails validation, and the service's VM count stays
        // the same.
        QCOMPARE(f.drive(f.model->cloneVM(vm, QStringLiteral("../Elsewhere"))), nullptr);
        QCOMPARE(f.model->sheetErrorMessage(),
                 std::optional(QStringLiteral("Invalid configuration: VM names cannot be empty, start with a period, or "
                                              "contain \"/\", \":\" or control characters.")));
        QCOMPARE(f.service.service->vms().size(), before);

        Task<std::shared_ptr<VMRecord>> cloning = f.model->cloneVM(vm, QStringLiteral("Trixie Copy"));
        // While the first clone runs, a second clone or a rename ends at once with null or false
        // and leaves the sheet error as it was.
        QVERIFY(f.model->isSheetActionInProgress());
        f.model->setSheetErrorMessage(QStringLiteral("first one's"));
        Task<std::shared_ptr<VMRecord>> second = f.model->cloneVM(vm, QStringLiteral("Other"));
        QVERIFY(second.isDone());
        QCOMPARE(second.result(), nullptr);
        Task<bool> renaming = f.model->renameVM(vm, QStringLiteral("Other"));
        QVERIFY(renaming.isDone());
        QCOMPARE(renaming.result(), false);
        QCOMPARE(f.model->sheetErrorMessage(), std::optional(QStringLiteral("first one's")));
        const std::shared_ptr<VMRecord> clone = f.drive(cloning);
        QVERIFY(clone);
        QCOMPARE(clone->name(), QStringLiteral("Trixie Copy"));
        QVERIFY(!f.model->isSheetActionInProgress());

        // A failing clone keeps the sheet open with the reason.
        QCOMPARE(f.drive(f.model->cloneVM(vm, QStringLiteral("Trixie Copy"))), nullptr);
        QVERIFY(f.model->sheetErrorMessage().has_value());
        QVERIFY(!f.model->isSheetActionInProgress());
        f.settle();
        // With Trixie Copy taken, the next suggestion is numbered 2.
        QCOMPARE(f.model->suggestedCloneName(*vm), QStringLiteral("Trixie Copy 2"));
    }

    // Without a service, a rename must not close the sheet as if it had happened.
    void renameWithoutAService()
    {
        test::VMServiceFixture f;
        VMActivityRegistry registry;
        ReviewPromptService review(f.defaults, ReviewPromptPolicy{}, false);
        VMSidebarViewModel model(f.settings, &review, &registry);
        auto vm = f.addVM(QStringLiteral("Debian"));

        // Without a service, rename returns false, sets a sheet error and leaves the name
        // unchanged; clone returns null.
        QCOMPARE(test::runTask(model.renameVM(vm, QStringLiteral("Trixie"))), false);
        QVERIFY(model.sheetErrorMessage().has_value());
        QCOMPARE(vm->name(), QStringLiteral("Debian"));
        QVERIFY(!model.isSheetActionInProgress());
        QCOMPARE(test::runTask(model.cloneVM(vm, QStringLiteral("Copy"))), nullptr);
        QVERIFY(!model.isSheetActionInProgress());
    }

    void suggestedCloneNames_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << "Ubuntu" << QStringList{} << "Ubuntu Copy";
        // Taken names are matched without regard to case, so both ubuntu copy and UBUNTU COPY 2
        // block their numbers and 3 comes next.
        QTest::newRow("taken in other cases") << "Ubuntu" << QStringList{"ubuntu copy", "UBUNTU COPY 2"}
                                              << "Ubuntu Copy 3";
        // An unnumbered name is free, so it is used even though a numbered copy exists.
        QTest::newRow("only a numbered one") << "Ubuntu" << QStringList{"Ubuntu Copy 2"} << "Ubuntu Copy";
        // Accented letters are not folded, so cafe copy does not block Café Copy.
        QTest::newRow("accents count") << "Café" << QStringList{"cafe copy"} << "Café Copy";
        // The lowest free number is chosen: 2 is used though 3 is already taken.
        QTest::newRow("gap") << "A" << QStringList{"A Copy", "A Copy 3"} << "A Copy 2";
    }

    void suggestedCloneNames()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QCOMPARE(VMSidebarViewModel::suggestedCloneName(source, existing), expected);
    }

    void suggestedCloneNameSkipsDeletedRecords()
    {
        SidebarFixture f;
        auto vm = f.service.addVM(QStringLiteral("Ubuntu"));
        auto copy = f.service.addVM(QStringLiteral("Ubuntu Copy"));
        f.show();
        QCOMPARE(f.model->suggestedCloneName(*vm), QStringLiteral("Ubuntu Copy 2"));
        // After removal from the store the model's list still holds the copy, but the suggestion
        // no longer counts it.
        f.service.context().remove(copy);
        QVERIFY(f.model->vms().contains(copy));
        QCOMPARE(f.model->suggestedCloneName(*vm), QStringLiteral("Ubuntu Copy"));
    }
};

HALVANE_TEST_MAIN(TestVMSidebarViewModel)
#include "tst_vmsidebarviewmodel.moc"
