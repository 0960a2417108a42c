#include "core/host/HostSystem.h"

#include <QFile>
#include <QSysInfo>
#include <QThread>

#include <mutex>
#include <unistd.h>

namespace halvane {

namespace {

QString readModelIdentifier()
{
    for (const char *path : {"/sys/firmware/devicetree/base/model", "/sys/class/dmi/id/product_name"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(file.read(256)).remove(QChar(0)).trimmed();
            if (!text.isEmpty())
                return text;
        }
    }
    return QSysInfo::prettyProductName();
}

quint64 readPhysicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return quint64(pages) * quint64(pageSize);
}

std::mutex &currentMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const HostSystem> &currentSlot()
{
    static std::shared_ptr<const HostSystem> slot;
    return slot;
}

} // namespace

HostSystem::HostSystem()
{
    const QString cpu = QSysInfo::currentCpuArchitecture();
    m_facts.architecture = cpu == QLatin1String("arm64") ? QStringLiteral("arm64") : cpu;
    m_facts.modelIdentifier = readModelIdentifier();
    m_facts.processorCount = std::max(1, QThread::idealThreadCount());
    m_facts.physicalMemory = readPhysicalMemory();
}

bool HostSystem::isPlatformAtLeast(int major, int minor) const
{
    return QVersionNumber::compare(m_facts.platformVersion, QVersionNumber(major, minor)) >= 0;
}

std::shared_ptr<const HostSystem> HostSystem::current()
{
    std::lock_guard lock(currentMutex());
    auto &slot = currentSlot();
    if (!slot)
        slot = std::make_shared<const HostSystem>();
    return slot;
}

HostSystem::Override::Override(Facts facts)
{
    std::lock_guard lock(currentMutex());
    m_previous = currentSlot();
    currentSlot() = std::make_shared<const HostSystem>(std::move(facts));
}

HostSystem::Override::~Override()
{
    std::lock_guard lock(currentMutex());
    currentSlot() = m_previous;
}

} // namespace halvane
