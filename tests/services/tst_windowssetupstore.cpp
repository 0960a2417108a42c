/*
 * Checks how WindowsSetupStore splits a Windows setup draft between a JSON file in the VM bundle
 * and a keychain item keyed by the VM's id, and how save, load and discard keep the two halves
 * consistent. Each test builds its own in-memory keychain behind a KeychainHelper, plus a fresh
 * owner-only bundle folder, so no state carries between tests. Save stores the password before
 * writing the file and removes it again if the file cannot be written. Load validates the file
 * before asking the keychain; it drops a file whose password is missing or undecodable, keeps one
 * it cannot decode or whose values it refuses, and throws when the keychain cannot be read.
 * Discard removes both halves and tolerates either one being absent.
 */
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "services/provisioning/WindowsSetupStore.h"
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

namespace {

// Two ids, so a copied bundle can be loaded under a VM other than the one that saved it.
const QUuid WindowsSetupStoreVM = QUuid::fromString(QStringLiteral("{6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f}"));
const QUuid WindowsSetupStoreClone = QUuid::fromString(QStringLiteral("{0b9e8d7c-6b5a-4f3e-9d2c-1b0a9f8e7d6c}"));
// The keychain account is the first id in upper case without braces; tests inspect items through
// this account directly.
const QString WindowsSetupStoreAccount = QStringLiteral("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
// The keychain service the items are saved under; the next constant is the log category the store
// writes to.
const QString WindowsSetupStoreService = QStringLiteral("com.halvane.windows-setup");
const QString WindowsSetupStoreCategory = QStringLiteral("WindowsSetupStore");

// Fills every request field, so a saved file has five keys. The password mixes non-ASCII letters
// with markup characters, and these must round-trip through the keychain unchanged.
WindowsSetupDraft fullDraft()
{
    WindowsSetupRequest request;
    request.username = QStringLiteral("Ada");
    request.editionIndex = 6;
    request.language = QStringLiteral("de-DE");
    request.computerName = QStringLiteral("ADA-PC");
    request.logsInAutomatically = true;
    return {request, QStringLiteral("Pässwörd <&> 123")};
}

} // namespace

class WindowsSetupStoreTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    // Numbers the bundle folders, so each makeBundle call within a test gets a new one.
    int m_next = 0;

    // A fresh bundle folder as WindowsSetupStoreVM creation makes it (owner-only).
    VMBundle makeBundle()
    {
        const QString path = m_root.filePath(QStringLiteral("VM%1.halvane").arg(++m_next));
        QDir().mkpath(path);
        // Owner-only permissions; roundTrip checks that the written file grants nothing to group
        // or others either.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return VMBundle(path);
    }

