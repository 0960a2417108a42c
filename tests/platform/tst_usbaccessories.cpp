/*
 * Tests USB accessory handling: scanning a sysfs-style fixture for devices, reading registry
 * strings, the manager's listeners, polling and claims, parsing kernel event messages, following
 * events sent over a socket, checking device-node permissions, and the texts that explain node
 * problems. The manager runs on a ManualClock, so polls happen only when a test advances it.
 * Answers come through the event loop, so tests drain events before checking them. Tests that plug
 * devices in or out work on their own copy of the fixture, numbered per test object.
 */
#include "core/async/Clock.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "platform/usb/UsbDeviceNode.h"
#include "platform/usb/UsbDeviceTree.h"
#include "platform/usb/UsbUevent.h"
#include "platform/usb/UsbUeventMonitor.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// The fixture folder comes from a build definition.
const QString FixtureRoot = QStringLiteral(HALVANE_TEST_DATA_DIR "/usb-sysfs");

QStringList portPaths(const QList<UsbAccessory> &accessories)
{
    QStringList paths;
    for (const UsbAccessory &accessory : accessories)
        paths.append(accessory.portPath);
    return paths;
}

class RecordingListener final : public UsbAccessoryListener
{
public:
    // Records "+" or "-" and the port path, in the order the manager calls.
    QStringList events;
    void usbAccessoryDidConnect(const UsbAccessory &accessory) override
    {
        events.append(QStringLiteral("+") + accessory.portPath);
    }
    void usbAccessoryDidDisconnect(const UsbAccessory &accessory) override
    {
        events.append(QStringLiteral("-") + accessory.portPath);
    }
};

struct Answer
{
    // Each answer overwrites connected and error and counts the call. The lambda holds this, so an
    // Answer must stay alive until its completion has run.
    int calls = 0;
    QStringList connected;
    std::optional<ErrorInfo> error;

    UsbAccessoryManager::RegistrationCompletion recorder()
    {
        return [this](const QList<UsbAccessory> &accessories, const std::optional<ErrorInfo> &e) {
            ++calls;
            connected = portPaths(accessories);
            error = e;
        };
    }
};

// A kernel event message as the kernel sends it: header, then NUL-ended properties.
QByteArray usbKernelMessage(const QByteArray &action, const QByteArray &devpath,
                            const QList<QByteArray> &properties)
{
    // Header "action@devpath", then ACTION and DEVPATH repeated as properties, then the given
    // ones, each ended by a NUL.
    QByteArray message = action + '@' + devpath + '\0';
    message += "ACTION=" + action + '\0' + "DEVPATH=" + devpath + '\0';
    for (const QByteArray &property : properties)
        message += property + '\0';
    return message;
}

// An add or remove event of a whole USB device below the first root hub.
QByteArray usbDeviceMessage(const QByteArray &action, const QByteArray &name, int bus, int address)
{
    // BUSNUM and DEVNUM are padded to three digits, so bus 1 gives "001".
    return usbKernelMessage(action, "/devices/pci0000:00/0000:00:14.0/usb" + QByteArray::number(bus) + '/' + name,
                            {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "SEQNUM=4121",
                             "BUSNUM=" + QByteArray::number(bus).rightJustified(3, '0'),
                             "DEVNUM=" + QByteArray::number(address).rightJustified(3, '0')});
}

} // namespace

class UsbAccessoriesTest : public QObject
{
    Q_OBJECT

private:
    // A copy of the fixture that a test may plug devices into and out of.
    QString makeTree()
    {
        // Every call makes a new numbered copy, so one test's changes never show in another.
        const QString root = m_dir.filePath(QString::number(++m_trees));
        if (!test::copyTree(FixtureRoot, root))
            qFatal("cannot copy the sysfs fixture");
        return root;
    }
    void plugIn(const QString &root, const QString &name, const QString &copyOf, int deviceNumber)
    {
        // Copies an existing device folder and overwrites devnum. The copy is the same kind of
        // device with a new address and so a new registry ID.
        QVERIFY(test::copyTree(root + QLatin1Char('/') + copyOf, root + QLatin1Char('/') + name));
        QFile devnum(root + QLatin1Char('/') + name + QStringLiteral("/devnum"));
        QVERIFY(devnum.open(QIODevice::WriteOnly | QIODevice::Truncate));
        devnum.write(QByteArray::number(deviceNumber) + '\n');
    }
    void unplug(const QString &root, const QString &name)
    {
        QVERIFY(QDir(root + QLatin1Char('/') + name).removeRecursively());
    }

