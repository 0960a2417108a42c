/*
 * Integration tests for USBPassthroughViewModel, run over a test engine, the real
 * USBPassthroughService and a USBAccessoryBrowser. The browser reads a copy of the fixture sysfs
 * tree through UsbAccessoryManager. init builds these pieces in dependency order, and cleanup
 * releases them with the engine first. Each test launches VMs through the engine, opens the model
 * and settles, toggles rows, and checks row states, busy flags, error text and the browser's
 * observer and listening state. USBViewModelHidingService forwards every call to the real service
 * but filters chosen ids out of the browse lists.
 */
#include "engine/EngineRouter.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "platform/virtualization/VZSimulation.h"
#include "services/usb/USBPassthroughService.h"
#include "support/VZEngineTestSupport.h"
#include "viewmodels/USBPassthroughViewModel.h"

#include <QTest>

using namespace halvane;

namespace {

using USBRow = USBPassthroughViewModel::Row;

// Devices of the fixture tree (tests/data/usb-sysfs).
const quint64 USBViewModelKeyboard = UsbAccessory::makeRegistryID(1, 5); // "Acme Keyboard", 1-1.2
// Disk 9 lists before Disk 10 in the rows, matching name order with numbers read by value.
const quint64 USBViewModelDisk9 = UsbAccessory::makeRegistryID(2, 6);    // "Disk 9", 2-3
const quint64 USBViewModelDisk10 = UsbAccessory::makeRegistryID(2, 3);   // "Disk 10", 2-1

// The real service with the host's list seen without some devices, as a list that lags
// behind the devices a VM holds.
class USBViewModelHidingService final : public USBPassthroughServiceProtocol
{
public:
    // Keeps a reference only; the wrapped service must outlive this wrapper.
    explicit USBViewModelHidingService(USBPassthroughServiceProtocol &inner) : m_inner(inner) {}

    USBPassthroughAvailability usbPassthroughAvailability(const QUuid &vmID) override
    {
        return m_inner.usbPassthroughAvailability(vmID);
    }
    QList<USBAccessoryInfo> passthroughAccessories(const QUuid &vmID) override
    {
        return m_inner.passthroughAccessories(vmID);
    }
    // Forwards whatever VM id it is given; the tests below read its answer as the devices held by
    // VMs other than that one.
    QSet<quint64> passthroughAccessoryIDs(const QUuid &other) override { return m_inner.passthroughAccessoryIDs(other); }
    std::optional<QUuid> observeUSBChanges(const QUuid &vmID, std::function<void()> onChange) override
    {
        return m_inner.observeUSBChanges(vmID, std::move(onChange));
    }
    void removeObserver(const QUuid &token, const QUuid &vmID) override { m_inner.removeObserver(token, vmID); }
    Task<void> attachUSBAccessory(quint64 id, QUuid vmID) override { return m_inner.attachUSBAccessory(id, vmID); }
    Task<void> detachUSBAccessory(quint64 id, QUuid vmID) override { return m_inner.detachUSBAccessory(id, vmID); }
    // The hidden set is copied when browsing starts, so later edits to hidden do not affect an
    // active subscription; each list from the inner browser loses those ids before reaching
    // onChange.
    std::optional<QUuid> startBrowsing(AccessoriesCallback onChange) override
    {
        const QSet<quint64> hidden = this->hidden;
        return m_inner.startBrowsing([hidden, onChange](const QList<USBAccessoryInfo> &list) {
            QList<USBAccessoryInfo> shown;
            for (const USBAccessoryInfo &info : list) {
                if (!hidden.contains(info.id))
                    shown.append(info);
            }
            onChange(shown);
        });
    }
    void stopBrowsing(const QUuid &token) override { m_inner.stopBrowsing(token); }
    std::optional<QString> browsingFailure() override { return m_inner.browsingFailure(); }

    // Ids to drop from browse lists; set it before the model opens.
    QSet<quint64> hidden;

private:
    USBPassthroughServiceProtocol &m_inner;
};

// Renders rows as "name|state" with "|busy" appended while a toggle runs; any state other than
// attached or inUseElsewhere prints as "available".
QStringList usbViewModelRows(const USBPassthroughViewModel &model)
{
    QStringList lines;
    for (const USBRow &row : model.rows()) {
        QString state = row.state == USBRow::State::attached         ? QStringLiteral("attached")
                        : row.state == USBRow::State::inUseElsewhere ? QStringLiteral("elsewhere")
                                                                     : QStringLiteral("available");
        lines.append(row.accessory.name + u'|' + state + (row.isBusy ? QStringLiteral("|busy") : QString()));
    }
    return lines;
}

// Returns a copy of the first row with that id, or nullopt when the list lacks it.
std::optional<USBRow> usbViewModelRow(const USBPassthroughViewModel &model, quint64 id)
{
    for (const USBRow &row : model.rows()) {
        if (row.accessory.id == id)
            return row;
    }
    return std::nullopt;
}

} // namespace

