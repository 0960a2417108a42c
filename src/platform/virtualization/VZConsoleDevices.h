#pragma once

#include <QIODevice>
#include <QString>

#include <map>
#include <memory>

namespace halvane {

class VZSerialPortAttachment
{
public:
    virtual ~VZSerialPortAttachment() = default;

protected:
    VZSerialPortAttachment() = default;
    VZSerialPortAttachment(const VZSerialPortAttachment &) = default;
};

// A serial port connected to open files. The guest's output is written to `writing` on the
// machine's thread while it runs; `reading` would feed the guest's input (this layer's
// simulated guest reads nothing). Either may be empty; the devices are shared with the
// caller, who opened them.
class VZFileHandleSerialPortAttachment final : public VZSerialPortAttachment
{
public:
    VZFileHandleSerialPortAttachment(std::shared_ptr<QIODevice> reading, std::shared_ptr<QIODevice> writing)
        : m_reading(std::move(reading)), m_writing(std::move(writing))
    {
    }

    const std::shared_ptr<QIODevice> &fileHandleForReading() const { return m_reading; }
    const std::shared_ptr<QIODevice> &fileHandleForWriting() const { return m_writing; }

private:
    std::shared_ptr<QIODevice> m_reading;
    std::shared_ptr<QIODevice> m_writing;
};

// The SPICE agent's clipboard channel, attached to a console port named spiceAgentPortName().
class VZSpiceAgentPortAttachment final : public VZSerialPortAttachment
{
public:
    static QString spiceAgentPortName() { return QStringLiteral("com.redhat.spice.0"); }

    bool sharesClipboard() const { return m_sharesClipboard; }
    void setSharesClipboard(bool shares) { m_sharesClipboard = shares; }

private:
    bool m_sharesClipboard = true;
};

class VZSerialPortConfiguration
{
public:
    virtual ~VZSerialPortConfiguration() = default;

    const std::shared_ptr<VZSerialPortAttachment> &attachment() const { return m_attachment; }
    void setAttachment(std::shared_ptr<VZSerialPortAttachment> attachment) { m_attachment = std::move(attachment); }

protected:
    VZSerialPortConfiguration() = default;
    VZSerialPortConfiguration(const VZSerialPortConfiguration &) = default;

private:
    std::shared_ptr<VZSerialPortAttachment> m_attachment;
};

// The guest's serial console (hvc0).
class VZVirtioConsoleDeviceSerialPortConfiguration final : public VZSerialPortConfiguration
{
};

// One named port of a virtio console device.
class VZVirtioConsolePortConfiguration
{
public:
    const QString &name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    bool isConsole() const { return m_isConsole; }
    void setConsole(bool isConsole) { m_isConsole = isConsole; }
    const std::shared_ptr<VZSerialPortAttachment> &attachment() const { return m_attachment; }
    void setAttachment(std::shared_ptr<VZSerialPortAttachment> attachment) { m_attachment = std::move(attachment); }

private:
    QString m_name;
    bool m_isConsole = false;
    std::shared_ptr<VZSerialPortAttachment> m_attachment;
};

class VZConsoleDeviceConfiguration
{
public:
    virtual ~VZConsoleDeviceConfiguration() = default;

protected:
    VZConsoleDeviceConfiguration() = default;
    VZConsoleDeviceConfiguration(const VZConsoleDeviceConfiguration &) = default;
};

// A virtio console device with numbered ports (0 to maximumPortCount() - 1).
class VZVirtioConsoleDeviceConfiguration final : public VZConsoleDeviceConfiguration
{
public:
    using Ports = std::map<int, std::shared_ptr<VZVirtioConsolePortConfiguration>>;

    static constexpr int maximumPortCount() { return 32; }

    // An index outside 0..maximumPortCount()-1 is refused by validate().
    void setPort(int index, std::shared_ptr<VZVirtioConsolePortConfiguration> port) { m_ports[index] = std::move(port); }
    std::shared_ptr<VZVirtioConsolePortConfiguration> port(int index) const
    {
        auto it = m_ports.find(index);
        return it == m_ports.end() ? nullptr : it->second;
    }
    const Ports &ports() const { return m_ports; }

private:
    Ports m_ports;
};

} // namespace halvane
