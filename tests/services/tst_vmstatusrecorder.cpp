/*
 * Exercises the status recorder and the record store used by the VM lifecycle code, against real
 * disk images and in-memory records. initTestCase builds two bundle folders once: one whose
 * disk.img carries a partitioned, formatted EFI layout, and one whose disk.img is only zeros.
 * Later tests point records at one of them through bundleFor. Each completion row starts from a
 * running record with fixed creation times, so changes to status, updatedAt, the pending installer
 * or the captured log show exactly what record or dropInstallerImageIfSystemIsBootable did. The
 * last two tests check how sync orders its list, how it publishes and how it copes without a
 * context or publisher.
 */
#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "core/process/ProcessRunner.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/lifecycle/VMStatusRecorder.h"
#include "services/storage/PersistenceStore.h"
#include "support/DiskTools.h"
#include "support/RecordListPublisher.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace halvane;

namespace {

// Created is also every record's first updatedAt, so a test can tell whether a call touched
// updatedAt by comparing against it.
const QDateTime Created(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);
const QDateTime Launched(QDate(2025, 6, 2), QTime(10, 0), Qt::UTC);
const QString Installer = QStringLiteral("/home/user/Downloads/debian-13-arm64-netinst.iso");



// What an installer leaves behind: a GPT disk whose EFI system partition holds EFI/debian.
QString makeInstalledDisk(const QString &path)
{
    // The image is 40 × 1024 × 1024 = 41943040 bytes, and resize fills it with zeros.
    QFile image(path);
    if (!image.open(QIODevice::WriteOnly | QIODevice::Truncate) || !image.resize(40 * 1024 * 1024))
        return QStringLiteral("cannot create ") + path;
    image.close();
    // Each tool runs only while problem is still empty, so the function returns the first
    // failure's message, or an empty string when every step worked. The partition starts at sector
    // 2048 and spans 73728 sectors of 512 bytes, which is 36 MiB, so it ends inside the 40 MiB
    // image.
    QString problem = test::runDiskTool(QStringLiteral("sfdisk"), {QStringLiteral("-q"), path},
                          "label: gpt\nunit: sectors\nstart=2048, size=73728, type=U\n");
    if (problem.isEmpty()) {
        // The file system is laid onto the partition. --offset counts 512-byte sectors, so it
        // starts at sector 2048, and 36864 one-KiB blocks equal the partition's 73728 sectors.
        problem = test::runDiskTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-S"),
                                                    QStringLiteral("512"), QStringLiteral("-s"), QStringLiteral("1"),
                                                    QStringLiteral("--offset"), QStringLiteral("2048"), path,
                                                    QStringLiteral("36864")});
    }
    // The mtools @@ suffix gives the partition's byte offset inside the image: 2048 sectors × 512
    // bytes = 1048576.
    const QString volume = path + QStringLiteral("@@1048576");
    // The parent folder has to exist before the child is made, so the order of this list matters.
    for (const char *folder : {"::/EFI", "::/EFI/debian"}) {
        if (problem.isEmpty())
            problem = test::runDiskTool(QStringLiteral("mmd"), {QStringLiteral("-i"), volume, QLatin1String(folder)});
    }
    return problem;
}

// An installer that has not written anything yet: an empty sparse disk.
QString makeBlankDisk(const QString &path)
{
    // Only the size is set and nothing is written, so the disk has no partition table or file
    // system for the recorder to find.
    QFile image(path);
    if (!image.open(QIODevice::WriteOnly | QIODevice::Truncate) || !image.resize(40 * 1024 * 1024))
        return QStringLiteral("cannot create ") + path;
    return {};
}

// Each call gets a new random id, and both timestamps start at Created. The OS type defaults to
// Linux, so only the cases that test the guest type pass another one.
std::shared_ptr<VMRecord> makeRecord(const QString &name, const QString &vmPath, VMOSType os = VMOSType::linux)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = name;
    fields.osType = os;
    fields.vmPath = vmPath;
    fields.memoryMB = 4096;
    fields.cpuCount = 4;
    fields.createdAt = Created;
    fields.updatedAt = Created;
    return std::make_shared<VMRecord>(fields);
}

// Counts the changed signals whose first argument is the status field. Each comparison adds 1 when
// true and 0 when false, so writes to other fields are ignored.
int statusWrites(const QSignalSpy &spy)
{
    int count = 0;
    for (const QList<QVariant> &arguments : spy)
        count += arguments.at(0).value<VMRecord::Field>() == VMRecord::Field::status;
    return count;
}

