#pragma once

#include "core/async/Task.h"
#include "models/RecordValueTypes.h"
#include "views/vmmanagement/VMPowerControls.h"

#include <QDateTime>
#include <QList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;
class QLabel;
class QTimer;

namespace halvane {

class Clock;
class HvMetricTile;
class HvStatusBadge;
class RelativeTimeTicker;
class VMDetailViewModel;
class VMRecord;
struct VMDisplayInfo;

// The facts line under the VM's name: its system version, the uptime while it runs (redrawn
// every second) and its guest address when one is known.
class VMHeroFacts final : public QWidget
{
    Q_OBJECT

public:
    // `clock` must outlive the facts.
    VMHeroFacts(std::shared_ptr<VMRecord> vm, Clock &clock, QWidget *parent = nullptr);

    void setDisplayInfo(const std::optional<VMDisplayInfo> &displayInfo);
    // The items as shown, middle dots left out.
    QStringList texts() const;

    // "Up 1d 1:01:01": whole seconds from `since` to `now`, a negative interval counting as 0.
    static QString uptimeText(const QDateTime &since, const QDateTime &now);

private:
    void refresh();

    std::shared_ptr<VMRecord> m_vm;
    Clock *m_clock;
    std::optional<QString> m_address;
    QLabel *m_version;
    QLabel *m_uptimeDot;
    QLabel *m_uptime;
    QLabel *m_addressDot;
    QLabel *m_addressLabel;
    QTimer *m_ticker;
};

// The strip under the header after a run that ended in an error, with the reason and a way to
// the logs.
class VMFailureBanner final : public QWidget
{
    Q_OBJECT

public:
    VMFailureBanner(const QString &reason, std::function<void()> onShowLogs, QWidget *parent = nullptr);

    void setReason(const QString &reason);
    QLabel *reasonLabel() const { return m_reason; }
    QAbstractButton *viewLogsButton() const { return m_viewLogs; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_reason;
    QAbstractButton *m_viewLogs;
    std::function<void()> m_onShowLogs;
};

// The top of the selected VM's detail pane: glyph, name and badge, the facts line, the power
// controls and four metric tiles (processors, memory, disk use and snapshots). It measures the
// system disk's use itself when shown and again, bypassing the probe's cache, whenever the VM
// stops.
class VMDetailHero final : public QWidget
{
    Q_OBJECT

public:
    // What the disk tile measures with: bundle path, guest system, capacity, whether a cached
    // figure will do. Absent when it cannot be measured.
    using DiskUsage = std::function<Task<std::optional<qint64>>(QString bundlePath, VMOSType os, qint64 capacity,
                                                                bool allowCached)>;

    struct Environment
    {
        VMPowerControls::Environment controls;
        Clock *clock = nullptr; // must outlive the header; null: the system clock
        // Empty: the shared disk usage probe.
        DiskUsage diskUsage;
    };

    enum class DiskTint { brand, orange, red };
    Q_ENUM(DiskTint)

    VMDetailHero(std::shared_ptr<VMRecord> vm, Environment environment, VMPowerControls::Callbacks callbacks,
                 QWidget *parent = nullptr);
    ~VMDetailHero() override;

    VMPowerControls *powerControls() const { return m_controls; }
    VMHeroFacts *facts() const { return m_facts; }
    HvStatusBadge *badge() const { return m_badge; }
    QList<HvMetricTile *> tiles() const;
    const std::optional<qint64> &diskUsedBytes() const { return m_diskUsedBytes; }

    // Measures the disk again and stores the answer, present or not.
    void refreshDiskUsage(bool allowCached);

    // Used divided by capacity, unclamped; absent without a figure or a positive capacity.
    static std::optional<double> diskFraction(const std::optional<qint64> &usedBytes, qint64 capacityBytes);
    static DiskTint diskTint(const std::optional<double> &fraction);
    // The newest date relative to `now` (one in the future reads as now); absent for none.
    static std::optional<QString> latestSnapshotText(const QList<QDateTime> &createdDates, const QDateTime &now);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void scheduleRefresh();
    void refresh();
    void rebuildTiles();
    void statusMayHaveChanged();

    std::shared_ptr<VMRecord> m_vm;
    Environment m_env;
    VMDetailViewModel *m_viewModel;
    Clock *m_clock;
    std::optional<qint64> m_diskUsedBytes;
    VMStatus m_lastStatus;
    // Redraws the tiles when the newest snapshot's age would read differently.
    std::unique_ptr<RelativeTimeTicker> m_snapshotAge;
    bool m_refreshScheduled = false;
    QWidget *m_glow;
    QLabel *m_name;
    HvStatusBadge *m_badge;
    VMHeroFacts *m_facts;
    VMPowerControls *m_controls;
    QWidget *m_tileRow;
    QHBoxLayout *m_tileLayout;
    QList<HvMetricTile *> m_tiles;
    QString m_tileSignature;
};

} // namespace halvane
