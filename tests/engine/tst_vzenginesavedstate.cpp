/*
 * Tests how VZEngine decides whether a saved VM state may be restored. Devices are turned into a
 * SHA-256 fingerprint of a line-per-device text. Writable USB media are identified by device and
 * inode. Companion files in a bundle are read back, and the three are combined into a cold boot,
 * restore or hardware-changed decision. Each test builds a device spec from the helpers and writes
 * companion files into its own fresh bundle folder. It then compares what the static VZEngine
 * members return against hand-built expected text.
 */
#include "core/files/FileIO.h"
#include "engine/VZEngine.h"
#include "models/VMSnapshot.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <sys/stat.h>

using namespace halvane;
using Availability = RosettaSupport::Availability;
using Decision = VZEngine::SavedStateDecision;
using Storage = VMDeviceSpec::StorageDevice;
Q_DECLARE_METATYPE(Decision)

namespace {

// Hashes the UTF-8 bytes and hex-encodes them; toHex gives lowercase, so the result is 64
// lowercase characters, the form the fingerprint test checks.
QString sha256(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// One writable virtio disk and nothing else that enters the fingerprint.
VMDeviceSpec plainSpec()
{
    VMDeviceSpec spec;
    spec.cpuCount = 2;
    spec.memoryBytes = 2048ull * 1024 * 1024;
    // By position the disk is path, read-only flag, kind and an empty last member; the path never
    // shows up in the expected fingerprint text, so only kind and read-only count.
    spec.storageDevices = {{QStringLiteral("/vm/disk.img"), false, Storage::Kind::virtioBlock, {}}};
    return spec;
}

VMDeviceSpec sharingSpec()
{
    VMDeviceSpec spec = plainSpec();
    // One share named halvane holding two directories, each as name, host path and read-only flag;
    // the second is read-only, so both flag values appear in the fingerprint.
    spec.directoryShares = {{QStringLiteral("halvane"),
                             {{QStringLiteral("code"), QStringLiteral("/home/a/code"), false},
                              {QStringLiteral("docs"), QStringLiteral("/home/a/docs"), true}}}};
    return spec;
}

// Builds the "device:inode" line that writableMediaIdentity is expected to give for an existing
// file; a path that cannot be stat'ed yields "stat failed", which no expected identity contains.
QString statLine(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("stat failed");
    // The casts give fixed-width integers, so the text does not depend on how the platform types
    // dev_t and ino_t.
    return QString::number(qint64(info.st_dev)) + u':' + QString::number(quint64(info.st_ino));
}

void write(const QString &path, const QByteArray &data)
{
    files::writeInPlace(path, data);
}

} // namespace

class VZEngineSavedStateTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_counter = 0;

    // Each call makes a new numbered subfolder (1, 2, ...), so every test and every data row of
    // decision starts with no companion files left by another.
    VMBundle freshBundle()
    {
        const QString folder = m_dir.filePath(QString::number(++m_counter));
        QDir().mkpath(folder);
        return VMBundle(folder);
    }

private Q_SLOTS:
    void fingerprintText()
    {
        // The one-disk example and a device description with every kind of line, in their order.
        QCOMPARE(VZEngine::deviceFingerprint(plainSpec(), Availability::installed),
                 sha256(QStringLiteral("storage virtioBlock ro=false")));

        VMDeviceSpec full = sharingSpec();
        full.storageDevices.append({QStringLiteral("/media/stick.img"), true, Storage::Kind::usbMassStorage, {}});
        full.hasRosettaShare = true;
        full.consoleLogPath = QStringLiteral("/vm/console.log");
        full.hasUSBController = true;
        const QString fingerprint = VZEngine::deviceFingerprint(full, Availability::notInstalled);
        QCOMPARE(fingerprint, sha256(QStringLiteral("storage virtioBlock ro=false\n"
                                                    "storage usbMassStorage ro=true\n"
                                                    "share halvane\n"
                                                    "  dir code ro=false\n"
                                                    "  dir docs ro=true\n"
                                                    "rosetta-unavailable\n"
                                                    "serial\n"
                                                    "usb-controller")));
        // Length 64 is the hex form of a 256-bit digest.
        QCOMPARE(fingerprint.size(), 64);
        QCOMPARE(fingerprint, fingerprint.toLower());
    }