// Keeps the records' order, so a comparison checks ordering as well as membership.
QStringList names(const QList<std::shared_ptr<VMRecord>> &records)
{
    QStringList list;
    for (const auto &record : records)
        list.append(record->name());
    return list;
}

// Selects one of the two bundles built in initTestCase. The dropInstaller test carries it through
// an int column and casts it back.
enum class VMStatusRecorderDisk { installed, blank };

// One row of the completion test. Only the first two rows complete, and every other row differs
// from the first in a single field. Each of those rows therefore shows one condition that blocks
// completion on its own.
const struct CompletionCase
{
    const char *name;
    VMOSType os;
    std::optional<QString> pendingInstaller;
    bool launched;
    VMStatus status;
    bool completingInstallation;
    VMStatusRecorderDisk disk;
    bool completes;
} completionCases[] = {
    {"stopped after the installer ran", VMOSType::linux, Installer, true, VMStatus::stopped, true, VMStatusRecorderDisk::installed, true},
    {"error counts like stopped", VMOSType::linux, Installer, true, VMStatus::error, true, VMStatusRecorderDisk::installed, true},
    {"running", VMOSType::linux, Installer, true, VMStatus::running, true, VMStatusRecorderDisk::installed, false},
    {"starting", VMOSType::linux, Installer, true, VMStatus::starting, true, VMStatusRecorderDisk::installed, false},
    {"paused", VMOSType::linux, Installer, true, VMStatus::paused, true, VMStatusRecorderDisk::installed, false},
    {"never launched", VMOSType::linux, Installer, false, VMStatus::stopped, true, VMStatusRecorderDisk::installed, false},
    {"caller does not ask for completion", VMOSType::linux, Installer, true, VMStatus::stopped, false,
     VMStatusRecorderDisk::installed, false},
    {"installer has not written the disk", VMOSType::linux, Installer, true, VMStatus::stopped, true, VMStatusRecorderDisk::blank,
     false},
    {"no pending installer", VMOSType::linux, std::nullopt, true, VMStatus::stopped, true, VMStatusRecorderDisk::installed, false},
    {"blank installer path", VMOSType::linux, QStringLiteral(" \n\t"), true, VMStatus::stopped, true,
     VMStatusRecorderDisk::installed, false},
    {"Windows guest", VMOSType::windows, Installer, true, VMStatus::stopped, true, VMStatusRecorderDisk::installed, false},
    {"macOS guest", VMOSType::macOS, Installer, true, VMStatus::stopped, true, VMStatusRecorderDisk::installed, false},
};

} // namespace

class VMStatusRecorderTest : public QObject
{
    Q_OBJECT

private:
    // Removed together with both bundles when the test object is destroyed.
    QTemporaryDir m_folder;
    QString m_installedBundle;
    QString m_blankBundle;