    // Where the store keeps the non-secret half inside a bundle.
    static QString setupFile(const VMBundle &bundle) { return bundle.filePath(QStringLiteral("windows-setup.json")); }

private Q_SLOTS:
    void roundTrip()
    {
        // InMemoryKeychain holds the items and counts calls, and the helper wraps it as the
        // store's keychain.
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();

        store.save(fullDraft(), WindowsSetupStoreVM, bundle);
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), fullDraft());

        // The secret lives only in the keychain, under the upper-case identifier.
        const QList<Item> saved = items.items(WindowsSetupStoreService, WindowsSetupStoreAccount);
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.first().data, fullDraft().password.toUtf8());
        // The file must not contain the password's digits, must be one line, and must have no
        // group or other permission bits (0x0077 masks those bits in Qt's permission flags).
        const QByteArray file = files::read(setupFile(bundle));
        QVERIFY(!file.contains("123"));
        QVERIFY(!file.contains('\n'));
        QCOMPARE(QFile::permissions(setupFile(bundle)) & 0x0077, QFileDevice::Permissions());
        // Five keys, one for each request field of fullDraft.
        QCOMPARE(parseJson(file).object()->size(), size_t(5));

        // Saving again replaces both halves.
        WindowsSetupDraft changed = fullDraft();
        changed.request.username = QStringLiteral("Grace");
        changed.password = QStringLiteral("second");
        store.save(changed, WindowsSetupStoreVM, bundle);
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), changed);
        // Still a single item, because saving again replaces the keychain entry instead of adding
        // a second one.
        QCOMPARE(items.items(WindowsSetupStoreService, WindowsSetupStoreAccount).size(), 1);
    }

    void optionalFieldsStayAbsent()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();
        // Only the user name, the login flag and the password are set. The empty fields in between
        // must not appear in the file at all.
        const WindowsSetupDraft minimal{{QStringLiteral("Ada"), {}, {}, {}, false}, QStringLiteral("pw")};

        store.save(minimal, WindowsSetupStoreVM, bundle);
        const JsonObject object = *parseJson(files::read(setupFile(bundle))).object();
        QCOMPARE(object.size(), size_t(2));
        QVERIFY(object.contains(QStringLiteral("username")) && object.contains(QStringLiteral("logsInAutomatically")));
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), minimal);
    }

    void copiedBundleDropsItsOrphanedRequest()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle original = makeBundle();
        const VMBundle copy = makeBundle();
        store.save(fullDraft(), WindowsSetupStoreVM, original);
        // Copying only the file mimics a cloned or restored bundle: the keychain has no item under
        // the clone's account.
        QVERIFY(QFile::copy(setupFile(original), setupFile(copy)));
        LogCapture capture;

        // A request without a password cannot be used, so load deletes the file and logs why,
        // once.
        QCOMPARE(store.load(WindowsSetupStoreClone, copy), std::nullopt);
        QVERIFY(!QFile::exists(setupFile(copy)));
        QCOMPARE(capture.messages(WindowsSetupStoreCategory),
                 QStringList{QStringLiteral("Dropped a Windows setup request that has no password (cloned or restored VM)")});
        // The first WindowsSetupStoreVM keeps its setup.
        QCOMPARE(store.load(WindowsSetupStoreVM, original), fullDraft());
    }

    void passwordThatIsNotUtf8IsDropped()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();
        store.save(fullDraft(), WindowsSetupStoreVM, bundle);
        // Overwrites the saved password with bytes that are not valid UTF-8. A status of 0 means
        // the helper accepted them.
        QCOMPARE(keychain.save(WindowsSetupStoreService, WindowsSetupStoreAccount, QByteArray("\xff\xfe", 2)), 0);

        // An undecodable password is treated like a missing one, so the file is removed.
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), std::nullopt);
        QVERIFY(!QFile::exists(setupFile(bundle)));
    }

    // Values the setup form refuses, found in a damaged bundle, never reach an answer file;
    // the request and the password stay where they are.
    void refusedValuesAreKeptButNotUsed_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::newRow("control character in the password") << "Ada" << QStringLiteral("pass\u0001word");
        QTest::newRow("U+FFFF in the password") << "Ada" << QStringLiteral("pass\uffffword");
        QTest::newRow("markup in the user name") << "<Ada>" << "secret";
    }

    void refusedValuesAreKeptButNotUsed()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();
        WindowsSetupDraft draft = fullDraft();
        draft.request.username = username;
        draft.password = password;
        // Save accepts these values, so only load is refusing them here.
        store.save(draft, WindowsSetupStoreVM, bundle);
        const QByteArray stored = files::read(setupFile(bundle));

        // Load gives nothing, yet it changes neither the file nor the keychain item, so the
        // request stays as it was.
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), std::nullopt);
        QCOMPARE(files::read(setupFile(bundle)), stored);
        QCOMPARE(items.items(WindowsSetupStoreService, WindowsSetupStoreAccount).size(), 1);
    }

    void undecodableFileIsKept_data()
    {
        QTest::addColumn<QByteArray>("contents");
        // A broken document, a missing required key, a wrong value type and an array instead of an
        // object must all be refused before the keychain is read.
        QTest::newRow("not JSON") << QByteArray("{\"username\": \"Ada\",");
        QTest::newRow("missing logsInAutomatically") << QByteArray("{\"username\":\"Ada\"}");
        QTest::newRow("username of the wrong type") << QByteArray("{\"username\":7,\"logsInAutomatically\":true}");
        QTest::newRow("an array") << QByteArray("[]");
    }

    void undecodableFileIsKept()
    {
        QFETCH(QByteArray, contents);
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();
        // A valid password is stored, so any refusal below comes from the file alone.
        QCOMPARE(keychain.save(WindowsSetupStoreService, WindowsSetupStoreAccount, "pw"), 0);
        files::writeInPlace(setupFile(bundle), contents);
        // Keychain reads are counted before load, so the later comparison proves load made no
        // lookup.
        const int reads = items.callCount(Operation::copyMatching);

        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), std::nullopt);
        QCOMPARE(files::read(setupFile(bundle)), contents);
        QCOMPARE(items.callCount(Operation::copyMatching), reads); // the keychain is not asked
        QCOMPARE(items.items(WindowsSetupStoreService, WindowsSetupStoreAccount).size(), 1);
    }

    void missingOrOversizedFileGivesNothing()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();
        QCOMPARE(keychain.save(WindowsSetupStoreService, WindowsSetupStoreAccount, "pw"), 0);
        // With no file at all, load gives nothing even though a password is stored.
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), std::nullopt);

        // One byte over the limit is refused on size alone, and unlike a dropped request the file
        // stays on disk.
        files::writeInPlace(setupFile(bundle), QByteArray(WindowsSetupStore::MaximumFileSize + 1, ' '));
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), std::nullopt);
        QVERIFY(QFile::exists(setupFile(bundle)));
        QCOMPARE(items.items(WindowsSetupStoreService, WindowsSetupStoreAccount).size(), 1);
    }

    // A keyring that is locked, or a Secret WindowsSetupStoreService that is not running yet, must not cost
    // the pending setup.
    void unreadableKeychainKeepsTheRequest_data()
    {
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
        // statusReading chooses between the helper itself and PlainKeychain wrapped around the
        // same helper; every row must end the same way.
        KeychainStoreProtocol &keychain = statusReading ? static_cast<KeychainStoreProtocol &>(helper) : plain;
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();
        store.save(fullDraft(), WindowsSetupStoreVM, bundle);
        // A locked item stays unreadable, while the other rows fail only the next lookup, so a
        // second load can succeed there.
        if (itemLocked) {
            // Replaces the saved item with one whose data cannot be read.
            items.remove({WindowsSetupStoreService, WindowsSetupStoreAccount, KeychainBackend::Synchronizable::any});
            Item locked{WindowsSetupStoreService, WindowsSetupStoreAccount, "secret"};
            locked.dataReadable = false;
            items.insertItem(locked);
        } else {
            items.failNext(Operation::copyMatching, KeychainStatus::notAvailable);
        }
        LogCapture capture;

        // The start has to stop with a startup error that tells the user to unlock the keyring,
        // and the file must survive for the next attempt.
        try {
            store.load(WindowsSetupStoreVM, bundle);
            QFAIL("a locked keychain let the start go on without the answer file");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmStartupFailed);
            QVERIFY(error.text().endsWith("Unlock the keyring and start the VM again."));
        }
        QVERIFY(QFile::exists(setupFile(bundle)));
        // Exactly one log line, and it carries the keychain status code.
        const QStringList lines = capture.messages(WindowsSetupStoreCategory);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("Could not read the Windows setup password from the keyring (OSStatus -25")),
                 qPrintable(lines.first()));
        QVERIFY(lines.first().endsWith(QStringLiteral("); keeping the request")));

        // The locked item never becomes readable, so only the other rows retry.
        if (itemLocked)
            return;
        // Once the keychain answers again, the setup is there.
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), fullDraft());
    }

    void failedSecretSaveWritesNoFile()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();
        // The first update call fails. Because the secret is stored before the file, save reports
        // a creation failure and leaves nothing behind.
        items.failNext(Operation::update, KeychainStatus::interactionNotAllowed);
        try {
            store.save(fullDraft(), WindowsSetupStoreVM, bundle);
            QFAIL("a keychain refusal was not reported");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::vmCreationFailed);
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("Failed to create VM: Could not save the account password to the keyring "
                                    "(OSStatus -25308)."));
        }
        QVERIFY(!QFile::exists(setupFile(bundle)));
        // Not even a temporary or hidden file remains in the bundle.
        QVERIFY(QDir(bundle.directoryPath()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QVERIFY(items.items().isEmpty());
    }

    void failedFileWriteRemovesTheSecret()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        // This folder is never created, so writing the file fails after the password has been
        // stored.
        const VMBundle gone(m_root.filePath(QStringLiteral("never-made.halvane")));
        QVERIFY_THROWS_EXCEPTION(FileError, store.save(fullDraft(), WindowsSetupStoreVM, gone));
        QCOMPARE(items.callCount(Operation::add), 1); // it was stored, then removed again
        QVERIFY(items.items().isEmpty());
    }

    void discardRemovesBothHalvesAndIsHarmlessTwice()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        WindowsSetupStore store(keychain);
        const VMBundle bundle = makeBundle();
        const VMBundle other = makeBundle();
        store.save(fullDraft(), WindowsSetupStoreVM, bundle);
        store.save(fullDraft(), WindowsSetupStoreClone, other);

        // Discard clears this VM's file and keychain item only, and the clone's halves remain for
        // the final load.
        store.discard(WindowsSetupStoreVM, bundle);
        QVERIFY(!QFile::exists(setupFile(bundle)));
        QVERIFY(items.items(WindowsSetupStoreService, WindowsSetupStoreAccount).isEmpty());
        // Discarding again, or discarding a VM that never saved anything, must not throw.
        store.discard(WindowsSetupStoreVM, bundle);
        store.discard(QUuid::createUuid(), makeBundle());
        QCOMPARE(store.load(WindowsSetupStoreVM, bundle), std::nullopt);
        QCOMPARE(store.load(WindowsSetupStoreClone, other), fullDraft());
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
HALVANE_TEST_MAIN(WindowsSetupStoreTest)
#include "tst_windowssetupstore.moc"