    void writeAttribute(const QString &root, const QString &device, const QString &name, const QByteArray &value)
    {
        QFile file(root + QLatin1Char('/') + device + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(value + '\n');
    }

    QTemporaryDir m_dir;
    int m_trees = 0;

private Q_SLOTS:
    void listsDevicesButNotHubsOrInterfaces()
    {
        // Hubs and interface folders are left out, and the list comes in port-path order.
        const QList<UsbAccessory> accessories = UsbDeviceTree(FixtureRoot).scan();
        QCOMPARE(portPaths(accessories),
                 (QStringList{"1-1.2", "1-1.3", "1-1.4", "2-1", "2-2", "2-3"}));
        const UsbAccessory &keyboard = accessories.at(0);
        QCOMPARE(keyboard.busNumber, 1);
        QCOMPARE(keyboard.deviceNumber, 5);
        // The registry ID is the bus number shifted up 32 bits, ORed with the device number.
        QCOMPARE(keyboard.registryID, (quint64(1) << 32) | 5);
        QCOMPARE(keyboard.vendorID, quint16(0x05ac));
        QCOMPARE(keyboard.productID, quint16(0x024f));
        // The kernel's own descriptor, cut to the device descriptor.
        QFile descriptors(FixtureRoot + QStringLiteral("/1-1.2/descriptors"));
        QVERIFY(descriptors.open(QIODevice::ReadOnly));
        // The first 18 bytes of the descriptors file, the length of a USB device descriptor.
        QCOMPARE(keyboard.deviceDescriptorData, descriptors.read(18));

        // Without a descriptors file the descriptor is put together from the attributes.
        const QByteArray made = accessories.at(1).deviceDescriptorData;
        QCOMPARE(made.toHex(), QByteArray("120100020000004081078155000100000001"));
    }

    void registryStrings()
    {
        const UsbDeviceTree tree(FixtureRoot);
        const auto padded = tree.registryEntry(UsbAccessory::makeRegistryID(2, 3));
        QVERIFY(padded);
        // As the device reports them, less the line break the kernel adds.
        QCOMPARE(padded->stringProperty(QStringLiteral("kUSBProductString")), QStringLiteral("  Disk 10 "));
        QCOMPARE(padded->stringProperty(QStringLiteral("kUSBVendorString")), QStringLiteral("   "));
        const auto bare = tree.registryEntry(UsbAccessory::makeRegistryID(1, 7));
        QVERIFY(bare);
        // A device without the string files gives no value, not an empty string.
        QCOMPARE(bare->stringProperty(QStringLiteral("kUSBProductString")), std::nullopt);
        QCOMPARE(bare->stringProperty(QStringLiteral("kUSBVendorString")), std::nullopt);
        // Bus 1, address 2 is a hub, which has no registry entry.
        QVERIFY(!tree.registryEntry(UsbAccessory::makeRegistryID(1, 2))); // the hub
        QVERIFY(!tree.registryEntry(UsbAccessory::makeRegistryID(9, 9)));
    }

    void unreadableDeviceList()
    {
        const UsbDeviceTree tree(m_dir.filePath(QStringLiteral("absent")));
        try {
            // A missing devices folder throws devicesUnavailable from scan.
            tree.scan();
            QFAIL("listed a folder that does not exist");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), UsbErrorDomain);
            QCOMPARE(error.code(), int(UsbErrorCode::devicesUnavailable));
        }

