#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace halvane {

class VZVirtualMachine;

// The channel that carries a running guest's frames and input to its display window.
class GuestDisplaySource
{
public:
    enum class Kind {
        virtualization, // the machine itself; the window shows its framebuffer
        vnc,            // an RFB server on a Unix socket, with an optional SPICE agent socket
        dbus,           // QEMU's D-Bus display, reached through the QMP socket
    };

    // Shares ownership of the machine, so a window keeps showing it while it is open.
    static GuestDisplaySource virtualization(std::shared_ptr<VZVirtualMachine> machine);
    static GuestDisplaySource vnc(QString socketPath,
                                  std::optional<QString> agentSocketPath = std::nullopt);
    static GuestDisplaySource dbus(QString qmpSocketPath,
                                   std::optional<QString> agentSocketPath = std::nullopt);

    Kind kind() const { return m_kind; }
    // The machine of a virtualization source; null for the others.
    const std::shared_ptr<VZVirtualMachine> &virtualMachine() const { return m_machine; }
    // The RFB server's socket of a vnc source; empty for the others.
    const QString &socketPath() const { return m_kind == Kind::vnc ? m_path : emptyPath(); }
    // The QMP socket of a dbus source; empty for the others.
    const QString &qmpSocketPath() const { return m_kind == Kind::dbus ? m_path : emptyPath(); }
    // The SPICE agent socket of a vnc or dbus source, when there is one.
    const std::optional<QString> &agentSocketPath() const { return m_agentSocketPath; }

    // Machines compare by identity.
    bool operator==(const GuestDisplaySource &) const = default;

private:
    GuestDisplaySource(Kind kind, std::shared_ptr<VZVirtualMachine> machine, QString path,
                       std::optional<QString> agentSocketPath)
        : m_kind(kind), m_machine(std::move(machine)), m_path(std::move(path)),
          m_agentSocketPath(std::move(agentSocketPath))
    {
    }
    static const QString &emptyPath();

    Kind m_kind;
    std::shared_ptr<VZVirtualMachine> m_machine;
    QString m_path;
    std::optional<QString> m_agentSocketPath;
};

inline GuestDisplaySource
GuestDisplaySource::virtualization(std::shared_ptr<VZVirtualMachine> machine)
{
    return GuestDisplaySource(Kind::virtualization, std::move(machine), {}, std::nullopt);
}

inline GuestDisplaySource GuestDisplaySource::vnc(QString socketPath,
                                                  std::optional<QString> agentSocketPath)
{
    return GuestDisplaySource(Kind::vnc, nullptr, std::move(socketPath),
                              std::move(agentSocketPath));
}

inline GuestDisplaySource GuestDisplaySource::dbus(QString qmpSocketPath,
                                                   std::optional<QString> agentSocketPath)
{
    return GuestDisplaySource(Kind::dbus, nullptr, std::move(qmpSocketPath),
                              std::move(agentSocketPath));
}

inline const QString &GuestDisplaySource::emptyPath()
{
    static const QString empty;
    return empty;
}

} // namespace halvane
