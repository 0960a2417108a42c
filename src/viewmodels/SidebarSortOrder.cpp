/*
 * Defines the sidebar's sort orders and their raw and display texts, and the listing built from
 * them. sorted stable-sorts a copy using the order's own key, with the VM name deciding any tie.
 * SidebarListing drops null and detached records, sorts, then keeps the selected tag, then applies
 * the search text; favoriteVMs and otherVMs split that result.
 */
#include "viewmodels/SidebarSortOrder.h"

#include "models/RecordValueTypes.h"
#include "models/VMRecord.h"
#include "utilities/StringComparison.h"

#include <QCoreApplication>

#include <algorithm>

namespace halvane {

namespace {

// Starting and running share rank 0, so they sort together ahead of paused, error and stopped.
int sidebarStatusRank(VMStatus status)
{
    switch (status) {
    case VMStatus::starting:
    case VMStatus::running:
        return 0;
    case VMStatus::paused:
        return 1;
    case VMStatus::error:
        return 2;
    case VMStatus::stopped:
        return 3;
    }
    // A value outside the enum ranks with stopped.
    return 3;
}

bool sidebarNameBefore(const VMRecord &a, const VMRecord &b)
{
    // The tie-breaker every order falls back on.
    return localizedStandardCompare(a.name(), b.name()) < 0;
}

QList<std::shared_ptr<VMRecord>> sidebarLiveRecords(const QList<std::shared_ptr<VMRecord>> &vms)
{
    QList<std::shared_ptr<VMRecord>> live;
    for (const std::shared_ptr<VMRecord> &vm : vms) {
        // Null records and records detached from the store never appear in the list or its tags.
        if (vm && !vm->isDetachedFromStore())
            live.append(vm);
    }
    return live;
}

} // namespace

namespace SidebarSortOrders {

QList<SidebarSortOrder> allCases()
{
    return {SidebarSortOrder::name, SidebarSortOrder::status, SidebarSortOrder::recentlyUsed,
            SidebarSortOrder::system};
}

QString rawValue(SidebarSortOrder order)
{
    switch (order) {
    case SidebarSortOrder::name:
        return QStringLiteral("name");
    case SidebarSortOrder::status:
        return QStringLiteral("status");
    case SidebarSortOrder::recentlyUsed:
        return QStringLiteral("recentlyUsed");
    case SidebarSortOrder::system:
        return QStringLiteral("system");
    }
    // A value outside the enum prints as the default order.
    return QStringLiteral("name");
}

std::optional<SidebarSortOrder> fromRawValue(const QString &raw)
{
    for (const SidebarSortOrder order : allCases()) {
        if (rawValue(order) == raw)
            return order;
    }
    return std::nullopt;
}

SidebarSortOrder fromStoredKey(const QString &stored)
{
    // A stored key that matches no order, such as "size", falls back to sorting by name.
    return fromRawValue(stored).value_or(SidebarSortOrder::name);
}

QString title(SidebarSortOrder order)
{
    switch (order) {
    case SidebarSortOrder::name:
        return QCoreApplication::translate("SidebarSortOrder", "Name");
    case SidebarSortOrder::status:
        return QCoreApplication::translate("SidebarSortOrder", "Status");
    case SidebarSortOrder::recentlyUsed:
        return QCoreApplication::translate("SidebarSortOrder", "Recently Used");
    case SidebarSortOrder::system:
        return QCoreApplication::translate("SidebarSortOrder", "Guest System");
    }
    return {};
}

QList<std::shared_ptr<VMRecord>> sorted(SidebarSortOrder order, const QList<std::shared_ptr<VMRecord>> &vms)
{
    // Sorts a copy; the caller's list keeps its order.
    QList<std::shared_ptr<VMRecord>> result = vms;
    const auto before = [order](const std::shared_ptr<VMRecord> &a, const std::shared_ptr<VMRecord> &b) {
        switch (order) {
        case SidebarSortOrder::name:
            // Name order uses only the tie-breaker below.
            break;
        case SidebarSortOrder::status: {
            const int rankA = sidebarStatusRank(a->status());
            const int rankB = sidebarStatusRank(b->status());
            if (rankA != rankB)
                return rankA < rankB;
            break;
        }
        case SidebarSortOrder::recentlyUsed: {
            // Never launched counts as the earliest time there is.
            const QDateTime launchA = a->lastLaunchedAt().value_or(QDateTime());
            const QDateTime launchB = b->lastLaunchedAt().value_or(QDateTime());
            const bool hasA = launchA.isValid();
            const bool hasB = launchB.isValid();
            // Any launched VM comes before every VM that was never launched.
            if (hasA != hasB)
                return hasA;
            // Newer first: a VM launched yesterday sorts above one launched last week.
            if (hasA && launchA != launchB)
                return launchA > launchB;
            break;
        }
        case SidebarSortOrder::system: {
            // Operating systems are compared by raw text with a plain string comparison, not a
            // localized one.
            const QString osA = halvane::rawValue(a->osType());
            const QString osB = halvane::rawValue(b->osType());
            if (osA != osB)
                return osA < osB;
            break;
        }
        }
        return sidebarNameBefore(*a, *b);
    };
    // A stable sort keeps the input order for records the comparison finds equal, such as two with
    // the same name.
    std::stable_sort(result.begin(), result.end(), before);
    return result;
}

} // namespace SidebarSortOrders

QList<std::shared_ptr<VMRecord>> SidebarListing::filteredVMs() const
{
    const SidebarSortOrder order = SidebarSortOrders::fromStoredKey(sortKey);
    QList<std::shared_ptr<VMRecord>> list = SidebarSortOrders::sorted(order, sidebarLiveRecords(vms));

    // A selected tag that no live VM carries any more is ignored, so the whole list shows.
    if (selectedTag && allTags().contains(*selectedTag)) {
        QList<std::shared_ptr<VMRecord>> tagged;
        for (const std::shared_ptr<VMRecord> &vm : std::as_const(list)) {
            // Tag filtering needs an exact, case-sensitive match, while search matches
            // case-insensitive parts.
            if (vm->tags().contains(*selectedTag, Qt::CaseSensitive))
                tagged.append(vm);
        }
        list = tagged;
    }

    if (!searchText.isEmpty()) {
        QList<std::shared_ptr<VMRecord>> found;
        for (const std::shared_ptr<VMRecord> &vm : std::as_const(list)) {
            // A VM matches when its name, any tag or its notes contain the text in any case: "ubu"
            // finds "Ubuntu".
            bool matches = vm->name().contains(searchText, Qt::CaseInsensitive);
            for (const QString &tag : vm->tags())
                matches = matches || tag.contains(searchText, Qt::CaseInsensitive);
            if (vm->notes())
                matches = matches || vm->notes()->contains(searchText, Qt::CaseInsensitive);
            if (matches)
                found.append(vm);
        }
        list = found;
    }
    return list;
}

QStringList SidebarListing::allTags() const
{
    QStringList tags;
    for (const std::shared_ptr<VMRecord> &vm : sidebarLiveRecords(vms)) {
        for (const QString &tag : vm->tags()) {
            // Tags are de-duplicated by exact text, so "Linux" and "linux" both stay.
            if (!tags.contains(tag))
                tags.append(tag);
        }
    }
    // Ordered by plain comparison of the NFC forms, not by a localized comparison.
    std::sort(tags.begin(), tags.end(), [](const QString &a, const QString &b) {
        return a.normalized(QString::NormalizationForm_C) < b.normalized(QString::NormalizationForm_C);
    });
    return tags;
}

QList<std::shared_ptr<VMRecord>> SidebarListing::favoriteVMs() const
{
    QList<std::shared_ptr<VMRecord>> favorites;
    // Built from filteredVMs, so the same filters and order apply; a missing favorite flag counts
    // as not a favorite.
    for (const std::shared_ptr<VMRecord> &vm : filteredVMs()) {
        if (vm->isFavorite().value_or(false))
            favorites.append(vm);
    }
    return favorites;
}

QList<std::shared_ptr<VMRecord>> SidebarListing::otherVMs() const
{
    QList<std::shared_ptr<VMRecord>> others;
    // The complement of favoriteVMs: together the two split filteredVMs, each call working it out
    // again.
    for (const std::shared_ptr<VMRecord> &vm : filteredVMs()) {
        if (!vm->isFavorite().value_or(false))
            others.append(vm);
    }
    return others;
}

} // namespace halvane
