#pragma once

#include <QString>

namespace halvane {

class VMRecord;

// The texts of a stop's confirmation and of the notice after a stop that had to power the VM
// off. They differ for guests that ask inside before shutting down (macOS). The 30 seconds
// they name is the lifecycle core's grace period; the texts state it, they do not set it.
namespace VMStopWording {

QString confirmation(const VMRecord &vm);
QString macOSConfirmation(const VMRecord &vm);
QString forcedNotice(const VMRecord &vm);

} // namespace VMStopWording

} // namespace halvane
