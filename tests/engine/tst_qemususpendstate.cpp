/*
 * Tests how a suspended Windows VM's saved state is judged at the next launch.
 * QEMUSuspendFingerprint pairs a digest of the device-shaping command-line flags with a digest of
 * the emulator file, and its text form is the companion file written beside the saved state. The
 * tests cover the device digest, that text form, the engine digest and its shared cache keyed by
 * the file's identity, building a fingerprint through makeOffMain's task, and
 * QEMUSuspendState::decide choosing discard, deviceSetChanged or restore from the files in a
 * bundle. All test functions share one temporary directory, so each uses its own file names.
 */
#include "engine/qemu/QEMUSuspendState.h"

#include "engine/VMBundle.h"
#include "models/VMSnapshot.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;
using namespace halvane::test;

namespace {

// SHA-256 values below were computed with sha256sum over the texts named beside them.
const QString suspendEmptyDigest =
    QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const QString suspendMachineAndMemory = // "-machine virt\n-m 4096"
    QStringLiteral("9f0e8557e434a68e36effff271ae9d12d33443199fb51826eddc3f5e5556e223");
const QString suspendBuildOne = // "emulator build one"
    QStringLiteral("a036b73900c28860da16aa0daa4d1f5f945003398191ae0add8e3fc4084a26ad");
const QString suspendBuildTwo = // "emulator build two, longer"
    QStringLiteral("8e2c048d81bffce7276d0a337baf457c45d01f7ca17c7dec82570ac4fb8046fb");

// Truncates any earlier content; returns false when the file cannot be opened or fewer bytes than
// given were written.
bool suspendWrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Replaces the file at `path` by a new one (a new inode), as an update installs a build.
bool suspendReplace(const QString &path, const QByteArray &bytes)
{
    // The sibling ".new" file is renamed over `path`, so the path then names a different file
    // while anyone still holding the old one keeps it; the engine digest cache must notice this
    // change of identity.
    const QString temporary = path + QStringLiteral(".new");
    return suspendWrite(temporary, bytes) && ::rename(QFile::encodeName(temporary).constData(),
                                                      QFile::encodeName(path).constData()) == 0;
}

// Only the OS and CPU count are set; the decision rows tell configurations apart by hashing this
// with 4 CPUs against 8.
HalvaneVMConfig suspendConfig(int cpus)
{
    HalvaneVMConfig config;
    config.os = VMOSType::windows;
    config.cpuCount = cpus;
    return config;
}

} // namespace

class TestQemuSuspendState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deviceDigest_data();
    void deviceDigest();
    void deviceDigestComparisons();
    void textForm_data();
    void textForm();
    void engineDigest();
    void engineDigestCache();
    void offMain();
    void decision_data();
    void decision();

private:
    // Kept for the whole test object and never cleared between functions, which is why each test
    // writes under distinct names (emulator-a, -b, -c, bundle-<row>).
    QTemporaryDir m_dir;
};

void TestQemuSuspendState::deviceDigest_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("digest");

    // With no flags the digest is taken over empty text, so it equals the well-known SHA-256 of
    // nothing.
    QTest::newRow("no arguments") << QStringList() << suspendEmptyDigest;
    // "-name guest=w" is dropped; only the machine and memory pairs enter the digest, giving the
    // same value as the next row despite the options in between.
    QTest::newRow("only the device flags count")
        << QStringList{"-name", "guest=w", "-machine", "virt", "-m", "4096"} << suspendMachineAndMemory;
    QTest::newRow("other options between")
        << QStringList{"-machine", "virt", "-drive", "if=none,id=x", "-qmp", "unix:q.sock", "-m", "4096",
                       "-display", "none"}
        << suspendMachineAndMemory;
    // A trailing "-device" with no value after it contributes no line, so only "-m 1" is hashed.
    QTest::newRow("a flag at the end adds nothing") // "-m 1"
        << QStringList{"-m", "1", "-device"}
        << QStringLiteral("301a721c7534fbe617953175c6574abac2774c49b33d56552018bfc26472fec0");
    // The word after a counted flag is taken as its value even when it starts with "-", and the
    // stray "virtio-blk-pci" that follows is then ignored.
    QTest::newRow("a flag's value is not a flag") // "-m -device"
        << QStringList{"-m", "-device", "virtio-blk-pci"}
        << QStringLiteral("4d67924433514a0cc0f9bc0f353488efdff706dc30975fbf7d8775ae34f386d8");
    QTest::newRow("devices in order") // "-device a\n-device b"
        << QStringList{"-device", "a", "-device", "b"}
        << QStringLiteral("b8956e44298bd339e5f506649be576fa5cbf09b4966ae7dc35cf6a5c0c599f22");
    // Swapping the two devices changes the digest, so the flags keep their command-line order and
    // are not sorted.
    QTest::newRow("devices swapped") // "-device b\n-device a"
        << QStringList{"-device", "b", "-device", "a"}
        << QStringLiteral("546213e248ed9236b833d732b0d9a5063052ae6c0a0feb71f71fae9eab8f08ae");
}

