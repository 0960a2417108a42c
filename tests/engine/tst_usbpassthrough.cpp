/*
 * Tests USB passthrough against simulated Virtualization-framework machines. USBAccessoryBrowser
 * lists devices from a copied sysfs fixture through UsbAccessoryManager. VMInstanceController
 * attaches and detaches them and keeps an in-flight ledger, host claims and change observers.
 * USBPassthroughService forwards requests to one or more engines. The fixture is copied fresh for
 * each test, so unplugging a device means deleting its folder and advancing the shared ManualClock
 * by one poll interval. Tasks run through drive(), and settle() drains queued work. TableEngine
 * answers for a map of controllers so the service can be tested without a real engine.
 */
#include "core/logging/Logger.h"
#include "engine/VMInstanceController.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"
#include "platform/VZTestMachines.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "platform/virtualization/VZError.h"
#include "services/usb/USBPassthroughService.h"
#include "support/TestSupport.h"

#include <QDirIterator>
#include <QTemporaryDir>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

const QString USBPassthroughFixtureRoot = QStringLiteral(HALVANE_TEST_DATA_DIR "/usb-sysfs");
const QString ControllerCategory = QStringLiteral("VMInstanceController");
// Every refusing row of availabilityAndRefusals expects this text, except the row whose emulator
// lacks usb-host.
const QString RestartText = QStringLiteral("USB passthrough failed: Shut down and start this VM "
                                           "again to use USB devices. It was resumed from a "
                                           "state saved by an earlier version of Halvane.");
// Handed to injectFailure; its description appears after "USB passthrough failed: " in the
// resulting error.
const PlatformError Injected(QStringLiteral("TestDomain"), 42, QStringLiteral("injected failure"));

const quint64 Keyboard = UsbAccessory::makeRegistryID(1, 5); // "Acme Keyboard", 1-1.2
const quint64 Disk9 = UsbAccessory::makeRegistryID(2, 6);    // "Disk 9", 2-3

QStringList namesOf(const QList<USBAccessoryInfo> &list)
{
    QStringList names;
    for (const USBAccessoryInfo &info : list)
        names.append(info.name);
    return names;
}

QList<quint64> idsOf(const QList<USBAccessoryInfo> &list)
{
    QList<quint64> ids;
    for (const USBAccessoryInfo &info : list)
        ids.append(info.id);
    return ids;
}

// Every list a subscriber of the browser was given.
struct ListLog
{
    QList<QList<USBAccessoryInfo>> lists;

    // The callback captures this ListLog, so the log must outlive the subscription.
    USBAccessoryBrowser::ChangeCallback recorder()
    {
        return [this](const QList<USBAccessoryInfo> &list) { lists.append(list); };
    }
};

// Returns the description of a HalvaneError thrown by `call`, or an empty string when nothing is
// thrown. Other exception types pass through.
QString failureText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const HalvaneError &error) {
        return error.errorDescription();
    }
    return QString();
}

// The engine's USB members over a table of controllers, the way the Virtualization-framework
// engine answers them.
class TableEngine final : public USBPassthroughEngine
{
public:
    // Non-owning pointers: the controllers must stay alive while the engine is queried.
    std::map<QUuid, VMInstanceController *> controllers;

    VMInstanceController *controller(const QUuid &id) const
    {
        const auto it = controllers.find(id);
        return it == controllers.end() ? nullptr : it->second;
    }

