#pragma once

#include <QString>
#include <QVersionNumber>

#include <memory>

namespace halvane {

// The processor, memory and model of the host as the VM settings size themselves, behind one
// object tests can replace; read from HostCapabilities, which answers everything else about the
// host. The platform version is what gates written for macOS releases still compare while
// their owners move them to the capability they stand for; it reads 27.0 and is going away.
class HostSystem
{
public:
    struct Facts
    {
        QVersionNumber platformVersion{27, 0};
        QString architecture;      // "arm64", "x86_64", …
        QString modelIdentifier;   // hardware model text
        int processorCount = 1;    // logical processors
        quint64 physicalMemory = 0; // bytes
    };

    // Reads the real host.
    HostSystem();
    explicit HostSystem(Facts facts) : m_facts(std::move(facts)) {}

    const Facts &facts() const { return m_facts; }
    const QVersionNumber &platformVersion() const { return m_facts.platformVersion; }
    bool isPlatformAtLeast(int major, int minor = 0) const;
    int processorCount() const { return m_facts.processorCount; }
    quint64 physicalMemory() const { return m_facts.physicalMemory; }
    const QString &architecture() const { return m_facts.architecture; }
    const QString &modelIdentifier() const { return m_facts.modelIdentifier; }

    static std::shared_ptr<const HostSystem> current();
    // Replaces what current() answers until the override is destroyed (tests).
    class Override
    {
    public:
        explicit Override(Facts facts);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        std::shared_ptr<const HostSystem> m_previous;
    };

private:
    Facts m_facts;
};

} // namespace halvane
