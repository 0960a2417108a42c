/*
 * Tests KeychainHelper against an in-memory backend that counts calls per operation and can be
 * made to fail the next call of an operation with a chosen status, then once against a real Secret
 * Service when one is reachable. Each test builds a fresh InMemoryKeychain, seeds it with legacy,
 * synchronizable or plain items, queues failures, and checks the status or result of save,
 * readResult, lookup and remove, and which copies remain. Failures queued for one operation are
 * used in order, so their sequence must match the order in which the helper issues those backend
 * calls.
 */
#include "core/logging/Logger.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "services/storage/keychain/SecretServiceKeychain.h"
#include "support/TestSupport.h"

#include <QUuid>

using namespace halvane;
using Item = InMemoryKeychain::Item;
using Operation = InMemoryKeychain::Operation;
using Keychain = KeychainBackend::Keychain;

namespace {

const QString KeychainService = KeychainHelper::GuestProvisioningService;
const QString KeychainAccount = QStringLiteral("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
// The explicit length of 21 keeps the embedded zero byte and the text after it, so the tests show
// the secret is handled as bytes rather than as a zero-terminated string.
const QByteArray Secret("correct horse\0battery", 21);

// Seeds a copy of the test account in the legacy keychain, not limited to this device; reading
// migrates it and saving replaces it.
Item legacyItem(const QByteArray &data)
{
    Item item{KeychainService, KeychainAccount, data};
    item.keychain = Keychain::legacy;
    item.accessibleAfterFirstUnlockThisDeviceOnly = false;
    return item;
}

// Seeds a synchronizable copy; a save must remove it, yet a read still finds it when it is the
// only copy.
Item synchronizedItem(const QByteArray &data)
{
    Item item{KeychainService, KeychainAccount, data};
    item.synchronizable = true;
    item.accessibleAfterFirstUnlockThisDeviceOnly = false;
    return item;
}

// The one copy a saved item must have.
bool isTheOnlyProperCopy(const QList<Item> &items, const QByteArray &data)
{
    // items holds every stored item across all services and accounts, so any stray copy, or
    // another account's item, also makes this false.
    return items.size() == 1 && items[0].keychain == Keychain::dataProtection && !items[0].synchronizable
           && items[0].accessibleAfterFirstUnlockThisDeviceOnly && items[0].data == data;
}

} // namespace

class KeychainTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void saveAddsThenUpdatesOneItem()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        QCOMPARE(keychain.save(KeychainService, KeychainAccount, Secret), KeychainStatus::success);
        QCOMPARE(items.callCount(Operation::add), 1);
        QVERIFY(isTheOnlyProperCopy(items.items(), Secret));

        // A second save must change the value in place: the add count stays at one.
        QCOMPARE(keychain.save(KeychainService, KeychainAccount, "new"), KeychainStatus::success);
        QCOMPARE(items.callCount(Operation::add), 1); // the update found it
        QVERIFY(isTheOnlyProperCopy(items.items(), "new"));
        // readResult returns a tagged result and read an optional, and both must see the updated
        // value.
        QCOMPARE(keychain.readResult(KeychainService, KeychainAccount), KeychainReadResult::found("new"));
        QCOMPARE(keychain.read(KeychainService, KeychainAccount), std::optional<QByteArray>("new"));

