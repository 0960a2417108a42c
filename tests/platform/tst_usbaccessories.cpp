#include "core/async/Clock.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "platform/usb/UsbDeviceTree.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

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

} // namespace

class UsbAccessoriesTest : public QObject
{
    Q_OBJECT

private:
    // A copy of the fixture that a test may plug devices into and out of.
    QString makeTree()
    {
        const QString root = m_dir.filePath(QString::number(++m_trees));
        if (!test::copyTree(FixtureRoot, root))
            qFatal("cannot copy the sysfs fixture");
        return root;
    }
    void plugIn(const QString &root, const QString &name, const QString &copyOf, int deviceNumber)
    {
        QVERIFY(test::copyTree(root + QLatin1Char('/') + copyOf, root + QLatin1Char('/') + name));
        QFile devnum(root + QLatin1Char('/') + name + QStringLiteral("/devnum"));
        QVERIFY(devnum.open(QIODevice::WriteOnly | QIODevice::Truncate));
        devnum.write(QByteArray::number(deviceNumber) + '\n');
    }
    void unplug(const QString &root, const QString &name)
    {
        QVERIFY(QDir(root + QLatin1Char('/') + name).removeRecursively());
    }

    QTemporaryDir m_dir;
    int m_trees = 0;

private Q_SLOTS:
    void listsDevicesButNotHubsOrInterfaces()
    {
        const QList<UsbAccessory> accessories = UsbDeviceTree(FixtureRoot).scan();
        QCOMPARE(portPaths(accessories),
                 (QStringList{"1-1.2", "1-1.3", "1-1.4", "2-1", "2-2", "2-3"}));
        const UsbAccessory &keyboard = accessories.at(0);
        QCOMPARE(keyboard.busNumber, 1);
        QCOMPARE(keyboard.deviceNumber, 5);
        QCOMPARE(keyboard.registryID, (quint64(1) << 32) | 5);
        QCOMPARE(keyboard.vendorID, quint16(0x05ac));
        QCOMPARE(keyboard.productID, quint16(0x024f));
        // The kernel's own descriptor, cut to the device descriptor.
        QFile descriptors(FixtureRoot + QStringLiteral("/1-1.2/descriptors"));
        QVERIFY(descriptors.open(QIODevice::ReadOnly));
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
        QCOMPARE(bare->stringProperty(QStringLiteral("kUSBProductString")), std::nullopt);
        QCOMPARE(bare->stringProperty(QStringLiteral("kUSBVendorString")), std::nullopt);
        QVERIFY(!tree.registryEntry(UsbAccessory::makeRegistryID(1, 2))); // the hub
        QVERIFY(!tree.registryEntry(UsbAccessory::makeRegistryID(9, 9)));
    }

    void unreadableDeviceList()
    {
        const UsbDeviceTree tree(m_dir.filePath(QStringLiteral("absent")));
        try {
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
        clock.advance(999ms);
        QVERIFY(first->events.isEmpty());
        clock.advance(1ms);
        QCOMPARE(first->events, (QStringList{"-1-1.3", "+2-5"}));

        // A device plugged in again has a new address and so a new identity.
        unplug(root, QStringLiteral("2-5"));
        plugIn(root, QStringLiteral("2-5"), QStringLiteral("2-3"), 13);
        clock.advance(1s);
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
        manager.registerListener(leaving, {});
        test::drainEvents();
        unplug(root, QStringLiteral("2-1"));
        clock.advance(1s);
        QCOMPARE(leaving->calls, 1);
        QVERIFY(!manager.isPolling());
        test::drainEvents();
        clock.advance(5s);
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
        QCOMPARE(manager.claim(keyboard, QStringLiteral("vm-a"), QStringLiteral("Acme Keyboard")), claim);
        QVERIFY(manager.isPolling()); // a claim keeps watching for the device to leave

        auto codeOf = [&](const UsbAccessory &accessory, const QString &owner) {
            try {
                manager.claim(accessory, owner, QStringLiteral("Device"));
            } catch (const PlatformError &error) {
                return error.domain() == UsbErrorDomain ? error.code() : -1;
            }
            return 0;
        };
        QCOMPARE(codeOf(keyboard, QStringLiteral("vm-b")), int(UsbErrorCode::inUse));
        UsbAccessory gone = disk;
        gone.registryID = UsbAccessory::makeRegistryID(7, 7);
        QCOMPARE(codeOf(gone, QStringLiteral("vm-b")), int(UsbErrorCode::notConnected));
        QCOMPARE(manager.claims(), QList<UsbPassthroughClaim>{claim});

        QVERIFY(!manager.release(keyboard.registryID, QStringLiteral("vm-b")));
        QVERIFY(manager.release(keyboard.registryID, QStringLiteral("vm-a")));
        QVERIFY(!manager.isPolling());
        QVERIFY(!manager.claimOf(keyboard.registryID));

        // A claimed device that leaves the host takes its claim with it.
        const UsbPassthroughClaim diskClaim = manager.claim(disk, QStringLiteral("vm-b"), QStringLiteral("Disk 10"));
        QVERIFY(QFile::exists(root + QStringLiteral("/2-1/idVendor"))); // still the host's
        unplug(root, QStringLiteral("2-1"));
        clock.advance(1s);
        QCOMPARE(lost.count(), 1);
        QCOMPARE(lost.at(0).at(0).value<UsbPassthroughClaim>(), diskClaim);
        QVERIFY(manager.claims().isEmpty());
        QVERIFY(!manager.isPolling());
    }
};

HALVANE_TEST_MAIN(UsbAccessoriesTest)
#include "tst_usbaccessories.moc"