    bool hasUSBInstance(const QUuid &vmID) override { return controller(vmID) != nullptr; }
    USBPassthroughAvailability usbPassthroughAvailability(const QUuid &vmID) override
    {
        auto *vm = controller(vmID);
        return vm ? vm->usbPassthroughAvailability() : USBPassthroughAvailability::unsupported;
    }
    QList<USBAccessoryInfo> passthroughAccessories(const QUuid &vmID) override
    {
        auto *vm = controller(vmID);
        return vm ? vm->passthroughAccessories() : QList<USBAccessoryInfo>();
    }
    // Unites the devices of every non-terminated VM except the one named. An id matching no VM
    // excludes nothing, so every held device is reported.
    QSet<quint64> passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan) override
    {
        QSet<quint64> ids;
        for (const auto &[id, vm] : controllers) {
            if (id != ownedByVMsOtherThan && !vm->isTerminated())
                ids.unite(vm->passthroughAccessoryIDs());
        }
        return ids;
    }
    std::optional<QUuid> observeUSBChanges(const QUuid &vmID,
                                           std::function<void()> onChange) override
    {
        auto *vm = controller(vmID);
        // Returns the observer token, or nullopt when the VM is unknown.
        return vm ? std::optional(vm->addUSBChangeObserver(std::move(onChange))) : std::nullopt;
    }
    void removeUSBChangeObserver(const QUuid &token, const QUuid &vmID) override
    {
        if (auto *vm = controller(vmID))
            vm->removeUSBChangeObserver(token);
    }
    Task<void> attachUSBAccessory(quint64 registryID, QUuid vmID) override
    {
        auto *vm = controller(vmID);
        // An unknown or terminated VM is refused as not found before the browser is consulted.
        if (!vm || vm->isTerminated())
            throw HalvaneError::vmNotFound(vmID);
        // The device is looked up in the shared browser, which init points at m_browser.
        const auto entry = USBAccessoryBrowser::shared().accessory(registryID);
        if (!entry)
            throw HalvaneError::usbPassthroughFailed(
                QStringLiteral("The device is no longer connected to this computer."));
        Task<void> attaching = vm->attachUSBAccessory(entry->accessory, entry->info);
        co_await attaching;
    }
    Task<void> detachUSBAccessory(quint64 registryID, QUuid vmID) override
    {
        auto *vm = controller(vmID);
        // Detaching from an unknown VM succeeds quietly.
        if (!vm)
            co_return;
        Task<void> detaching = vm->detachUSBAccessory(registryID);
        co_await detaching;
    }
};

} // namespace

