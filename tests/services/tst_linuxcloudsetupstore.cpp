/*
 * Tests LinuxCloudSetupStore, which keeps a VM's pending cloud-init request in two places: the
 * request as JSON in the bundle's cloud-init file, and the SHA-512 crypt hash of the password in a
 * keychain item named after the VM's upper-case UUID. Each test uses a fixture with an in-memory
 * keychain that can be made to fail its next operation. The expectations are these: a failed save
 * leaves neither file nor item. Load deletes a request whose hash is missing or malformed but
 * keeps one that fails to decode or validate. Load never alters the keychain, and discard removes
 * only its own VM's data.
 */
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "services/provisioning/LinuxCloudSetupStore.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/TestSupport.h"
#include "utilities/SHA512Crypt.h"

#include <QDir>
#include <QFile>
#include <QUuid>

using namespace halvane;
using Operation = InMemoryKeychain::Operation;

namespace {

// Uses the same service name as the store, so the fixture reads and writes the items the store
// sees.
const QString LinuxCloudSetupStoreService = KeychainHelper::LinuxCloudSetupService;
const QString LinuxCloudSetupStoreCategory = QStringLiteral("LinuxCloudSetupStore");
// The exact line and category the store must log when it drops a request file that has no usable
// hash; loadStates matches on both.
const QString LinuxCloudSetupStoreDroppedLine =
    QStringLiteral("Dropped a cloud-init request that has no password hash (cloned or restored VM)");
// The text has a "$6$" prefix and is valid UTF-8, but its tail is not a real digest. The rows
// expect load to return it unchanged.
const QByteArray ValidHash = "$6$saltsaltsaltsalt$abcdefghijklmnopqrstuvwxyz";
// One line holding all five required keys plus a distribution; decodes and validates as a request.
const QByteArray ValidFile =
    R"({"username":"alice","hostname":"dev-box","installsDesktop":true,"logsInAutomatically":true,)"
    R"("installsGuestAgent":true,"distribution":"debian"})";

// The password holds a space and double quotes so the tests can show it never reaches the file.
// Scale and distribution are set so the round trip covers optional fields too.
LinuxCloudSetupDraft draft()
{
    LinuxCloudSetupDraft draft;
    draft.request.username = QStringLiteral("alice");
    draft.request.hostname = QStringLiteral("dev-box");
    draft.request.installsDesktop = true;
    draft.request.logsInAutomatically = true;
    draft.request.installsGuestAgent = true;
    draft.request.desktopScale = 2;
    draft.request.distribution = LinuxDistribution::ubuntu;
    draft.password = QStringLiteral("s3cret \"pass\"");
    return draft;
}

// A store over an in-memory keychain and one bundle folder.
struct LinuxCloudSetupStoreFixture
{
    // Members are initialised in declaration order: each of keychain and store is built from the
    // member just before it, and bundle uses folder's path. Reordering these lines would construct
    // one of them from an unbuilt member.
    QTemporaryDir folder;
    InMemoryKeychain items;
    KeychainHelper keychain{items};
    LinuxCloudSetupStore store{keychain};
    // A fresh UUID per fixture, so two fixtures in one test use separate keychain accounts.
    QUuid vmID = QUuid::createUuid();
    VMBundle bundle{folder.path()};

    // Must match how the store names its item: the UUID without braces, in upper case.
    QString account() const { return vmID.toString(QUuid::WithoutBraces).toUpper(); }
    QString requestPath() const { return bundle.filePath(VMBundle::cloudInitFileName); }
    bool hasFile() const { return QFile::exists(requestPath()); }
    bool hasItem() const { return !items.items(LinuxCloudSetupStoreService, account()).isEmpty(); }
    void putItem(const QByteArray &data) { items.insertItem({LinuxCloudSetupStoreService, account(), data}); }
    // Writes raw bytes as the request file, to set up states the store itself would not produce.
    void putFile(const QByteArray &data) const { files::writeInPlace(requestPath(), data); }
};

} // namespace

class LinuxCloudSetupStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void saveThenLoad()
    {
        LinuxCloudSetupStoreFixture f;
        LinuxCloudSetupDraft spaced = draft();
        // Save trims the user name, so the request loaded below equals the unspaced draft.
        spaced.request.username = QStringLiteral(" alice\t");
        f.store.save(spaced, f.vmID, f.bundle);

        const QByteArray file = files::read(f.requestPath());
        // The file must hold neither the password nor a line break, only one compact JSON line.
        QVERIFY(!file.contains("s3cret"));
        QVERIFY(!file.contains('\n'));
        QCOMPARE(f.items.items(LinuxCloudSetupStoreService, f.account()).size(), 1);

        const auto pending = f.store.load(f.vmID, f.bundle);
        QVERIFY(pending);
        QCOMPARE(pending->request, draft().request); // the name as the rules saw it
        // 106 = "$6$" (3) + 16-character salt + "$" (1) + 86-character digest; there is no
        // "rounds=" part.
        QCOMPARE(pending->passwordHash.size(), 106);
        QVERIFY(pending->passwordHash.startsWith(QStringLiteral("$6$")));
        // The salt sits right after "$6$". Rehashing the draft password with it at 5000 rounds
        // must reproduce the stored hash exactly.
        const QString salt = pending->passwordHash.mid(3, 16);
        QCOMPARE(SHA512Crypt::hash(draft().password, salt, 5000), pending->passwordHash);

        // A second save makes a new salt.
        f.store.save(draft(), f.vmID, f.bundle);
        // The two hashes differ only if the salt changed, since the password is the same.
        QVERIFY(f.store.load(f.vmID, f.bundle)->passwordHash != pending->passwordHash);
    }

    void saveFailures()
    {
        {
            LinuxCloudSetupStoreFixture f;
            LinuxCloudSetupDraft tooLong = draft();
            // 512 ASCII bytes is one over the limit, so validation refuses it before anything is
            // written.
            tooLong.password = QString(512, u'p');
            try {
                f.store.save(tooLong, f.vmID, f.bundle);
                QFAIL("a password the guest cannot hash was saved");
            } catch (const HalvaneError &error) {
                QCOMPARE(error.kind(), HalvaneError::Kind::vmCreationFailed);
                QVERIFY2(error.errorDescription().contains(QStringLiteral("at most 511 bytes")),
                         qPrintable(error.errorDescription()));
            }
            QVERIFY(!f.hasFile());
            QVERIFY(!f.hasItem());
        }
        {
            LinuxCloudSetupStoreFixture f;
            // The next keychain update fails with this status. The store must report it inside a
            // vmCreationFailed error and leave no request file behind.
            f.items.failNext(Operation::update, -61);
            try {
                f.store.save(draft(), f.vmID, f.bundle);
                QFAIL("the save succeeded");
            } catch (const HalvaneError &error) {
                QCOMPARE(error.kind(), HalvaneError::Kind::vmCreationFailed);
                QCOMPARE(error.errorDescription(),
                         QStringLiteral("Failed to create VM: Could not save the account password "
                                        "to the keyring (OSStatus -61)."));
            }
            QVERIFY(!f.hasFile());
            QVERIFY(!f.hasItem());
        }
        {
            LinuxCloudSetupStoreFixture f;
            // This folder is never created, so writing the request file fails. The FileError
            // reaches the caller unwrapped, and no keychain item may remain.
            const VMBundle missing(f.folder.filePath(QStringLiteral("gone")));
            QVERIFY_THROWS_EXCEPTION(FileError, f.store.save(draft(), f.vmID, missing));
            QVERIFY(!f.hasItem());
        }
    }

    void loadStates_data()
    {
        // The last three columns say whether load returns a request, whether the file remains
        // afterwards, and whether the drop line is logged.
        QTest::addColumn<QByteArray>("file"); // empty: no file
        QTest::addColumn<QByteArray>("item"); // empty: no item
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("fileStays");
        QTest::addColumn<bool>("dropLogged");

        QTest::newRow("none") << QByteArray() << QByteArray() << false << false << false;
        QTest::newRow("pending") << ValidFile << ValidHash << true << true << false;
        // A request with no usable hash (missing, not "$6$", or not UTF-8) is deleted and logged.
        QTest::newRow("orphaned request: no item") << ValidFile << QByteArray() << false << false << true;
        QTest::newRow("orphaned request: not a $6$ hash")
            << ValidFile << QByteArray("$5$abc$def") << false << false << true;
        QTest::newRow("orphaned request: not UTF-8")
            << ValidFile << QByteArray("$6$\xff\xfe") << false << false << true;
        // A request that fails to decode or validate stays on disk, unlogged, and load still
        // reports nothing pending.
        QTest::newRow("undecodable: required key missing")
            << QByteArray(R"({"username":"alice","hostname":"h","installsDesktop":false,"logsInAutomatically":false})")
            << ValidHash << false << true << false;
        QTest::newRow("undecodable: not JSON") << QByteArray("{") << QByteArray() << false << true << false;
        QTest::newRow("invalid: user name with a quote")
            << QByteArray("{\"username\":\"al\\\"ice\",\"hostname\":\"h\",\"installsDesktop\":false,"
                          "\"logsInAutomatically\":false,\"installsGuestAgent\":false}")
            << ValidHash << false << true << false;
        QTest::newRow("invalid: host name with a line feed")
            << QByteArray("{\"username\":\"alice\",\"hostname\":\"h\\nx\",\"installsDesktop\":false,"
                          "\"logsInAutomatically\":false,\"installsGuestAgent\":false}")
            << ValidHash << false << true << false;
        QTest::newRow("invalid: http mirror")
            << QByteArray(R"({"username":"alice","hostname":"h","installsDesktop":true,"packageMirror":"http://m.example.com/",)"
                          R"("logsInAutomatically":false,"installsGuestAgent":false})")
            << ValidHash << false << true << false;
        // A hash with no request file means nothing is pending; the item stays and nothing is
        // logged.
        QTest::newRow("orphaned hash") << QByteArray() << ValidHash << false << false << false;
    }

    void loadStates()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, item);
        QFETCH(bool, pending);
        QFETCH(bool, fileStays);
        QFETCH(bool, dropLogged);

        LinuxCloudSetupStoreFixture f;
        if (!file.isEmpty())
            f.putFile(file);
        if (!item.isEmpty())
            f.putItem(item);

        // Collects log output during the load, so the drop line can be checked afterwards.
        LogCapture capture;
        const auto loaded = f.store.load(f.vmID, f.bundle);
        QCOMPARE(loaded.has_value(), pending);
        if (pending)
            QCOMPARE(loaded->passwordHash, QString::fromUtf8(ValidHash));
        QCOMPARE(f.hasFile(), fileStays);
        QCOMPARE(f.hasItem(), !item.isEmpty()); // load never touches the keychain item
        QCOMPARE(capture.contains(LinuxCloudSetupStoreDroppedLine, LinuxCloudSetupStoreCategory), dropLogged);

        // The next load finds the state the first one left, and says nothing more.
        capture.clear();
        QCOMPARE(f.store.load(f.vmID, f.bundle).has_value(), pending);
        QVERIFY(!capture.contains(LinuxCloudSetupStoreDroppedLine, LinuxCloudSetupStoreCategory));
    }

    void keychainReadFailureKeepsTheRequest()
    {
        LinuxCloudSetupStoreFixture f;
        f.putFile(ValidFile);
        f.putItem(ValidHash);
        // The failure applies only to the next keychain read. Load must throw vmStartupFailed
        // carrying the status and keep both file and item, so the retry below succeeds.
        f.items.failNext(Operation::copyMatching, -25308);
        try {
            f.store.load(f.vmID, f.bundle);
            QFAIL("the load succeeded");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmStartupFailed);
            QVERIFY(error.errorDescription().contains(QStringLiteral("(OSStatus -25308)")));
        }
        QVERIFY(f.hasFile());
        QVERIFY(f.hasItem());
        // Once the keychain answers again the request is still there.
        QVERIFY(f.store.load(f.vmID, f.bundle).has_value());
    }

    void discard()
    {
        LinuxCloudSetupStoreFixture f;
        // Discarding when nothing was saved must not throw.
        f.store.discard(f.vmID, f.bundle); // nothing there: nothing happens
        f.store.save(draft(), f.vmID, f.bundle);
        // A second fixture has its own UUID, so its item lives under another account and must
        // survive the discard below.
        LinuxCloudSetupStoreFixture other;
        other.putItem(ValidHash);
        f.store.discard(f.vmID, f.bundle);
        QVERIFY(!f.hasFile());
        QVERIFY(!f.hasItem());
        QVERIFY(!f.store.load(f.vmID, f.bundle));
        QVERIFY(other.hasItem());
    }
};

// The test class is declared in this .cpp file, so the moc output included next supplies its
// Q_OBJECT metadata.
HALVANE_TEST_MAIN(LinuxCloudSetupStoreTest)
#include "tst_linuxcloudsetupstore.moc"