    void fingerprintChanges_data()
    {
        QTest::addColumn<std::function<void(VMDeviceSpec &)>>("edit");
        QTest::addColumn<bool>("changes");
        using Edit = std::function<void(VMDeviceSpec &)>;
        // Each row edits a copy of sharingSpec and states whether the fingerprint must change.
        // Names, read-only flags, added devices, serial log and USB controller change it. Host
        // paths, processors, memory and network do not, and neither does a Rosetta share while
        // Rosetta is installed.
        static const struct
        {
            const char *name;
            Edit edit;
            bool changes;
        } cases[] = {
            {"shared directory renamed", [](VMDeviceSpec &s) { s.directoryShares[0].directories[0].name = QStringLiteral("src"); }, true},
            {"share added", [](VMDeviceSpec &s) { s.directoryShares.append({QStringLiteral("halvane-agent"), {}}); }, true},
            {"share read-only toggled", [](VMDeviceSpec &s) { s.directoryShares[0].directories[1].isReadOnly = false; }, true},
            {"disk made read-only", [](VMDeviceSpec &s) { s.storageDevices[0].isReadOnly = true; }, true},
            {"USB disk added", [](VMDeviceSpec &s) { s.storageDevices.append({QStringLiteral("/x.img"), false, Storage::Kind::usbMassStorage, {}}); }, true},
            {"console log", [](VMDeviceSpec &s) { s.consoleLogPath = QStringLiteral("/vm/console.log"); }, true},
            {"USB controller", [](VMDeviceSpec &s) { s.hasUSBController = true; }, true},
            {"Rosetta share while Rosetta is installed", [](VMDeviceSpec &s) { s.hasRosettaShare = true; }, false},
            {"shared directory moved on the host", [](VMDeviceSpec &s) { s.directoryShares[0].directories[0].path = QStringLiteral("/mnt/code"); }, false},
            {"disk moved on the host", [](VMDeviceSpec &s) { s.storageDevices[0].path = QStringLiteral("/elsewhere/disk.img"); }, false},
            {"processors, memory and network", [](VMDeviceSpec &s) {
                 s.cpuCount = 4;
                 s.memoryBytes *= 2;
                 s.networkDevices = {VMDeviceSpec::NetworkDevice::nat(QStringLiteral("52:54:00:00:00:01"))};
             }, false},
        };
        for (const auto &c : cases)
            QTest::newRow(c.name) << c.edit << c.changes;
    }

    void fingerprintChanges()
    {
        QFETCH(std::function<void(VMDeviceSpec &)>, edit);
        QFETCH(bool, changes);
        const VMDeviceSpec before = sharingSpec();
        VMDeviceSpec after = before;
        // Only the copy is edited, so before keeps the unedited spec to hash against.
        edit(after);
        QCOMPARE(VZEngine::deviceFingerprint(after, Availability::installed)
                     != VZEngine::deviceFingerprint(before, Availability::installed),
                 changes);
    }

    // A Rosetta share adds its line only when Rosetta is not installed. With Rosetta installed,
    // the share hashes like a spec without one. notSupported and notInstalled give the same line,
    // "rosetta-unavailable" in the full example.
    void rosettaAvailabilityCounts()
    {
        VMDeviceSpec spec = plainSpec();
        spec.hasRosettaShare = true;
        const QString installed = VZEngine::deviceFingerprint(spec, Availability::installed);
        QCOMPARE(installed, VZEngine::deviceFingerprint(plainSpec(), Availability::notSupported));
        QVERIFY(VZEngine::deviceFingerprint(spec, Availability::notInstalled) != installed);
        QCOMPARE(VZEngine::deviceFingerprint(spec, Availability::notSupported),
                 VZEngine::deviceFingerprint(spec, Availability::notInstalled));
    }

    void writableMedia()
    {
        VMDeviceSpec spec = plainSpec();
        // Real 4096-byte files are made so that stat succeeds for them, unlike the ISO paths,
        // which never exist.
        const QString stick = test::makeFile(m_dir.filePath(QStringLiteral("stick.img")), 4096);
        const QString other = test::makeFile(m_dir.filePath(QStringLiteral("other.img")), 4096);
        spec.storageDevices.append({QStringLiteral("/iso/installer.iso"), true, Storage::Kind::usbMassStorage, {}});
        spec.storageDevices.append({stick, false, Storage::Kind::usbMassStorage, {}});
        spec.storageDevices.append({QStringLiteral("/seed.iso"), false, Storage::Kind::virtioBlock, {}});
        spec.storageDevices.append({other, false, Storage::Kind::usbMassStorage, {}});
        // Only writable usbMassStorage media are listed, in spec order. The read-only installer
        // ISO and the writable virtio seed are left out, so the list is stick then other.
        QCOMPARE(VZEngine::writableMediaPaths(spec), (QStringList{stick, other}));

        const QString missing = m_dir.filePath(QStringLiteral("gone.img"));
        // The identity joins one line per path with newlines, and a path that does not exist
        // becomes "missing". Here stick, gone.img and other give stat, "missing", stat.
        QCOMPARE(VZEngine::writableMediaIdentity({stick, missing, other}),
                 statLine(stick) + QStringLiteral("\nmissing\n") + statLine(other));
        QCOMPARE(VZEngine::writableMediaIdentity({}), QString());
        QCOMPARE(VZEngine::writableMediaIdentity({missing}), QStringLiteral("missing"));
    }

