/*
 * Tests SidebarSortOrders' key conversions and SidebarListing. SidebarListing takes VM records, a
 * stored sort key, an optional tag and a search string, and yields sorted, filtered, favorite and
 * other lists plus the set of tags in use. SortFixture creates VMRecords whose model context is a
 * plain QObject, and SidebarListing treats such records as live. Clearing a record's context makes
 * it count as deleted, so it drops out of every list and out of the tags. Results are compared as
 * name lists; sortedNames adds the notes so records with equal names can be told apart.
 */
#include "models/VMRecord.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"
#include "viewmodels/SidebarSortOrder.h"

#include <QTest>

using namespace halvane;

namespace {

// Records that belong to a stand-in store, so the sidebar takes them as live.
class SortFixture
{
public:
    // Creates a stopped Linux record by default; vms keeps records in creation order, which is the
    // input order the listing falls back on for ties.
    std::shared_ptr<VMRecord> add(const QString &name, VMStatus status = VMStatus::stopped,
                                  VMOSType os = VMOSType::linux, std::optional<QDateTime> launched = std::nullopt)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.status = status;
        fields.osType = os;
        fields.lastLaunchedAt = launched;
        auto vm = std::make_shared<VMRecord>(fields);
        vm->setModelContext(&store);
        vms.append(vm);
        return vm;
    }

    // Only its address is used, as the context that marks records live; declared before vms, so it
    // is destroyed after the records that point at it.
    QObject store;
    QList<std::shared_ptr<VMRecord>> vms;
};

// Renders each record as its name plus "#notes" when notes exist, e.g. "Twin#first", so twins with
// the same name stay distinguishable.
QStringList sortedNames(const QList<std::shared_ptr<VMRecord>> &vms)
{
    QStringList names;
    for (const auto &vm : vms)
        names.append(vm->name() + (vm->notes() ? u'#' + *vm->notes() : QString()));
    return names;
}

// Plain names, for lists where no two records share a name.
QStringList listedNames(const QList<std::shared_ptr<VMRecord>> &vms)
{
    QStringList names;
    for (const auto &vm : vms)
        names.append(vm->name());
    return names;
}

// Fixed reference time: last-launched values are offsets from it, so recency ordering never
// depends on the clock.
const QDateTime sortNow(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

} // namespace

