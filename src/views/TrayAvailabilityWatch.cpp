#include "views/TrayAvailabilityWatch.h"

#include "core/async/Clock.h"

#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>

namespace halvane {

TrayAvailabilityWatch::TrayAvailabilityWatch(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies))
{
    if (!m_deps.clock)
        m_deps.clock = &Clock::system();
    if (!m_deps.isAvailable)
        m_deps.isAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!m_deps.bus)
        m_deps.bus = QDBusConnection::sessionBus();
}

TrayAvailabilityWatch::~TrayAvailabilityWatch() = default;

void TrayAvailabilityWatch::start()
{
    if (m_watching)
        return;
    m_watching = true;
    if (m_deps.bus->isConnected()) {
        m_busWatcher = new QDBusServiceWatcher(StatusNotifierWatcherName, *m_deps.bus,
                                               QDBusServiceWatcher::WatchForRegistration, this);
        connect(m_busWatcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayAvailabilityWatch::check);
    }
    // XEmbed trays announce themselves only to windows that already dock an icon: asked now
    // and then, which costs one question to the display server.
    m_timer = m_deps.clock->schedule(Milliseconds(checkIntervalMilliseconds), Clock::Repeat::Repeating,
                                     [this] { check(); });
}

void TrayAvailabilityWatch::stop()
{
    m_watching = false;
    m_timer.reset();
    m_spentTimer.reset();
    delete m_busWatcher;
    m_busWatcher = nullptr;
}

void TrayAvailabilityWatch::check()
{
    if (!m_watching || !m_deps.isAvailable())
        return;
    // This may run inside the timer's or the bus watcher's own call: both are ended here and
    // let go of later, never destroyed under their caller.
    m_watching = false;
    if (m_timer) {
        m_timer->cancel();
        m_spentTimer = std::move(m_timer);
    }
    if (m_busWatcher) {
        m_busWatcher->disconnect(this);
        m_busWatcher->deleteLater();
        m_busWatcher = nullptr;
    }
    Q_EMIT available();
}

} // namespace halvane