// The model over the real engine, service and accessory browser, on the fixture device tree.
class TestUSBPassthroughViewModel : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::EngineFixture> m_fixture;
    std::unique_ptr<UsbAccessoryManager> m_manager;
    std::unique_ptr<USBAccessoryBrowser> m_browser;
    // While it lives, the model's subscriptions reach m_browser, as the observer counts checked
    // below show.
    std::unique_ptr<USBAccessoryBrowser::Override> m_sharedBrowser;
    std::unique_ptr<USBPassthroughService> m_service;

    // Drives the launch of a fresh VM id to completion, with the named bundle and no attachments.
    QUuid launch(const QString &name)
    {
        const QUuid id = QUuid::createUuid();
        m_fixture->drive(m_fixture->engine->launch(id, m_fixture->bundle(name), VMAttachments{}));
        return id;
    }

    // Opening alone is not enough to check rows; settling lets the browser's registration deliver
    // its first list.
    void openAndSettle(USBPassthroughViewModel &model)
    {
        model.open();
        m_fixture->settle(); // the browser's registration answers
    }

private Q_SLOTS:
    void init()
    {
        m_fixture = std::make_unique<test::EngineFixture>(27);
        const QString root = m_fixture->dir.filePath(QStringLiteral("sysfs"));
        // The manager reads a private copy in the fixture directory, so the shared test data is
        // never touched.
        QVERIFY(test::copyTree(QStringLiteral(HALVANE_TEST_DATA_DIR "/usb-sysfs"), root));
        m_manager = std::make_unique<UsbAccessoryManager>(root, &m_fixture->clock);
        m_browser = std::make_unique<USBAccessoryBrowser>(*m_manager);
        m_sharedBrowser = std::make_unique<USBAccessoryBrowser::Override>(*m_browser);
        m_service = std::make_unique<USBPassthroughService>(m_fixture->engine.get());
    }
    void cleanup()
    {
        // The engine goes first, ahead of the service built on it and the browser pieces; the
        // fixture that owns the clock and directory goes last.
        m_fixture->engine.reset();
        m_service.reset();
        m_sharedBrowser.reset();
        m_browser.reset();
        m_manager.reset();
        m_fixture.reset();
    }

    // Rows in name order with numbers by value, each with its owner; one subscription however
    // often the popover opens; closing lets the browser go idle.
    void listsFollowOwnership()
    {
        const QUuid self = launch(QStringLiteral("Self"));
        const QUuid other = launch(QStringLiteral("Other"));
        USBPassthroughViewModel model(self, m_service.get());
        // Before opening, the model already reports availability but has no rows and no
        // subscription.
        QCOMPARE(model.availability(), USBPassthroughAvailability::available);
        QVERIFY(model.rows().isEmpty());
        QVERIFY(!model.isBrowsing());

        openAndSettle(model);
        // Another VM takes the keyboard: the model sees it at its next rebuild.
        m_fixture->drive(m_fixture->engine->attachUSBAccessory(USBViewModelKeyboard, other));
        // Opening a second time rebuilds the rows but keeps the single subscription checked next.
        openAndSettle(model);
        QCOMPARE(m_browser->observerCount(), 1);
        QVERIFY(model.isBrowsing());
        m_fixture->drive(model.toggle(*usbViewModelRow(model, USBViewModelDisk10)));
        // The keyboard appears twice, once held by the other VM; rows are in name order, and Disk
        // 10 is now attached to self.
        QCOMPARE(usbViewModelRows(model),
                 (QStringList{"Acme Keyboard|elsewhere", "Acme Keyboard|available", "Disk 9|available",
                              "Disk 10|attached", "USB Device (0781:5581)|available",
                              "USB Device (ABCD:0002)|available"}));
        // Asked with the other VM's id, the service names the devices held elsewhere, here Disk 10
        // held by self.
        QCOMPARE(m_service->passthroughAccessoryIDs(other), QSet<quint64>{USBViewModelDisk10});

        // A device of another VM cannot be toggled.
        m_fixture->drive(model.toggle(*usbViewModelRow(model, USBViewModelKeyboard)));
        QCOMPARE(m_service->passthroughAccessoryIDs(self), QSet<quint64>{USBViewModelKeyboard});
        QVERIFY(m_service->passthroughAccessories(self).size() == 1);

        // While a toggle runs its row is busy, and a second toggle of it does nothing.
        const USBRow attached = *usbViewModelRow(model, USBViewModelDisk10);
        // Started without driving, so the row can be inspected while the detach is still pending.
        Task<void> detaching = model.toggle(attached);
        if (!detaching.isDone()) {
            QVERIFY(usbViewModelRow(model, USBViewModelDisk10)->isBusy);
            Task<void> again = model.toggle(attached);
            // The repeated toggle of a busy row ends at once without starting a second operation.
            QVERIFY(again.isDone());
        }
        m_fixture->drive(detaching);
        // After the detach the row is available again and no longer busy.
        QCOMPARE(*usbViewModelRow(model, USBViewModelDisk10),
                 (USBRow{USBAccessoryInfo{USBViewModelDisk10, QStringLiteral("Disk 10"), 0xABCD, 0x0001},
                         USBRow::State::available, false}));
        QVERIFY(m_service->passthroughAccessories(self).isEmpty());

        // Closing drops the rows and the subscription but keeps the last availability.
        model.close();
        QVERIFY(model.rows().isEmpty());
        QVERIFY(!model.isBrowsing());
        QCOMPARE(m_browser->observerCount(), 0);
        QCOMPARE(model.availability(), USBPassthroughAvailability::available);
        m_fixture->drive(m_fixture->engine->detachUSBAccessory(USBViewModelKeyboard, other));
        // With the model closed and the keyboard released, the browser has stopped listening.
        QVERIFY(!m_browser->isListening());
    }

    // A device this VM holds stays listed when the host's list lacks it.
    void attachedDeviceMissingFromTheHostList()
    {
        const QUuid self = launch(QStringLiteral("Self"));
        USBViewModelHidingService hiding(*m_service);
        hiding.hidden = {USBViewModelDisk9};
        USBPassthroughViewModel model(self, &hiding);
        openAndSettle(model);
        // Disk 9 is absent until this VM holds it.
        QVERIFY(!usbViewModelRow(model, USBViewModelDisk9));

        // Toggles a row built by hand, as a stale list would offer one, to attach a device the
        // host list lacks.
        m_fixture->drive(model.toggle(USBRow{USBAccessoryInfo{USBViewModelDisk9, QStringLiteral("Disk 9"), 0xABCD, 0x0003},
                                             USBRow::State::available, false}));
        QCOMPARE(usbViewModelRow(model, USBViewModelDisk9)->state, USBRow::State::attached);
        // The held device is merged into the rows in name order, just ahead of Disk 10.
        QCOMPARE(usbViewModelRows(model).mid(2, 2), (QStringList{"Disk 9|attached", "Disk 10|available"}));

        m_fixture->drive(model.toggle(*usbViewModelRow(model, USBViewModelDisk9)));
        // Once detached, nothing keeps Disk 9 listed, so it vanishes again.
        QVERIFY(!usbViewModelRow(model, USBViewModelDisk9));
        model.close();
    }

    // A failed connect shows its text until the next toggle or the next opening.
    void failureShowsUntilNextToggleOrOpen()
    {
        const QUuid self = launch(QStringLiteral("Self"));
        USBPassthroughViewModel model(self, m_service.get());
        openAndSettle(model);
        // An id absent from the fixture tree, so connecting it fails.
        const USBRow gone{USBAccessoryInfo{UsbAccessory::makeRegistryID(9, 9), QStringLiteral("Gone"), 1, 2},
                          USBRow::State::available, false};

        m_fixture->drive(model.toggle(gone));
        QCOMPARE(model.errorMessage().value_or(QString()),
                 QStringLiteral("USB passthrough failed: The device is no longer connected to this computer."));
        // A failed toggle still clears the busy flag of its row.
        QVERIFY(std::none_of(model.rows().begin(), model.rows().end(), [](const USBRow &row) { return row.isBusy; }));

        // A successful toggle clears the earlier error.
        m_fixture->drive(model.toggle(*usbViewModelRow(model, USBViewModelDisk9)));
        QVERIFY(!model.errorMessage());
        QCOMPARE(usbViewModelRow(model, USBViewModelDisk9)->state, USBRow::State::attached);

        m_fixture->drive(model.toggle(gone));
        QVERIFY(model.errorMessage());
        model.close();
        QVERIFY(model.errorMessage()); // closing keeps it
        openAndSettle(model);
        QVERIFY(!model.errorMessage());
        // Detaches Disk 9 again so the VM holds nothing at close.
        m_fixture->drive(model.toggle(*usbViewModelRow(model, USBViewModelDisk9)));
        model.close();
    }

    // Without passthrough, opening publishes the availability and registers nothing.
    void unavailable_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("VM not running") << false;
        QTest::newRow("emulator without a USB host device") << true;
    }

    void unavailable()
    {
        QFETCH(bool, running);
        // Passthrough simulation is switched off only while the VM launches; the optional lets the
        // override end early, before the model is built.
        VZSimulation::Settings settings = VZSimulation::current();
        settings.simulatesUSBPassthrough = false;
        std::optional<VZSimulation::Override> withoutUSBHost(settings);
        // When not running, the id is fresh and never launched.
        const QUuid id = running ? launch(QStringLiteral("Self")) : QUuid::createUuid();
        withoutUSBHost.reset();
        USBPassthroughViewModel model(id, m_service.get());
        openAndSettle(model);
        // Both a stopped VM and a VM launched without USB host support report unsupported, and the
        // model registers with no browser.
        QCOMPARE(model.availability(), USBPassthroughAvailability::unsupported);
        QVERIFY(!model.isBrowsing());
        QVERIFY(model.rows().isEmpty());
        QCOMPARE(m_browser->observerCount(), 0);
        QVERIFY(!m_browser->isListening());
        model.close();
    }
};

HALVANE_TEST_MAIN(TestUSBPassthroughViewModel)

#include "tst_usbpassthroughviewmodel.moc"