    QString bundleFor(VMStatusRecorderDisk disk) const { return disk == VMStatusRecorderDisk::installed ? m_installedBundle : m_blankBundle; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_installedBundle = m_folder.filePath(QStringLiteral("Installed.halvane"));
        m_blankBundle = m_folder.filePath(QStringLiteral("Blank.halvane"));
        QVERIFY(QDir().mkpath(m_installedBundle) && QDir().mkpath(m_blankBundle));
        // QVERIFY2 puts the helper's message, such as a disk tool's failure, into the test
        // failure.
        QString problem = makeInstalledDisk(m_installedBundle + QStringLiteral("/disk.img"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        problem = makeBlankDisk(m_blankBundle + QStringLiteral("/disk.img"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void recordingWritesOnlyAChangedStatus()
    {
        VMStatusRecorder recorder(nullptr);
        // This record has no pending installer and was never launched, so no call here can
        // complete an installation; only the status path is exercised.
        auto vm = makeRecord(QStringLiteral("Alpine"), m_blankBundle);
        vm->setStatus(VMStatus::running);
        QSignalSpy changes(vm.get(), &VMRecord::changed);

        // The same status again tells no observer of a change (a refresh that finds nothing new).
        QCOMPARE(recorder.record(VMStatus::running, *vm, false), (VMStatusRecorder::Outcome{false, false}));
        QCOMPARE(statusWrites(changes), 0);
        // The stop changes the status and emits exactly one changed signal for the status field.
        QCOMPARE(recorder.record(VMStatus::stopped, *vm, true), (VMStatusRecorder::Outcome{true, false}));
        QCOMPARE(vm->status(), VMStatus::stopped);
        QCOMPARE(statusWrites(changes), 1);
        QCOMPARE(vm->updatedAt(), Created); // a status alone is no update
    }

    void completion_data()
    {
        QTest::addColumn<int>("index");
        // Each row carries only the table index, and the case's name labels the row.
        for (int i = 0; i < int(std::size(completionCases)); ++i)
            QTest::newRow(completionCases[i].name) << i;
    }

    void completion()
    {
        QFETCH(int, index);
        const CompletionCase &testCase = completionCases[index];
        // A fixed clock lets the test compare updatedAt with clock.now() exactly.
        ManualClock clock(QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6), Qt::UTC));
        VMStatusRecorder recorder(nullptr, Logger(QStringLiteral("VMService")), clock);
        auto vm = makeRecord(QStringLiteral("Debian Desk"), bundleFor(testCase.disk), testCase.os);
        vm->setPendingInstallerImagePath(testCase.pendingInstaller);
        if (testCase.launched)
            vm->setLastLaunchedAt(Launched);
        // Starting from running makes the expected statusChanged simply "the new status is not
        // running". The running row is the only one with no change.
        vm->setStatus(VMStatus::running);
        LogCapture capture;

        const VMStatusRecorder::Outcome outcome =
            recorder.record(testCase.status, *vm, testCase.completingInstallation);

        QCOMPARE(outcome.installationCompleted, testCase.completes);
        QCOMPARE(outcome.statusChanged, testCase.status != VMStatus::running);
        QCOMPARE(vm->status(), testCase.status);
        // On completion the pending installer is cleared, updatedAt comes from the recorder's
        // clock and one line is logged. Otherwise all three stay as they were.
        if (testCase.completes) {
            QCOMPARE(vm->pendingInstallerImagePath(), std::nullopt);
            QCOMPARE(vm->updatedAt(), clock.now());
            QCOMPARE(capture.messages(QStringLiteral("VMService")),
                     QStringList{QStringLiteral("Automatically completed Linux installation for VM: Debian Desk")});
        } else {
            QCOMPARE(vm->pendingInstallerImagePath(), testCase.pendingInstaller);
            QCOMPARE(vm->updatedAt(), Created);
            QVERIFY(capture.messages(QStringLiteral("VMService")).isEmpty());
        }
    }

    void dropInstallerBeforeAStart_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<int>("disk");
        QTest::addColumn<bool>("drops");
        QTest::newRow("Linux, installed, never launched") << VMOSType::linux << int(VMStatusRecorderDisk::installed) << true;
        QTest::newRow("Linux, blank disk") << VMOSType::linux << int(VMStatusRecorderDisk::blank) << false;
        QTest::newRow("Windows") << VMOSType::windows << int(VMStatusRecorderDisk::installed) << false;
    }

    void dropInstallerBeforeAStart()
    {
        QFETCH(VMOSType, os);
        QFETCH(int, disk);
        QFETCH(bool, drops);
        // Even a default clock must supply the updatedAt written when the image is dropped.
        ManualClock clock;
        VMStatusRecorder recorder(nullptr, Logger(QStringLiteral("VMService")), clock);
        // Neither the launch history nor the status matters here.
        auto vm = makeRecord(QStringLiteral("Fresh"), bundleFor(VMStatusRecorderDisk(disk)), os);
        vm->setPendingInstallerImagePath(Installer);
        vm->setStatus(VMStatus::running);
        LogCapture capture;

        // Only a Linux guest whose disk holds the installed layout drops the image. The return
        // value and hasPendingInstallerImage must disagree, and the status stays running in every
        // row.
        QCOMPARE(recorder.dropInstallerImageIfSystemIsBootable(*vm), drops);
        QCOMPARE(vm->hasPendingInstallerImage(), !drops);
        QCOMPARE(vm->updatedAt(), drops ? clock.now() : Created);
        QCOMPARE(vm->status(), VMStatus::running);
        if (drops) {
            QCOMPARE(capture.messages(QStringLiteral("VMService")),
                     QStringList{QStringLiteral("Found an installed system on Fresh; starting without the installer image")});
        }
    }

    void missingOrRelativeDiskIsNoEvidence()
    {
        VMStatusRecorder recorder(nullptr);
        // The first path is absolute but no folder exists there. The second is relative and names
        // the installed bundle, yet it still gives no evidence.
        for (const QString &path : {m_folder.filePath(QStringLiteral("Gone.halvane")), QStringLiteral("Installed.halvane")}) {
            auto vm = makeRecord(QStringLiteral("x"), path);
            vm->setPendingInstallerImagePath(Installer);
            vm->setLastLaunchedAt(Launched);
            // Every other condition for completion holds here, so the false result comes from the
            // disk path alone.
            QVERIFY(!recorder.record(VMStatus::stopped, *vm, true).installationCompleted);
            QVERIFY(!recorder.dropInstallerImageIfSystemIsBootable(*vm));
        }
    }

    void syncPublishesNewestFirst()
    {
        auto container = ModelContainer::openInMemory();
        ModelContext &context = container->mainContext();
        auto older = makeRecord(QStringLiteral("older"), m_blankBundle);
        auto newer = makeRecord(QStringLiteral("newer"), m_blankBundle);
        auto middle = makeRecord(QStringLiteral("middle"), m_blankBundle);
        // Older stays at Created, middle is one day later and newer two days later, so newest
        // first gives newer, middle, older.
        newer->setUpdatedAt(Created.addDays(2));
        middle->setUpdatedAt(Created.addDays(1));
        for (const auto &record : {older, newer, middle})
            context.insert(record);

        VMRecordStore store(&context);
        // The test publisher holds the last published list and counts publications.
        test::RecordListPublisher publisher;
        store.setPublisher(&publisher);
        QCOMPARE(names(store.sync()), QStringList({QStringLiteral("newer"), QStringLiteral("middle"),
                                                   QStringLiteral("older")}));
        QCOMPARE(names(publisher.vms()), QStringList({QStringLiteral("newer"), QStringLiteral("middle"),
                                                      QStringLiteral("older")}));
        QCOMPARE(publisher.vms().first(), newer); // the live records, not copies

        // Moving older to three days after Created puts it ahead of newer's two days at the next
        // sync, which is publication number two.
        older->setUpdatedAt(Created.addDays(3));
        store.sync();
        QCOMPARE(names(publisher.vms()).first(), QStringLiteral("older"));
        QCOMPARE(publisher.publications, 2);

        // Records added and removed since the last sync are in the next one, in their place.
        auto added = makeRecord(QStringLiteral("added"), m_blankBundle);
        // One day and one second after Created falls between newer (two days) and middle (one
        // day), so added lands third.
        added->setUpdatedAt(Created.addDays(1).addSecs(1));
        context.insert(added);
        QCOMPARE(names(store.sync()), QStringList({QStringLiteral("older"), QStringLiteral("newer"),
                                                   QStringLiteral("added"), QStringLiteral("middle")}));
        context.remove(newer);
        QCOMPARE(names(store.sync()), QStringList({QStringLiteral("older"), QStringLiteral("added"),
                                                   QStringLiteral("middle")}));
        // Four syncs gave four publications, one each.
        QCOMPARE(publisher.publications, 4);
    }

    void syncWithoutStoreOrPublisher()
    {
        // A store with no context has nothing to fetch.
        VMRecordStore bare(nullptr);
        QVERIFY(bare.sync().isEmpty());

        // Without a store the publisher's list is answered and left alone.
        auto publisher = std::make_unique<test::RecordListPublisher>();
        auto vm = makeRecord(QStringLiteral("kept"), m_blankBundle);
        publisher->setVms({vm});
        bare.setPublisher(publisher.get());
        // With no context, sync answers with the list the publisher already holds, and the count
        // still reads one afterwards.
        QCOMPARE(bare.sync(), QList<std::shared_ptr<VMRecord>>{vm});
        QCOMPARE(publisher->publications, 1);

        // A store that outlives its publisher fetches but publishes nothing.
        auto container = ModelContainer::openInMemory();
        container->mainContext().insert(vm);
        VMRecordStore store(&container->mainContext());
        store.setPublisher(publisher.get());
        // Destroying the publisher clears the store's reference to it, as the next line checks, so
        // the following sync fetches the one record without publishing.
        publisher.reset();
        QCOMPARE(store.publisher(), nullptr);
        QCOMPARE(store.sync().size(), 1);
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
HALVANE_TEST_MAIN(VMStatusRecorderTest)
#include "tst_vmstatusrecorder.moc"
