#pragma once

#include "core/settings/UserDefaults.h"
#include "engine/VMAttachments.h"
#include "engine/VMBundle.h"
#include "engine/VMDeviceSpec.h"
#include "models/HalvaneVMConfig.h"
#include "platform/virtualization/VZMACAddress.h"
#include "platform/virtualization/VZVirtualMachineConfiguration.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// Turns a macOS or Linux guest's configuration, bundle and launch attachments into its device
// list, and a device list into the virtualization framework's configuration. Stateless.
namespace VMConfigurationBuilder {

// The user default that turns on the console log of Linux guests whose configuration leaves
// "serialConsole" off or unset.
inline const QString SerialConsoleDefaultsKey = QStringLiteral("HalvaneSerialConsole");

// The device list of one launch. Reads the layered system disk's manifest and `defaults`.
// Throws only when the bundle's system disk is layered and its layer chain cannot be read
// (the read error, unchanged: starting the stale "disk.img" beside it would lose the guest's
// writes), and HalvaneError::invalidConfiguration for a Windows configuration.
VMDeviceSpec buildSpec(const HalvaneVMConfig &config, const VMBundle &bundle, const VMAttachments &attachments,
                       const UserDefaults &defaults = UserDefaults::standard());

// The writable system disk: "disk.asif" over its lower layers when the bundle is layered,
// else "disk.img". Throws what reading the layer manifest throws for a layered bundle.
VMDeviceSpec::StorageDevice systemDiskDevice(const VMBundle &bundle);

// One unique directory name per folder, in the same order ("data", "data 2", …).
QStringList shareDirectoryNames(const QList<SharedFolder> &folders);
// The last path component, without control characters, ":" and "\" made "-", trimmed and
// cut to 255 UTF-8 bytes; nothing when that leaves "", "." or "..".
std::optional<QString> sanitizedShareName(const QString &text);
// The longest prefix of whole characters (grapheme clusters) within `limit` UTF-8 bytes.
QString truncatedToUTF8Bytes(const QString &text, qint64 limit);

// No device on an isolated network, else the one of networkDevice().
QList<VMDeviceSpec::NetworkDevice> networkDevices(const HalvaneVMConfig &config);
VMDeviceSpec::NetworkDevice networkDevice(const HalvaneVMConfig &config);

// The validated framework configuration of the device description `spec`; the platform identity
// comes from `config`. May create the EFI variable store and creates or empties the console log;
// files it creates or truncates are never reached through a symbolic link. Throws the framework's
// errors unchanged (store creation, disk attachments, layer chain), the host-only network's error
// unchanged, HalvaneError::invalidConfiguration for the identity, layered disks on an old host,
// bridging, MAC addresses, share names, Secure Boot and validation, and
// HalvaneError::vmStartupFailed when the console log cannot be opened.
VZVirtualMachineConfiguration materialize(const VMDeviceSpec &spec, const HalvaneVMConfig &config);

// Throws HalvaneError::invalidConfiguration "Invalid MAC address in VM config: …".
VZMACAddress parseMACAddress(const QString &text);

} // namespace VMConfigurationBuilder

} // namespace halvane
