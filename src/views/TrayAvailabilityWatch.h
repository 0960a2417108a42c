#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QDBusServiceWatcher;

namespace halvane {

class Clock;
class ClockTimer;

// Notices a system tray that comes up after the application: the desktop's tray host (a
// status notifier watcher on the session bus, or an XEmbed tray on X11) may start later than
// Halvane, and Qt tells nobody when it does. While running, it asks again as soon as a status
// notifier watcher takes its name on the session bus, and besides once every checkInterval on
// the clock, for trays that announce themselves otherwise.
//
// start() only begins watching; available() fires once, when a check first finds a tray, and
// watching then ends. stop() ends it without a signal. GUI thread only.
class TrayAvailabilityWatch final : public QObject
{
    Q_OBJECT

public:
    static constexpr int checkIntervalMilliseconds = 5000;
    static inline const QString StatusNotifierWatcherName = QStringLiteral("org.kde.StatusNotifierWatcher");

    struct Dependencies
    {
        // Must outlive the watch; the system clock when null.
        Clock *clock = nullptr;
        // Whether a tray can show an icon now; QSystemTrayIcon's answer when empty.
        std::function<bool()> isAvailable;
        // Where a status notifier watcher appears; the session bus when not given.
        std::optional<QDBusConnection> bus;
    };

    explicit TrayAvailabilityWatch(Dependencies dependencies, QObject *parent = nullptr);
    ~TrayAvailabilityWatch() override;

    void start();
    void stop();
    bool isWatching() const { return m_watching; }

Q_SIGNALS:
    void available();

private:
    void check();

    Dependencies m_deps;
    bool m_watching = false;
    std::unique_ptr<ClockTimer> m_timer;
    std::unique_ptr<ClockTimer> m_spentTimer;
    QDBusServiceWatcher *m_busWatcher = nullptr;
};

} // namespace halvane
