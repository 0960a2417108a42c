#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace halvane::vmnet {

// The host network layer's status values.
enum Status : quint32 {
    success = 1000,
    failure = 1001,
    memoryFailure = 1002,
    invalidArgument = 1003,
    setupIncomplete = 1004,
    invalidAccess = 1005,
    packetTooBig = 1006,
    bufferExhausted = 1007,
    tooManyPackets = 1008,
    sharingServiceBusy = 1009,
    notAuthorized = 1010,
};

enum class OperatingMode : quint32 {
    host = 1000,    // a private network between the host and its guests
    shared = 1001,  // address translation to the host's network
    bridged = 1002, // on a host interface's network
};

// A network's IPv4 subnet and mask in dotted-quad form.
struct Ipv4Subnet
{
    QString subnet;
    QString mask;
    bool operator==(const Ipv4Subnet &) const = default;
};

// What a network will be made with. Subnet, addressing and isolation are chosen by the
// layer; nothing else can be set.
class NetworkConfiguration
{
public:
    // A configuration, or nothing with `status` set to why not.
    static std::shared_ptr<NetworkConfiguration> create(OperatingMode mode, quint32 &status);

    OperatingMode mode() const { return m_mode; }

    explicit NetworkConfiguration(OperatingMode mode) : m_mode(mode) {}

private:
    OperatingMode m_mode;
};

// A network the layer made: a record with its identity and subnet. On Linux no kernel network
// is created; guests attached to it are simulated like every other device. The record lives
// as long as anyone holds it.
class Network
{
public:
    // A new network, or nothing with `status` set to why not. Each network gets its own
    // subnet: 192.168.64.0/24, then 192.168.65.0/24 and so on.
    static std::shared_ptr<const Network> create(const NetworkConfiguration &configuration, quint32 &status);

    const QString &identifier() const { return m_identifier; }
    OperatingMode mode() const { return m_mode; }
    Ipv4Subnet ipv4Subnet() const { return m_subnet; }

    Network(QString identifier, OperatingMode mode, Ipv4Subnet subnet)
        : m_identifier(std::move(identifier)), m_mode(mode), m_subnet(std::move(subnet))
    {
    }

private:
    QString m_identifier;
    OperatingMode m_mode;
    Ipv4Subnet m_subnet;
};

// Process-wide behaviour of the layer for tests: which step fails with which status, and how
// many networks were made. Safe to use from any thread.
class Simulation
{
public:
    struct Settings
    {
        std::optional<quint32> configurationFailure; // NetworkConfiguration::create answers this
        std::optional<quint32> networkFailure;       // Network::create answers this
    };

    static Settings current();
    static int networksCreated();

    // Replaces the settings until destroyed (tests).
    class Override
    {
    public:
        explicit Override(Settings settings);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        Settings m_previous;
    };
};

} // namespace halvane::vmnet
