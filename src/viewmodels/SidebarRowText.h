#pragma once

#include <QString>

namespace halvane {

class VMRecord;

// The texts a VM's row in the library sidebar computes from the record.
namespace SidebarRowText {

// "<system> · <n> cores · <memory>", memory in binary units ("Ubuntu · 4 cores · 4 GB").
QString specSummary(const VMRecord &vm);
// The tooltip of the row's start or stop button.
QString primaryActionHint(const VMRecord &vm);

} // namespace SidebarRowText

} // namespace halvane
