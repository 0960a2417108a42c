#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace halvane {

class VMRecord;

// Which of the sidebar's sheets is open, and for which VM. Two sheets are the same sheet only
// when both their kind and their VM agree (see id).
struct SidebarSheet
{
    enum class Kind { delete_, clone, rename };

    SidebarSheet(Kind kind, std::shared_ptr<VMRecord> vm);

    Kind kind;
    std::shared_ptr<VMRecord> vm;
    // The VM's name when the sheet opened; the delete sheet shows this copy even after a rename.
    QString vmName;
    // The kind's raw value, "-" and the VM's identifier in upper case.
    QString id;

    static QString rawValue(Kind kind);
    // One of "delete", "clone" and "rename"; anything else gives nothing.
    static std::optional<Kind> kindFromRawValue(const QString &rawValue);
};

} // namespace halvane