void TestQemuSuspendState::deviceDigest()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, digest);
    // The digest is compared as a 64-character lowercase hex string.
    QCOMPARE(QEMUSuspendFingerprint::deviceDigest(arguments), digest);
}

void TestQemuSuspendState::deviceDigestComparisons()
{
    // Each of the six counted flags appears exactly once, so indexOf finds it and the element
    // after it is its value.
    const QStringList base{"-machine", "virt", "-cpu", "max", "-smp", "4", "-m", "4096M", "-rtc",
                           "base=localtime", "-device", "nvme,drive=sysdisk"};
    // Appending "x" to each flag's value in turn must change the digest; the flag name is the
    // failure message.
    for (const char *flag : {"-machine", "-cpu", "-smp", "-m", "-rtc", "-device"}) {
        QStringList changed = base;
        changed[changed.indexOf(flag) + 1] += QStringLiteral("x");
        QVERIFY2(QEMUSuspendFingerprint::deviceDigest(changed) != QEMUSuspendFingerprint::deviceDigest(base),
                 qPrintable(flag));
    }
    // -name, -serial and -accel are not device flags, so adding them leaves the digest as it was.
    QStringList elsewhere = base;
    elsewhere << "-name" << "other" << "-serial" << "file:console.log" << "-accel" << "kvm";
    QCOMPARE(QEMUSuspendFingerprint::deviceDigest(elsewhere), QEMUSuspendFingerprint::deviceDigest(base));
}

void TestQemuSuspendState::textForm_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("devices"); // empty: no fingerprint
    QTest::addColumn<QString>("engine");

    QTest::newRow("as written") << "devices=aa\nengine=bb\n" << "aa" << "bb";
    QTest::newRow("engine first, no final line feed") << "engine=bb\ndevices=aa" << "aa" << "bb";
    QTest::newRow("other keys and empty lines") << "\nfoo=1\ndevices=aa\n\nengine=bb\nbar=2\n" << "aa" << "bb";
    // A key that repeats takes its last non-empty value: here devices becomes "cc".
    QTest::newRow("last devices wins") << "devices=aa\nengine=bb\ndevices=cc\n" << "cc" << "bb";
    // Only the first "=" splits key from value, and "unreadable" is accepted as an engine value
    // like any other.
    QTest::newRow("value split at the first =") << "devices=a=b\nengine=unreadable\n" << "a=b" << "unreadable";
    QTest::newRow("engine missing") << "devices=aa\n" << "" << "";
    QTest::newRow("devices missing") << "engine=bb\n" << "" << "";
    // Either key missing or empty leaves no fingerprint at all (nullopt), not a half-filled one.
    QTest::newRow("devices empty") << "devices=\nengine=bb\n" << "" << "";
    QTest::newRow("empty value does not override") << "devices=aa\ndevices=\nengine=bb\n" << "aa" << "bb";
    // A line with an empty key is skipped, so devices is missing and nothing is parsed.
    QTest::newRow("no key") << "=aa\nengine=bb\n" << "" << "";
    QTest::newRow("nothing") << "" << "" << "";
}

void TestQemuSuspendState::textForm()
{
    QFETCH(QString, text);
    QFETCH(QString, devices);
    QFETCH(QString, engine);
    const std::optional<QEMUSuspendFingerprint> parsed = QEMUSuspendFingerprint::fromSerialized(text);
    // A fingerprint must come back exactly when the row expects a non-empty devices value.
    QCOMPARE(parsed.has_value(), !devices.isEmpty());
    if (parsed) {
        QCOMPARE(parsed->devices, devices);
        QCOMPARE(parsed->engine, engine);
    }
    // The serializing check does not depend on the row and runs again for each one.
    const QEMUSuspendFingerprint written{QString(64, u'a'), QString(64, u'b')};
    const QByteArray bytes = written.serialized();
    QCOMPARE(bytes, "devices=" + QByteArray(64, 'a') + "\nengine=" + QByteArray(64, 'b') + "\n");
    // 17 is the framing: "devices=" (8) plus "\n" (1) plus "engine=" (7) plus "\n" (1), around the
    // two 64-character digests.
    QCOMPARE(bytes.size(), qsizetype(64 + 64 + 17));
}

