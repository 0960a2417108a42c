/*
 * Exercises VMBundle against real folders in one private temporary storage directory, which init()
 * empties before every test so no test sees another's bundles. Helpers build folders that scan as
 * bundles (config.json plus one disk file), backdate entries so they look left over by an earlier
 * run, and reduce scan results to folder names so order is checked too. The tests cover creating
 * and growing sparse disks, which folders count as bundles and in what order, the scan memo,
 * sweeping interrupted staging work and stale temporaries, config reading rules, saved-state and
 * ephemeral markers, qcow2 and layered bundles, and stray raw disks.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/logging/Logger.h"
#include "core/process/ProcessRunner.h"
#include "engine/VMBundle.h"
#include "engine/VMBundleScanMemo.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "engine/qemu/QEMUImageTool.h"
#include "platform/diskimage/DiskImage.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using namespace halvane;

namespace {

// readConfigRules rewrites this text by matching the exact substring "\"version\": 1", and checks
// cpuCount 2, so its spacing and values must stay as they are.
const QByteArray configText = R"({"version": 1, "os": "linux", "cpuCount": 2, "memoryBytes": 1073741824,
  "diskSizeBytes": 1073741824, "macAddress": "52:54:00:00:00:01",
  "display": {"widthInPixels": 1024, "heightInPixels": 768, "pixelsPerInch": 72}})";

// The parent folders are made first, so nested paths such as Snapshots/<id>/meta.json.XyZ789 or
// Layers/.flatten-*.asif can be written directly. Tests also rely on a second call replacing the
// content, for example emptying disk.img or corrupting config.json.
void touchBundleFile(const QString &path, const QByteArray &content = {})
{
    QDir().mkpath(QFileInfo(path).path());
    files::writeInPlace(path, content);
}

// A folder that scans as a bundle.
QString makeBundle(const QString &storage, const QString &name, const QString &disk = VMBundle::rawDiskFileName)
{
    // The disk name chooses the kind: the raw default, disk.qcow2, or the layered disk, which
    // alone does not scan as a bundle until layers.json is added.
    const QString path = QDir(storage).filePath(name);
    touchBundleFile(QDir(path).filePath(VMBundle::configFileName), configText);
    touchBundleFile(QDir(path).filePath(disk));
    return path;
}

// Dated well before this test process started, as what an earlier run left is.
void makeOld(const QString &path)
{
    // Both the access and the modification time get the same fixed past value; AT_SYMLINK_NOFOLLOW
    // dates a link itself rather than its target, which matters for the symlinks the sweep tests
    // backdate.
    const timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), past, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat statOf(const QString &path)
{
    // If stat fails, the zero-initialised struct comes back, so mode and block counts read as 0.
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

QStringList names(const QList<VMBundle> &bundles)
{
    // The last path component of each bundle's folder, kept in the order scanBundles returned, so
    // comparisons check ordering as well as membership.
    QStringList result;
    for (const VMBundle &bundle : bundles)
        result << QFileInfo(bundle.directoryPath()).fileName();
    return result;
}

} // namespace

class VMBundleTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_storage{Directories::temporary() + "/storage-XXXXXX"};
    QString storage() const { return m_storage.path(); }
    QStringList storageEntries() const
    {
        // Hidden and system entries are included so dot-named staging folders and dangling links
        // show up; the default case-sensitive sort puts ".Busy..." before ".file...", and "Keeper"
        // before "x...".
        QStringList entries = QDir(storage()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        entries.sort();
        return entries;
    }

private Q_SLOTS:
    void init()
    {
        QDir dir(storage());
        // Hidden entries are listed too, because the sweep tests leave dot-named folders behind.
        for (const QString &entry : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            const QString path = dir.filePath(entry);
            // Links are removed as files so removeRecursively never descends into the folder a
            // link points at, such as "link to VM 2".
            if (QFileInfo(path).isSymLink() || !QFileInfo(path).isDir())
                QFile::remove(path);
            else
                QDir(path).removeRecursively();
        }
    }

    void createMakesPrivateSparseBundle()
    {
        // A zero size still produces an empty disk.img; create writes no config.json, only the
        // private folder and the disk.
        const VMBundle bundle = VMBundle::create(QDir(storage()).filePath("Dev"), 0);
        QCOMPARE(statOf(bundle.directoryPath()).st_mode & 0777, mode_t(0700));
        QCOMPARE(QFileInfo(bundle.filePath("disk.img")).size(), 0);
        QVERIFY(!QFileInfo::exists(bundle.filePath("config.json")));
    }

    void createRefusesExistingPath()
    {
        const QString path = QDir(storage()).filePath("Taken");
        // The path is an ordinary file, so create must refuse it and leave its bytes untouched.
        touchBundleFile(path, "keep me");
        try {
            VMBundle::create(path, 1024);
            QFAIL("created over an existing file");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmCreationFailed);
            QCOMPARE(error.errorDescription(), "Failed to create VM: VM directory already exists at " + path);
        }
        QCOMPARE(files::read(path), QByteArray("keep me"));
    }

    void createRemovesFolderWhenDiskFails()
    {
        // A size the file system cannot hold makes the disk allocation fail.
        const QString path = QDir(storage()).filePath("TooBig");
        // Any std::exception is accepted; what matters is that the half-made folder is gone
        // afterwards.
        QVERIFY_THROWS_EXCEPTION(std::exception, VMBundle::create(path, quint64(1) << 63));
        QVERIFY(!QFileInfo::exists(path));
    }

    void growingStaysSparseAndKeepsData()
    {
        const VMBundle bundle = VMBundle::create(QDir(storage()).filePath("Grow"), 4096);
        {
            QFile disk(bundle.filePath("disk.img"));
            QVERIFY(disk.open(QIODevice::ReadWrite));
            // Ten bytes at the start, read back after growing to prove the resize kept existing
            // data.
            disk.write("bootsector");
        }
        const blkcnt_t blocksBefore = statOf(bundle.filePath("disk.img")).st_blocks;
        bundle.allocateSparseDiskImage(4096); // same size: unchanged
        bundle.allocateSparseDiskImage(quint64(64) << 30);
        const struct stat after = statOf(bundle.filePath("disk.img"));
        QCOMPARE(quint64(after.st_size), quint64(64) << 30);
        // st_blocks counts 512-byte units, so the slack of 8 allows at most 4 KiB of new
        // allocation: growing to 64 GiB must only extend the file's size, not fill it.
        QVERIFY(after.st_blocks <= blocksBefore + 8);
        QFile disk(bundle.filePath("disk.img"));
        QVERIFY(disk.open(QIODevice::ReadOnly));
        QCOMPARE(disk.read(10), QByteArray("bootsector"));

        try {
            // Asking for 1024 bytes after 64 GiB is a shrink, which must throw and leave the size
            // as it was.
            bundle.allocateSparseDiskImage(1024);
            QFAIL("shrank the disk");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("Invalid configuration: The system disk can only grow; shrinking is not supported."));
        }
        QCOMPARE(quint64(QFileInfo(bundle.filePath("disk.img")).size()), quint64(64) << 30);
    }

    void scanOrderAndMembership()
    {
        // Expected order is case-insensitive and number-aware: "vm 1", "VM 2", "VM 10", not the
        // byte order "VM 10", "VM 2", "vm 1".
        makeBundle(storage(), "VM 10");
        makeBundle(storage(), "VM 2");
        makeBundle(storage(), "vm 1", VMBundle::qcow2DiskFileName);
        makeBundle(storage(), "Asif only", VMBundle::layeredDiskFileName);
        makeBundle(storage(), ".Hidden");
        const QString installing = makeBundle(storage(), "Installing");
        touchBundleFile(QDir(installing).filePath(".halvane-installing"));
        touchBundleFile(QDir(storage()).filePath("loose-file"));
        QDir(storage()).mkdir("empty folder");
        QVERIFY(QFile::link(QDir(storage()).filePath("VM 2"), QDir(storage()).filePath("link to VM 2")));

        // Excluded here: the hidden folder, the folder with the installing marker, the loose file,
        // the empty folder, the symlink to a real bundle, and the layered disk without
        // layers.json.
        QCOMPARE(names(VMBundle::scanBundles(storage())), (QStringList{"vm 1", "VM 2", "VM 10"}));

        touchBundleFile(QDir(storage()).filePath("Asif only/layers.json"), "{}");
        // Adding layers.json alone turns "Asif only" into a bundle, which sorts first.
        QCOMPARE(names(VMBundle::scanBundles(storage())), (QStringList{"Asif only", "vm 1", "VM 2", "VM 10"}));
    }

    void scanMemoSeesEveryChange()
    {
        // The memo trusts only folder times older than two seconds; an hour ahead, all are.
        VMBundleScanMemo memo([] {
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            // Nanoseconds since the epoch, one hour ahead, so every folder's time already counts
            // as settled and the memo would reuse cached results if it missed a change.
            return (qint64(now.tv_sec) + 3600) * 1'000'000'000 + now.tv_nsec;
        });
        const auto scan = [this, &memo] { return names(VMBundle::scanBundles(storage(), memo)); };
        makeBundle(storage(), "VM 1");
        makeBundle(storage(), "VM 2");
        makeBundle(storage(), "Layered", VMBundle::layeredDiskFileName);
        const QString installing = makeBundle(storage(), "Installing");
        touchBundleFile(QDir(installing).filePath(".halvane-installing"));
        QDir(storage()).mkdir("Empty");
        // The second pass runs from the memo's cache and must agree with the first.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(scan(), (QStringList{"VM 1", "VM 2"}));

        // Each change below alters a folder's entries, which the memo must notice.
        QVERIFY(QFile::remove(QDir(installing).filePath(".halvane-installing")));
        // Losing disk.img drops VM 2, while removing the marker, adding layers.json and filling
        // Empty add three bundles.
        QVERIFY(QFile::remove(QDir(storage()).filePath("VM 2/disk.img")));
        touchBundleFile(QDir(storage()).filePath("Layered/layers.json"), "{}");
        touchBundleFile(QDir(storage()).filePath("Empty/config.json"), configText);
        touchBundleFile(QDir(storage()).filePath("Empty/disk.qcow2"));
        QCOMPARE(scan(), (QStringList{"Empty", "Installing", "Layered", "VM 1"}));

        // A folder renamed away and another put in its place under the same name.
        QVERIFY(QDir(storage()).rename("VM 1", "Old"));
        // A new empty folder under a cached name must not inherit the old entry's result.
        QDir(storage()).mkdir("VM 1");
        QCOMPARE(scan(), (QStringList{"Empty", "Installing", "Layered", "Old"}));
        // The memo-backed scan must equal a scan with no memo at all.
        QCOMPARE(scan(), names(VMBundle::scanBundles(storage())));
    }

    void scanOfMissingFolder()
    {
        const QString missing = QDir(storage()).filePath("nope");
        // scanBundles reports a missing storage folder by throwing, while discoverBundles swallows
        // it, returns nothing and logs exactly one line under the VMBundle category.
        QVERIFY_THROWS_EXCEPTION(FileError, VMBundle::scanBundles(missing));
        LogCapture capture;
        QVERIFY(VMBundle::discoverBundles(missing).isEmpty());
        QCOMPARE(capture.messages("VMBundle").size(), 1);
        QVERIFY(capture.messages("VMBundle").first().startsWith("Could not list storage path " + missing + ": "));
    }

    void sweepRemovesOnlyInterruptedWork()
    {
        // Removable staging names seen here: a leading period, a name, then .cloning-, .restoring-
        // or .importing- with eight characters (mixed case allowed), or .halvane-work- with six
        // letters or digits; the entry must also be a folder older than this process.
        const QString cloning = makeBundle(storage(), ".Dev.cloning-0123abCD");
        for (const char *name : {".Dev.restoring-deadbeef", ".Dev.importing-00000000", ".halvane-work-Ab12Cd",
                                 ".Dev.cloning-0123abc",         // seven digits
                                 "Dev.cloning-0123abcd",          // no leading period
                                 ".Dev.cloning-0123abcd.extra",   // suffix not at the end
                                 ".halvane-work-Ab12C",           // five characters
                                 "x.halvane-work-Ab12Cd"})        // not at the start
            QDir(storage()).mkpath(name);
        makeBundle(storage(), ".Hidden");
        // The right name but a plain file, so it stays.
        touchBundleFile(QDir(storage()).filePath(".file.cloning-0123abcd"));
        const QString installing = makeBundle(storage(), "Installing");
        // A bundle still carrying the installing marker counts as interrupted work and is removed
        // as well.
        touchBundleFile(QDir(installing).filePath(".halvane-installing"));
        const QString keeper = makeBundle(storage(), "Keeper");
        // A link with a staging name is not a folder: never followed, never removed.
        QVERIFY(QFile::link(keeper, QDir(storage()).filePath(".Keeper.cloning-11111111")));
        // Made by an earlier run; the rest are younger than this one.
        for (const QString &name : storageEntries())
            makeOld(QDir(storage()).filePath(name));
        // Work an operation of this run is doing right now.
        QDir(storage()).mkpath(".Busy.cloning-22222222");
        QDir(storage()).mkpath(".halvane-work-Busy12");

        QStringList removed = VMBundle::sweepInterruptedWork(storage());
        removed.sort();
        QStringList expected{cloning, QDir(storage()).filePath(".Dev.importing-00000000"),
                             QDir(storage()).filePath(".Dev.restoring-deadbeef"),
                             QDir(storage()).filePath(".halvane-work-Ab12Cd"), installing};
        expected.sort();
        QCOMPARE(removed, expected);
        // What stays: young staging folders, names off by a character or position, a hidden real
        // bundle, the link and the file with staging names, and Keeper itself.
        QCOMPARE(storageEntries(), (QStringList{".Busy.cloning-22222222", ".Dev.cloning-0123abc",
                                                ".Dev.cloning-0123abcd.extra", ".Hidden", ".Keeper.cloning-11111111",
                                                ".file.cloning-0123abcd", ".halvane-work-Ab12C", ".halvane-work-Busy12",
                                                "Dev.cloning-0123abcd", "Keeper", "x.halvane-work-Ab12Cd"}));
        // Keeper's content survives, so the link with a staging name was not followed into it.
        QVERIFY(QFileInfo::exists(QDir(keeper).filePath("config.json")));
        // A missing storage folder yields an empty list rather than an exception.
        QVERIFY(VMBundle::sweepInterruptedWork(QDir(storage()).filePath("missing")).isEmpty());
    }

    // Temporary copies an interrupted replacement of the bundle's own files left (named after
    // the file, a dot and six letters or digits, older than this process) go; anything else
    // with such a name, a younger copy another write is busy with, links and folders stay.
    void sweepRemovesStaleTemporariesOfBundleFiles()
    {
        const QString bundle = makeBundle(storage(), "Dev");
        const QString snapshot = QDir(bundle).filePath("Snapshots/7E1B2C3D");
        const auto old = [](const QString &path) { makeOld(path); };
        const QString uuid = QStringLiteral("0D6F3F1E-8B7C-4F4E-9A11-5B2F6C3D7E80");
        const QStringList stale{QDir(bundle).filePath("config.json.Ab12Cd"), QDir(bundle).filePath("ephemeral.json.zzzzzz"),
                                QDir(bundle).filePath("state.vzvmsave.000000"),
                                QDir(bundle).filePath("efi_vars.fd.qemu-vars.Q1w2E3"),
                                QDir(bundle).filePath(".halvane-journal.json.J0urnl"),
                                QDir(bundle).filePath(".disk.asif." + uuid + ".restoring"),
                                QDir(bundle).filePath(".disk.img." + uuid.toLower() + ".restoring"),
                                QDir(bundle).filePath(".efi_vars.fd." + uuid + ".restoring"),
                                QDir(bundle).filePath(".disk.qcow2." + uuid + ".discarded"),
                                QDir(bundle).filePath("Layers/.flatten-" + uuid + ".asif"),
                                QDir(snapshot).filePath("meta.json.XyZ789")};
        for (const QString &path : stale) {
            // Each stale copy gets non-empty content, so removal rather than truncation is what
            // the list comparison checks.
            touchBundleFile(path, "{\"shareToken\":\"secret\"}");
            old(path);
        }
        const QStringList kept{QDir(bundle).filePath("notes.txt.Ab12Cd"),      // not a file of the bundle
                               QDir(bundle).filePath("config.json.Ab12C"),      // five characters
                               QDir(bundle).filePath("config.json.Ab12Cd7"),    // seven
                               QDir(bundle).filePath("config.json.Ab-2Cd"),     // not a letter or digit
                               QDir(bundle).filePath("layers.json.Fresh1"),     // written by this process
                               QDir(bundle).filePath(".disk.asif." + uuid.left(35) + ".restoring"), // no UUID
                               QDir(snapshot).filePath(".disk.asif." + uuid + ".restoring"), // not the bundle's
                               QDir(bundle).filePath("Layers/" + uuid + ".asif"),            // a layer
                               QDir(bundle).filePath(".disk.asif.0D6F3F1E-8B7C-4F4E-9A11-5B2F6C3D7E81.restoring"),
                               QDir(bundle).filePath("Layers/.flatten-fresh.asif")};
        for (const QString &path : kept) {
            touchBundleFile(path);
            // These three stay young, standing for copies another write is busy with; every other
            // kept path is backdated so only its name keeps it.
            if (!path.endsWith("Fresh1") && !path.contains("7E81") && !path.contains("fresh"))
                old(path);
        }
        const QString link = QDir(bundle).filePath("config.json.Link12");
        QVERIFY(QFile::link(QDir(bundle).filePath("config.json"), link));
        // Backdated with no-follow, so only the link is old and config.json keeps its own time.
        old(link);
        const QString folder = QDir(bundle).filePath("config.json.Fold12");
        // A folder with a temporary-looking name is left alone whatever its age.
        QVERIFY(QDir().mkpath(folder));

        QStringList removed = VMBundle::sweepStaleTemporaries(bundle);
        removed.sort();
        QStringList expected = stale;
        expected.sort();
        QCOMPARE(removed, expected);
        for (const QString &path : kept)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFileInfo(folder).isDir());
        // Neither the link nor the sweep touched the real config.
        QCOMPARE(files::read(QDir(bundle).filePath("config.json")), configText);
        // A second sweep finds nothing, so repeating it is harmless.
        QVERIFY(VMBundle::sweepStaleTemporaries(bundle).isEmpty());
    }

    void readConfigRules()
    {
        const VMBundle bundle(makeBundle(storage(), "Reader"));
        QCOMPARE(bundle.readConfig().cpuCount, qint64(2));

        // A newer version still loads, with one warning that saving from this build drops unknown
        // fields.
        touchBundleFile(bundle.filePath("config.json"), QByteArray(configText).replace("\"version\": 1", "\"version\": 3"));
        LogCapture capture;
        QCOMPARE(bundle.readConfig().version, qint64(3));
        QCOMPARE(capture.messages("VMBundle"),
                 QStringList{"config.json of Reader has version 3, newer than this build understands (1); saving "
                             "it from here drops fields this build does not know"});

        touchBundleFile(bundle.filePath("config.json"), configText.left(40));
        // Truncated JSON throws a parse error and the file is not rewritten or repaired.
        QVERIFY_THROWS_EXCEPTION(JsonParseError, bundle.readConfig());
        QCOMPARE(files::read(bundle.filePath("config.json")), configText.left(40));

        QFile::remove(bundle.filePath("config.json"));
        QVERIFY_THROWS_EXCEPTION(FileError, bundle.readConfig());
        // Without config.json the bundle no longer counts as valid.
        QVERIFY(!bundle.isValid());

        const QString elsewhere = QDir(storage()).filePath("elsewhere.json");
        touchBundleFile(elsewhere, configText);
        QVERIFY(QFile::link(elsewhere, bundle.filePath("config.json")));
        // A symlinked config.json is refused even though its target holds a valid config.
        QVERIFY_THROWS_EXCEPTION(FileError, bundle.readConfig());
    }

    void savedStateAndMarkers()
    {
        const VMBundle bundle(makeBundle(storage(), "State"));
        for (const char *name : {"state.vzvmsave", "state.vzvmsave.hash", "state.vzvmsave.devices",
                                    "state.vzvmsave.media"})
            touchBundleFile(bundle.filePath(QString::fromLatin1(name)), "x");
        // Removes the state file and its .hash, .devices and .media companions.
        bundle.discardSavedState();
        bundle.discardSavedState(); // missing files are fine
        QVERIFY(!QFileInfo::exists(bundle.filePath("state.vzvmsave")));
        QVERIFY(!QFileInfo::exists(bundle.filePath("state.vzvmsave.media")));

        const EphemeralInfo info{QDateTime(QDate(2026, 5, 1), QTime(8, 0), Qt::UTC),
                                 QDateTime(QDate(2026, 5, 2), QTime(8, 0), Qt::UTC), std::nullopt};
        bundle.writeEphemeralMarker(info);
        const QByteArray text = files::read(bundle.filePath("ephemeral.json"));
        QVERIFY(text.contains("\"createdAt\" : \"2026-05-01T08:00:00Z\""));
        QVERIFY(!text.contains("sourceVMID"));
        // Parsing the written file gives back an equal value.
        QCOMPARE(EphemeralInfo::fromJson(parseJson(text)), info);
        bundle.removeEphemeralMarker();
        QVERIFY(!QFileInfo::exists(bundle.filePath("ephemeral.json")));
    }

    void qcow2BundleThroughQemuImg()
    {
        // The test fails rather than skips when qemu-img cannot be found.
        const auto tool = QEMUImageTool::locate();
        QVERIFY(tool);
        const QString path = QDir(storage()).filePath("Windows");
        const VMBundle bundle = test::runTask(VMBundle::createForQEMU(path, quint64(64) << 30, *tool));
        ProcessRequest info;
        info.program = *tool;
        // qemu-img's own JSON report confirms the file's format and virtual size independently of
        // VMBundle.
        info.arguments = {"info", "--output=json", bundle.filePath("disk.qcow2")};
        const ProcessResult result = test::runTask(runProcess(info));
        QVERIFY2(result.succeeded(), result.standardError.constData());
        const JsonValue json = parseJson(result.standardOutput);
        QCOMPARE(json.find("format")->toString().value(), QStringLiteral("qcow2"));
        QCOMPARE(json.find("virtual-size")->toUInt64().value(), quint64(64) << 30);
        QVERIFY(!QFileInfo::exists(bundle.filePath("disk.img")));

        // The tool refuses a size it cannot parse as valid: the folder goes again.
        const QString failing = QDir(storage()).filePath("Broken");
        // A tool path that does not exist makes creation throw HalvaneError, and the new folder is
        // removed again.
        QVERIFY_THROWS_EXCEPTION(HalvaneError, test::runTask(VMBundle::createForQEMU(failing, 0, "/nonexistent/qemu-img")));
        QVERIFY(!QFileInfo::exists(failing));
    }

    void layeredBundleSizes()
    {
        const QString path = QDir(storage()).filePath("Layered");
        touchBundleFile(QDir(path).filePath("config.json"), configText);
        // A real disk.asif plus a manifest of equal size make the folder a layered bundle.
        diskimage::DiskImage::create(QDir(path).filePath("disk.asif"), quint64(8) << 30);
        LayeredDiskManifest manifest;
        manifest.virtualSizeBytes = quint64(8) << 30;
        manifest.write(QDir(path).filePath("layers.json"));
        const VMBundle bundle(path);
        QVERIFY(bundle.isValid() && bundle.isLayered());
        // With no further layers, the live chain is just the base disk.
        QCOMPARE(bundle.liveLayerChainURLs(), QStringList{bundle.filePath("disk.asif")});
        QCOMPARE(bundle.diskImageLogicalSize(), quint64(8) << 30);
        bundle.allocateSparseDiskImage(quint64(16) << 30);
        QCOMPARE(bundle.systemDiskLogicalSize(VMOSType::linux), quint64(16) << 30);
        // Growing a layered bundle never creates a raw disk.img.
        QVERIFY(!QFileInfo::exists(bundle.filePath("disk.img")));
    }

    void strayDiskAndSizes()
    {
        const VMBundle windows(makeBundle(storage(), "Win", VMBundle::qcow2DiskFileName));
        // For the qcow2 bundle the reported size here is the file's 1234 bytes.
        touchBundleFile(windows.filePath("disk.qcow2"), QByteArray(1234, 'q'));
        QCOMPARE(windows.systemDiskLogicalSize(VMOSType::windows), quint64(1234));
        touchBundleFile(windows.filePath("disk.img"), "data");
        windows.removeStrayRawDiskIfEmpty();
        // A non-empty raw disk beside a qcow2 disk is kept.
        QVERIFY(QFileInfo::exists(windows.filePath("disk.img")));
        touchBundleFile(windows.filePath("disk.img"));
        windows.removeStrayRawDiskIfEmpty();
        // Once empty, it is removed.
        QVERIFY(!QFileInfo::exists(windows.filePath("disk.img")));

        const VMBundle linux(makeBundle(storage(), "Lin"));
        linux.removeStrayRawDiskIfEmpty();
        // For a raw-disk bundle disk.img is the system disk, so an empty one stays.
        QVERIFY(QFileInfo::exists(linux.filePath("disk.img")));
        linux.allocateSparseDiskImage(1 << 20);
        QCOMPARE(linux.systemDiskLogicalSize(VMOSType::linux), quint64(1 << 20));
    }
};

HALVANE_TEST_MAIN(VMBundleTest)
#include "tst_vmbundle.moc"
