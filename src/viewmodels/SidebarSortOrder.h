#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvane {

class VMRecord;

// The order the sidebar lists VMs in, stored as its raw value under "HalvaneSidebarSortOrder".
enum class SidebarSortOrder {
    name,         // "name": by name
    status,       // "status": running and starting, paused, failed, stopped; then by name
    recentlyUsed, // "recentlyUsed": latest launch first, never launched last; then by name
    system,       // "system": by guest system raw value; then by name
};

namespace SidebarSortOrders {

inline const QString SortOrderKey = QStringLiteral("HalvaneSidebarSortOrder");

QList<SidebarSortOrder> allCases();
QString rawValue(SidebarSortOrder order);
// Exactly one of the four raw values; anything else gives nothing.
std::optional<SidebarSortOrder> fromRawValue(const QString &rawValue);
// The stored key as the sidebar reads it: anything but the four raw values means name.
SidebarSortOrder fromStoredKey(const QString &stored);
// The title in the "Sort By" menu.
QString title(SidebarSortOrder order);

// A new list in the order's sequence; records the order does not tell apart keep their input
// order.
QList<std::shared_ptr<VMRecord>> sorted(SidebarSortOrder order, const QList<std::shared_ptr<VMRecord>> &vms);

} // namespace SidebarSortOrders

// The sidebar's derived lists, recomputed from their inputs on every call: the view model's
// records, the stored sort key, the selected tag and the search text. Records no longer in
// the library store take part in none of them.
struct SidebarListing
{
    QList<std::shared_ptr<VMRecord>> vms;
    QString sortKey = QStringLiteral("name");
    std::optional<QString> selectedTag;
    QString searchText;

    // Sorted, tag-filtered (only by a tag some VM still has; case-sensitive) and searched
    // (name, tags and notes; letter case ignored, accents not; the text as typed).
    QList<std::shared_ptr<VMRecord>> filteredVMs() const;
    // Every distinct tag, in plain code-point order.
    QStringList allTags() const;
    QList<std::shared_ptr<VMRecord>> favoriteVMs() const;
    QList<std::shared_ptr<VMRecord>> otherVMs() const;
};

} // namespace halvane
