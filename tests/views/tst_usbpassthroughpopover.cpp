// The USB popover of a display window over the real engine, USB passthrough service and
// accessory browser, on a copy of the fixture device tree.

#include "engine/usb/USBAccessoryBrowser.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "services/usb/USBPassthroughService.h"
#include "support/VZEngineTestSupport.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/vmdisplay/USBPassthroughButton.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace halvane;

namespace {

using USBPopoverRow = USBPassthroughViewModel::Row;

// The id the passthrough service knows the connected disk by. connectThroughThePopover detaches by
// this id before it ends.
const quint64 USBPopoverDisk9 = UsbAccessory::makeRegistryID(2, 6); // "Disk 9", 2-3

// Collects the text of every label with objectName, in findChildren order. For middle-elided
// labels it takes fullText(), so comparisons see the whole name rather than the shortened one on
// screen.
QStringList usbPopoverTexts(const QWidget &popover, const QString &objectName)
{
    QStringList texts;
    for (const QLabel *label : popover.findChildren<QLabel *>(objectName)) {
        const auto *elided = qobject_cast<const HvMiddleElidedLabel *>(label);
        texts.append(elided ? elided->fullText() : label->text());
    }
    return texts;
}

// Lists each toggle's text and marks disabled toggles with " (off)", so one comparison checks both
// the label and whether the button can be pressed. A busy row has no toggle, which shortens the
// list.
QStringList usbPopoverButtons(const QWidget &popover)
{
    QStringList buttons;
    for (const QPushButton *button : popover.findChildren<QPushButton *>(QStringLiteral("usbDeviceToggle")))
        buttons.append(button->text() + (button->isEnabled() ? QString() : QStringLiteral(" (off)")));
    return buttons;
}

} // namespace

