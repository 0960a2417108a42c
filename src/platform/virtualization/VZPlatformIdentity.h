#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <QVersionNumber>

#include <optional>

namespace halvane {

// The identity values of a virtual machine's platform. Each is a small value whose data
// representation is what a VM's stored configuration keeps; the representations are opaque
// to callers, are parsed strictly, and one kind's data is never accepted as another kind.

// The hardware model a macOS guest was installed for.
class VZMacHardwareModel
{
public:
    // The model a macOS restore image describes: its platform version and the oldest host
    // release that runs it.
    VZMacHardwareModel(int platformVersion, QVersionNumber minimumSupportedHostVersion);

    // Nothing for data that is not a hardware model's representation.
    static std::optional<VZMacHardwareModel> fromDataRepresentation(const QByteArray &data);
    QByteArray dataRepresentation() const;

    int platformVersion() const { return m_platformVersion; }
    const QVersionNumber &minimumSupportedHostVersion() const { return m_minimumHost; }

    // Whether this host can run the model: never on Linux (HostCapabilities::runsMacOSGuests());
    // where a test lets macOS guests run, a platform version the layer emulates (2) and a host
    // release at least the model's minimum.
    bool isSupported() const;

    bool operator==(const VZMacHardwareModel &other) const = default;

    static constexpr int SupportedPlatformVersion = 2;

private:
    int m_platformVersion;
    QVersionNumber m_minimumHost;
};

// The unique identity of one macOS guest (its ECID).
class VZMacMachineIdentifier
{
public:
    // A new random identifier.
    VZMacMachineIdentifier();
    explicit VZMacMachineIdentifier(quint64 ecid);

    static std::optional<VZMacMachineIdentifier> fromDataRepresentation(const QByteArray &data);
    QByteArray dataRepresentation() const;

    quint64 ecid() const { return m_ecid; }
    bool operator==(const VZMacMachineIdentifier &other) const = default;

private:
    quint64 m_ecid;
};

// The unique identity of one generic-platform (Linux) guest.
class VZGenericMachineIdentifier
{
public:
    // A new random identifier.
    VZGenericMachineIdentifier();
    explicit VZGenericMachineIdentifier(const QUuid &identifier);

    static std::optional<VZGenericMachineIdentifier> fromDataRepresentation(const QByteArray &data);
    QByteArray dataRepresentation() const;

    const QUuid &identifier() const { return m_identifier; }
    bool operator==(const VZGenericMachineIdentifier &other) const = default;

private:
    QUuid m_identifier;
};

} // namespace halvane
