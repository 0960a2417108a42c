// The USB popover of a running Windows VM over the real QEMU engine: the engine's USB members,
// the passthrough service, the accessory browser over a made-up device tree, and the run's
// QEMU taking and giving back devices on its xHCI controller through QMP. This host has no USB
// bus, so the host devices handed over are ones QEMU has to refuse; a device QEMU makes itself
// (a tablet) goes the same way in and out. One QEMU serves every case.

#include "engine/qemu/QEMUUSBDevicePort.h"
#include "engine/qemu/QEMUUSBPassthrough.h"
#include "engine/qemu/QMPConnectionError.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "platform/usb/UsbDeviceNode.h"
#include "services/usb/USBPassthroughService.h"
#include "support/QEMUEngineFixture.h"
#include "support/TestSupport.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/vmdisplay/USBPassthroughButton.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// Bus numbers this high are not given out by Linux's USB core, so QEMU never finds (and never
// opens) a real device at these places, whatever host runs the test.
constexpr int UsbQemuBus = 240;

QStringList usbQemuLabels(const QWidget &popover, const QString &objectName)
{
    QStringList texts;
    for (const QLabel *label : popover.findChildren<QLabel *>(objectName)) {
        const auto *elided = qobject_cast<const HvMiddleElidedLabel *>(label);
        texts.append(elided ? elided->fullText() : label->text());
    }
    return texts;
}

QStringList usbQemuButtons(const QWidget &popover)
{
    QStringList buttons;
    for (const QPushButton *button : popover.findChildren<QPushButton *>(QStringLiteral("usbDeviceToggle")))
        buttons.append(button->text());
    return buttons;
}

bool usbQemuWrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// One QMP command to the run, as another client of its control socket would send it.
Task<void> usbQemuCommand(QEMUProcessSupervisor *run, QString name, std::optional<JsonObject> arguments,
                          QMPObject *reply)
{
    QMPObject answer = co_await run->command(std::move(name), std::move(arguments), std::nullopt, 10);
    if (reply)
        *reply = std::move(answer);
}

} // namespace