        ManualClock clock;
        UsbAccessoryManager manager(tree.devicesRoot(), &clock);
        auto listener = std::make_shared<RecordingListener>();
        Answer answer;
        // The manager still accepts the listener and reports the same error through the
        // completion, with an empty list.
        manager.registerListener(listener, answer.recorder());
        test::drainEvents();
        QCOMPARE(answer.calls, 1);
        QVERIFY(answer.connected.isEmpty());
        QVERIFY(answer.error);
        QCOMPARE(answer.error->code, int(UsbErrorCode::devicesUnavailable));
        QCOMPARE(manager.listenerCount(), 1);
    }

    void arrivalsAndRemovals()
    {
        const QString root = makeTree();
        ManualClock clock;
        UsbAccessoryManager manager(root, &clock);
        // Polling starts only once a listener registers.
        QVERIFY(!manager.isPolling());

        auto first = std::make_shared<RecordingListener>();
        Answer firstAnswer;
        manager.registerListener(first, firstAnswer.recorder());
        QCOMPARE(firstAnswer.calls, 0); // answered later, never inside the call
        QCOMPARE(manager.registrationCount(), 1);
        QVERIFY(manager.isPolling());
        test::drainEvents();
        QCOMPARE(firstAnswer.calls, 1);
        QCOMPARE(firstAnswer.connected.size(), 6);
        QVERIFY(!firstAnswer.error);

        plugIn(root, QStringLiteral("2-5"), QStringLiteral("2-3"), 12);
        unplug(root, QStringLiteral("1-1.3"));
        // Changes show up only when the clock reaches the one-second poll. In the reported order
        // the removal comes before the arrival.
        clock.advance(999ms);
        QVERIFY(first->events.isEmpty());
        clock.advance(1ms);
        QCOMPARE(first->events, (QStringList{"-1-1.3", "+2-5"}));

        // A device plugged in again has a new address and so a new identity.
        unplug(root, QStringLiteral("2-5"));
        plugIn(root, QStringLiteral("2-5"), QStringLiteral("2-3"), 13);
        clock.advance(1s);
        // The same port with a new device number is reported as a removal followed by an arrival.
        QCOMPARE(first->events.mid(2), (QStringList{"-2-5", "+2-5"}));

        // A later listener starts from the list as it is then.
        auto second = std::make_shared<RecordingListener>();
        Answer secondAnswer;
        manager.registerListener(second, secondAnswer.recorder());
        test::drainEvents();
        QCOMPARE(secondAnswer.connected, (QStringList{"1-1.2", "1-1.4", "2-1", "2-2", "2-3", "2-5"}));
        QVERIFY(second->events.isEmpty());
        QCOMPARE(manager.listenerCount(), 2);

        // Registering again only answers again.
        manager.registerListener(second, secondAnswer.recorder());
        test::drainEvents();
        QCOMPARE(secondAnswer.calls, 2);
        QCOMPARE(manager.listenerCount(), 2);

        int unregistered = 0;
        // The unregistration completion is also delivered through the event loop, never inside the
        // call.
        manager.unregisterListener(first, [&](const std::optional<ErrorInfo> &) { ++unregistered; });
        QCOMPARE(unregistered, 0);
        test::drainEvents();
        QCOMPARE(unregistered, 1);
        QCOMPARE(manager.unregistrationCount(), 1);
        const qsizetype firstEvents = first->events.size();
        unplug(root, QStringLiteral("2-1"));
        clock.advance(1s);
        QCOMPARE(first->events.size(), firstEvents);
        QCOMPARE(second->events, QStringList{"-2-1"});

        // A listener that goes away is simply no longer called.
        second.reset();
        QCOMPARE(manager.listenerCount(), 0);
        unplug(root, QStringLiteral("2-2"));
        clock.advance(1s);
        // Removing the last registration stops polling and leaves no timer pending.
        manager.unregisterListener(first);
        QCOMPARE(manager.unregistrationCount(), 2);
        QVERIFY(!manager.isPolling());
        test::drainEvents();
        QCOMPARE(clock.pendingTimerCount(), 0);
    }

    void listenerThatUnregistersItselfWhileCalled()
    {
        const QString root = makeTree();
        ManualClock clock;
        UsbAccessoryManager manager(root, &clock);
        struct Leaving final : UsbAccessoryListener
        {
            UsbAccessoryManager *manager = nullptr;
            // The listener holds itself through self, so it outlives the manager's call into it
            // that unregisters it.
            std::shared_ptr<UsbAccessoryListener> self;
            int calls = 0;
            void usbAccessoryDidConnect(const UsbAccessory &) override { leave(); }
            void usbAccessoryDidDisconnect(const UsbAccessory &) override { leave(); }
            void leave()
            {
                ++calls;
                manager->unregisterListener(self);
            }
        };
        auto leaving = std::make_shared<Leaving>();
        leaving->manager = &manager;
        leaving->self = leaving;
        // An empty completion is accepted.
        manager.registerListener(leaving, {});
        test::drainEvents();
        unplug(root, QStringLiteral("2-1"));
        clock.advance(1s);
        // It unregistered during the first event, so it got no further ones.
        QCOMPARE(leaving->calls, 1);
        QVERIFY(!manager.isPolling());
        test::drainEvents();
        clock.advance(5s);
        // Breaks the self-reference so the listener is freed.
        leaving->self.reset();
    }

    void claiming()
    {
        const QString root = makeTree();
        ManualClock clock;
        UsbAccessoryManager manager(root, &clock);
        QSignalSpy lost(&manager, &UsbAccessoryManager::claimLost);
        const QList<UsbAccessory> accessories = manager.deviceTree().scan();
        const UsbAccessory keyboard = accessories.at(0);
        const UsbAccessory disk = accessories.at(3);

        const UsbPassthroughClaim claim = manager.claim(keyboard, QStringLiteral("vm-a"), QStringLiteral("Acme Keyboard"));
        QCOMPARE(claim.registryID, keyboard.registryID);
        QCOMPARE(claim.vendorID, quint16(0x05ac));
        QCOMPARE(claim.productID, quint16(0x024f));
        QCOMPARE(claim.name, QStringLiteral("Acme Keyboard"));
        QCOMPARE(claim.owner, QStringLiteral("vm-a"));
        QCOMPARE(claim.portPath, QStringLiteral("1-1.2"));
        QCOMPARE(claim.busNumber, 1);
        QCOMPARE(claim.deviceNumber, 5);
        // A repeated claim by the same owner returns an equal claim and does not throw.
        QCOMPARE(manager.claim(keyboard, QStringLiteral("vm-a"), QStringLiteral("Acme Keyboard")), claim);
        // Polling runs even without listeners while a claim exists.
        QVERIFY(manager.isPolling()); // a claim keeps watching for the device to leave

        auto codeOf = [&](const UsbAccessory &accessory, const QString &owner) {
            try {
                manager.claim(accessory, owner, QStringLiteral("Device"));
            } catch (const PlatformError &error) {
                // An error from another domain maps to -1 and no error to 0, so neither can equal
                // a UsbErrorCode the test expects.
                return error.domain() == UsbErrorDomain ? error.code() : -1;
            }
            return 0;
        };
        QCOMPARE(codeOf(keyboard, QStringLiteral("vm-b")), int(UsbErrorCode::inUse));
        UsbAccessory gone = disk;
        gone.registryID = UsbAccessory::makeRegistryID(7, 7);
        // A registry ID that the scan does not find is refused as notConnected.
        QCOMPARE(codeOf(gone, QStringLiteral("vm-b")), int(UsbErrorCode::notConnected));
        QCOMPARE(manager.claims(), QList<UsbPassthroughClaim>{claim});

        // Only the owner can release a claim.
        QVERIFY(!manager.release(keyboard.registryID, QStringLiteral("vm-b")));
        QVERIFY(manager.release(keyboard.registryID, QStringLiteral("vm-a")));
        // Releasing the last claim stops polling.
        QVERIFY(!manager.isPolling());
        QVERIFY(!manager.claimOf(keyboard.registryID));

        // A claimed device that leaves the host takes its claim with it.
        const UsbPassthroughClaim diskClaim = manager.claim(disk, QStringLiteral("vm-b"), QStringLiteral("Disk 10"));
        // Claiming leaves the device's sysfs folder in place.
        QVERIFY(QFile::exists(root + QStringLiteral("/2-1/idVendor"))); // still the host's
        unplug(root, QStringLiteral("2-1"));
        clock.advance(1s);
        QCOMPARE(lost.count(), 1);
        // The signal carries the lost claim, equal to the one returned by claim.
        QCOMPARE(lost.at(0).at(0).value<UsbPassthroughClaim>(), diskClaim);
        QVERIFY(manager.claims().isEmpty());
        QVERIFY(!manager.isPolling());
    }

    void ueventParsing_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("usbDevice");
        QTest::addColumn<QString>("name");
        const QByteArray add = usbDeviceMessage("add", "1-1.2", 1, 5);
        QTest::newRow("USB device added") << add << true << true << QStringLiteral("1-1.2");
        QTest::newRow("USB device removed") << usbDeviceMessage("remove", "2-3", 2, 6) << true << true
                                            << QStringLiteral("2-3");
        // Dropping the final NUL still parses.
        QTest::newRow("last property without its NUL") << add.chopped(1) << true << true << QStringLiteral("1-1.2");
        QTest::newRow("interface of a device")
            << usbKernelMessage("add", "/devices/pci0000:00/usb1/1-1.2/1-1.2:1.0",
                                {"SUBSYSTEM=usb", "DEVTYPE=usb_interface"})
            << true << false << QStringLiteral("1-1.2:1.0");
        QTest::newRow("another subsystem")
            << usbKernelMessage("add", "/devices/virtual/net/tap0", {"SUBSYSTEM=net", "INTERFACE=tap0"}) << true
            << false << QStringLiteral("tap0");
        QTest::newRow("empty") << QByteArray() << false << false << QString();
        // The length is given explicitly so the embedded NULs are kept in the array.
        QTest::newRow("no @ in the header") << QByteArray("add/devices/usb1\0SUBSYSTEM=usb\0", 32) << false << false
                                            << QString();
        QTest::newRow("empty action") << QByteArray("@/devices/usb1\0SUBSYSTEM=usb\0", 30) << false << false
                                      << QString();
        QTest::newRow("relative path") << QByteArray("add@devices/usb1\0SUBSYSTEM=usb\0", 32) << false << false
                                       << QString();
        QTest::newRow("property without =") << (add + "GARBAGE") << false << false << QString();
        QTest::newRow("property with empty key") << (add + "=usb") << false << false << QString();
        QTest::newRow("ACTION disagrees with the header")
            << QByteArray("add@/devices/usb1/1-2\0ACTION=remove\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0", 70)
            << false << false << QString();
        QTest::newRow("DEVPATH disagrees with the header")
            << QByteArray("add@/devices/usb1/1-2\0DEVPATH=/devices/usb1/1-3\0SUBSYSTEM=usb\0", 63) << false << false
            << QString();
        // A message that starts with the udev daemon's own header is rejected.
        QTest::newRow("udev daemon's message") << (QByteArray("libudev\0", 8) + QByteArray(32, '\x01') + add) << false
                                              << false << QString();
        // ACTION and DEVPATH already count as properties, so 64 more go past the limit.
        QByteArray many = usbKernelMessage("add", "/devices/usb1/1-2", {});
        for (int i = 0; i < 64; ++i)
            many += "K" + QByteArray::number(i) + "=v" + '\0';
        QTest::newRow("more than 64 properties") << many << false << false << QString();
        QTest::newRow("longer than a page") << (add + "X=" + QByteArray(8192, 'y')) << false << false << QString();
    }

    void ueventParsing()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, accepted);
        QFETCH(bool, usbDevice);
        QFETCH(QString, name);
        const std::optional<UsbUevent> event = UsbUevent::parse(message);
        QCOMPARE(event.has_value(), accepted);
        if (!event)
            return;
        QCOMPARE(event->isUsbDevice(), usbDevice);
        QCOMPARE(event->deviceName(), name);
        if (usbDevice)
            QCOMPARE(event->value("SUBSYSTEM"), std::optional<QByteArray>("usb"));
        // Every cut of an accepted message is rejected or parses, never read past its end.
        for (qsizetype cut = 0; cut < message.size(); ++cut)
            (void)UsbUevent::parse(QByteArrayView(message.constData(), cut));
    }

    // The device list follows the kernel's events: a device arriving or leaving is reported
    // as soon as its event comes, with no polling; what is not a whole USB device changes
    // nothing.
    void kernelEvents_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("arrival") << 0 << QStringList{QStringLiteral("+2-5")};
        QTest::newRow("removal") << 1 << QStringList{QStringLiteral("-1-1.3")};
        QTest::newRow("removal reported while sysfs still lists it") << 2 << QStringList{QStringLiteral("-1-1.3")};
        QTest::newRow("hub arrival") << 3 << QStringList();
        QTest::newRow("device without serial or strings") << 4 << QStringList{QStringLiteral("+2-6")};
        QTest::newRow("only an interface's event") << 5 << QStringList();
        QTest::newRow("a cut message means read again") << 6 << QStringList{QStringLiteral("+2-5")};
    }

    void kernelEvents()
    {
        QFETCH(int, change);
        QFETCH(QStringList, expected);
        const QString root = makeTree();
        int ends[2];
        // A datagram socket pair carries the messages, one per send.
        QCOMPARE(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
        const auto closeEnds = qScopeGuard([&] {
            ::close(ends[0]);
            ::close(ends[1]);
        });
        ManualClock clock;
        UsbAccessoryManager manager(root, &clock);
        int sources = 0;
        manager.setEventSourceFactory([&] {
            ++sources;
            // The factory gives the manager a duplicate of one end. The test keeps the original,
            // which shares the queue, and so can see when the message has been taken.
            return UsbUeventMonitor::adopt(::fcntl(ends[0], F_DUPFD_CLOEXEC, 0));
        });
        auto listener = std::make_shared<RecordingListener>();
        manager.registerListener(listener, {});
        test::drainEvents();
        // With an event source there is no polling and no timer.
        QVERIFY(manager.isWatchingEvents());
        QVERIFY(!manager.isPolling());
        QCOMPARE(clock.pendingTimerCount(), 0);

        QByteArray message;
        switch (change) {
        case 0:
            plugIn(root, QStringLiteral("2-5"), QStringLiteral("2-3"), 12);
            writeAttribute(root, QStringLiteral("2-5"), QStringLiteral("serial"), "4C530001230715117432");
            message = usbDeviceMessage("add", "2-5", 2, 12);
            break;
        case 1:
            unplug(root, QStringLiteral("1-1.3"));
            message = usbDeviceMessage("remove", "1-1.3", 1, 7);
            break;
        case 2:
            // sysfs still lists 1-1.3, yet the event removes it from the list.
            message = usbDeviceMessage("remove", "1-1.3", 1, 7);
            break;
        case 3:
            // A copy of 1-1, which the scan does not list, so its arrival reports nothing.
            plugIn(root, QStringLiteral("2-6"), QStringLiteral("1-1"), 14);
            // The bus number is rewritten to match the event's bus 2.
            writeAttribute(root, QStringLiteral("2-6"), QStringLiteral("busnum"), "2");
            message = usbDeviceMessage("add", "2-6", 2, 14);
            break;
        case 4:
            // 1-1.3 is the device without product or vendor strings; its copy still arrives.
            plugIn(root, QStringLiteral("2-6"), QStringLiteral("1-1.3"), 14);
            writeAttribute(root, QStringLiteral("2-6"), QStringLiteral("busnum"), "2");
            message = usbDeviceMessage("add", "2-6", 2, 14);
            break;
        case 5:
            plugIn(root, QStringLiteral("2-5"), QStringLiteral("2-3"), 12);
            message = usbKernelMessage("add", "/devices/pci0000:00/usb2/2-5/2-5:1.0",
                                       {"SUBSYSTEM=usb", "DEVTYPE=usb_interface"});
            break;
        case 6:
            plugIn(root, QStringLiteral("2-5"), QStringLiteral("2-3"), 12);
            // Longer than UsbUevent::MaximumSize, so it cannot be parsed whole; the device still
            // shows up, so the manager reads the tree again.
            message = usbDeviceMessage("add", "2-5", 2, 12) + "X=" + QByteArray(UsbUevent::MaximumSize, 'x');
            break;
        }
        QCOMPARE(::send(ends[1], message.constData(), size_t(message.size()), 0), ssize_t(message.size()));
        // Until the manager has taken the message from the socket (the copy here shares its
        // queue); what it does with it is done by then.
        QTRY_VERIFY(::recv(ends[0], message.data(), 1, MSG_PEEK | MSG_DONTWAIT) < 0);
        test::drainEvents();
        QCOMPARE(listener->events, expected);
        // The source lives only while someone listens.
        manager.unregisterListener(listener);
        // Unregistering the last listener drops the event source.
        QVERIFY(!manager.isWatchingEvents());
        test::drainEvents();
        // The factory ran once for the whole test.
        QCOMPARE(sources, 1);
    }

    void deviceNodeAccess_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("ownedByAsker"); // else by someone else
        QTest::addColumn<bool>("inGroup");      // the asking user is in the node's group
        QTest::addColumn<bool>("asSelf");       // asked for this process's own user
        QTest::addColumn<int>("expected");
        using Access = UsbDeviceNode::Access;
        // A node is usable only if the permission bits that apply to the asker grant both read and
        // write.
        QTest::newRow("udev's default: 0664, someone else's") << 0664 << false << false << false << int(Access::denied);
        QTest::newRow("group with rw, user in it") << 0660 << false << true << false << int(Access::usable);
        QTest::newRow("group with rw, user not in it") << 0660 << false << false << false << int(Access::denied);
        QTest::newRow("group with read only, user in it") << 0640 << false << true << false << int(Access::denied);
        QTest::newRow("world rw") << 0666 << false << false << false << int(Access::usable);
        QTest::newRow("the user's own, read only") << 0400 << true << false << false << int(Access::denied);
        QTest::newRow("the user's own, rw") << 0600 << true << false << false << int(Access::usable);
        QTest::newRow("own file, asked as this process") << 0600 << true << false << true << int(Access::usable);
        // -1 is resolved below: the process's own user is refused a 0000 node unless it runs as
        // root.
        QTest::newRow("no rights, asked as this process") << 0000 << true << false << true << -1;
    }

    void deviceNodeAccess()
    {
        QFETCH(int, mode);
        QFETCH(bool, ownedByAsker);
        QFETCH(bool, inGroup);
        QFETCH(bool, asSelf);
        QFETCH(int, expected);
        const QString node = m_dir.filePath(QStringLiteral("node-%1").arg(QTest::currentDataTag()));
        QFile file(node);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(node).constData(), mode_t(mode)), 0);
        UsbDeviceNode::User user = UsbDeviceNode::User::effective();
        if (!asSelf) {
            // An unprivileged asker. Root gives the node to the asker or to root, in a group of
            // its own; anyone else keeps the node and makes the asker a user of another id.
            const bool root = ::geteuid() == 0;
            const gid_t group = root ? 4242 : ::getegid();
            if (root)
                QCOMPARE(::chown(QFile::encodeName(node).constData(), ownedByAsker ? 65534 : 0, group), 0);
            // If not running as root and the row says owned, the asker is the process's own uid,
            // which owns the file. In all other cases the asker gets a different uid.
            const uid_t asker = ownedByAsker && !root ? ::geteuid() : 65534;
            user = UsbDeviceNode::User{asker, 65533, inGroup ? QList<gid_t>{group} : QList<gid_t>{}};
        }
        if (expected < 0)
            expected = int(::geteuid() == 0 ? UsbDeviceNode::Access::usable : UsbDeviceNode::Access::denied);
        QCOMPARE(int(UsbDeviceNode::access(node, user)), expected);
        // A path that does not exist gives missing, whatever the user.
        QCOMPARE(UsbDeviceNode::access(node + QStringLiteral(".gone"), user), UsbDeviceNode::Access::missing);
    }

    void deviceNodeTexts()
    {
        const UsbDeviceTree tree(FixtureRoot, QStringLiteral("/dev/bus/usb"));
        // Bus and device numbers are padded to three digits.
        QCOMPARE(tree.nodePath(1, 5), QStringLiteral("/dev/bus/usb/001/005"));
        QCOMPARE(tree.nodePath(12, 127), QStringLiteral("/dev/bus/usb/012/127"));
        const QString denied = UsbDeviceNode::problemText(UsbDeviceNode::Access::denied, QStringLiteral("/dev/bus/usb/001/005"),
                                                          QStringLiteral("Acme Keyboard"), 0x05ac, 0x024f);
        // It names the node and the fix: a udev rule for exactly this device.
        QVERIFY2(denied.contains(QStringLiteral("/dev/bus/usb/001/005")), qPrintable(denied));
        QVERIFY2(denied.contains(QStringLiteral("SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", ATTR{idProduct}==\"024f\"")),
                 qPrintable(denied));
        QVERIFY(denied.contains(QStringLiteral("udevadm control --reload")));
        // A usable node needs no explanation, so the text is empty.
        QVERIFY(UsbDeviceNode::problemText(UsbDeviceNode::Access::usable, {}, {}, 0, 0).isEmpty());
        // The missing-node text also names the node path.
        QVERIFY(UsbDeviceNode::problemText(UsbDeviceNode::Access::missing, QStringLiteral("/dev/bus/usb/002/009"),
                                           QStringLiteral("Disk"), 1, 2)
                    .contains(QStringLiteral("/dev/bus/usb/002/009")));
    }
};

HALVANE_TEST_MAIN(UsbAccessoriesTest)
#include "tst_usbaccessories.moc"
