/*
 * Tests USBAccessoryInfo. parseIDs reads vendor and product IDs from raw device-descriptor bytes,
 * displayName and fallbackName build the name shown for a device, and describe combines both for
 * one UsbAccessory. Names are checked against a sysfs-style fixture tree read by UsbDeviceTree,
 * with devices looked up by bus and address through makeRegistryID.
 */
#include "engine/usb/USBAccessoryInfo.h"
#include "support/TestSupport.h"

using namespace halvane;

using IDs = std::optional<std::pair<quint16, quint16>>;
Q_DECLARE_METATYPE(IDs)

namespace {

const QString FixtureRoot = QStringLiteral(HALVANE_TEST_DATA_DIR "/usb-sysfs");

// Filler bytes of the requested length; idBytes replace offsets 8 to 11 only when the buffer
// reaches that far. The expected rows show the two 16-bit IDs read low byte first.
QByteArray descriptor(qsizetype length, QByteArray idBytes = QByteArray::fromHex("ac05a812"))
{
    QByteArray bytes(length, '\x11');
    if (length >= 12)
        bytes.replace(8, 4, idBytes);
    return bytes;
}

} // namespace

class USBAccessoryInfoTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsingIDs_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<IDs>("expected");
        QTest::newRow("empty") << QByteArray() << IDs();
        // 17 bytes yields no IDs while 18 does, and 52 bytes still parse, so bytes past the
        // descriptor are ignored.
        QTest::newRow("17 bytes") << descriptor(17) << IDs();
        QTest::newRow("18 bytes") << descriptor(18) << IDs({0x05AC, 0x12A8});
        QTest::newRow("with a configuration after it") << descriptor(52) << IDs({0x05AC, 0x12A8});
        QTest::newRow("all ones") << descriptor(18, QByteArray::fromHex("ffffffff")) << IDs({0xFFFF, 0xFFFF});
    }

    void parsingIDs()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(IDs, expected);
        QCOMPARE(USBAccessoryInfo::parseIDs(bytes), expected);
    }

    void naming_data()
    {
        QTest::addColumn<int>("bus");
        QTest::addColumn<int>("address");
        QTest::addColumn<QString>("expected");
        QTest::newRow("product contains the vendor") << 1 << 5 << "Acme Keyboard"; // acme + Acme Keyboard
        QTest::newRow("vendor and product joined") << 1 << 9 << "Acme Keyboard";   // Acme + Keyboard
        QTest::newRow("no strings") << 1 << 7 << "USB Device (0781:5581)";
        QTest::newRow("blank vendor, padded product") << 2 << 3 << "Disk 10";
        QTest::newRow("vendor alone") << 2 << 4 << "USB Device (ABCD:0002)";
        QTest::newRow("product alone") << 2 << 6 << "Disk 9";
        QTest::newRow("no registry entry") << 8 << 8 << "USB Device (ABCD:0002)";
    }

    void naming()
    {
        QFETCH(int, bus);
        QFETCH(int, address);
        QFETCH(QString, expected);
        const UsbDeviceTree registry(FixtureRoot);
        // These defaults apply only to the bus 8, address 8 row, which is absent from the fixture,
        // so its name falls back to the IDs.
        quint16 vendor = 0xABCD, product = 0x0002; // for the device the registry does not know
        const QList<UsbAccessory> all = registry.scan();
        for (const UsbAccessory &accessory : all) {
            if (accessory.busNumber == bus && accessory.deviceNumber == address) {
                vendor = accessory.vendorID;
                product = accessory.productID;
            }
        }
        QCOMPARE(USBAccessoryInfo::displayName(UsbAccessory::makeRegistryID(bus, address), vendor, product, registry),
                 expected);
    }

    void fallbackName()
    {
        QCOMPARE(USBAccessoryInfo::fallbackName(0x05AC, 0x12A8), QStringLiteral("USB Device (05AC:12A8)"));
        // IDs print as four upper-case hex digits, zero-padded.
        QCOMPARE(USBAccessoryInfo::fallbackName(0x1, 0xabc), QStringLiteral("USB Device (0001:0ABC)"));
    }

    void describingAccessories()
    {
        const UsbDeviceTree registry(FixtureRoot);
        const QList<UsbAccessory> accessories = registry.scan();
        // The first scanned accessory is the named keyboard, so describe returns its strings and
        // IDs.
        const USBAccessoryInfo keyboard = USBAccessoryInfo::describe(accessories.at(0), registry);
        QCOMPARE(keyboard, (USBAccessoryInfo{accessories.at(0).registryID, QStringLiteral("Acme Keyboard"), 0x05AC, 0x024F}));

        UsbAccessory unknown;
        unknown.registryID = 42;
        // 17 descriptor bytes are too few to parse, so both IDs become 0 and so does the fallback
        // name.
        unknown.deviceDescriptorData = QByteArray(17, '\x01');
        QCOMPARE(USBAccessoryInfo::describe(unknown, registry),
                 (USBAccessoryInfo{42, QStringLiteral("USB Device (0000:0000)"), 0, 0}));
    }
};

HALVANE_TEST_MAIN(USBAccessoryInfoTest)
#include "tst_usbaccessoryinfo.moc"
