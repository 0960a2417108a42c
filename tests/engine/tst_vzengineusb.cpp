/*
 * Tests the engine's USB passthrough over simulated machines and a sysfs fixture tree. It covers
 * availability per VM, change observers, attach and detach, and refusals for unknown VMs, unlisted
 * devices and emulators without host USB. init builds each test's own fixture, a copy of the tree,
 * a manager over that copy, a browser over the manager and a browser Override. cleanup drops the
 * engine first and the rest in reverse order.
 */
#include "engine/EngineRouter.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "platform/virtualization/VZSimulation.h"
#include "support/VZEngineTestSupport.h"

using namespace halvane;

namespace {

// Registry ID of the keyboard in the copied fixture tree, used by every attach and detach here.
const quint64 VZEngineUSBKeyboard = UsbAccessory::makeRegistryID(1, 5); // "Acme Keyboard" in the fixture tree

} // namespace

// The engine's USB members over simulated machines and the fixture sysfs tree.
class VZEngineUSBTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::EngineFixture> m_fixture;
    QString m_root;
    std::unique_ptr<UsbAccessoryManager> m_manager;
    std::unique_ptr<USBAccessoryBrowser> m_browser;
    std::unique_ptr<USBAccessoryBrowser::Override> m_sharedBrowser;

    // Drives the engine's launch to completion with no attachments and returns the new VM's id,
    // which the tests then pass to the USB members.
    QUuid launch(const QString &name)
    {
        const QUuid id = QUuid::createUuid();
        m_fixture->drive(m_fixture->engine->launch(id, m_fixture->bundle(name), VMAttachments{}));
        return id;
    }

    // Subscribes the way a window's USB list does; the browser lists devices once its
    // listener registration has answered.
    QUuid listen()
    {
        // The callback ignores the list; the returned token is what stopObserving needs at the end
        // of a test.
        const QUuid token = m_browser->start([](const QList<USBAccessoryInfo> &) {});
        m_fixture->settle();
        return token;
    }

private Q_SLOTS:
    void init()
    {
        m_fixture = std::make_unique<test::EngineFixture>(27);
        m_root = m_fixture->dir.filePath(QStringLiteral("sysfs"));
        // Copied into the fixture's temporary directory so every test starts from the same tree.
        QVERIFY(test::copyTree(QStringLiteral(HALVANE_TEST_DATA_DIR "/usb-sysfs"), m_root));
        m_manager = std::make_unique<UsbAccessoryManager>(m_root, &m_fixture->clock);
        m_browser = std::make_unique<USBAccessoryBrowser>(*m_manager);
        m_sharedBrowser = std::make_unique<USBAccessoryBrowser::Override>(*m_browser);
    }
    void cleanup()
    {
        // The engine is dropped before the browser and manager it was given through the override;
        // the rest go in reverse of their creation in init.
        m_fixture->engine.reset();
        m_sharedBrowser.reset();
        m_browser.reset();
        m_manager.reset();
        m_fixture.reset();
    }

    void attachAndDetachThroughTheEngine()
    {
        const QUuid first = launch(QStringLiteral("First"));
        const QUuid second = launch(QStringLiteral("Second"));
        VZEngine &engine = *m_fixture->engine;
        QCOMPARE(engine.usbPassthroughAvailability(first), USBPassthroughAvailability::available);
        // An id the engine never launched is reported as unsupported rather than failing.
        QCOMPARE(engine.usbPassthroughAvailability(QUuid::createUuid()), USBPassthroughAvailability::unsupported);

        int changes = 0;
        // observeUSBChanges returns an optional token, and an unknown VM gets none.
        const auto token = engine.observeUSBChanges(first, [&] { ++changes; });
        QVERIFY(token);
        QVERIFY(!engine.observeUSBChanges(QUuid::createUuid(), [] {}));

        const QUuid listening = listen();
        m_fixture->drive(engine.attachUSBAccessory(VZEngineUSBKeyboard, first));
        QCOMPARE(engine.passthroughAccessories(first).size(), 1);
        // After attaching to first, the ID set for second holds the keyboard while first's is
        // empty, so the set reported for a VM lists accessories held by other VMs.
        QCOMPARE(engine.passthroughAccessoryIDs(second), QSet<quint64>{VZEngineUSBKeyboard});
        QVERIFY(engine.passthroughAccessoryIDs(first).isEmpty());
        QVERIFY(changes > 0);

        m_fixture->drive(engine.detachUSBAccessory(VZEngineUSBKeyboard, first));
        QVERIFY(engine.passthroughAccessories(first).isEmpty());
        engine.removeUSBChangeObserver(*token, first);
        m_browser->stopObserving(listening);
        // A VM the engine does not know: nothing to detach, nothing fails.
        m_fixture->drive(engine.detachUSBAccessory(VZEngineUSBKeyboard, QUuid::createUuid()));
    }

    void attachRefusals()
    {
        VZEngine &engine = *m_fixture->engine;
        const QUuid unknown = QUuid::createUuid();
        // An unknown VM is refused with vmNotFound before any device lookup.
        try {
            m_fixture->drive(engine.attachUSBAccessory(VZEngineUSBKeyboard, unknown));
            QFAIL("attached to a VM that does not run");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmNotFound);
        }

        const QUuid id = launch(QStringLiteral("Running"));
        try {
            // No listen() has run yet, so the browser lists nothing and the keyboard counts as
            // disconnected.
            m_fixture->drive(engine.attachUSBAccessory(VZEngineUSBKeyboard, id)); // the browser is idle
            QFAIL("attached a device the browser does not list");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("USB passthrough failed: The device is no longer connected to this computer."));
        }

        // A machine whose emulator cannot take host devices refuses before the browser is
        // asked.
        VZSimulation::Settings settings = VZSimulation::current();
        settings.simulatesUSBPassthrough = false;
        // The Override lives in an optional so it can be reset right after launch. Plain keeps the
        // setting it was launched with, while later launches get the default again.
        std::optional<VZSimulation::Override> withoutUSBHost(settings);
        const QUuid plain = launch(QStringLiteral("Plain"));
        withoutUSBHost.reset();
        QCOMPARE(engine.usbPassthroughAvailability(plain), USBPassthroughAvailability::unsupported);
        const QUuid listening = listen();
        try {
            m_fixture->drive(engine.attachUSBAccessory(VZEngineUSBKeyboard, plain));
            QFAIL("attached to a machine without USB host devices");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("USB passthrough failed: USB passthrough needs QEMU with its USB host device "
                                    "(usb-host) on this computer."));
        }
        // A refused attach leaves no claim on the device in the manager.
        QVERIFY(m_manager->claims().isEmpty());
        m_browser->stopObserving(listening);
    }
};

HALVANE_TEST_MAIN(VZEngineUSBTest)
#include "tst_vzengineusb.moc"
