/*
 * Tests turning a VM package into a native VM: inspection of config.pvs and DiskDescriptor.xml
 * written from templates whose %KEY% placeholders each data row replaces, the XML reader's limits
 * on hostile input, and conversion with the real qemu-img into a bundle and a library record. It
 * also covers clamping of guest resources, refusals that must leave storage and library as they
 * were, cancellation while the disk tool runs, and name suggestions. init() builds a new temporary
 * folder, settings, library, clock and service for every test. The service reads runtime resources
 * and free space through lambdas over members, so a test changes them after the service is built
 * and the import sees the change.
 */
#include "core/files/FileIO.h"
#include "core/host/HostSystem.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/backup/ParallelsImportService.h"
#include "services/backup/ParallelsVMPackage.h"
#include "services/backup/ParallelsXmlDocument.h"
#include "services/power/BackupExclusion.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/DiskTools.h"
#include "support/LibraryStoreFaults.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// One MiB in bytes, used for every disk size below.
constexpr quint64 parallelsTestMiB = 1024 * 1024;
// The file name of the image inside each disk folder; the descriptor's File names it unless a row
// replaces it.
const QString parallelsTestImage = QStringLiteral("harddisk.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds");

// The parts of a package's two documents a row may replace, by key.
QMap<QString, QString> parallelsTestDefaults()
{
    // An empty value removes its element entirely. The default is 134217728 (2^27) sectors with no
    // LogicSectorSize; the rows expect 64 GiB from that, which means 512-byte sectors unless a
    // size is given.
    return {
        {QStringLiteral("OS"), QStringLiteral("8")},
        {QStringLiteral("NAME"), QStringLiteral("<VmName>Windows 11</VmName>")},
        {QStringLiteral("CPU"), QStringLiteral("<Cpu><Number>2</Number></Cpu>")},
        {QStringLiteral("MEM"), QStringLiteral("<Memory><RAM>8192</RAM></Memory>")},
        {QStringLiteral("HDDS"), QStringLiteral("<Hdd><Enabled>1</Enabled><StackIndex>0</StackIndex>"
                                                "<SystemName>harddisk.hdd</SystemName></Hdd>")},
        {QStringLiteral("SECTORS"), QStringLiteral("<Disk_size>134217728</Disk_size>")},
        {QStringLiteral("SECTORSIZE"), QString()},
        {QStringLiteral("ENC"), QString()},
        {QStringLiteral("MISC"), QString()},
        {QStringLiteral("SHOTS"), QString()},
        {QStringLiteral("TYPE"), QStringLiteral("Compressed")},
        {QStringLiteral("FILE"), parallelsTestImage},
        {QStringLiteral("IMAGES"), QString()},
    };
}

// Replaces every %KEY% with its value. The closing percent sign keeps keys that share a prefix
// apart: replacing %SECTORS% does not touch %SECTORSIZE%.
QString parallelsTestFill(QString text, const QMap<QString, QString> &values)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        text.replace(u'%' + it.key() + u'%', it.value());
    return text;
}

// The package's settings: name, guest OS type, and a Hardware element holding the CPU, memory and
// disk entries.
QByteArray parallelsTestConfig(const QMap<QString, QString> &values)
{
    return parallelsTestFill(QStringLiteral(
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<ParallelsVirtualMachine schemaVersion=\"1.0\">\n"
                                 " <Identification>%NAME%</Identification>\n"
                                 " <Settings><General><OsType>%OS%</OsType></General></Settings>\n"
                                 " <Hardware>%CPU%%MEM%%HDDS%</Hardware>\n"
                                 "</ParallelsVirtualMachine>\n"),
                             values)
        .toUtf8();
}

// The disk's descriptor: size and optional sector size, encryption and other parameters, one
// Storage holding one Image by default, and the snapshot list; IMAGES can add further images to
// that Storage.
QByteArray parallelsTestDescriptor(const QMap<QString, QString> &values)
{
    return parallelsTestFill(QStringLiteral(
                                 "<?xml version=\"1.0\"?>\n"
                                 "<Parallels_disk_image Version=\"1.0\">\n"
                                 " <Disk_Parameters>%SECTORS%%SECTORSIZE%%ENC%%MISC%</Disk_Parameters>\n"
                                 " <StorageData><Storage><Start>0</Start><End>134217728</End>"
                                 "<Blocksize>2048</Blocksize><Image><GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}"
                                 "</GUID><Type>%TYPE%</Type><File>%FILE%</File></Image>%IMAGES%</Storage>"
                                 "</StorageData>\n"
                                 " <Snapshots>%SHOTS%</Snapshots>\n"
                                 "</Parallels_disk_image>\n"),
                             values)
        .toUtf8();
}

// A disk folder with its descriptor and an image file of a few bytes.
void parallelsTestDiskFolder(const QString &folder, const QMap<QString, QString> &values)
{
    // A failed QVERIFY returns only from this helper, so the calling test goes on and fails on the
    // next check instead.
    QVERIFY(QDir().mkpath(folder));
    files::writeInPlace(QDir(folder).filePath(QStringLiteral("DiskDescriptor.xml")), parallelsTestDescriptor(values));
    // A 4096-byte image, so inspection reports 4096 allocated bytes.
    files::writeInPlace(QDir(folder).filePath(parallelsTestImage), QByteArray(4096, 'w'));
}

QString parallelsTestQemuImg()
{
    return QStringLiteral("/usr/bin/qemu-img");
}