class TestUSBPassthroughPopover : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::EngineFixture> m_fixture;
    // Root of the copied device tree inside the fixture's folder. Tests edit it before
    // startBrowser reads it.
    QString m_root;
    std::unique_ptr<UsbAccessoryManager> m_manager;
    std::unique_ptr<USBAccessoryBrowser> m_browser;
    std::unique_ptr<USBAccessoryBrowser::Override> m_sharedBrowser;
    std::unique_ptr<USBPassthroughService> m_service;

    // The host's devices as the tree holds them when this is called.
    void startBrowser()
    {
        // The browser is built over the manager and the override over the browser, so each depends
        // on the one before it. cleanup resets them in reverse order.
        m_manager = std::make_unique<UsbAccessoryManager>(m_root, &m_fixture->clock);
        m_browser = std::make_unique<USBAccessoryBrowser>(*m_manager);
        m_sharedBrowser = std::make_unique<USBAccessoryBrowser::Override>(*m_browser);
    }

    // Each call launches a VM with a fresh id on the fixture's engine, runs the launch through the
    // fixture's drive, and returns the id for the view model.
    QUuid launch()
    {
        const QUuid id = QUuid::createUuid();
        m_fixture->drive(m_fixture->engine->launch(id, m_fixture->bundle(QStringLiteral("Guest")), VMAttachments{}));
        return id;
    }

    // Truncate replaces the whole old name. This must happen before startBrowser reads the tree.
    void writeProduct(const QString &device, const QString &name)
    {
        QFile file(m_root + u'/' + device + QStringLiteral("/product"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(name.toUtf8() + '\n');
    }

private Q_SLOTS:
    // Every test gets a fresh fixture and its own copy of the device tree, so a test that edits or
    // deletes devices leaves the next one unaffected.
    void init()
    {
        m_fixture = std::make_unique<test::EngineFixture>(27);
        m_root = m_fixture->dir.filePath(QStringLiteral("sysfs"));
        QVERIFY(test::copyTree(QStringLiteral(HALVANE_TEST_DATA_DIR "/usb-sysfs"), m_root));
        m_service = std::make_unique<USBPassthroughService>(m_fixture->engine.get());
    }
    void cleanup()
    {
        // The engine goes first, then the service, then the browser pieces in reverse of their
        // construction. The fixture goes last because the manager holds a pointer to its clock.
        m_fixture->engine.reset();
        m_service.reset();
        m_sharedBrowser.reset();
        m_browser.reset();
        m_manager.reset();
        m_fixture.reset();
    }

    // Ids are printed as four upper-case hex digits, so vendor 1 and product 2 become 0001:0002.
    // Attached and in-use rows put their state before the ids, separated by a middle dot.
    void subtitles_data()
    {
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("expected");
        QTest::newRow("small numbers keep four digits") << 1 << 2 << int(USBPopoverRow::State::available)
                                                         << QStringLiteral("0001:0002");
        QTest::newRow("upper-case hex") << 0xabcd << 0x00ef << int(USBPopoverRow::State::available)
                                        << QStringLiteral("ABCD:00EF");
        QTest::newRow("connected here") << 0x05ac << 0x12a8 << int(USBPopoverRow::State::attached)
                                        << QStringLiteral("Connected to this VM \u00b7 05AC:12A8");
        QTest::newRow("another VM's") << 0x05ac << 0x12a8 << int(USBPopoverRow::State::inUseElsewhere)
                                      << QStringLiteral("In use by another VM \u00b7 05AC:12A8");
    }

    void subtitles()
    {
        QFETCH(int, vendor);
        QFETCH(int, product);
        QFETCH(int, state);
        QFETCH(QString, expected);
        // Only vendor, product and state reach the subtitle; the accessory's id 7 and its name
        // appear in no expected text.
        USBPopoverRow row;
        row.accessory = USBAccessoryInfo{7, QStringLiteral("Device"), quint16(vendor), quint16(product)};
        row.state = USBPopoverRow::State(state);
        QCOMPARE(USBPassthroughList::subtitle(row), expected);
    }

    // The button opens the list, which browses while shown: device names verbatim (plain
    // text, long ones cut in the middle), one Connect each, the spinner while a connect runs,
    // Disconnect once connected, a failure in red until the next toggle.
    void connectThroughThePopover()
    {
        // Written before startBrowser, so the browser reads the long name and the markup name from
        // the tree.
        const QString longName = QStringLiteral("Extremely Long Vendor Name Storage Device With A Very Long Model Name 9000");
        writeProduct(QStringLiteral("2-3"), longName);
        writeProduct(QStringLiteral("2-1"), QStringLiteral("Bold <b>Disk</b> & Co"));
        startBrowser();
        const QUuid id = launch();

        QWidget window;
        auto *button = new USBPassthroughButton(id, m_service.get(), &window);
        window.show();
        QCOMPARE(button->text(), QStringLiteral("USB Devices"));
        QCOMPARE(button->toolTip(), QStringLiteral("Connect a USB device to this virtual machine"));
        // No view model exists before the first click.
        QVERIFY(!button->viewModel());
        button->click();
        QVERIFY(button->isPresented());
        m_fixture->settle();
        USBPassthroughList *popover = button->popover();
        QCOMPARE(popover->width(), 320);
        QCOMPARE(usbPopoverTexts(*popover, QStringLiteral("usbPopoverTitle")), QStringList{QStringLiteral("USB Devices")});
        // Six devices in list order. The markup name stays literal, and devices with no product
        // name show their vendor and product ids.
        QCOMPARE(usbPopoverTexts(*popover, QStringLiteral("usbDeviceName")),
                 (QStringList{"Acme Keyboard", "Acme Keyboard", "Bold <b>Disk</b> & Co", longName,
                              "USB Device (0781:5581)", "USB Device (ABCD:0002)"}));
        QCOMPARE(usbPopoverButtons(*popover), QStringList(6, QStringLiteral("Connect")));
        // Plain-text format keeps tags in a device name from being rendered as rich text.
        for (const QLabel *label : popover->findChildren<QLabel *>(QStringLiteral("usbDeviceName")))
            QCOMPARE(label->textFormat(), Qt::PlainText);
        // Index 3 is the long name. Its shown text is cut in the middle with an ellipsis and keeps
        // both ends, while usbPopoverTexts returned its full text.
        const auto *shownLong = popover->findChildren<HvMiddleElidedLabel *>(QStringLiteral("usbDeviceName")).at(3);
        QVERIFY(shownLong->text().contains(QChar(0x2026)));
        QVERIFY(shownLong->text().startsWith(QStringLiteral("Extr")));
        QVERIFY(shownLong->text().endsWith(QStringLiteral("9000")));
        QCOMPARE(usbPopoverTexts(*popover, QStringLiteral("usbPopoverCaption")),
                 QStringList{QStringLiteral("A connected device is available only to this VM until you disconnect it "
                                            "here or the VM stops.")});

        // Connect the long-named disk: busy while it runs, then Disconnect.
        popover->findChildren<QPushButton *>(QStringLiteral("usbDeviceToggle")).at(3)->click();
        // Right after the click the row is busy. Its toggle gives way to one progress bar, so only
        // five toggles remain.
        QVERIFY(button->viewModel()->rows().at(3).isBusy);
        QCOMPARE(popover->findChildren<QProgressBar *>(QStringLiteral("usbDeviceBusy")).size(), 1);
        QCOMPARE(usbPopoverButtons(*popover).size(), 5);
        // Advances the fixture clock 10 ms at a time and drains events until the row is no longer
        // busy. The cap of 10000 steps stops a connect that never ends from hanging the test.
        for (int step = 0; step < 10000 && button->viewModel()->rows().at(3).isBusy; ++step) {
            m_fixture->clock.advance(std::chrono::milliseconds(10));
            test::drainEvents();
        }
        m_fixture->settle();
        QCOMPARE(usbPopoverButtons(*popover).at(3), QStringLiteral("Disconnect"));
        QCOMPARE(usbPopoverTexts(*popover, QStringLiteral("usbDeviceSubtitle")).at(3),
                 QStringLiteral("Connected to this VM \u00b7 ABCD:0003"));
        QVERIFY(popover->findChildren<QProgressBar *>(QStringLiteral("usbDeviceBusy")).isEmpty());

        // A device gone from the host: the failure shows in red under the list.
        const USBPopoverRow gone{USBAccessoryInfo{UsbAccessory::makeRegistryID(9, 9), QStringLiteral("Gone"), 1, 2},
                                 USBPopoverRow::State::available, false};
        // A row with a registry id the tree does not have. Toggling it fails, and the failure
        // appears under the list with the "USB passthrough failed:" prefix.
        m_fixture->drive(button->viewModel()->toggle(gone));
        QCOMPARE(usbPopoverTexts(*popover, QStringLiteral("usbPopoverError")),
                 QStringList{QStringLiteral("USB passthrough failed: The device is no longer connected to this computer.")});

        // Closing ends the browse; reopening lists afresh without the old failure.
        button->setPresented(false);
        // Hiding the popover clears its rows and ends the browse, leaving the browser with no
        // observers.
        QVERIFY(button->viewModel()->rows().isEmpty());
        QCOMPARE(m_browser->observerCount(), 0);
        button->click();
        m_fixture->settle();
        // After reopening, the earlier failure is gone, while the disk connected before is still
        // listed as connected.
        QVERIFY(usbPopoverTexts(*popover, QStringLiteral("usbPopoverError")).isEmpty());
        QCOMPARE(usbPopoverTexts(*button->popover(), QStringLiteral("usbDeviceSubtitle")).at(3),
                 QStringLiteral("Connected to this VM \u00b7 ABCD:0003"));
        // Detaches the disk, so the VM does not end the test with it attached.
        m_fixture->drive(m_service->detachUSBAccessory(USBPopoverDisk9, id));
    }

    // What the list says when it has no device to offer.
    void notices_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("host"); // 0: the fixture's devices, 1: no device, 2: no USB support
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QStringList>("texts");
        const QString caption = QStringLiteral("A connected device is available only to this VM until you disconnect it "
                                               "here or the VM stops.");
        // With the VM not running, the list shows only the usb-host notice, with no caption.
        QTest::newRow("VM not running") << false << 0 << true
                                        << QStringList{QStringLiteral("USB Devices"),
                                                       QStringLiteral("USB passthrough needs QEMU with its USB host device (usb-host) on this computer.")};
        QTest::newRow("no device on the host")
            << true << 1 << true
            << QStringList{QStringLiteral("USB Devices"),
                           QStringLiteral("No USB devices were found. Connect a device to this computer and it appears here."),
                           caption};
        QTest::newRow("a host without USB support")
            << true << 2 << true
            << QStringList{QStringLiteral("USB Devices"),
                           QStringLiteral("This computer has no USB support, so it has no USB devices to connect.")};
        // When shown is false the list is never shown, so no browse starts and it still reads as
        // looking for devices.
        QTest::newRow("before browsing") << true << 0 << false
                                         << QStringList{QStringLiteral("USB Devices"),
                                                        QStringLiteral("Looking for USB devices\u2026"), caption};
    }

    void notices()
    {
        QFETCH(bool, running);
        QFETCH(int, host);
        QFETCH(bool, shown);
        QFETCH(QStringList, texts);
        // Deletes every folder with a dash in its name except usb1, so the tree has no devices
        // left.
        if (host == 1) {
            for (const QString &device : QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                if (device != QStringLiteral("usb1") && device.contains(u'-'))
                    QVERIFY(QDir(m_root + u'/' + device).removeRecursively());
            }
        }
        // With the root folder gone, the host has no USB support at all.
        if (host == 2)
            QVERIFY(QDir(m_root).removeRecursively());
        startBrowser();
        // A VM that is not running gets an id the engine never launched.
        const QUuid id = running ? launch() : QUuid::createUuid();
        USBPassthroughViewModel model(id, m_service.get());
        USBPassthroughList list(model);
        if (shown) {
            list.show();
            m_fixture->settle();
        }
        QStringList shownTexts;
        // Collects every non-empty label in child order, which checks both the notice text and
        // whether the caption appears.
        for (const QLabel *label : list.findChildren<QLabel *>()) {
            if (!label->text().isEmpty())
                shownTexts.append(label->text());
        }
        QCOMPARE(shownTexts, texts);
        // None of the cases lists a device, so no toggle button exists.
        QVERIFY(list.findChildren<QPushButton *>().isEmpty());
        list.hide();
        // Hiding the list ends any browse, so no observer remains on the browser.
        QCOMPARE(m_browser->observerCount(), 0);
    }
};

HALVANE_TEST_MAIN(TestUSBPassthroughPopover)

#include "tst_usbpassthroughpopover.moc"