class TestUSBPassthrough : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<HostSystem::Override> m_host;
    std::unique_ptr<ManualClock> m_clock;
    // Keeps the simulation settings in force until cleanupTestCase resets it.
    std::unique_ptr<VZSimulation::Override> m_simulation;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root; // this test's copy of the host's device tree
    std::unique_ptr<UsbAccessoryManager> m_manager;
    std::unique_ptr<USBAccessoryBrowser> m_browser;
    // Makes m_browser the browser that USBAccessoryBrowser::shared() returns, which TableEngine
    // relies on.
    std::unique_ptr<USBAccessoryBrowser::Override> m_sharedBrowser;
    int m_machines = 0;

    std::unique_ptr<VMInstanceController> controller(const test::LinuxMachineOptions &options = {},
                                                     const QString &folder = QString())
    {
        // Each machine gets its own folder unless one is named; case 2 of availabilityAndRefusals
        // names "old" twice so the restore finds the configuration it saved with.
        const QString machineFolder = m_dir->filePath(
            folder.isEmpty() ? QStringLiteral("machine-%1").arg(++m_machines) : folder);
        QDir().mkpath(machineFolder);
        auto machine =
            std::make_shared<VZVirtualMachine>(test::linuxConfiguration(machineFolder, options));
        HalvaneVMConfig config;
        config.os = VMOSType::linux;
        // Every controller uses the bundle "Test VM", which is why log lines read "VM Test VM
        // ...".
        return std::make_unique<VMInstanceController>(
            QUuid::createUuid(), config, VMBundle(m_dir->filePath(QStringLiteral("Test VM"))),
            machine, *m_clock);
    }

    std::unique_ptr<VMInstanceController>
    runningController(const test::LinuxMachineOptions &options = {})
    {
        auto vm = controller(options);
        // Started and settled, so the returned controller is already running.
        drive(vm->start());
        settle();
        return vm;
    }

    template<typename T> T drive(Task<T> &task)
    {
        // Runs the task on the manual clock and returns its result. Errors propagate, which
        // failureText relies on.
        return test::driveTask(task, *m_clock);
    }
    // Lets a temporary task be driven directly.
    template<typename T> T drive(Task<T> &&task) { return drive(task); }

    void settle()
    {
        test::drainEvents();
        // Drained twice so work queued during the first drain also runs.
        test::drainEvents();
    }

    // The browser listening, as while a USB popover is open; returns the subscription.
    QUuid browse(ListLog *log = nullptr)
    {
        // One shared log takes the lists when the caller does not care about them.
        static ListLog ignored;
        const QUuid token = m_browser->start((log ? log : &ignored)->recorder());
        settle();
        return token;
    }

    USBAccessoryBrowser::Entry entry(quint64 registryID) const
    {
        const auto found = m_browser->accessory(registryID);
        // Aborts the run, since attaching needs the browser's accessory record.
        if (!found)
            qFatal("the browser does not list the device");
        return *found;
    }

    Task<void> attach(VMInstanceController &vm, quint64 registryID)
    {
        const USBAccessoryBrowser::Entry device = entry(registryID);
        return vm.attachUSBAccessory(device.accessory, device.info);
    }

    QStringList usbLines(const LogCapture &capture) const
    {
        // Only lines of the controller's category that mention a USB device.
        return capture.messages(ControllerCategory).filter(QStringLiteral("USB device"));
    }

    QString owner(const VMInstanceController &vm) const
    {
        return vm.id().toString(QUuid::WithoutBraces);
    }

    void unplug(const QString &name)
    {
        QVERIFY(QDir(m_root + QLatin1Char('/') + name).removeRecursively());
        // One poll interval lets the manager notice the missing folder. The two settles let the
        // change reach the browser and then the controllers.
        m_clock->advance(UsbAccessoryManager::DefaultPollInterval);
        settle();
        settle();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_host = std::make_unique<HostSystem::Override>(test::vzTestHost());
        m_clock = std::make_unique<ManualClock>();
        VZSimulation::Settings settings{m_clock.get(), VZSimulationTimings(), true, {}};
        // Passthrough is simulated for every test; case 4 of availabilityAndRefusals overrides it
        // locally.
        settings.simulatesUSBPassthrough = true;
        m_simulation = std::make_unique<VZSimulation::Override>(settings);
    }
    void cleanupTestCase()
    {
        // Torn down in reverse order of creation.
        m_simulation.reset();
        m_host.reset();
    }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_root = m_dir->filePath(QStringLiteral("sysfs"));
        // Each test works on its own copy, so unplugging in one test leaves the fixture intact.
        QVERIFY(test::copyTree(USBPassthroughFixtureRoot, m_root));
        m_manager = std::make_unique<UsbAccessoryManager>(m_root, m_clock.get());
        m_browser = std::make_unique<USBAccessoryBrowser>(*m_manager);
        m_sharedBrowser = std::make_unique<USBAccessoryBrowser::Override>(*m_browser);
    }
    void cleanup()
    {
        // The shared override goes before the browser it points at. Settling before removing the
        // folder lets pending manager work finish first.
        m_sharedBrowser.reset();
        m_browser.reset();
        m_manager.reset();
        settle();
        m_dir.reset();
    }

    void listingFollowsTheHostTree()
    {
        ListLog first;
        const QUuid firstToken = m_browser->start(first.recorder());
        QVERIFY(first.lists.isEmpty()); // only once the registration answers
        settle();
        QCOMPARE(first.lists.size(), 1);
        // Hubs, interfaces and a folder without an address are not devices; names without
        // usable strings fall back to the IDs; numbers in names compare by value.
        const QStringList names{
            "Acme Keyboard", "Acme Keyboard",          "Disk 9",
            "Disk 10",       "USB Device (0781:5581)", "USB Device (ABCD:0002)"};
        QCOMPARE(namesOf(first.lists.last()), names);
        // The two keyboards are told apart by registry id: bus 1 with address 5, and with address
        // 9.
        QCOMPARE(idsOf(first.lists.last()).mid(0, 2),
                 (QList<quint64>{Keyboard, UsbAccessory::makeRegistryID(1, 9)}));
        QCOMPARE(first.lists.last().at(2),
                 (USBAccessoryInfo{Disk9, QStringLiteral("Disk 9"), 0xABCD, 0x0003}));

        // Listening already: a new subscriber hears at once, before start() returns.
        ListLog second;
        const QUuid secondToken = m_browser->start(second.recorder());
        QCOMPARE(second.lists.size(), 1);
        QCOMPARE(namesOf(second.lists.last()), names);

        unplug(QStringLiteral("2-3"));
        // Disk 9 drops out, and both subscribers receive the same list.
        QCOMPARE(namesOf(first.lists.last()), names.mid(0, 2) + names.mid(3));
        QCOMPARE(second.lists.last(), first.lists.last());

        // Stopping one of two subscribers keeps the browser listening. Stopping the last
        // unregisters the listener, empties the list and ends polling, after exactly one
        // registration for both.
        m_browser->stopObserving(firstToken);
        QVERIFY(m_browser->isListening());
        m_browser->stopObserving(secondToken);
        QVERIFY(!m_browser->isListening());
        QVERIFY(m_browser->accessories().empty());
        QCOMPARE(m_manager->registrationCount(), 1);
        QCOMPARE(m_manager->unregistrationCount(), 1);
        QCOMPARE(m_manager->listenerCount(), 0);
        QVERIFY(!m_manager->isPolling());
        const int calls = int(first.lists.size() + second.lists.size());
        m_browser->stopObserving(secondToken); // unknown now: nothing happens
        QCOMPARE(m_manager->unregistrationCount(), 1);
        QCOMPARE(int(first.lists.size() + second.lists.size()), calls);
    }

    void answersOfAnOlderRegistrationAreIgnored()
    {
        ListLog early, late;
        m_browser->stopObserving(
            m_browser->start(early.recorder())); // unregistered before the answer
        const QUuid token = m_browser->start(late.recorder());
        settle();
        QVERIFY(early.lists.isEmpty());
        QCOMPARE(late.lists.size(), 1);
        QCOMPARE(m_manager->registrationCount(), 2);
        QCOMPARE(m_manager->listenerCount(), 1);
        m_browser->stopObserving(token);
    }

    void registrationErrorStillListsAndKeepsListening()
    {
        // A manager over a missing root fails to register. The browser still delivers one empty
        // list, logs once and keeps listening.
        UsbAccessoryManager broken(m_dir->filePath(QStringLiteral("absent")), m_clock.get());
        USBAccessoryBrowser browser(broken);
        LogCapture capture;
        ListLog log;
        const QUuid token = browser.start(log.recorder());
        settle();
        QCOMPARE(log.lists, QList<QList<USBAccessoryInfo>>{{}});
        QVERIFY(browser.isListening());
        const QStringList lines = capture.messages(QStringLiteral("USBAccessoryBrowser"));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith(
            QStringLiteral("Registering USB accessory listener failed: ")));
        browser.stopObserving(token);
    }

    void attachAndDetach()
    {
        // Browsing comes first because attach takes the device record from the browser.
        const QUuid token = browse();
        auto vm = runningController();
        int changes = 0;
        vm->addUSBChangeObserver([&changes] { ++changes; });
        LogCapture capture;

        drive(attach(*vm, Keyboard));
        QCOMPARE(idsOf(vm->passthroughAccessories()), QList<quint64>{Keyboard});
        QCOMPARE(vm->passthroughAccessories().first(), entry(Keyboard).info);
        QCOMPARE(vm->virtualMachine()->usbControllers().first()->usbDevices().size(), 1);
        QCOMPARE(m_browser->heldAccessoryIDs(), QSet<quint64>{Keyboard});
        // The host claim names the VM by its id without braces.
        QCOMPARE(m_manager->claimOf(Keyboard)->owner, owner(*vm));
        // Each completed attach or detach notifies the observers once.
        QCOMPARE(changes, 1);
        QVERIFY(vm->usbAttachLedger().inFlight.isEmpty());

        drive(vm->detachUSBAccessory(Keyboard));
        QVERIFY(vm->passthroughAccessories().isEmpty());
        QVERIFY(vm->virtualMachine()->usbControllers().first()->usbDevices().isEmpty());
        QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
        QVERIFY(!m_manager->claimOf(Keyboard));
        QCOMPARE(changes, 2);
        QCOMPARE(usbLines(capture),
                 (QStringList{QStringLiteral("VM Test VM captured USB device %1").arg(Keyboard),
                              QStringLiteral("VM Test VM released USB device %1").arg(Keyboard)}));

        // A device the VM does not have: success, and observers still hear.
        drive(vm->detachUSBAccessory(Disk9));
        QCOMPARE(changes, 3);
        m_browser->stopObserving(token);
    }

    void secondAttachOfTheSameDeviceDoesNothing()
    {
        const QUuid token = browse();
        auto vm = runningController();
        Task<void> first = attach(*vm, Keyboard);
        Task<void> second = attach(*vm, Keyboard);
        QVERIFY(second.isDone()); // at once, while the first is under way
        second.result();
        // While the first attach is under way, the ledger holds the device as in flight; the
        // second call returns at once without adding to it.
        QCOMPARE(vm->usbAttachLedger().inFlight, QSet<quint64>{Keyboard});
        drive(first);
        QCOMPARE(vm->virtualMachine()->usbControllers().first()->usbDevices().size(), 1);
        drive(attach(*vm, Keyboard)); // attached already
        QCOMPARE(vm->virtualMachine()->usbControllers().first()->usbDevices().size(), 1);
        QVERIFY(vm->usbAttachLedger().inFlight.isEmpty());
        m_browser->stopObserving(token);
    }

    void cancelledCallerStillRecordsTheAttach()
    {
        const QUuid token = browse();
        auto vm = runningController();
        Task<void> attaching = attach(*vm, Keyboard);
        // Cancelled before it ran, the attach still completes and is recorded on the VM and the
        // machine.
        attaching.cancel();
        drive(attaching);
        QCOMPARE(idsOf(vm->passthroughAccessories()), QList<quint64>{Keyboard});
        QCOMPARE(vm->virtualMachine()->usbControllers().first()->usbDevices().size(), 1);
        m_browser->stopObserving(token);
    }

    void availabilityAndRefusals_data()
    {
        // `setup` selects a case of the switch below.
        QTest::addColumn<int>("setup");
        QTest::addColumn<USBPassthroughAvailability>("availability");
        QTest::newRow("running") << 0 << USBPassthroughAvailability::available;
        QTest::newRow("paused") << 1 << USBPassthroughAvailability::available;
        QTest::newRow("resumed from a state saved without USB")
            << 2 << USBPassthroughAvailability::needsRestart;
        QTest::newRow("stopped") << 3 << USBPassthroughAvailability::unsupported;
        QTest::newRow("emulator without a USB host device") << 4 << USBPassthroughAvailability::unsupported;
    }

    void availabilityAndRefusals()
    {
        QFETCH(int, setup);
        QFETCH(USBPassthroughAvailability, availability);
        const QUuid token = browse();
        std::unique_ptr<VMInstanceController> vm;
        std::optional<VZSimulation::Override> withoutUSBHost;
        switch (setup) {
        case 0: vm = runningController(); break;
        case 1:
            vm = runningController();
            drive(vm->pause());
            settle();
            break;
        case 2: {
            // Saved by a version that gave the machine no USB controller; the engine restores
            // it with the configuration it was saved with.
            const QString state = m_dir->filePath(QStringLiteral("state.vzvmsave"));
            {
                // A machine without a USB controller is saved, then destroyed at the end of the
                // block before the new controller restores from its state.
                auto saved = controller({.usbController = false}, QStringLiteral("old"));
                drive(saved->start());
                drive(saved->pause());
                drive(saved->saveState(state));
                drive(saved->stop(true, 0));
                settle();
            }
            vm = controller({.usbController = false}, QStringLiteral("old"));
            drive(vm->restoreAndResume(state));
            settle();
            QCOMPARE(vm->status(), VMStatus::running);
            break;
        }
        case 3:
            vm = runningController();
            drive(vm->stop(true, 0));
            settle();
            QVERIFY(vm->isTerminated());
            break;
        case 4: {
            // Starts from the current settings and only turns passthrough off. The optional keeps
            // this override alive to the end of the test.
            VZSimulation::Settings settings = VZSimulation::current();
            settings.simulatesUSBPassthrough = false;
            withoutUSBHost.emplace(settings);
            vm = runningController();
            break;
        }
        }
        QCOMPARE(vm->usbPassthroughAvailability(), availability);
        // A running VM accepts devices, so only the other rows check the refusal.
        if (setup == 0)
            return;

        int changes = 0;
        vm->addUSBChangeObserver([&changes] { ++changes; });
        QCOMPARE(failureText([&] { drive(attach(*vm, Keyboard)); }),
                 setup == 4 ? QStringLiteral("USB passthrough failed: USB passthrough needs QEMU with its USB host "
                                             "device (usb-host) on this computer.")
                            : RestartText);
        // Nothing was touched.
        QVERIFY(vm->usbAttachLedger().inFlight.isEmpty());
        QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
        QVERIFY(m_manager->claims().isEmpty());
        QCOMPARE(changes, 0);
        m_browser->stopObserving(token);
    }

    void failedAttachesGiveTheDeviceBack()
    {
        const QUuid token = browse();
        auto first = runningController();
        auto second = runningController();

        // The machine refuses.
        first->virtualMachine()->injectFailure(VZSimulatedOperation::usbAttach, Injected);
        QCOMPARE(failureText([&] { drive(attach(*first, Keyboard)); }),
                 QStringLiteral("USB passthrough failed: injected failure"));
        QVERIFY(first->passthroughAccessories().isEmpty());
        QVERIFY(first->usbAttachLedger().inFlight.isEmpty());
        QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
        QVERIFY(m_manager->claims().isEmpty());

        // Held by another VM: refused, and the other VM keeps the device and its hold.
        drive(attach(*first, Keyboard));
        QCOMPARE(
            failureText([&] { drive(attach(*second, Keyboard)); }),
            QStringLiteral(
                "USB passthrough failed: The USB device \"Acme Keyboard\" is in use by another "
                "virtual machine."));
        QVERIFY(second->passthroughAccessories().isEmpty());
        QVERIFY(second->usbAttachLedger().inFlight.isEmpty());
        QCOMPARE(idsOf(first->passthroughAccessories()), QList<quint64>{Keyboard});
        QCOMPARE(m_browser->heldAccessoryIDs(), QSet<quint64>{Keyboard});
        QCOMPARE(m_manager->claimOf(Keyboard)->owner, owner(*first));
        TableEngine engine;
        engine.controllers = {{first->id(), first.get()}, {second->id(), second.get()}};
        // Excluding the second VM leaves the first's keyboard in use. Excluding the first leaves
        // nothing, since the second holds no device.
        QCOMPARE(engine.passthroughAccessoryIDs(second->id()), QSet<quint64>{Keyboard});
        QCOMPARE(engine.passthroughAccessoryIDs(first->id()), QSet<quint64>());

        // Unplugged after the list was shown.
        const USBAccessoryBrowser::Entry disk = entry(Disk9);
        QVERIFY(QDir(m_root + QStringLiteral("/2-3")).removeRecursively());
        QCOMPARE(failureText([&] { drive(second->attachUSBAccessory(disk.accessory, disk.info)); }),
                 QStringLiteral(
                     "USB passthrough failed: The USB device \"Disk 9\" is no longer connected."));
        // The keyboard's hold is unaffected by the refused disk.
        QCOMPARE(m_browser->heldAccessoryIDs(), QSet<quint64>{Keyboard});

        // The machine refuses to let go: the device stays.
        first->virtualMachine()->injectFailure(VZSimulatedOperation::usbDetach, Injected);
        QCOMPARE(failureText([&] { drive(first->detachUSBAccessory(Keyboard)); }),
                 QStringLiteral("USB passthrough failed: injected failure"));
        QCOMPARE(idsOf(first->passthroughAccessories()), QList<quint64>{Keyboard});
        QCOMPARE(m_manager->claimOf(Keyboard)->owner, owner(*first));
        m_browser->stopObserving(token);
    }

    void stopsWhileAttaching()
    {
        const QUuid token = browse();
        auto vm = runningController();
        LogCapture capture;
        Task<void> attaching = attach(*vm, Keyboard);
        // Stop begins while the attach is pending, and is driven to its end first.
        Task<void> stopping = vm->stop(true, 0);
        drive(stopping);
        drive(attaching); // succeeds, without the device
        settle();
        QVERIFY(vm->isTerminated());
        QVERIFY(vm->passthroughAccessories().isEmpty());
        QVERIFY(vm->usbAttachLedger().inFlight.isEmpty());
        QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
        QVERIFY(m_manager->claims().isEmpty());
        QCOMPARE(
            usbLines(capture),
            QStringList{
                QStringLiteral(
                    "VM Test VM stopped while USB device %1 was being attached; not tracking it")
                    .arg(Keyboard)});
        m_browser->stopObserving(token);
    }

    void deviceUnpluggedFromTheHost()
    {
        ListLog log;
        const QUuid token = browse(&log);
        auto vm = runningController();
        drive(attach(*vm, Keyboard));
        drive(attach(*vm, Disk9));
        int changes = 0;
        vm->addUSBChangeObserver([&changes] { ++changes; });
        LogCapture capture;

        // Unplugging an attached device removes it from the VM and the machine, releases its
        // claim, notifies observers once and logs the disconnection.
        unplug(QStringLiteral("2-3"));
        QCOMPARE(idsOf(vm->passthroughAccessories()), QList<quint64>{Keyboard});
        QCOMPARE(vm->virtualMachine()->usbControllers().first()->usbDevices().size(), 1);
        QCOMPARE(m_browser->heldAccessoryIDs(), QSet<quint64>{Keyboard});
        QVERIFY(!m_manager->claimOf(Disk9));
        QCOMPARE(changes, 1);
        QCOMPARE(
            usbLines(capture),
            QStringList{QStringLiteral("USB device %1 disconnected from VM Test VM").arg(Disk9)});
        QVERIFY(!log.lists.last().contains(
            USBAccessoryInfo{Disk9, QStringLiteral("Disk 9"), 0xABCD, 0x0003}));

        // Another device leaving concerns this VM not at all.
        unplug(QStringLiteral("2-1"));
        QCOMPARE(changes, 1);
        m_browser->stopObserving(token);
    }

    void listenerRegisteredOnlyWhileNeededAcrossRuns()
    {
        // A second run shows the listener is registered again for a new VM after the first VM's
        // stop unregistered it; the counts rise by one per run.
        for (int run = 1; run <= 2; ++run) {
            auto vm = runningController();
            int changes = 0;
            vm->addUSBChangeObserver([&changes] { ++changes; });
            const QUuid token = browse(); // the popover opens
            drive(attach(*vm, Keyboard));
            drive(attach(*vm, Disk9));
            m_browser->stopObserving(token); // and closes: the devices keep the listener
            QVERIFY(m_browser->isListening());
            QCOMPARE(m_manager->listenerCount(), 1);
            QCOMPARE(m_manager->registrationCount(), run);
            QCOMPARE(m_manager->unregistrationCount(), run - 1);
            QCOMPARE(changes, 2);

            drive(vm->stop(true, 0));
            settle();
            QVERIFY(vm->isTerminated());
            QVERIFY(vm->passthroughAccessories().isEmpty());
            QCOMPARE(changes, 3); // once for all devices
            QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
            QVERIFY(m_manager->claims().isEmpty());
            QVERIFY(!m_browser->isListening());
            QVERIFY(m_browser->accessories().empty());
            QCOMPARE(m_manager->listenerCount(), 0);
            QCOMPARE(m_manager->unregistrationCount(), run);
            QVERIFY(!m_manager->isPolling());
            QCOMPARE(vm->usbChangeObserverCount(), 1); // observers stay with the ended VM
        }
    }

    void destroyedControllerGivesItsDevicesBack()
    {
        const QUuid token = browse();
        auto vm = runningController();
        drive(attach(*vm, Keyboard));
        m_browser->stopObserving(token);
        // Destroying the controller without stopping still releases its holds, and with them the
        // listener.
        vm.reset();
        settle();
        QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
        QVERIFY(m_manager->claims().isEmpty());
        QVERIFY(!m_browser->isListening());
    }

    void serviceForwards()
    {
        auto vm = runningController();
        TableEngine engine;
        engine.controllers = {{vm->id(), vm.get()}};
        USBPassthroughService service(&engine);
        const QUuid unknown = QUuid::createUuid();

        ListLog log;
        // Browsing goes through the shared browser, which is m_browser here.
        const std::optional<QUuid> browsing = service.startBrowsing(log.recorder());
        QVERIFY(browsing);
        settle();
        QCOMPARE(log.lists.size(), 1);

        int changes = 0;
        const std::optional<QUuid> observer =
            service.observeUSBChanges(vm->id(), [&changes] { ++changes; });
        QVERIFY(observer);
        QCOMPARE(service.observeUSBChanges(unknown, [] {}), std::nullopt);
        QCOMPARE(service.usbPassthroughAvailability(vm->id()),
                 USBPassthroughAvailability::available);
        QCOMPARE(service.usbPassthroughAvailability(unknown),
                 USBPassthroughAvailability::unsupported);

        drive(service.attachUSBAccessory(Keyboard, vm->id()));
        QCOMPARE(idsOf(service.passthroughAccessories(vm->id())), QList<quint64>{Keyboard});
        // The unknown id excludes no VM, so the keyboard counts as in use.
        QCOMPARE(service.passthroughAccessoryIDs(unknown), QSet<quint64>{Keyboard});
        QCOMPARE(changes, 1);
        QCOMPARE(failureText([&] { drive(service.attachUSBAccessory(Keyboard, unknown)); }),
                 HalvaneError::vmNotFound(unknown).errorDescription());

        service.removeObserver(*observer, vm->id());
        // Removal through an unknown VM id does nothing.
        service.removeObserver(*observer, unknown);
        QCOMPARE(vm->usbChangeObserverCount(), 0);
        drive(service.detachUSBAccessory(Keyboard, vm->id()));
        drive(service.detachUSBAccessory(Keyboard, unknown));
        // The observer was removed before the detaches, so the count stays at 1; the detach for an
        // unknown VM succeeds quietly.
        QCOMPARE(changes, 1);
        QVERIFY(service.passthroughAccessories(vm->id()).isEmpty());

        service.stopBrowsing(*browsing);
        QVERIFY(!m_browser->isListening());
    }

    void serviceWithoutEngine()
    {
        // Without an engine, every query answers empty or unsupported, attach fails as not found
        // and detach does nothing.
        USBPassthroughService service(nullptr);
        const QUuid vmID = QUuid::createUuid();
        QCOMPARE(service.usbPassthroughAvailability(vmID), USBPassthroughAvailability::unsupported);
        QVERIFY(service.passthroughAccessories(vmID).isEmpty());
        QVERIFY(service.passthroughAccessoryIDs(vmID).isEmpty());
        QCOMPARE(service.observeUSBChanges(vmID, [] {}), std::nullopt);
        QCOMPARE(failureText([&] { drive(service.attachUSBAccessory(Keyboard, vmID)); }),
                 HalvaneError::vmNotFound(vmID).errorDescription());
        drive(service.detachUSBAccessory(Keyboard, vmID));
    }

    // Linux and Windows guests run on different engines: each VM's questions go to the engine
    // that runs it, and a device one engine's VM holds is in use for the other's VMs.
    void serviceOverTwoEngines()
    {
        const QUuid token = browse();
        auto linuxVM = runningController();
        auto windowsVM = runningController();
        TableEngine linuxEngine;
        linuxEngine.controllers = {{linuxVM->id(), linuxVM.get()}};
        TableEngine windowsEngine;
        windowsEngine.controllers = {{windowsVM->id(), windowsVM.get()}};
        // Requests for each VM go to the engine whose table holds it.
        USBPassthroughService service({&linuxEngine, &windowsEngine});

        drive(service.attachUSBAccessory(Disk9, windowsVM->id()));
        QCOMPARE(idsOf(windowsVM->passthroughAccessories()), QList<quint64>{Disk9});
        QVERIFY(linuxVM->passthroughAccessories().isEmpty());
        // The in-use set is gathered over both engines, so the Windows VM's disk counts for the
        // Linux VM.
        QCOMPARE(service.passthroughAccessoryIDs(linuxVM->id()), QSet<quint64>{Disk9});
        QCOMPARE(service.passthroughAccessoryIDs(windowsVM->id()), QSet<quint64>());
        QCOMPARE(failureText([&] { drive(service.attachUSBAccessory(Disk9, linuxVM->id())); }),
                 QStringLiteral("USB passthrough failed: The USB device \"Disk 9\" is in use by another virtual "
                                "machine."));
        QVERIFY(linuxVM->passthroughAccessories().isEmpty());

        drive(service.detachUSBAccessory(Disk9, windowsVM->id()));
        // Once the Windows VM lets go, the Linux VM can take the same disk.
        drive(service.attachUSBAccessory(Disk9, linuxVM->id()));
        QCOMPARE(idsOf(service.passthroughAccessories(linuxVM->id())), QList<quint64>{Disk9});
        QCOMPARE(service.passthroughAccessoryIDs(windowsVM->id()), QSet<quint64>{Disk9});
        drive(service.detachUSBAccessory(Disk9, linuxVM->id()));
        m_browser->stopObserving(token);
    }
};

HALVANE_TEST_MAIN(TestUSBPassthrough)
#include "tst_usbpassthrough.moc"