void TestQemuSuspendState::engineDigest()
{
    QVERIFY(m_dir.isValid());
    const QString build = m_dir.filePath(QStringLiteral("emulator-a"));
    QVERIFY(suspendWrite(build, "emulator build one"));
    // computeEngineDigest hashes the file directly; engineDigest, used below, goes through the
    // shared cache.
    QCOMPARE(QEMUSuspendFingerprint::computeEngineDigest(build), suspendBuildOne);

    // Larger than one read block, so the blocks are joined: compared with sha256sum's answer.
    const QString large = m_dir.filePath(QStringLiteral("emulator-large"));
    QByteArray bytes;
    // 3 MiB plus 17 bytes of a repeating byte pattern, so the hash must be carried across several
    // read blocks and a short final one.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
        bytes.append(char(i * 7));
    QVERIFY(suspendWrite(large, bytes));
    QProcess sha;
    // sha256sum prints the 64 hex digits first and then the file name, hence left(64).
    sha.start(QStringLiteral("sha256sum"), {large});
    QVERIFY(sha.waitForFinished());
    QCOMPARE(QEMUSuspendFingerprint::computeEngineDigest(large),
             QString::fromLatin1(sha.readAllStandardOutput().left(64)));

    // The cache is one shared instance whose store count grows across tests, so only the change
    // from this snapshot is checked.
    const int stores = EngineDigestCache::shared().storeCount();
    // A missing file yields the literal "unreadable" instead of a digest.
    QCOMPARE(QEMUSuspendFingerprint::engineDigest(m_dir.filePath(QStringLiteral("missing"))),
             QStringLiteral("unreadable"));
    // A folder opens but every read fails: no digest of a part passes for the file's.
    const QString folder = m_dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(QEMUSuspendFingerprint::engineDigest(folder), QStringLiteral("unreadable"));
    // Neither failure stores anything, so an "unreadable" answer is never cached for a path.
    QCOMPARE(EngineDigestCache::shared().storeCount(), stores);
    QCOMPARE(EngineDigestCache::shared().entryCount(folder), 0);
}

void TestQemuSuspendState::engineDigestCache()
{
    const QString build = m_dir.filePath(QStringLiteral("emulator-b"));
    QVERIFY(suspendWrite(build, "emulator build one"));
    EngineDigestCache &cache = EngineDigestCache::shared();
    // Counted from here for the same reason: earlier tests may already have stored entries.
    const int stores = cache.storeCount();

    QCOMPARE(QEMUSuspendFingerprint::engineDigest(build), suspendBuildOne);
    // The first lookup misses and stores one entry.
    QCOMPARE(cache.storeCount(), stores + 1);
    QCOMPARE(QEMUSuspendFingerprint::engineDigest(build), suspendBuildOne);
    QCOMPARE(cache.storeCount(), stores + 1); // the second launch reads the cache

    // A new build at the same path: new inode and size.
    QVERIFY(suspendReplace(build, "emulator build two, longer"));
    QCOMPARE(QEMUSuspendFingerprint::engineDigest(build), suspendBuildTwo);
    QCOMPARE(cache.storeCount(), stores + 2);
    // The cache keeps one entry per path: the new digest replaces the old entry instead of adding
    // one.
    QCOMPARE(cache.entryCount(build), 1);

    // Same size, changed in place: only the modification time tells.
    QVERIFY(suspendReplace(build, "emulator build one"));
    QFile file(build);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Moves the modification time an hour ahead, so the cached entry's time no longer matches
    // either.
    QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(3600), QFileDevice::FileModificationTime));
    file.close();
    // The digest is that of the current content, and the lookup counts as a third store.
    QCOMPARE(QEMUSuspendFingerprint::engineDigest(build), suspendBuildOne);
    QCOMPARE(cache.storeCount(), stores + 3);
    QCOMPARE(cache.entryCount(build), 1);
}

void TestQemuSuspendState::offMain()
{
    const QString build = m_dir.filePath(QStringLiteral("emulator-c"));
    QVERIFY(suspendWrite(build, "emulator build two, longer"));
    // runTask runs the task to its end; the "-name" pair does not count, so the device digest
    // equals the machine-and-memory one.
    const QEMUSuspendFingerprint fingerprint = runTask(QEMUSuspendFingerprint::makeOffMain(
        {"-name", "guest=w", "-machine", "virt", "-m", "4096"}, build));
    QCOMPARE(fingerprint.devices, suspendMachineAndMemory);
    QCOMPARE(fingerprint.engine, suspendBuildTwo);
}

namespace {
// The forms of the companion file that the decision rows write; unreadableBoth also sets the
// current engine to "unreadable".
enum class SuspendCompanion { missing, matching, otherEngine, otherDevices, malformed, notUtf8, unreadableBoth };
} // namespace