class TestSidebarSortOrder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rawValues()
    {
        // allCases also fixes the order in which the sort choices are listed.
        QCOMPARE(SidebarSortOrders::allCases(),
                 (QList<SidebarSortOrder>{SidebarSortOrder::name, SidebarSortOrder::status,
                                          SidebarSortOrder::recentlyUsed, SidebarSortOrder::system}));
        QCOMPARE(SidebarSortOrders::fromRawValue(QStringLiteral("recentlyUsed")),
                 std::optional(SidebarSortOrder::recentlyUsed));
        QCOMPARE(SidebarSortOrders::title(SidebarSortOrder::system), QStringLiteral("Guest System"));
        // A wrongly capitalized key, an empty string, a lowercased key and an unknown word are all
        // rejected by fromRawValue; fromStoredKey turns each of them into the name order.
        for (const QString &stored : {QStringLiteral("Status"), QString(), QStringLiteral("recentlyused"),
                                      QStringLiteral("size")}) {
            QCOMPARE(SidebarSortOrders::fromRawValue(stored), std::nullopt);
            QCOMPARE(SidebarSortOrders::fromStoredKey(stored), SidebarSortOrder::name);
        }
    }

    // Ties keep the input order; names compare the way a file browser orders them.
    void orders_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("expected");
        // Name order ignores case and reads digit runs as numbers: "alpine" precedes "Twin", and
        // "VM 2" precedes "VM 10".
        QTest::newRow("name") << QStringLiteral("name")
                              << QStringList{"alpine", "Twin#first", "twin#second", "VM 2", "VM 10", "Win", "Zed"};
        // Within one status group the records fall back to name order: VM 10 precedes Zed although
        // Zed was added first.
        QTest::newRow("status") << QStringLiteral("status")
                                << QStringList{"VM 10", "Zed", "alpine", "Twin#first", "twin#second", "VM 2", "Win"};
        // Records never launched come last, in name order among themselves.
        QTest::newRow("recentlyUsed") << QStringLiteral("recentlyUsed")
                                      << QStringList{"VM 10", "Zed", "alpine", "Twin#first", "twin#second", "VM 2", "Win"};
        // Inside the Linux group the names are in name order again, so the system key only groups
        // and never reorders by launch or status.
        QTest::newRow("system") << QStringLiteral("system")
                                << QStringList{"alpine", "Twin#first", "twin#second", "VM 2", "Zed", "VM 10", "Win"};
        // A key that differs only in case is unknown and falls back to name order.
        QTest::newRow("unknown key") << QStringLiteral("Name")
                                     << QStringList{"alpine", "Twin#first", "twin#second", "VM 2", "VM 10", "Win", "Zed"};
    }

    void orders()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, expected);
        SortFixture f;
        // status: Zed starting and VM 10 running share the first group; paused; error; stopped.
        // recentlyUsed: VM 10 yesterday, Zed last week, alpine a month ago, the rest never.
        // system: Linux, then macOS (VM 10), then Windows (Win).
        f.add(QStringLiteral("Zed"), VMStatus::starting, VMOSType::linux, sortNow.addDays(-7));
        f.add(QStringLiteral("Win"), VMStatus::stopped, VMOSType::windows);
        // Notes serve only as labels that tell the two twins apart in the expected lists.
        f.add(QStringLiteral("twin"), VMStatus::error, VMOSType::linux)->setNotes(QStringLiteral("first"));
        f.add(QStringLiteral("VM 2"), VMStatus::stopped, VMOSType::linux);
        f.add(QStringLiteral("VM 10"), VMStatus::running, VMOSType::macOS, sortNow.addDays(-1));
        f.add(QStringLiteral("alpine"), VMStatus::paused, VMOSType::linux, sortNow.addDays(-30));
        f.add(QStringLiteral("Twin"), VMStatus::error, VMOSType::linux)->setNotes(QStringLiteral("second"));
        // "twin" and "Twin" are one name to the comparison; their input order decides.
        f.vms[2]->setName(QStringLiteral("Twin"));
        f.vms[6]->setName(QStringLiteral("twin"));

        // No tag and an empty search, so only the sort key affects the result.
        const SidebarListing listing{f.vms, key, std::nullopt, QString()};
        QCOMPARE(sortedNames(listing.filteredVMs()), expected);
        QCOMPARE(f.vms.size(), 7); // the input is not changed
        // The fixture's list keeps its creation order, so sorting works on its own list.
        QCOMPARE(f.vms.first()->name(), QStringLiteral("Zed"));
    }

    void filters_data()
    {
        // Columns: the selected tag (none when empty), the search text, and the expected favorite
        // and other names, both in name order.
        QTest::addColumn<std::optional<QString>>("tag");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("favorites");
        QTest::addColumn<QStringList>("others");
        QTest::newRow("nothing") << std::optional<QString>() << QString()
                                 << QStringList{"Build Box"} << QStringList{"café", "Kiosk", "Lab"};
        // The deleted "Gone Box" also carries "Work" but must not appear.
        QTest::newRow("tag") << std::optional(QStringLiteral("Work")) << QString()
                             << QStringList{"Build Box"} << QStringList{"Lab"};
        // Tag matching respects case: only Lab's "Kiosk" matches, not the Kiosk record's "kiosk"
        // tag.
        QTest::newRow("tag in other case") << std::optional(QStringLiteral("Kiosk")) << QString()
                                           << QStringList{} << QStringList{"Lab"};
        // No live record carries "Gone", so the leftover selection is ignored rather than hiding
        // everything.
        QTest::newRow("stale tag filters nothing") << std::optional(QStringLiteral("Gone")) << QString()
                                                   << QStringList{"Build Box"} << QStringList{"café", "Kiosk", "Lab"};
        QTest::newRow("search ignores case in tags") << std::optional<QString>() << QStringLiteral("WORK")
                                                     << QStringList{"Build Box"} << QStringList{"Lab"};
        // Matches the notes "Runs the Printer queue"; record names are not the only text searched.
        QTest::newRow("search ignores case in notes") << std::optional<QString>() << QStringLiteral("printer")
                                                      << QStringList{} << QStringList{"Kiosk"};
        // Accents are significant: "cafe" does not match "café", while the uppercased "CAFÉ" does.
        QTest::newRow("accents count") << std::optional<QString>() << QStringLiteral("cafe")
                                       << QStringList{} << QStringList{};
        QTest::newRow("accented search") << std::optional<QString>() << QStringLiteral("CAFÉ")
                                         << QStringList{} << QStringList{"café"};
        // A lone space is not ignored; it matches the records whose name or notes contain a space.
        QTest::newRow("one blank") << std::optional<QString>() << QStringLiteral(" ")
                                   << QStringList{"Build Box"} << QStringList{"Kiosk"};
        QTest::newRow("tag and search") << std::optional(QStringLiteral("Work")) << QStringLiteral("lab")
                                        << QStringList{} << QStringList{"Lab"};
        // Every record here is Linux, yet searching "linux" finds none.
        QTest::newRow("guest system is not searched") << std::optional<QString>() << QStringLiteral("linux")
                                                      << QStringList{} << QStringList{};
    }

    void filters()
    {
        QFETCH(std::optional<QString>, tag);
        QFETCH(QString, search);
        QFETCH(QStringList, favorites);
        QFETCH(QStringList, others);
        SortFixture f;
        auto build = f.add(QStringLiteral("Build Box"));
        build->setTags({QStringLiteral("Work"), QStringLiteral("ci")});
        // Build Box is the only live favorite; Lab's favorite flag is set to false explicitly.
        build->setIsFavorite(true);
        auto lab = f.add(QStringLiteral("Lab"));
        lab->setTags({QStringLiteral("Work"), QStringLiteral("Kiosk")});
        lab->setIsFavorite(false);
        auto kiosk = f.add(QStringLiteral("Kiosk"));
        kiosk->setTags({QStringLiteral("kiosk")});
        kiosk->setNotes(QStringLiteral("Runs the Printer queue"));
        // No tags and no notes, so it shows up only when nothing filters the list or the search
        // matches its name.
        f.add(QStringLiteral("café"));
        // Deleted from the store: in no list, and its tag is not offered.
        auto gone = f.add(QStringLiteral("Gone Box"));
        gone->setTags({QStringLiteral("Gone"), QStringLiteral("Work")});
        gone->setIsFavorite(true);
        // Clearing the context is what marks the record deleted for the listing.
        gone->setModelContext(nullptr);

        const SidebarListing listing{f.vms, QStringLiteral("name"), tag, search};
        // Favorites and others are separate lists, and each applies the same tag and search
        // filters.
        QCOMPARE(listedNames(listing.favoriteVMs()), favorites);
        QCOMPARE(listedNames(listing.otherVMs()), others);
    }

    void allTags()
    {
        SortFixture f;
        f.add(QStringLiteral("A"))->setTags({QStringLiteral("work"), QStringLiteral("Beta")});
        // Duplicate "work" on one record collapses; "Work" and "work" stay separate.
        f.add(QStringLiteral("B"))->setTags({QStringLiteral("Work"), QStringLiteral("beta"), QStringLiteral("work")});
        auto gone = f.add(QStringLiteral("C"));
        gone->setTags({QStringLiteral("Alpha")});
        gone->setModelContext(nullptr);
        const SidebarListing listing{f.vms, QStringLiteral("name"), QStringLiteral("beta"), QStringLiteral("zzz")};
        // Tags come only from live records ("Alpha" is gone), ignore the selected tag and search,
        // and are ordered with uppercase spellings first.
        QCOMPARE(listing.allTags(), (QStringList{"Beta", "Work", "beta", "work"}));
    }
};

HALVANE_TEST_MAIN(TestSidebarSortOrder)
#include "tst_sidebarsortorder.moc"