class TestUSBPassthroughQEMU : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::QEMUEngineFixture> m_qemu;
    QUuid m_vm;
    QString m_sysfs;
    QString m_nodes;
    std::unique_ptr<UsbAccessoryManager> m_manager;
    std::unique_ptr<USBAccessoryBrowser> m_browser;
    std::unique_ptr<USBAccessoryBrowser::Override> m_sharedBrowser;
    std::unique_ptr<USBPassthroughService> m_service;
    // QEMU runs as an unprivileged user here, whatever user runs the test.
    std::unique_ptr<UsbDeviceNode::EmulatorUserOverride> m_emulatorUser;

    // One device folder of the made-up tree and its node, with `mode`.
    void addDevice(const QString &name, int address, const QByteArray &product, quint16 productID, int mode)
    {
        const QString folder = m_sysfs + u'/' + name;
        QVERIFY(QDir().mkpath(folder));
        const QList<QPair<QString, QByteArray>> attributes{
            {QStringLiteral("idVendor"), "abcd"},
            {QStringLiteral("idProduct"), QByteArray::number(productID, 16).rightJustified(4, '0')},
            {QStringLiteral("bDeviceClass"), "00"},
            {QStringLiteral("busnum"), QByteArray::number(UsbQemuBus)},
            {QStringLiteral("devnum"), QByteArray::number(address)},
            {QStringLiteral("product"), product},
        };
        for (const auto &[attribute, value] : attributes)
            QVERIFY(usbQemuWrite(folder + u'/' + attribute, value + '\n'));
        const QString node = m_manager->deviceTree().nodePath(UsbQemuBus, address);
        QVERIFY(QDir().mkpath(QFileInfo(node).path()));
        QVERIFY(usbQemuWrite(node, QByteArray()));
        QCOMPARE(::chmod(QFile::encodeName(node).constData(), mode_t(mode)), 0);
    }

    // QEMU's own list of the USB devices it gives the guest ("info usb").
    QString qemuUSBList()
    {
        QEMUProcessSupervisor *supervisor = m_qemu->engine->supervisor(m_vm);
        if (!supervisor)
            return QStringLiteral("<no run>");
        QMPObject reply;
        const QString outcome =
            m_qemu->driven(usbQemuCommand(supervisor, QStringLiteral("x-query-usb"), std::nullopt, &reply));
        if (outcome != QStringLiteral("ok"))
            return outcome;
        const QMPValue *text = findMember(reply, QStringLiteral("human-readable-text"));
        return text ? text->stringValue().value_or(QString()) : QString();
    }

    // Clicks the row's button and waits until its connect has ended.
    void toggleRow(USBPassthroughButton &button, int row)
    {
        // A refusal before QEMU is asked ends the connect within the click.
        button.popover()->findChildren<QPushButton *>(QStringLiteral("usbDeviceToggle")).at(row)->click();
        QVERIFY(m_qemu->driveUntil([&] { return !button.viewModel()->rows().at(row).isBusy; }));
        test::drainEvents();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString missing = test::QEMUEngineFixture::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        m_qemu = std::make_unique<test::QEMUEngineFixture>();
        QCOMPARE(m_qemu->setUp(), QString());
        m_sysfs = m_qemu->path(QStringLiteral("sysfs"));
        m_nodes = m_qemu->path(QStringLiteral("dev-bus-usb"));
        QVERIFY(QDir().mkpath(m_sysfs));
        m_manager = std::make_unique<UsbAccessoryManager>(UsbDeviceTree(m_sysfs, m_nodes), &m_qemu->clock);
        addDevice(QStringLiteral("240-1"), 121, "Absent Stick", 0x0001, 0666);
        addDevice(QStringLiteral("240-2"), 122, "Locked Reader", 0x0002, 0600);
        m_browser = std::make_unique<USBAccessoryBrowser>(*m_manager);
        m_sharedBrowser = std::make_unique<USBAccessoryBrowser::Override>(*m_browser);
        m_service = std::make_unique<USBPassthroughService>(m_qemu->engine.get());
        m_emulatorUser = std::make_unique<UsbDeviceNode::EmulatorUserOverride>(UsbDeviceNode::User{65534, 65534, {}});

        m_vm = QUuid::createUuid();
        const VMBundle bundle = m_qemu->makeBundle(QStringLiteral("Win USB"), test::QEMUEngineFixture::windowsConfig());
        QCOMPARE(m_qemu->driven(m_qemu->engine->launch(m_vm, bundle, VMAttachments{})), QStringLiteral("ok"));
        QVERIFY(m_qemu->driveUntil([&] { return m_qemu->engine->status(m_vm) == VMStatus::running; }));
    }

    void cleanupTestCase()
    {
        if (m_qemu)
            m_qemu->shutDown();
        m_service.reset();
        m_sharedBrowser.reset();
        m_browser.reset();
        m_manager.reset();
        m_emulatorUser.reset();
        m_qemu.reset();
    }

    // A device QEMU cannot take, and one this user may not open: the popover says why in red,
    // the row goes back to Connect, and nothing is attached, held or claimed.
    void refusalsReachThePopover_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("expected"); // the start of the red text
        QTest::newRow("device not on this host")
            << 0 << QStringLiteral("USB passthrough failed: failed to find host usb device 240:121");
        QTest::newRow("node not readable and writable")
            << 1 << QStringLiteral("USB passthrough failed: Your user may not use “Locked Reader”: its device node ");
    }

    void refusalsReachThePopover()
    {
        QFETCH(int, row);
        QFETCH(QString, expected);
        QWidget window;
        auto *button = new USBPassthroughButton(m_vm, m_service.get(), &window);
        window.show();
        button->click();
        m_qemu->driveUntil([&] { return button->viewModel()->rows().size() == 2; });
        USBPassthroughList *popover = button->popover();
        QCOMPARE(button->viewModel()->availability(), USBPassthroughAvailability::available);
        QCOMPARE(usbQemuLabels(*popover, QStringLiteral("usbDeviceName")),
                 (QStringList{QStringLiteral("Absent Stick"), QStringLiteral("Locked Reader")}));

        toggleRow(*button, row);
        const QStringList errors = usbQemuLabels(*popover, QStringLiteral("usbPopoverError"));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(expected), qPrintable(errors.first()));
        // However long, the text is shown whole, and the rows keep their height.
        const QLabel *error = popover->findChild<QLabel *>(QStringLiteral("usbPopoverError"));
        QVERIFY(error->height() >= error->heightForWidth(error->width()));
        for (const QLabel *name : popover->findChildren<QLabel *>(QStringLiteral("usbDeviceName")))
            QVERIFY(name->height() >= name->sizeHint().height());
        if (row == 1) {
            // It names the node and the fix.
            QVERIFY2(errors.first().contains(m_nodes + QStringLiteral("/240/122")), qPrintable(errors.first()));
            QVERIFY2(errors.first().contains(QStringLiteral("ATTR{idVendor}==\"abcd\", ATTR{idProduct}==\"0002\"")),
                     qPrintable(errors.first()));
        }
        QCOMPARE(usbQemuButtons(*popover), (QStringList{QStringLiteral("Connect"), QStringLiteral("Connect")}));
        QCOMPARE(usbQemuLabels(*popover, QStringLiteral("usbDeviceSubtitle")),
                 (QStringList{QStringLiteral("ABCD:0001"), QStringLiteral("ABCD:0002")}));
        QVERIFY(m_service->passthroughAccessories(m_vm).isEmpty());
        QVERIFY(m_manager->claims().isEmpty());
        QVERIFY(m_browser->heldAccessoryIDs().isEmpty());
        QVERIFY2(!qemuUSBList().contains(QStringLiteral("usbhost")), qPrintable(qemuUSBList()));

        if (row == 0) {
            // What the user sees: the list and the failure under it.
            const QPixmap picture = popover->grab();
            QCOMPARE(picture.width(), USBPassthroughList::popoverWidth);
            QVERIFY(picture.height() > 150);
            const QImage image = picture.toImage();
            int reddish = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    reddish += pixel.red() > 150 && pixel.green() < 110 && pixel.blue() < 110;
                }
            }
            QVERIFY2(reddish > 20, qPrintable(QString::number(reddish)));
        }
        button->setPresented(false);
        QCOMPARE(m_browser->observerCount(), 0);
    }

    // The hand-off itself on the run's controller (bus "usb.0"): a device goes in with the id
    // asked for, comes out when QEMU reports it deleted, and a device QEMU drops by itself is
    // reported; QEMU's refusals keep its words.
    void handOffOnTheRunsBus()
    {
        QEMUProcessSupervisor *supervisor = m_qemu->engine->supervisor(m_vm);
        QVERIFY(supervisor);
        QEMUUSBDevicePort port(supervisor, QEMUUSBPassthrough::usbBus, m_qemu->clock);
        QSignalSpy gone(&port, &QEMUUSBDevicePort::deviceGone);
        const QEMUUSBDevicePort::Device tablet{QStringLiteral("halvane-test-tablet"), QStringLiteral("usb-tablet"), {}};

        QCOMPARE(m_qemu->driven(port.add(tablet)), QStringLiteral("ok"));
        QVERIFY2(qemuUSBList().contains(QStringLiteral("Product QEMU USB Tablet, ID: halvane-test-tablet")),
                 qPrintable(qemuUSBList()));
        QCOMPARE(port.deviceIDs(), QSet<QString>{tablet.id});
        // The same id twice is QEMU's to refuse.
        QCOMPARE(m_qemu->driven(port.add(tablet)), QStringLiteral("Duplicate device ID 'halvane-test-tablet'"));

        QCOMPARE(m_qemu->driven(port.remove(tablet.id)), QStringLiteral("ok"));
        QVERIFY2(!qemuUSBList().contains(QStringLiteral("halvane-test-tablet")), qPrintable(qemuUSBList()));
        QVERIFY(port.deviceIDs().isEmpty());
        // A device QEMU does not have counts as removed.
        QCOMPARE(m_qemu->driven(port.remove(tablet.id)), QStringLiteral("ok"));
        QCOMPARE(gone.count(), 0);

        // Deleted behind the port's back (another QMP client): reported once it is gone.
        QCOMPARE(m_qemu->driven(port.add(tablet)), QStringLiteral("ok"));
        QCOMPARE(m_qemu->driven(usbQemuCommand(supervisor, QStringLiteral("device_del"),
                                               JsonObject{{QStringLiteral("id"), tablet.id}}, nullptr)),
                 QStringLiteral("ok"));
        QVERIFY(m_qemu->driveUntil([&] { return gone.count() == 1; }));
        QCOMPARE(gone.at(0).at(0).toString(), tablet.id);

        // A host device goes in as "usb-host" at its place on the host.
        const QEMUUSBDevicePort::Device host = QEMUUSBDevicePort::hostDevice(3, 17);
        QCOMPARE(host.id, QStringLiteral("usbhost-3-17"));
        QCOMPARE(host.driver, QStringLiteral("usb-host"));
        QCOMPARE(host.properties, (JsonObject{{QStringLiteral("hostbus"), 3}, {QStringLiteral("hostaddr"), 17}}));
        // One without a node is refused before QEMU is asked.
        VZUSBHostDevice unplugged{UsbAccessory::makeRegistryID(UsbQemuBus, 123), 0xabcd, 3, QStringLiteral("Gone"),
                                  UsbQemuBus, 123, m_nodes + QStringLiteral("/240/123")};
        QVERIFY(m_qemu->driven(port.addHostDevice(unplugged)).startsWith(QStringLiteral("“Gone” has no device node at ")));
        QVERIFY(port.deviceIDs().isEmpty());
    }

    // When the run ends, the VM takes no devices any more and its popover says why.
    void endOfTheRun()
    {
        QCOMPARE(m_service->usbPassthroughAvailability(m_vm), USBPassthroughAvailability::available);
        QCOMPARE(m_qemu->driven(m_qemu->engine->stop(m_vm, true)), QStringLiteral("ok"));
        QVERIFY(m_qemu->driveUntil([&] { return !m_qemu->engine->status(m_vm); }));
        QCOMPARE(m_service->usbPassthroughAvailability(m_vm), USBPassthroughAvailability::unsupported);
        QVERIFY(m_service->passthroughAccessoryIDs(QUuid::createUuid()).isEmpty());
        QCOMPARE(m_qemu->driven(m_service->attachUSBAccessory(UsbAccessory::makeRegistryID(UsbQemuBus, 121), m_vm)),
                 HalvaneError::vmNotFound(m_vm).text());
    }
};

HALVANE_TEST_MAIN(TestUSBPassthroughQEMU)

#include "tst_usbpassthroughqemu.moc"