        // Another account is another item.
        QCOMPARE(keychain.save(KeychainService, QStringLiteral("other"), "x"), KeychainStatus::success);
        // Counting only this service and account shows that the save under "other" made its own
        // item and left this one alone.
        QCOMPARE(items.items(KeychainService, KeychainAccount).size(), 1);
    }

    // Only a synchronizable and a legacy copy exist at first; one save must leave just the new
    // data-protection item, so both older copies are deleted.
    void saveLeavesOnlyTheDataProtectionCopy()
    {
        InMemoryKeychain items;
        items.insertItem(synchronizedItem("from another Mac"));
        items.insertItem(legacyItem("from an earlier build"));
        KeychainHelper keychain(items);
        QCOMPARE(keychain.save(KeychainService, KeychainAccount, Secret), KeychainStatus::success);
        QVERIFY(isTheOnlyProperCopy(items.items(), Secret));
    }

    // Each row gives the operation to fail, its status and the expected add count. With only a
    // legacy item present, the update finds nothing and an add follows; when the update itself
    // fails, save stops with no add.
    void saveReturnsTheFailingStatusUnchanged_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<qint32>("status");
        QTest::addColumn<int>("adds");
        QTest::newRow("update fails") << Operation::update << KeychainStatus::interactionNotAllowed << 0;
        QTest::newRow("add finds a duplicate") << Operation::add << KeychainStatus::duplicateItem << 1;
        QTest::newRow("add fails") << Operation::add << KeychainStatus::notAvailable << 1;
    }
    void saveReturnsTheFailingStatusUnchanged()
    {
        QFETCH(Operation, operation);
        QFETCH(qint32, status);
        QFETCH(int, adds);
        InMemoryKeychain items;
        items.insertItem(legacyItem("old"));
        items.failNext(operation, status);
        KeychainHelper keychain(items);
        // The injected status comes back as is, and the single stored item shows the legacy copy
        // survives every failed save.
        QCOMPARE(keychain.save(KeychainService, KeychainAccount, Secret), status);
        QCOMPARE(items.callCount(Operation::add), adds);
        QCOMPARE(items.callCount(Operation::remove), 0); // no clean-up after a failure
        QCOMPARE(items.items().size(), 1);
    }

    void legacyItemsMigrateWhenRead()
    {
        InMemoryKeychain items;
        items.insertItem(legacyItem(Secret));
        KeychainHelper keychain(items);
        // Reading the legacy copy moves it: afterwards only the data-protection copy exists.
        QCOMPARE(keychain.readResult(KeychainService, KeychainAccount), KeychainReadResult::found(Secret));
        QVERIFY(isTheOnlyProperCopy(items.items(), Secret));
        // From now on the data-protection copy answers.
        QCOMPARE(keychain.lookup(KeychainService, KeychainAccount), KeychainLookup::found(Secret));
        // One add in total shows the later lookup found the migrated copy instead of migrating
        // again.
        QCOMPARE(items.callCount(Operation::add), 1);
    }

    void aFailedMigrationStillAnswersTheData()
    {
        InMemoryKeychain items;
        items.insertItem(legacyItem(Secret));
        // The migration's update is made to fail; the read still returns the data, and the legacy
        // item stays in place, neither moved nor deleted.
        items.failNext(Operation::update, KeychainStatus::notAvailable);
        KeychainHelper keychain(items);
        QCOMPARE(keychain.readResult(KeychainService, KeychainAccount), KeychainReadResult::found(Secret));
        QCOMPARE(items.items().size(), 1);
        QCOMPARE(items.items().first().keychain, Keychain::legacy);
    }

    void readAnswers_data()
    {
        QTest::addColumn<QList<Item>>("present");
        // Failures of the two reads: the data-protection one, then the legacy one.
        QTest::addColumn<QList<qint32>>("readFailures");
        QTest::addColumn<KeychainReadResult>("expectedRead");
        QTest::addColumn<KeychainLookup>("expectedLookup");

        // The item exists but its data cannot be read; both read forms report failed with the
        // locked status rather than not found.
        Item unreadable{KeychainService, KeychainAccount, Secret};
        unreadable.dataReadable = false;
        const qint32 locked = KeychainStatus::interactionNotAllowed;
        QTest::newRow("missing") << QList<Item>{} << QList<qint32>{} << KeychainReadResult::notFound()
                                 << KeychainLookup::notFound();
        QTest::newRow("exists but unreadable")
            << QList<Item>{unreadable} << QList<qint32>{} << KeychainReadResult::failed(locked)
            << KeychainLookup::failed(locked);
        QTest::newRow("synchronized copy only")
            << QList<Item>{synchronizedItem(Secret)} << QList<qint32>{} << KeychainReadResult::found(Secret)
            << KeychainLookup::found(Secret);
        // readResult reports the first read's failure, while lookup continues to its existence
        // check, finds nothing and reports notFound.
        QTest::newRow("read fails, item missing")
            << QList<Item>{} << QList<qint32>{KeychainStatus::authFailed}
            << KeychainReadResult::failed(KeychainStatus::authFailed) << KeychainLookup::notFound();
        // Only the status of the data-protection read is ever reported.
        QTest::newRow("legacy read fails")
            << QList<Item>{} << QList<qint32>{KeychainStatus::itemNotFound, KeychainStatus::notAvailable}
            << KeychainReadResult::notFound() << KeychainLookup::notFound();
    }
    void readAnswers()
    {
        QFETCH(QList<Item>, present);
        QFETCH(QList<qint32>, readFailures);
        QFETCH(KeychainReadResult, expectedRead);
        QFETCH(KeychainLookup, expectedLookup);

        // Each row runs twice, each time on a fresh keychain, so the queued failures apply equally
        // to readResult and to lookup and neither call uses up the other's failures.
        for (bool viaLookup : {false, true}) {
            InMemoryKeychain items;
            for (const Item &item : present)
                items.insertItem(item);
            for (qint32 status : readFailures)
                items.failNext(Operation::copyMatching, status);
            KeychainHelper keychain(items);
            if (viaLookup)
                QCOMPARE(keychain.lookup(KeychainService, KeychainAccount), expectedLookup);
            else
                QCOMPARE(keychain.readResult(KeychainService, KeychainAccount), expectedRead);
        }
    }

    void lookupReportsTheStatusOfTheExistenceCheck()
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        // Here lookup makes three copyMatching calls: both reads, then an existence check because
        // neither read returned data.
        items.failNext(Operation::copyMatching, KeychainStatus::notAvailable); // data-protection read
        items.failNext(Operation::copyMatching, KeychainStatus::itemNotFound); // legacy read
        items.failNext(Operation::copyMatching, KeychainStatus::notAvailable); // existence
        QCOMPARE(keychain.lookup(KeychainService, KeychainAccount), KeychainLookup::failed(KeychainStatus::notAvailable));
    }

    void deleteRemovesEveryCopyAndIsSilentWhenMissing()
    {
        InMemoryKeychain items;
        items.insertItem(Item{KeychainService, KeychainAccount, Secret});
        items.insertItem(synchronizedItem(Secret));
        items.insertItem(legacyItem(Secret));
        items.insertItem(Item{KeychainService, QStringLiteral("kept"), Secret});
        KeychainHelper keychain(items);
        // Deletes the plain, synchronizable and legacy copies of this account but keeps the item
        // under another account.
        keychain.remove(KeychainService, KeychainAccount);
        QCOMPARE(items.items().size(), 1);
        QCOMPARE(items.items().first().account, QStringLiteral("kept"));
        // A second remove with no copies left must not disturb anything; remove returns nothing,
        // so only the following read is checked.
        keychain.remove(KeychainService, KeychainAccount);
        QCOMPARE(keychain.readResult(KeychainService, KeychainAccount), KeychainReadResult::notFound());
    }

    void secretServiceRoundTrip()
    {
        if (!SecretServiceKeychain::isServiceReachable())
            QSKIP("No Secret Service (org.freedesktop.secrets) on a session bus; the real keychain "
                  "is not tested here.");
        SecretServiceKeychain backend(std::chrono::seconds(20));
        KeychainHelper keychain(backend);
        // A random UUID suffix gives each run its own service name, so leftovers from an earlier
        // run cannot make the first read find an item.
        const QString service = QStringLiteral("com.halvane.tests.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        LogCapture capture;

        // Called on the GUI thread: the answer must come without this thread's event loop.
        QCOMPARE(keychain.readResult(service, KeychainAccount), KeychainReadResult::notFound());
        QCOMPARE(keychain.save(service, KeychainAccount, Secret), KeychainStatus::success);
        QCOMPARE(keychain.readResult(service, KeychainAccount), KeychainReadResult::found(Secret));
        QCOMPARE(keychain.save(service, KeychainAccount, "second"), KeychainStatus::success);
        QCOMPARE(keychain.lookup(service, KeychainAccount), KeychainLookup::found("second"));
        // Calling add on the backend directly, bypassing the helper, must report duplicateItem
        // when the item already exists.
        QCOMPARE(backend.add(KeychainBackend::Query{service, KeychainAccount}, "x"), KeychainStatus::duplicateItem);
        keychain.remove(service, KeychainAccount);
        QCOMPARE(keychain.lookup(service, KeychainAccount), KeychainLookup::notFound());
        keychain.remove(service, KeychainAccount);

        // Neither "horse", part of the first secret, nor "second" may appear in any captured log
        // message, so no secret value reaches the log.
        for (const LogEntry &entry : capture.entries())
            QVERIFY(!entry.message.contains(QStringLiteral("horse")) && !entry.message.contains(QStringLiteral("second")));
    }
};

// The moc include after this line is needed because KeychainTest declares Q_OBJECT inside this
// .cpp file.
HALVANE_TEST_MAIN(KeychainTest)
#include "tst_keychain.moc"