void TestQemuSuspendState::decision_data()
{
    QTest::addColumn<bool>("stateFile");
    QTest::addColumn<int>("hashFile"); // 0 missing, 1 matching, 2 another configuration
    QTest::addColumn<int>("companion");
    QTest::addColumn<QString>("decision");

    // Names for the values of the hashFile column.
    const int missing = 0, matching = 1, other = 2;
    // Without a saved state file the answer is discard, even when every other file matches.
    QTest::newRow("no saved state") << false << matching << int(SuspendCompanion::matching) << "discard";
    QTest::newRow("configuration changed, companion missing")
        << true << other << int(SuspendCompanion::missing) << "discard";
    QTest::newRow("configuration changed") << true << other << int(SuspendCompanion::matching) << "discard";
    QTest::newRow("no configuration hash") << true << missing << int(SuspendCompanion::matching) << "discard";
    QTest::newRow("companion missing") << true << matching << int(SuspendCompanion::missing) << "discard";
    QTest::newRow("companion malformed") << true << matching << int(SuspendCompanion::malformed) << "discard";
    QTest::newRow("companion not UTF-8") << true << matching << int(SuspendCompanion::notUtf8) << "discard";
    // A different emulator build discards the state, while a changed device line (next row) gives
    // its own answer.
    QTest::newRow("another emulator build")
        << true << matching << int(SuspendCompanion::otherEngine) << "discard";
    QTest::newRow("device line changed")
        << true << matching << int(SuspendCompanion::otherDevices) << "deviceSetChanged";
    QTest::newRow("everything matches") << true << matching << int(SuspendCompanion::matching) << "restore";
    // "unreadable" on both sides compares equal, so the state is still restored.
    QTest::newRow("unreadable emulator both times")
        << true << matching << int(SuspendCompanion::unreadableBoth) << "restore";
}

void TestQemuSuspendState::decision()
{
    QFETCH(bool, stateFile);
    QFETCH(int, hashFile);
    QFETCH(int, companion);
    QFETCH(QString, decision);

    // Each row gets its own bundle folder, named after its data tag, so no row sees another row's
    // files.
    const QString folder = m_dir.filePath(QStringLiteral("bundle-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    const VMBundle bundle(folder);
    const HalvaneVMConfig config = suspendConfig(4);
    const QString devices = suspendMachineAndMemory;
    QEMUSuspendFingerprint current{devices, suspendBuildOne};
    if (stateFile)
        QVERIFY(suspendWrite(bundle.filePath(QStringLiteral("state.vzvmsave")), "QEVM"));
    // The hash file holds VMSnapshot::configHash as UTF-8; value 2 hashes the 8-CPU configuration,
    // which differs from the 4-CPU one passed to decide.
    if (hashFile != 0) {
        const HalvaneVMConfig hashed = hashFile == 1 ? config : suspendConfig(8);
        QVERIFY(suspendWrite(bundle.filePath(QStringLiteral("state.vzvmsave.hash")),
                             VMSnapshot::configHash(hashed).toUtf8()));
    }
    QByteArray text;
    switch (SuspendCompanion(companion)) {
    case SuspendCompanion::missing:
        break;
    case SuspendCompanion::matching:
        text = "devices=" + devices.toLatin1() + "\nengine=" + suspendBuildOne.toLatin1() + "\n";
        break;
    case SuspendCompanion::otherEngine:
        text = "devices=" + devices.toLatin1() + "\nengine=" + suspendBuildTwo.toLatin1() + "\n";
        break;
    case SuspendCompanion::otherDevices:
        // The empty-text digest serves as a devices value that cannot equal the current
        // machine-and-memory digest.
        text = "devices=" + suspendEmptyDigest.toLatin1() + "\nengine=" + suspendBuildOne.toLatin1() + "\n";
        break;
    case SuspendCompanion::malformed:
        // Without an engine line the companion does not parse (see the textForm rows), so the
        // state is discarded.
        text = "devices=" + devices.toLatin1() + "\n";
        break;
    case SuspendCompanion::notUtf8:
        // The bytes 0xff 0xfe are not valid UTF-8 in the engine value, and the state is discarded.
        text = "devices=" + devices.toLatin1() + "\nengine=\xff\xfe\n";
        break;
    case SuspendCompanion::unreadableBoth:
        text = "devices=" + devices.toLatin1() + "\nengine=unreadable\n";
        current.engine = QStringLiteral("unreadable");
        break;
    }
    // The missing case leaves the text empty, so no companion file is written.
    if (!text.isEmpty())
        QVERIFY(suspendWrite(bundle.filePath(QStringLiteral("state.vzvmsave.devices")), text));

    // The decision is compared through its toString name.
    QCOMPARE(toString(QEMUSuspendState::decide(bundle, config, current)), decision);
}

HALVANE_TEST_MAIN(TestQemuSuspendState)

#include "tst_qemususpendstate.moc"
