/*
 * Builds a sheet's copy of the VM name and its id, and converts a Kind to and from its raw text.
 */
#include "viewmodels/SidebarSheet.h"

#include "models/VMRecord.h"

namespace halvane {

// vm must not be null. The initializers use this->vm because the parameter has already been moved
// from; the id looks like "rename-" followed by the identifier in upper case, without braces.
SidebarSheet::SidebarSheet(Kind kind, std::shared_ptr<VMRecord> vm)
    : kind(kind), vm(std::move(vm)), vmName(this->vm->name()),
      id(rawValue(kind) + u'-' + this->vm->id().toString(QUuid::WithoutBraces).toUpper())
{
}

QString SidebarSheet::rawValue(Kind kind)
{
    switch (kind) {
    case Kind::delete_:
        return QStringLiteral("delete");
    case Kind::clone:
        return QStringLiteral("clone");
    case Kind::rename:
        return QStringLiteral("rename");
    }
    return {};
}

std::optional<SidebarSheet::Kind> SidebarSheet::kindFromRawValue(const QString &rawValue)
{
    // Tries each kind through rawValue, so parsing and printing cannot disagree.
    for (Kind kind : {Kind::delete_, Kind::clone, Kind::rename}) {
        if (SidebarSheet::rawValue(kind) == rawValue)
            return kind;
    }
    return std::nullopt;
}

} // namespace halvane