// Compares the source in its own format against the converted qcow2; runDiskTool's result is
// expected to be an empty string when the two hold the same data.
QString parallelsTestCompare(const QString &format, const QString &source, const QString &converted)
{
    return test::runDiskTool(parallelsTestQemuImg(), {QStringLiteral("compare"), QStringLiteral("-f"), format,
                                                      QStringLiteral("-F"), QStringLiteral("qcow2"), source, converted});
}

} // namespace

class TestParallelsImport : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<SettingsService> m_settings;
    std::unique_ptr<ModelContainer> m_container;
    std::unique_ptr<ManualClock> m_clock;
    // The free space the service sees; nullopt until a test sets a number.
    std::optional<qint64> m_capacity;
    // The emulator, disk tool, firmware and TPM emulator paths the service reads at import time;
    // nullopt stands for a host without them.
    std::optional<QEMURuntimeResources> m_resources;
    std::unique_ptr<ParallelsImportService> m_service;

    QString storage() const { return m_folder->filePath(QStringLiteral("VMs")); }
    QString packagePath() const { return m_folder->filePath(QStringLiteral("Win Box.pvm")); }
    ModelContext &context() { return m_container->mainContext(); }

    // A package whose system disk is `image`, converted from `format`.
    ParallelsVMPackage packageFor(const QString &image, const QString &format, quint64 size)
    {
        ParallelsVMPackage package;
        package.packagePath = packagePath();
        package.name = QStringLiteral("Windows 11");
        package.cpuCount = 4;
        package.memoryMB = 4096;
        package.diskImagePath = image;
        package.diskImageFormat = format;
        package.diskSizeBytes = size;
        package.diskAllocatedBytes = 10 * parallelsTestMiB;
        return package;
    }

    QStringList storageEntries() const
    {
        // Hidden entries are included so the dot-prefixed staging folder of an import shows up.
        return QDir(storage()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

    // A stopped Windows record already saved in the library under the given name, which a later
    // import must treat as taken.
    std::shared_ptr<VMRecord> addRecord(const QString &name)
    {
        auto record = std::make_shared<VMRecord>(QUuid::createUuid(), name, VMOSType::windows, std::nullopt,
                                                 BackendMode::native, QDir(storage()).filePath(name), 0, 4096, 2,
                                                 VMStatus::stopped, std::nullopt, QList<SharedFolder>{}, std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt);
        context().insert(record);
        context().save();
        return record;
    }

    // Both lambdas capture this, so a change to m_resources or m_capacity after construction still
    // reaches the service. The processor count caps guest CPUs: guestResources expects 2 CPUs when
    // 4 are asked on a 2-processor host.
    void makeService(int hostProcessors = 8)
    {
        HostSystem::Facts facts;
        facts.processorCount = hostProcessors;
        m_service = std::make_unique<ParallelsImportService>(
            *m_settings, [this] { return m_resources; }, [this](const QString &) { return m_capacity; }, *m_clock,
            std::make_shared<HostSystem>(facts));
    }

    // Returns the kind of the HalvaneError the import throws, with its description when asked, or
    // Kind(-1) when the import succeeds; any other exception escapes to the test.
    HalvaneError::Kind importFailure(const ParallelsVMPackage &package, const QString &name, QString *text = nullptr)
    {
        try {
            test::runTask(m_service->importVMTracked(package, name, &context(), {}), std::chrono::seconds(60));
        } catch (const HalvaneError &error) {
            if (text)
                *text = error.description();
            return error.kind();
        }
        return HalvaneError::Kind(-1);
    }

private Q_SLOTS:
    // Every test starts from empty storage, empty settings and an empty library, with a fixed
    // manual time and no limit on free space.
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QDir().mkpath(storage());
        m_defaults = std::make_unique<UserDefaults>(m_folder->filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<SettingsService>(*m_defaults);
        m_settings->setStoragePath(storage());
        m_container = ModelContainer::open(m_folder->filePath(QStringLiteral("Halvane.store")));
        m_clock = std::make_unique<ManualClock>(QDateTime(QDate(2026, 12, 15), QTime(9, 30), Qt::UTC));
        m_capacity = std::nullopt;
        m_resources = QEMURuntimeResources{QStringLiteral("/usr/bin/qemu-system-aarch64"), parallelsTestQemuImg(),
                                           QStringLiteral("/code.fd"), QStringLiteral("/vars.fd"),
                                           QStringLiteral("/usr/bin/swtpm"), std::nullopt, std::nullopt,
                                           std::nullopt};
        makeService();
    }

    // Torn down from the service back to the folder, so nothing is left using the settings or the
    // library when they go, and the folder holding their files is removed last.
    void cleanup()
    {
        m_service.reset();
        m_container.reset();
        m_settings.reset();
        m_defaults.reset();
        m_folder.reset();
    }

    void inspection_data()
    {
        QTest::addColumn<QStringList>("changes"); // KEY=value replacements of the documents
        QTest::addColumn<QString>("setup");
        // Refused rows fill every expected column after this one with zeros and empty strings.
        QTest::addColumn<int>("refusal"); // -1: accepted
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("cpus");
        QTest::addColumn<int>("memory");
        QTest::addColumn<QString>("disk"); // folder of the system disk
        QTest::addColumn<QString>("format");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<int>("skipped");
        using K = ParallelsImportError::Kind;
        const QString win = QStringLiteral("Windows 11");
        const QString hd = QStringLiteral("harddisk.hdd");
        const QString parallels = QStringLiteral("parallels");
        const quint64 gib64 = 1ULL << 36;
        // Returns the row so the caller can stream the expected name, counts, disk folder, format,
        // size and skipped count after it.
        auto accepted = [&](const char *row, QStringList changes, QString setup = {}) -> QTestData & {
            return QTest::newRow(row) << changes << setup << -1;
        };
        auto refused = [&](const char *row, QStringList changes, K kind, QString setup = {}) {
            QTest::newRow(row) << changes << setup << int(kind) << QString() << 0 << 0 << QString() << QString()
                               << quint64(0) << 0;
        };
        const QString second = QStringLiteral("<SystemName>second.hdd</SystemName>");
        const QString first = QStringLiteral("<SystemName>harddisk.hdd</SystemName>");

        // 2^27 sectors × 512 bytes = 2^36 bytes, which is 64 GiB.
        accepted("2^27 sectors make 64 GiB", {}) << win << 2 << 8192 << hd << parallels << gib64 << 0;
        accepted("plain image is raw", {QStringLiteral("TYPE=Plain")}) << win << 2 << 8192 << hd << "raw" << gib64 << 0;
        // 2^27 sectors × 4096 bytes = 2^39 bytes, which is 512 GiB.
        accepted("sector size read", {QStringLiteral("SECTORSIZE=<LogicSectorSize>4096</LogicSectorSize>")})
            << win << 2 << 8192 << hd << parallels << (1ULL << 39) << 0;
        // With no Cpu and no Memory element, inspection falls back to 4 CPUs and 4096 MB.
        accepted("defaults 4 and 4096, not limited", {QStringLiteral("CPU="), QStringLiteral("MEM=")})
            << win << 4 << 4096 << hd << parallels << gib64 << 0;
        // Inspection keeps the numbers as written; 64 CPUs and 100 MB are only clamped at import,
        // as guestResources shows.
        accepted("counts taken as written", {QStringLiteral("CPU=<Cpu><Number>64</Number></Cpu>"),
                                             QStringLiteral("MEM=<Memory><RAM>100</RAM></Memory>")})
            << win << 64 << 100 << hd << parallels << gib64 << 0;
        // A name of only whitespace falls back to the package folder's name without .pvm, "Win
        // Box".
        accepted("blank name gives the package's", {QStringLiteral("NAME=<VmName> \n\t </VmName>")})
            << "Win Box" << 2 << 8192 << hd << parallels << gib64 << 0;
        accepted("name trimmed", {QStringLiteral("NAME=<VmName>\n  Office PC \n</VmName>")})
            << "Office PC" << 2 << 8192 << hd << parallels << gib64 << 0;
        // Only the value 0 disables a disk, as the "only disk disabled" refusal shows; "false"
        // does not.
        accepted("Enabled false is still enabled",
                 {QStringLiteral("HDDS=<Hdd><Enabled>false</Enabled>%1</Hdd>").arg(first)})
            << win << 2 << 8192 << hd << parallels << gib64 << 0;
        // The disk at stack index 0 is the system disk even though it comes second; the other
        // enabled disk counts as skipped.
        accepted("lowest stack index is the system disk",
                 {QStringLiteral("HDDS=<Hdd><StackIndex>1</StackIndex>%1</Hdd><Hdd><StackIndex>0</StackIndex>%2</Hdd>")
                      .arg(second, first)})
            << win << 2 << 8192 << hd << parallels << gib64 << 1;
        // Without stack indexes the first disk in the document wins, here second.hdd, and the
        // other counts as skipped.
        accepted("no stack indexes keep document order",
                 {QStringLiteral("HDDS=<Hdd>%1</Hdd><Hdd>%2</Hdd>").arg(second, first)})
            << win << 2 << 8192 << "second.hdd" << parallels << gib64 << 1;
        // A disabled second disk is not counted among the skipped ones.
        accepted("disabled disks are not skipped ones",
                 {QStringLiteral("HDDS=<Hdd>%1</Hdd><Hdd><Enabled>0</Enabled>%2</Hdd>").arg(first, second)})
            << win << 2 << 8192 << hd << parallels << gib64 << 0;
        // A single Shot is accepted; the "two Shots" row is refused.
        accepted("one Shot", {QStringLiteral("SHOTS=<Shot><GUID>{a}</GUID></Shot>")})
            << win << 2 << 8192 << hd << parallels << gib64 << 0;
        accepted("zero encryption engine",
                 {QStringLiteral("ENC=<Encryption><Engine>{00000000-0000-0000-0000-000000000000}</Engine></Encryption>")})
            << win << 2 << 8192 << hd << parallels << gib64 << 0;
        accepted("empty encryption engine", {QStringLiteral("ENC=<Encryption><Engine/></Encryption>")})
            << win << 2 << 8192 << hd << parallels << gib64 << 0;
        accepted("SuspendState 0", {QStringLiteral("MISC=<Miscellaneous><SuspendState>0</SuspendState></Miscellaneous>")})
            << win << 2 << 8192 << hd << parallels << gib64 << 0;
        // A .sav file inside a disk folder does not mark the VM as suspended; one at the package's
        // top level does.
        accepted("sav deeper in the package is ignored", {}, QStringLiteral("file harddisk.hdd/old.sav"))
            << win << 2 << 8192 << hd << parallels << gib64 << 0;

        // "no config" writes no config.pvs at all; "garbage config" writes an unclosed document.
        refused("config.pvs missing", {}, K::notAParallelsPackage, QStringLiteral("no config"));
        refused("config.pvs not XML", {}, K::notAParallelsPackage, QStringLiteral("garbage config"));
        refused("another guest family", {QStringLiteral("OS=9")}, K::unsupportedGuest);
        // OsType is compared as written, so a leading space makes it another value.
        refused("OsType with spaces", {QStringLiteral("OS= 8")}, K::unsupportedGuest);
        refused("no OsType", {QStringLiteral("OS=")}, K::unsupportedGuest);
        // A .MEM or .sav file at the package's top level counts as a suspended VM.
        refused("mem file", {}, K::suspended, QStringLiteral("file Windows 11.MEM"));
        refused("sav file", {}, K::suspended, QStringLiteral("file state.sav"));
        refused("only disk disabled", {QStringLiteral("HDDS=<Hdd><Enabled>0</Enabled>%1</Hdd>").arg(first)},
                K::noHardDisk);
        refused("no disks", {QStringLiteral("HDDS=")}, K::noHardDisk);
        refused("SystemName absent", {QStringLiteral("HDDS=<Hdd><Enabled>1</Enabled></Hdd>")}, K::noHardDisk);
        refused("SystemName empty", {QStringLiteral("HDDS=<Hdd><SystemName></SystemName></Hdd>")}, K::noHardDisk);
        // A SystemName that climbs out with .. or is absolute names a disk outside the package.
        refused("SystemName climbing out",
                {QStringLiteral("HDDS=<Hdd><SystemName>harddisk.hdd/../../x.hdd</SystemName></Hdd>")},
                K::diskOutsidePackage);
        refused("absolute SystemName", {QStringLiteral("HDDS=<Hdd><SystemName>/tmp/x.hdd</SystemName></Hdd>")},
                K::diskOutsidePackage);
        // The linked folder or image points at a copy beside the package with the same content, so
        // only the link's target decides the refusal.
        refused("disk folder linked outside", {}, K::diskOutsidePackage, QStringLiteral("link folder"));
        refused("image linked outside", {}, K::diskOutsidePackage, QStringLiteral("link image"));
        // This setup never creates harddisk.hdd, so neither its descriptor nor its image exists.
        refused("descriptor missing", {}, K::unsupportedDiskLayout, QStringLiteral("no descriptor"));
        refused("two Shots", {QStringLiteral("SHOTS=<Shot/><Shot/>")}, K::hasSnapshots);
        refused("encryption engine", {QStringLiteral("ENC=<Encryption><Engine>{B53E5BE1-2F4A-4F6A-9C1E-3E4D}"
                                                     "</Engine></Encryption>")},
                K::encrypted);
        // Only a SuspendState of 0 is accepted; an empty element counts as suspended.
        refused("empty SuspendState",
                {QStringLiteral("MISC=<Miscellaneous><SuspendState/></Miscellaneous>")}, K::suspended);
        refused("SuspendState 1",
                {QStringLiteral("MISC=<Miscellaneous><SuspendState>1</SuspendState></Miscellaneous>")}, K::suspended);
        // Type is matched with case, and only Compressed and Plain are known.
        refused("Type in other case", {QStringLiteral("TYPE=compressed")}, K::unsupportedDiskLayout);
        refused("unknown Type", {QStringLiteral("TYPE=Split")}, K::unsupportedDiskLayout);
        // A second Image in the same Storage is a layout the import does not handle.
        refused("two images", {QStringLiteral("IMAGES=<Image><Type>Plain</Type><File>b.hds</File></Image>")},
                K::unsupportedDiskLayout);
        // File must be a plain name inside the disk folder; a path, an empty name or a file that
        // does not exist is refused.
        refused("File with a slash", {QStringLiteral("FILE=../") + parallelsTestImage}, K::unsupportedDiskLayout);
        refused("File empty", {QStringLiteral("FILE=")}, K::unsupportedDiskLayout);
        refused("image missing", {QStringLiteral("FILE=other.hds")}, K::unsupportedDiskLayout);
        refused("Disk_size 0", {QStringLiteral("SECTORS=<Disk_size>0</Disk_size>")}, K::unsupportedDiskLayout);
        refused("Disk_size absent", {QStringLiteral("SECTORS=")}, K::unsupportedDiskLayout);
        refused("Disk_size not a number", {QStringLiteral("SECTORS=<Disk_size>12 sectors</Disk_size>")},
                K::unsupportedDiskLayout);
        // 18446744073709551615 (2^64 − 1) sectors × 512 bytes does not fit in 64 bits, so the size
        // must be refused instead of wrapping around.
        refused("size beyond 64 bits", {QStringLiteral("SECTORS=<Disk_size>18446744073709551615</Disk_size>"),
                                        QStringLiteral("SECTORSIZE=<LogicSectorSize>512</LogicSectorSize>")},
                K::unsupportedDiskLayout);
    }

    void inspection()
    {
        QFETCH(QStringList, changes);
        QFETCH(QString, setup);
        QFETCH(int, refusal);
        QMap<QString, QString> values = parallelsTestDefaults();
        // Splits at the first '=' only: the key is what comes before it, and the value keeps
        // everything after it.
        for (const QString &change : changes)
            values.insert(change.section(u'=', 0, 0), change.section(u'=', 1));

        const QDir package(packagePath());
        QVERIFY(QDir().mkpath(packagePath()));
        if (setup == QStringLiteral("garbage config"))
            files::writeInPlace(package.filePath(QStringLiteral("config.pvs")), "<ParallelsVirtualMachine><Hardware>");
        else if (setup != QStringLiteral("no config"))
            files::writeInPlace(package.filePath(QStringLiteral("config.pvs")), parallelsTestConfig(values));
        // A full disk folder beside the package, used as the target of the two link setups.
        const QString outside = m_folder->filePath(QStringLiteral("elsewhere.hdd"));
        parallelsTestDiskFolder(outside, values);
        if (setup == QStringLiteral("link folder")) {
            QVERIFY(QFile::link(outside, package.filePath(QStringLiteral("harddisk.hdd"))));
        } else if (setup != QStringLiteral("no descriptor")) {
            parallelsTestDiskFolder(package.filePath(QStringLiteral("harddisk.hdd")), values);
        }
        // second.hdd always exists on disk; only rows whose HDDS names it make it part of the VM.
        parallelsTestDiskFolder(package.filePath(QStringLiteral("second.hdd")), values);
        if (setup == QStringLiteral("link image")) {
            // The real image is replaced by a link to the outside copy's image of the same name.
            const QString image = package.filePath(QStringLiteral("harddisk.hdd/") + parallelsTestImage);
            QVERIFY(QFile::remove(image));
            QVERIFY(QFile::link(QDir(outside).filePath(parallelsTestImage), image));
        }
        // "file X" setups write a file named X at the package's top level.
        if (setup.startsWith(QStringLiteral("file ")))
            files::writeInPlace(package.filePath(setup.mid(5)), "saved");

        // A refused row must throw a ParallelsImportError of that kind; any other exception type
        // fails the test, and an accepted inspection fails with the disk it picked.
        if (refusal >= 0) {
            try {
                const ParallelsVMPackage inspected = ParallelsVMPackage::inspect(packagePath());
                QFAIL(qPrintable(QStringLiteral("accepted, disk ") + inspected.diskImagePath));
            } catch (const ParallelsImportError &error) {
                QCOMPARE(int(error.kind()), refusal);
            }
            return;
        }
        QFETCH(QString, name);
        QFETCH(int, cpus);
        QFETCH(int, memory);
        QFETCH(QString, disk);
        QFETCH(QString, format);
        QFETCH(quint64, size);
        QFETCH(int, skipped);
        const ParallelsVMPackage inspected = ParallelsVMPackage::inspect(packagePath());
        QCOMPARE(inspected.packagePath, packagePath());
        QCOMPARE(inspected.name, name);
        QCOMPARE(inspected.cpuCount, cpus);
        QCOMPARE(inspected.memoryMB, memory);
        QCOMPARE(inspected.diskImagePath, package.filePath(disk + u'/' + parallelsTestImage));
        QCOMPARE(inspected.diskImageFormat, format);
        QCOMPARE(inspected.diskSizeBytes, size);
        QCOMPARE(inspected.diskAllocatedBytes, quint64(4096)); // one block of the 4 KiB image
        QCOMPARE(inspected.skippedDiskCount, skipped);
    }

    void errorTexts()
    {
        QCOMPARE(ParallelsImportError(ParallelsImportError::Kind::hasSnapshots).description(),
                 QStringLiteral("This virtual machine has snapshots. Delete them in Parallels Desktop first, which "
                                "merges them into the disk, then import again."));
        QCOMPARE(ParallelsImportError(ParallelsImportError::Kind::diskOutsidePackage).description(),
                 QStringLiteral("This virtual machine's hard disk is stored outside its .pvm package, so Halvane "
                                "cannot read it."));
    }

    // Outside documents: entities are neither fetched nor expanded without bound.
    void hostileDocuments()
    {
        // An external entity naming a local file: the check passes when parsing fails or when the
        // text holds no colon, which it would if the file's lines had been pulled in.
        const QByteArray external = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                                    "<a><b>&e;</b></a>";
        const std::optional<ParallelsXmlDocument> withExternal = ParallelsXmlDocument::parse(external);
        QVERIFY(!withExternal || !withExternal->text(QStringLiteral("/a/b")).value_or(QString()).contains(u':'));

        // Each entity l1 to l9 holds ten references to the one below, so l9 expands to 10^9 copies
        // of "lol", about 3 × 10^9 characters; parsing must refuse it.
        QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l0 \"lol\">";
        for (int i = 1; i < 10; ++i)
            laughs += QStringLiteral("<!ENTITY l%1 \"&l%2;&l%2;&l%2;&l%2;&l%2;&l%2;&l%2;&l%2;&l%2;&l%2;\">")
                          .arg(i)
                          .arg(i - 1)
                          .toLatin1();
        laughs += "]><a>&l9;</a>";
        QCOMPARE(ParallelsXmlDocument::parse(laughs).has_value(), false);

        // Ten thousand nested, never-closed elements; the reader must give no document instead of
        // recursing that deep.
        QByteArray deep;
        for (int i = 0; i < 10000; ++i)
            deep += "<d>";
        QCOMPARE(ParallelsXmlDocument::parse(deep).has_value(), false);

        const std::optional<ParallelsXmlDocument> mixed =
            ParallelsXmlDocument::parse("<a><b>x<c>y</c>z</b><b>second</b></a>");
        QVERIFY(mixed);
        // The text of a path is that of its first match with all descendant text joined: "x", "y"
        // and "z" give "xyz".
        QCOMPARE(mixed->text(QStringLiteral("/a/b")), std::optional<QString>(QStringLiteral("xyz")));
        // select returns every match, here both b elements.
        QCOMPARE(mixed->select(QStringLiteral("/a/b")).size(), 2);
        // Paths start at the root element, so /b finds nothing when b lies under a.
        QCOMPARE(mixed->text(QStringLiteral("/b")), std::nullopt);
    }

    void conversion_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("parallels") << QStringLiteral("parallels");
        QTest::newRow("raw") << QStringLiteral("raw");
    }

    // Real qemu-img: the converted disk holds what the guest saw; the bundle and the record
    // are those of a new Windows VM.
    void conversion()
    {
        // Both rows create the source with qemu-img in that format, so the conversion reads a real
        // image of each kind.
        QFETCH(QString, format);
        const QString image = QDir(packagePath()).filePath(QStringLiteral("harddisk.hdd/") + parallelsTestImage);
        QVERIFY(QDir().mkpath(QFileInfo(image).path()));
        QCOMPARE(test::runDiskTool(parallelsTestQemuImg(), {QStringLiteral("create"), QStringLiteral("-f"), format,
                                                            image, QStringLiteral("64M")}),
                 QString());
        // Writes 1 MiB of byte 0x5a at offset 0 and 1 MiB of byte 0xc3 at 40 MiB, so the
        // comparison checks data at two places of the 64 MiB disk.
        for (const auto &[pattern, offset] : {std::pair{0x5a, 0}, std::pair{0xc3, 40}})
            QCOMPARE(test::runDiskTool(QStringLiteral("qemu-io"),
                                       {QStringLiteral("-f"), format, QStringLiteral("-c"),
                                        QStringLiteral("write -P %1 %2M 1M").arg(pattern).arg(offset), image}),
                     QString());
        // A read limit above the image's 64 MiB, so the whole file is compared after the import.
        const QByteArray before = files::read(image, 128 * parallelsTestMiB);
        // A two-processor host, which caps the package's 4 CPUs at 2.
        makeService(2);
        QList<double> fractions;
        // The progress callback and the test body share fractions only under this lock.
        std::mutex fractionsLock;
        LogCapture log;

        Task<std::shared_ptr<VMRecord>> run = m_service->importVMTracked(
            packageFor(image, format, 64 * parallelsTestMiB), QStringLiteral("  Office PC \n"), &context(),
            [&](double fraction) {
                const std::lock_guard lock(fractionsLock);
                fractions.append(fraction);
            });
        const std::shared_ptr<VMRecord> record = test::runTask(run, std::chrono::seconds(120));

        const QString target = QDir(storage()).filePath(QStringLiteral("Office PC"));
        // Only the finished bundle remains in storage; no staging folder is left behind.
        QCOMPARE(storageEntries(), QStringList{QStringLiteral("Office PC")});
        const VMBundle bundle(target);
        QCOMPARE(parallelsTestCompare(format, image, bundle.filePath(VMBundle::qcow2DiskFileName)), QString());
        QVERIFY(test::qcow2::isConsistent(bundle.filePath(VMBundle::qcow2DiskFileName)));
        QCOMPARE(files::read(image, 128 * parallelsTestMiB), before); // the package is only read
        {
            const std::lock_guard lock(fractionsLock);
            QVERIFY(!fractions.isEmpty());
            // Progress must end at exactly 1.0.
            QCOMPARE(fractions.last(), 1.0);
        }
        QVERIFY(log.contains(QStringLiteral("Converting Parallels disk ") + parallelsTestImage,
                             QStringLiteral("ParallelsImport")));
        // Passes when the bundle is excluded from backups, or when trying to exclude it now fails
        // on this host.
        QVERIFY(BackupExclusion::isExcluded(target) || !BackupExclusion::excludeFromBackup(target));

        const HalvaneVMConfig config = bundle.readConfig();
        QCOMPARE(config.version, qint64(1));
        QCOMPARE(config.os, VMOSType::windows);
        QCOMPARE(config.cpuCount, qint64(2)); // the host's two processors
        // The package's 4096 MB stored as bytes.
        QCOMPARE(config.memoryBytes, quint64(4096) * 1048576);
        QCOMPARE(config.diskSizeBytes, 64 * parallelsTestMiB);
        QCOMPARE(config.display, (VMDisplayConfig{1440, 900, 80}));
        QCOMPARE(config.windowsPlatform, (WindowsPlatformIdentity{QStringLiteral("virt-11.1"), true, true}));
        QCOMPARE(config.windowsClipboard, std::optional<bool>(true));
        QCOMPARE(config.windowsFileDrop, std::optional<bool>(true));
        QVERIFY(config.windowsShares && config.windowsShares->enabled);
        // The shares port lies in 47000–47099 and the token is 32 lowercase hex digits.
        QVERIFY(config.windowsShares->hostPort >= 47000 && config.windowsShares->hostPort <= 47099);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(config.windowsShares->token).hasMatch());
        // The second hex digit of 2, 6, a or e makes a locally administered unicast address.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f][26ae](:[0-9a-f]{2}){5}$"))
                    .match(config.macAddress)
                    .hasMatch());
        QVERIFY(!config.macPlatform && !config.linuxPlatform && !config.portForwards && !config.windowsSSH);

        QCOMPARE(record->name(), QStringLiteral("Office PC"));
        QCOMPARE(record->osType(), VMOSType::windows);
        QCOMPARE(record->osVersionLabel(), std::nullopt);
        QCOMPARE(record->backendModeRaw(), QStringLiteral("native"));
        QCOMPARE(record->vmPath(), target);
        QCOMPARE(record->diskSizeBytes(), qint64(64 * parallelsTestMiB));
        QCOMPARE(record->memoryMB(), 4096);
        QCOMPARE(record->cpuCount(), 2);
        QCOMPARE(record->status(), VMStatus::stopped);
        QCOMPARE(record->imageSource(), std::optional<QString>(QStringLiteral("Parallels Desktop")));
        QCOMPARE(record->displayResolution(), std::optional<DisplayResolution>(DisplayResolution{1440, 900}));
        // The import stores empty lists for mounted images and USB devices, not absent values.
        QCOMPARE(record->mountedImages(), std::optional<QStringList>(QStringList()));
        QCOMPARE(record->usbStorageDevices(), std::optional<QStringList>(QStringList()));
        QCOMPARE(record->sharedFolders().size(), 0);
        QCOMPARE(record->bookmarksByPath(), std::nullopt);
        // The creation time is the manual clock's fixed time from init().
        QCOMPARE(record->createdAt(), m_clock->now());
        // No unsaved changes remain: the import saved the record itself.
        QVERIFY(!context().hasChanges());
        QCOMPARE(context().vmRecord(record->id()), record);
    }

    void guestResources_data()
    {
        QTest::addColumn<int>("hostProcessors");
        QTest::addColumn<int>("packageCpus");
        QTest::addColumn<int>("packageMemory");
        QTest::addColumn<int>("cpus");
        QTest::addColumn<int>("memory");
        // The host's processor count caps CPUs, 0 CPUs become 1, and memory is kept within 256 to
        // 16777216 MB. For example, 100 MB rises to 256 and 20000000 MB falls to 16777216.
        QTest::newRow("defaults on a big host") << 16 << 4 << 4096 << 4 << 4096;
        QTest::newRow("more than the host has") << 2 << 4 << 4096 << 2 << 4096;
        QTest::newRow("zero processors") << 8 << 0 << 4096 << 1 << 4096;
        QTest::newRow("too little memory") << 8 << 2 << 100 << 2 << 256;
        QTest::newRow("too much memory") << 8 << 2 << 20000000 << 2 << 16777216;
    }

    void guestResources()
    {
        QFETCH(int, hostProcessors);
        QFETCH(int, packageCpus);
        QFETCH(int, packageMemory);
        QFETCH(int, cpus);
        QFETCH(int, memory);
        // A 1 MiB raw disk made by qemu-img, which converts in moments.
        const QString image = m_folder->filePath(QStringLiteral("disk.raw"));
        QCOMPARE(test::runDiskTool(parallelsTestQemuImg(),
                                   {QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("raw"), image,
                                    QStringLiteral("1M")}),
                 QString());
        makeService(hostProcessors);
        ParallelsVMPackage package = packageFor(image, QStringLiteral("raw"), parallelsTestMiB);
        package.cpuCount = packageCpus;
        package.memoryMB = packageMemory;
        const auto record =
            test::runTask(m_service->importVMTracked(package, QStringLiteral("Win"), &context(), {}), std::chrono::seconds(60));
        QCOMPARE(record->cpuCount(), cpus);
        QCOMPARE(record->memoryMB(), memory);
        const HalvaneVMConfig config = VMBundle(record->vmPath()).readConfig();
        QCOMPARE(config.cpuCount, qint64(cpus));
        QCOMPARE(config.memoryBytes, quint64(memory) * 1048576);
    }

    void refusalsLeaveNothing_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        using K = HalvaneError::Kind;
        // Each row names a setup in problem (empty for none), the name asked, the error kind
        // expected, and a prefix of its description (empty when not checked).
        QTest::newRow("no QEMU") << "no resources" << "Win" << int(K::vmImportFailed)
                                 << "Failed to import VM: Windows virtual machines need QEMU for ARM64 and its UEFI "
                                    "firmware. Install the Debian packages qemu-system-arm and qemu-efi-aarch64.";
        QTest::newRow("no TPM emulator") << "no swtpm" << "Win" << int(K::vmImportFailed)
                                         << "Failed to import VM: Windows 11 requires a TPM. Install the Debian package "
                                            "swtpm, which provides the TPM emulator.";
        QTest::newRow("invalid name") << "" << " .hidden " << int(K::invalidConfiguration) << "";
        // The asked name is trimmed before the collision check, so "  Win\n" collides with the
        // record named Win.
        QTest::newRow("record with the trimmed name") << "record" << "  Win\n" << int(K::vmNameCollision)
                                                      << "A VM named 'Win' already exists.";
        QTest::newRow("folder with the name") << "folder" << "Win" << int(K::vmNameCollision)
                                              << "A VM named 'Win' already exists.";
        QTest::newRow("one byte short of space") << "space short" << "Win" << int(K::diskSpaceInsufficient)
                                                 << "Insufficient disk space. Required: ";
        QTest::newRow("disk tool missing") << "no tool" << "Win" << int(K::vmImportFailed)
                                           << "Failed to import VM: The disk image tool is missing from this build.";
        QTest::newRow("conversion fails") << "bad image" << "Win" << int(K::vmImportFailed) << "";
        QTest::newRow("save fails") << "save" << "Win" << int(K::vmImportFailed) << "Failed to import VM: ";
    }

    void refusalsLeaveNothing()
    {
        QFETCH(QString, problem);
        QFETCH(QString, name);
        QFETCH(int, kind);
        QFETCH(QString, text);
        const QString image = m_folder->filePath(QStringLiteral("disk.raw"));
        QCOMPARE(test::runDiskTool(parallelsTestQemuImg(),
                                   {QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("raw"), image,
                                    QStringLiteral("1M")}),
                 QString());
        ParallelsVMPackage package = packageFor(image, QStringLiteral("raw"), parallelsTestMiB);
        if (problem == QStringLiteral("no resources"))
            m_resources = std::nullopt;
        if (problem == QStringLiteral("no swtpm"))
            m_resources->swtpm = std::nullopt;
        if (problem == QStringLiteral("record"))
            addRecord(QStringLiteral("Win"));
        if (problem == QStringLiteral("folder"))
            QVERIFY(QDir().mkpath(QDir(storage()).filePath(QStringLiteral("Win"))));
        if (problem == QStringLiteral("space short"))
            m_capacity = qint64(package.diskAllocatedBytes + ParallelsImportService::SpaceMargin - 1);
        // m_resources holds a value from init(), so only the disk tool path changes.
        if (problem == QStringLiteral("no tool"))
            m_resources->imageTool = m_folder->filePath(QStringLiteral("missing-qemu-img"));
        // The file is raw, so reading it as a parallels image makes the conversion fail.
        if (problem == QStringLiteral("bad image"))
            package.diskImageFormat = QStringLiteral("parallels"); // a raw file is no such image
        // Makes library saves fail, so the import fails at its last step; it is switched back
        // before the checks so the later save works.
        if (problem == QStringLiteral("save"))
            test::failLibrarySaves(m_folder->filePath(QStringLiteral("Halvane.store")), true);
        // The storage entries and record count before the import, which a refusal must leave
        // unchanged.
        const QStringList before = storageEntries();
        const int records = int(context().vmRecords().size());

        QString description;
        QCOMPARE(int(importFailure(package, name, &description)), kind);
        if (!text.isEmpty())
            QVERIFY2(description.startsWith(text), qPrintable(description));
        test::failLibrarySaves(m_folder->filePath(QStringLiteral("Halvane.store")), false);
        QCOMPARE(storageEntries(), before);
        QCOMPARE(int(context().vmRecords().size()), records);
        // What is left pending in the library saves without the VM.
        context().save();
        // Reopening the library from disk after saving shows that nothing the failed import left
        // pending stored the VM.
        m_container.reset();
        m_container = ModelContainer::open(m_folder->filePath(QStringLiteral("Halvane.store")));
        QCOMPARE(int(context().vmRecords().size()), records);
    }

    void exactSpaceIsEnough()
    {
        const QString image = m_folder->filePath(QStringLiteral("disk.raw"));
        QCOMPARE(test::runDiskTool(parallelsTestQemuImg(),
                                   {QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("raw"), image,
                                    QStringLiteral("1M")}),
                 QString());
        const ParallelsVMPackage package = packageFor(image, QStringLiteral("raw"), parallelsTestMiB);
        // Exactly the package's allocated bytes plus 1073741824 bytes, and the import must still
        // succeed.
        m_capacity = qint64(package.diskAllocatedBytes + 1073741824ULL);
        const auto record = test::runTask(m_service->importVMTracked(package, QStringLiteral("Win"), &context(), {}),
                                          std::chrono::seconds(60));
        QCOMPARE(record->name(), QStringLiteral("Win"));
    }

    // A stand-in disk tool that has written part of the disk and hangs: cancelling ends it
    // and leaves no staging folder, bundle or record.
    void cancelDuringConversionLeavesNothing()
    {
        // The script finds its last argument, the output path, writes a few bytes there, prints
        // one progress line in qemu-img's style and then execs sleep, so the tool process itself
        // is the sleep that a cancel must end.
        const QString tool = m_folder->filePath(QStringLiteral("slow-qemu-img"));
        files::writeInPlace(tool, "#!/bin/sh\n"
                                  "for last; do :; done\n"
                                  "echo partial > \"$last\"\n"
                                  "printf '    (10.00/100%%)\\r'\n"
                                  "exec sleep 60\n");
        // Owner read, write and execute, so the script can be run as the disk tool.
        QVERIFY(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_resources->imageTool = tool;
        const QString image = m_folder->filePath(QStringLiteral("disk.raw"));
        files::writeInPlace(image, QByteArray(4096, 'r'));
        std::atomic<bool> started = false;
        Task<std::shared_ptr<VMRecord>> run = m_service->importVMTracked(
            packageFor(image, QStringLiteral("raw"), 4096), QStringLiteral("Win"), &context(),
            [&](double) { started = true; });
        // Waits for the first progress report, or for the import ending early, which the next
        // check then fails.
        QVERIFY(QTest::qWaitFor([&] { return started.load() || run.isDone(); }, 20000));
        QVERIFY(!run.isDone());
        // While converting, storage holds a single hidden staging folder named after the VM.
        QCOMPARE(storageEntries().size(), 1); // the staging folder
        QVERIFY(storageEntries().first().startsWith(QStringLiteral(".Win.importing-")));
        run.cancel();
        // Waiting on the cancelled import must rethrow CancelledError within 20 seconds.
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(run, std::chrono::seconds(20)));
        // The staging folder with the partly written disk is removed and no record is added.
        QCOMPARE(storageEntries(), QStringList());
        QCOMPARE(context().vmRecords().size(), 0);
    }

    void suggestedName_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("suggested");
        QTest::newRow("free") << QStringList{QStringLiteral("Other")} << "Windows 11";
        // Names are compared with case, so "windows 11" leaves "Windows 11" free.
        QTest::newRow("other case is free") << QStringList{QStringLiteral("windows 11")} << "Windows 11";
        QTest::newRow("taken") << QStringList{QStringLiteral("Windows 11")} << "Windows 11 (Parallels)";
        QTest::newRow("both taken") << QStringList{QStringLiteral("Windows 11"), QStringLiteral("Windows 11 (Parallels)")}
                                    << "Windows 11 (Parallels) 2";
        QTest::newRow("2 taken too") << QStringList{QStringLiteral("Windows 11"), QStringLiteral("Windows 11 (Parallels)"),
                                                    QStringLiteral("Windows 11 (Parallels) 2")}
                                     << "Windows 11 (Parallels) 3";
    }

    void suggestedName()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, suggested);
        ParallelsVMPackage package;
        package.name = QStringLiteral("Windows 11");
        // The taken names are passed in as a set.
        QCOMPARE(ParallelsImportService::suggestedName(package, QSet<QString>(existing.begin(), existing.end())),
                 suggested);
    }
};

HALVANE_TEST_MAIN(TestParallelsImport)
#include "tst_parallelsimport.moc"
