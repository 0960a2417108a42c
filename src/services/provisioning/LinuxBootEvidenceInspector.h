#pragma once

#include <QString>

namespace halvane {

// Tells from a Linux guest's raw system disk image whether an installer has already put a
// boot loader on it: a GPT disk whose EFI system partition (FAT32) has an "EFI" directory
// holding at least one subdirectory. Only a few fixed regions of the image are read (at most
// about 1.5 MiB), so the answer is cheap whatever the image's size.
namespace LinuxBootEvidenceInspector {

// Anything unreadable or unrecognised is no evidence: the answer is then false, never an
// error. Blocking file I/O with no shared state; callable from any thread.
bool diskShowsBootableSystem(const QString &path);

} // namespace LinuxBootEvidenceInspector

} // namespace halvane
