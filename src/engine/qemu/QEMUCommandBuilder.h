#pragma once

#include "engine/VMAttachments.h"
#include "engine/VMBundle.h"
#include "engine/qemu/QEMURuntimePaths.h"
#include "models/HalvaneVMConfig.h"

#include <QString>
#include <QStringList>

namespace halvane {

// The argument list of qemu-system-aarch64 (without the program itself) for a Windows VM.
// The order and text of the options are part of the saved-state fingerprint: change them
// only together with it.
namespace QEMUCommandBuilder {

// Drive identifiers and serials the guest and QMP see.
inline const QString SystemDiskDrive = QStringLiteral("sysdisk");
inline const QString SystemDiskNode = QStringLiteral("sysroot");
inline const QString SharesLabel = QStringLiteral("HALVANE");

// Builds the arguments. Reads nothing but its arguments and one listing of the bundle's
// "Snapshots" folder. Throws HalvaneError::invalidConfiguration, before building anything,
// when the MAC address is not six hexadecimal pairs joined by ":" or the machine type holds
// characters other than letters, digits, ".", "_" and "-": both go into option values
// unescaped.
QStringList buildArguments(const HalvaneVMConfig &config, const VMBundle &bundle,
                           const VMAttachments &attachments, const QEMURuntimePaths &paths);

// Throws as buildArguments() does for the configuration; nothing otherwise.
void validate(const HalvaneVMConfig &config);

// `text` with every "," doubled, as QEMU reads a comma inside an option value.
QString escaped(const QString &text);

} // namespace QEMUCommandBuilder

namespace USBStorageSerial {

// `prefix` and `index` zero-padded to 16 characters in all, cut to 16 when longer.
QString indexed(const QString &prefix, qint64 index);

} // namespace USBStorageSerial

} // namespace halvane