    void companionFiles()
    {
        const VMBundle bundle = freshBundle();
        const HalvaneVMConfig config = test::engineLinuxConfig();
        // A fresh bundle has no companion files: no recorded fingerprint and no match.
        QVERIFY(!VZEngine::recordedDeviceFingerprint(bundle));
        QVERIFY(!VZEngine::savedStateMatches(bundle, config));

        // Surrounding whitespace is trimmed, so " abc\n\t" reads as "abc".
        write(bundle.filePath(VMBundle::savedStateDevicesFileName), " abc\n\t");
        QCOMPARE(VZEngine::recordedDeviceFingerprint(bundle), std::optional<QString>(QStringLiteral("abc")));
        write(bundle.filePath(VMBundle::savedStateDevicesFileName), "ab\xff\xfe");
        QVERIFY2(!VZEngine::recordedDeviceFingerprint(bundle), "text that is not UTF-8 is not a fingerprint");

        // A trailing newline after the hash still matches, yet the upper-cased hash below does
        // not, so only the text's case and characters must agree.
        write(bundle.filePath(VMBundle::savedStateHashFileName), VMSnapshot::configHash(config).toUtf8() + "\n");
        QVERIFY(VZEngine::savedStateMatches(bundle, config));
        HalvaneVMConfig changed = config;
        changed.cpuCount = 1;
        QVERIFY(!VZEngine::savedStateMatches(bundle, changed));
        write(bundle.filePath(VMBundle::savedStateHashFileName), VMSnapshot::configHash(config).toUpper().toUtf8());
        QVERIFY2(!VZEngine::savedStateMatches(bundle, config), "the hash is compared as exact text");

        // Media: no companion never refuses; the text is compared as it stands.
        VMDeviceSpec spec = plainSpec();
        const QString stick = test::makeFile(bundle.filePath(QStringLiteral("stick.img")), 4096);
        spec.storageDevices.append({stick, false, Storage::Kind::usbMassStorage, {}});
        // With no media file the check passes, whatever the media are.
        QVERIFY(VZEngine::writableMediaMatches(bundle, spec));
        write(bundle.filePath(VMBundle::savedStateMediaFileName), statLine(stick).toUtf8());
        QVERIFY(VZEngine::writableMediaMatches(bundle, spec));
        // Unlike the hash file, a trailing newline here makes the texts differ, so the media text
        // is compared exactly as written.
        write(bundle.filePath(VMBundle::savedStateMediaFileName), statLine(stick).toUtf8() + "\n");
        QVERIFY(!VZEngine::writableMediaMatches(bundle, spec));

        // Another file put at the same path is other media.
        write(bundle.filePath(VMBundle::savedStateMediaFileName), statLine(stick).toUtf8());
        // The replacement is created while stick still exists, so it gets another inode; renamed
        // onto stick's path, it no longer matches the recorded identity.
        const QString replacement = test::makeFile(bundle.filePath(QStringLiteral("new.img")), 4096);
        QVERIFY(QFile::remove(stick));
        QVERIFY(QFile::rename(replacement, stick));
        QVERIFY(!VZEngine::writableMediaMatches(bundle, spec));
        QVERIFY(QFile::remove(stick));
        // Once stick is gone its identity is "missing", which equals this recorded text.
        write(bundle.filePath(VMBundle::savedStateMediaFileName), "missing");
        QVERIFY(VZEngine::writableMediaMatches(bundle, spec));
    }

    // No state file, no hash file or a different hash always gives a cold boot, whatever the
    // devices. With a matching hash, an absent or equal devices file restores, and a different one
    // reports changed hardware.
    void decision_data()
    {
        QTest::addColumn<bool>("stateFile");
        QTest::addColumn<QString>("hash"); // "match", "other" or "" for none
        QTest::addColumn<QString>("devices"); // "match", "other" or "" for none
        QTest::addColumn<Decision>("expected");
        QTest::newRow("no state file") << false << "match" << "match" << Decision::coldBoot;
        QTest::newRow("no hash file") << true << "" << "match" << Decision::coldBoot;
        QTest::newRow("configuration changed") << true << "other" << "other" << Decision::coldBoot;
        QTest::newRow("no devices file") << true << "match" << "" << Decision::restoreSavedState;
        QTest::newRow("same devices") << true << "match" << "match" << Decision::restoreSavedState;
        QTest::newRow("other devices") << true << "match" << "other" << Decision::hardwareChanged;
    }

    void decision()
    {
        QFETCH(bool, stateFile);
        QFETCH(QString, hash);
        QFETCH(QString, devices);
        QFETCH(Decision, expected);
        const VMBundle bundle = freshBundle();
        const HalvaneVMConfig config = test::engineLinuxConfig();
        const QString fingerprint = VZEngine::deviceFingerprint(plainSpec(), Availability::installed);
        if (stateFile)
            write(bundle.filePath(VMBundle::savedStateFileName), "state");
        if (!hash.isEmpty())
            write(bundle.filePath(VMBundle::savedStateHashFileName),
                  hash == u"match" ? VMSnapshot::configHash(config).toUtf8() : QByteArray(64, 'a'));
        if (!devices.isEmpty())
            write(bundle.filePath(VMBundle::savedStateDevicesFileName),
                  devices == u"match" ? fingerprint.toUtf8() : QByteArray(64, 'b'));
        QCOMPARE(VZEngine::savedStateDecision(bundle, config, fingerprint), expected);
    }
};

HALVANE_TEST_MAIN(VZEngineSavedStateTest)
#include "tst_vzenginesavedstate.moc"
