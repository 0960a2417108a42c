#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// QEMU's reasons for refusing to save a guest's state (query-migrate's "blocked-reasons", in
// QEMU's words and with host paths) told the way the user would put them: what is attached or
// mounted that stands in the way, as a clause that completes "… can't be suspended: ".
namespace QEMUMigrationBlockers {

// One reason of QEMU's. A device QEMU names as non-migratable is told by what it is; a reason
// this build does not know keeps QEMU's words in parentheses.
QString userReason(const QString &qemuReason);

// Every reason told once, in QEMU's order, joined as a list of the current locale; nothing
// for an empty list.
std::optional<QString> userReasons(const QStringList &qemuReasons);

// The clauses of userReason() joined as a list of the current locale; nothing when empty.
std::optional<QString> joined(const QStringList &clauses);

} // namespace QEMUMigrationBlockers

} // namespace halvane
