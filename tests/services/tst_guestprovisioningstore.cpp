/*
 * Tests GuestProvisioningStore, which splits a guest account request between a keychain item
 * holding the password and provisioning.json in the VM bundle holding the rest. Each test builds
 * an InMemoryKeychain, wraps it in KeychainHelper (sometimes also in test::PlainKeychain) and
 * passes that to the store. It then checks both halves after save, load and discard. The cases
 * cover a clean round trip, requests with no matching password, files that do not decode, keychain
 * reads that fail, and saves that fail partway.
 */
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/PlainKeychain.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace halvane;
using Item = InMemoryKeychain::Item;
using Operation = InMemoryKeychain::Operation;
using OptionalProvisioning = std::optional<MacGuestProvisioning>;

namespace {

// The ID the store gets in most cases. Account below is the same UUID in upper case without
// braces, and the tests look up the saved keychain item under that name.
const QUuid VM = QUuid::fromString(QStringLiteral("{6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f}"));
// A second VM ID that never gets a keychain item; it plays the ID of a copied bundle.
const QUuid Clone = QUuid::fromString(QStringLiteral("{0b9e8d7c-6b5a-4f3e-9d2c-1b0a9f8e7d6c}"));
const QString Account = QStringLiteral("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
// The tests query keychain items and captured log lines by these exact strings, so the store has
// to use the same service name and log category.
const QString GuestProvisioningStoreService = QStringLiteral("com.halvane.guest-provisioning");
const QString GuestProvisioningStoreCategory = QStringLiteral("GuestProvisioningStore");
// Expected exactly once in the log each time load drops a request because no password belongs to
// it.
const QString DroppedLine = QStringLiteral("Dropped a provisioning request that has no password (cloned or restored VM)");

// The password mixes non-ASCII letters and digits, so roundTrip can check that it is stored as
// UTF-8 and that its digits never reach the request file.
const MacProvisioningDraft Draft{{QStringLiteral("Ada Lovelace"), QStringLiteral("ada"), true, false},
                                 QStringLiteral("Pässwörd 123")};
// What load must return for Draft: the same request together with the same password.
const MacGuestProvisioning Pending{Draft.request, Draft.password};

} // namespace

class GuestProvisioningStoreTest : public QObject
{
    Q_OBJECT

private:
    // Holds every bundle of this test object. m_next numbers the folders VM1.halvane, VM2.halvane
    // and so on, so each makeBundle call gets a new folder that already exists.
    QTemporaryDir m_root;
    int m_next = 0;

    VMBundle makeBundle()
    {
        const QString path = m_root.filePath(QStringLiteral("VM%1.halvane").arg(++m_next));
        QDir().mkpath(path);
        return VMBundle(path);
    }

    // The file inside the bundle where the store keeps the non-secret part of the request.
    static QString requestFile(const VMBundle &bundle) { return bundle.filePath(QStringLiteral("provisioning.json")); }

private Q_SLOTS:
    void roundTrip()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        GuestProvisioningStore store(keychain);
        const VMBundle bundle = makeBundle();
        store.save(Draft, VM, bundle);
        QCOMPARE(store.load(VM, bundle), OptionalProvisioning(Pending));

        // Exactly one item exists under the service and the VM's account, holding the UTF-8 bytes
        // of the password.
        const QList<Item> saved = items.items(GuestProvisioningStoreService, Account);
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.first().data, Draft.password.toUtf8());
        const QByteArray file = files::read(requestFile(bundle));
        // The request file must not hold the password's digits, and it is written as a single line
        // of JSON.
        QVERIFY(!file.contains("123"));
        QVERIFY(!file.contains('\n'));
        const JsonObject object = *parseJson(file).object();
        // Four keys: fullName, username and the two flags; no password key.
        QCOMPARE(object.size(), size_t(4));
        QCOMPARE(object.at(QStringLiteral("fullName")).toString(), std::optional<QString>(QStringLiteral("Ada Lovelace")));
        QCOMPARE(object.at(QStringLiteral("username")).toString(), std::optional<QString>(QStringLiteral("ada")));

