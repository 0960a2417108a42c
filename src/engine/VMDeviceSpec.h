#pragma once

#include "models/HalvaneVMConfig.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// The engine-neutral list of virtual devices of one macOS or Linux guest, built anew for
// every launch from its configuration, bundle and attachments. A plain value: copies are
// independent and nothing in it owns a resource. The engine fingerprints it for saved states
// and the configuration materializer turns it into the framework's configuration.
struct VMDeviceSpec
{
    struct BootLoader
    {
        enum class Kind { linuxEFI, macOS };

        Kind kind = Kind::macOS;
        QString variableStorePath; // the EFI variable store file; linuxEFI only

        static BootLoader linuxEFI(QString variableStorePath) { return {Kind::linuxEFI, std::move(variableStorePath)}; }
        static BootLoader macOS() { return {Kind::macOS, {}}; }
        bool operator==(const BootLoader &) const = default;
    };

    struct Platform
    {
        enum class Kind { mac, generic };

        Kind kind = Kind::generic;
        QString auxiliaryStoragePath; // the macOS auxiliary storage file; mac only

        static Platform mac(QString auxiliaryStoragePath) { return {Kind::mac, std::move(auxiliaryStoragePath)}; }
        static Platform generic() { return {Kind::generic, {}}; }
        bool operator==(const Platform &) const = default;
    };

    enum class GraphicsKind { macGraphics, virtioGraphics };
    enum class InputKind {
        macNative, // Mac keyboard and trackpad
        usb,       // USB keyboard and absolute pointing device
    };

    struct StorageDevice
    {
        enum class Kind { virtioBlock, usbMassStorage };
        enum class Format { raw, qcow2 };

        QString path;
        bool isReadOnly = false;
        Kind kind = Kind::virtioBlock;
        // The read-only layers under a layered disk, bottom first; empty for an ordinary image.
        QStringList lowerLayerPaths;
        // qcow2 only for the top of a layered disk, whose header leads down `lowerLayerPaths`.
        Format format = Format::raw;

        bool operator==(const StorageDevice &) const = default;
    };

    struct NetworkDevice
    {
        enum class Kind { nat, bridged, hostOnly };

        Kind kind = Kind::nat;
        QString interfaceIdentifier; // bridged only
        QString macAddress;

        static NetworkDevice nat(QString macAddress) { return {Kind::nat, {}, std::move(macAddress)}; }
        static NetworkDevice bridged(QString interfaceIdentifier, QString macAddress)
        {
            return {Kind::bridged, std::move(interfaceIdentifier), std::move(macAddress)};
        }
        static NetworkDevice hostOnly(QString macAddress) { return {Kind::hostOnly, {}, std::move(macAddress)}; }
        bool operator==(const NetworkDevice &) const = default;
    };

    struct SharedDirectory
    {
        QString name; // the directory's name inside the share
        QString path; // the host folder
        bool isReadOnly = false;

        bool operator==(const SharedDirectory &) const = default;
    };

    struct DirectoryShare
    {
        QString tag; // the file-system tag the guest mounts
        QList<SharedDirectory> directories;

        bool operator==(const DirectoryShare &) const = default;
    };

    qint64 cpuCount = 0;
    quint64 memoryBytes = 0;
    BootLoader bootLoader;
    Platform platform;
    GraphicsKind graphics = GraphicsKind::virtioGraphics;
    InputKind input = InputKind::usb;
    VMDisplayConfig display;
    QList<StorageDevice> storageDevices; // in attachment order
    QList<NetworkDevice> networkDevices; // zero or one
    QList<DirectoryShare> directoryShares;
    bool hasAudioOutput = false;
    bool hasAudioInput = false;
    bool hasEntropy = false;
    bool hasMemoryBalloon = false;
    bool hasRosettaShare = false;
    bool hasSpiceAgent = false;   // a console port for the SPICE agent with clipboard sharing
    bool hasVsockDevice = false;  // used by the guest agent
    bool hasSecureBoot = false;
    bool hasUSBController = false; // set by the engine before use
    bool hasNestedVirtualization = false;
    std::optional<QString> consoleLogPath; // receives the guest's serial console output

    bool operator==(const VMDeviceSpec &) const = default;
};

} // namespace halvane