        // discard removes both the file and the keychain item. After that, load finds nothing, and
        // a second discard on the emptied bundle must not throw.
        store.discard(VM, bundle);
        QVERIFY(!QFile::exists(requestFile(bundle)));
        QVERIFY(items.items().isEmpty());
        QCOMPARE(store.load(VM, bundle), OptionalProvisioning());
        store.discard(VM, bundle); // nothing left: harmless
    }

    // statusReading picks KeychainHelper itself or test::PlainKeychain wrapped around it. notUtf8
    // replaces the stored password with bytes that are not valid UTF-8, instead of copying the
    // bundle.
    void orphanedRequestsAreDropped_data()
    {
        QTest::addColumn<bool>("statusReading");
        QTest::addColumn<bool>("notUtf8");
        QTest::newRow("copied bundle") << true << false;
        QTest::newRow("copied bundle, plain keychain") << false << false;
        QTest::newRow("password that is not UTF-8") << true << true;
    }

    void orphanedRequestsAreDropped()
    {
        QFETCH(bool, statusReading);
        QFETCH(bool, notUtf8);
        InMemoryKeychain items;
        KeychainHelper helper(items);
        test::PlainKeychain plain(helper);
        // The static_cast gives both branches of the conditional the common KeychainStoreProtocol
        // type, so either keychain can be handed to the store.
        KeychainStoreProtocol &keychain = statusReading ? static_cast<KeychainStoreProtocol &>(helper) : plain;
        GuestProvisioningStore store(keychain);
        const VMBundle original = makeBundle();
        store.save(Draft, VM, original);
        VMBundle asked = original;
        QUuid id = VM;
        if (notUtf8) {
            // Overwrites the saved item through the helper, where 0 is the success status. The
            // request stays in the original bundle and is asked for under VM.
            QCOMPARE(helper.save(GuestProvisioningStoreService, Account, QByteArray("\xff\xfe", 2)), 0);
        } else {
            // Copying provisioning.json into a fresh bundle and asking under Clone gives a request
            // whose password sits under a different account.
            asked = makeBundle();
            id = Clone;
            QVERIFY(QFile::copy(requestFile(original), requestFile(asked)));
        }
        LogCapture capture;
        // In every row load returns nothing, deletes the request file of the bundle it was asked
        // about and logs DroppedLine exactly once.
        QCOMPARE(store.load(id, asked), OptionalProvisioning());
        QVERIFY(!QFile::exists(requestFile(asked)));
        QCOMPARE(capture.messages(GuestProvisioningStoreCategory), QStringList{DroppedLine});
        // Dropping the copy must leave the original request and its password loadable.
        if (!notUtf8)
            QCOMPARE(store.load(VM, original), OptionalProvisioning(Pending));
    }

    // Each row is a file that must not decode: cut-off JSON, a missing key, and a flag given as a
    // number instead of a bool.
    void undecodableFileIsKept_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("not JSON") << QByteArray("{\"fullName\":");
        QTest::newRow("missing enablesRemoteLogin")
            << QByteArray(R"({"fullName":"A","username":"a","logsInAutomatically":true})");
        QTest::newRow("flag of the wrong type")
            << QByteArray(R"({"fullName":"A","username":"a","logsInAutomatically":1,"enablesRemoteLogin":true})");
    }

    void undecodableFileIsKept()
    {
        QFETCH(QByteArray, contents);
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        GuestProvisioningStore store(keychain);
        const VMBundle bundle = makeBundle();
        // A valid password is present, so only the file's contents decide the outcome.
        QCOMPARE(keychain.save(GuestProvisioningStoreService, Account, "pw"), 0);
        files::writeInPlace(requestFile(bundle), contents);
        // load returns nothing for a bad file.
        QCOMPARE(store.load(VM, bundle), OptionalProvisioning());
        // The bad file is left byte for byte as it was.
        QCOMPARE(files::read(requestFile(bundle)), contents);
        // The keychain item is kept as well.
        QCOMPARE(items.items(GuestProvisioningStoreService, Account).size(), 1);

        // Unknown keys are ignored.
        files::writeInPlace(requestFile(bundle), R"({"fullName":"A","username":"a","logsInAutomatically":false,)"
                                                 R"("enablesRemoteLogin":true,"future":1})");
        // The password comes from the "pw" item saved above, while the flags follow the file.
        QCOMPARE(store.load(VM, bundle),
                 OptionalProvisioning(MacGuestProvisioning{{QStringLiteral("A"), QStringLiteral("a"), false, true},
                                                           QStringLiteral("pw")}));
    }

    // A locked keyring must not cost the account setup, whatever the keychain can tell.
    void unreadableKeychainKeepsTheRequest_data()
    {
        // Rows: an item that exists but is locked, and a keychain service that fails with
        // notAvailable, tried once through KeychainHelper and once through PlainKeychain.
        QTest::addColumn<bool>("statusReading");
        QTest::addColumn<bool>("itemLocked");
        QTest::newRow("locked item") << true << true;
        QTest::newRow("no keychain service") << true << false;
        QTest::newRow("no keychain service, plain keychain") << false << false;
    }

    void unreadableKeychainKeepsTheRequest()
    {
        QFETCH(bool, statusReading);
        QFETCH(bool, itemLocked);
        InMemoryKeychain items;
        KeychainHelper helper(items);
        test::PlainKeychain plain(helper);
        KeychainStoreProtocol &keychain = statusReading ? static_cast<KeychainStoreProtocol &>(helper) : plain;
        GuestProvisioningStore store(keychain);
        const VMBundle bundle = makeBundle();
        store.save(Draft, VM, bundle);
        if (itemLocked) {
            // Swaps the saved item for one with the same service and account whose data cannot be
            // read.
            items.remove({GuestProvisioningStoreService, Account, KeychainBackend::Synchronizable::any});
            Item locked{GuestProvisioningStoreService, Account, "secret"};
            locked.dataReadable = false;
            items.insertItem(locked);
        } else {
            // Only the next copyMatching fails, so a later load reaches the keychain normally.
            items.failNext(Operation::copyMatching, KeychainStatus::notAvailable);
        }
        LogCapture capture;
        QCOMPARE(store.load(VM, bundle), OptionalProvisioning());
        // The request file must survive a failed read.
        QVERIFY(QFile::exists(requestFile(bundle)));
        const QStringList lines = capture.messages(GuestProvisioningStoreCategory);
        QCOMPARE(lines.size(), 1);
        // Only the prefix of the status number is pinned, so both failure kinds match the same
        // check.
        QVERIFY2(lines.first().startsWith(QStringLiteral("Could not read the provisioning password from the keyring (OSStatus -25")),
                 qPrintable(lines.first()));
        QVERIFY(lines.first().endsWith(QStringLiteral("); keeping the request")));
        // Because the failure was one-shot, a retry returns the full request. The locked item
        // stays locked, so that row has no retry.
        if (!itemLocked)
            QCOMPARE(store.load(VM, bundle), OptionalProvisioning(Pending));
    }

    void failedSavesLeaveNothing()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        GuestProvisioningStore store(keychain);
        const VMBundle bundle = makeBundle();
        // The keychain write fails first, so save has to throw before any request file exists.
        items.failNext(Operation::update, KeychainStatus::interactionNotAllowed);
        try {
            store.save(Draft, VM, bundle);
            QFAIL("a keychain refusal was not reported");
        } catch (const HalvaneError &error) {
            // The failure is reported as vmCreationFailed, with the keychain status number in the
            // text.
            QCOMPARE(error.kind(), HalvaneError::Kind::vmCreationFailed);
            QCOMPARE(error.text(), QStringLiteral("Could not save the account password to the keyring (OSStatus -25308)."));
        }
        QVERIFY(!QFile::exists(requestFile(bundle)));

        // The bundle folder is gone: the file cannot be written, and the password goes again.
        const VMBundle missing(m_root.filePath(QStringLiteral("never-made")));
        bool threw = false;
        try {
            store.save(Draft, VM, missing);
        } catch (const Error &) {
            threw = true;
        }
        // Any Error counts here; only the throw and its effect on the keychain are checked.
        QVERIFY(threw);
        // The password written before the file write failed has been removed again, leaving the
        // keychain empty.
        QVERIFY(items.items().isEmpty());
    }
};

HALVANE_TEST_MAIN(GuestProvisioningStoreTest)
#include "tst_guestprovisioningstore.moc"
