/*
 * Builds the header of a VM's detail page: name and status badge, a facts line (OS version,
 * uptime, reachable address), power controls, and a row of metric tiles for processor, memory,
 * disk and snapshots, plus a separate red failure banner. VMDetailHero owns one VMHeroFacts and
 * calls refresh when the view model is about to change or the record changes; refresh sets the
 * badge, passes display info to the facts line and rebuilds the tiles. Disk usage is measured
 * asynchronously through the injectable diskUsage function: at construction a cached figure is
 * allowed, and when the status turns to stopped it is measured afresh. The tiles are recreated
 * only when their shown figures change, so frequent refreshes stay cheap.
 */
#include "views/vmmanagement/VMDetailHero.h"

#include "core/async/Clock.h"
#include "core/host/HostSystem.h"
#include "models/VMDisplayInfo.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/guest/GuestSSHEndpoint.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/provisioning/VMDiskUsageProbe.h"
#include "utilities/ByteCountFormatter.h"
#include "utilities/PluralText.h"
#include "utilities/RelativeDateFormatter.h"
#include "viewmodels/VMDetailViewModel.h"
#include "viewmodels/VMStateWording.h"
#include "views/components/RelativeTimeTicker.h"
#include "views/components/ScheduleOnce.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvColor.h"
#include "views/designsystem/HvFont.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvIdentityGlow.h"
#include "views/designsystem/HvIdentityPalette.h"
#include "views/designsystem/HvMetricTile.h"
#include "views/designsystem/HvOSGlyph.h"
#include "views/designsystem/HvStatusBadge.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/VMListRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace halvane {

namespace {

const HvDynamicColor &detailHeroIndigo()
{
    // Built once on first use and shared; the badge's tint for the suspending, suspended and
    // waiting-to-suspend states.
    static const HvDynamicColor indigo(QColor(88, 86, 214), QColor(94, 92, 230));
    return indigo;
}

QString detailHeroBytes(qint64 bytes)
{
    // Memory style is used for RAM, host memory and disk sizes alike, so all tiles format bytes
    // the same way.
    return ByteCountFormatter::string(bytes, ByteCountFormatter::CountStyle::Memory);
}

QLabel *detailHeroDot(QWidget *parent)
{
    auto *dot = new QLabel(QStringLiteral("\u00B7"), parent);
    Hv::setForegroundStyle(dot, Hv::SystemColor::tertiaryLabel);
    return dot;
}

// Every argument is taken by value so it outlives the suspension. `store` captures the hero's raw
// pointer, so it is called only if the QPointer still holds the hero after the await.
Task<void> detailHeroMeasure(QPointer<VMDetailHero> self, VMDetailHero::DiskUsage usage, QString path, VMOSType os,
                             qint64 capacity, bool allowCached, std::function<void(std::optional<qint64>)> store)
{
    Task<std::optional<qint64>> measuring = usage(path, os, capacity, allowCached);
    const std::optional<qint64> used = co_await measuring;
    if (self)
        store(used);
}

} // namespace

// --- VMHeroFacts -------------------------------------------------------------------------------

VMHeroFacts::VMHeroFacts(std::shared_ptr<VMRecord> vm, Clock &clock, QWidget *parent)
    : QWidget(parent), m_vm(std::move(vm)), m_clock(&clock), m_ticker(new QTimer(this))
{
    setObjectName(QStringLiteral("vmHeroFacts"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const QFont callout = Hv::font(Hv::TextStyle::callout);
    // Labels that show changing digits get monospaced digits, so the ticking uptime keeps its
    // width instead of shifting the address beside it.
    auto label = [&](const QString &name, bool digits) {
        auto *made = new QLabel(this);
        made->setObjectName(name);
        made->setTextFormat(Qt::PlainText);
        made->setFont(digits ? Hv::monospacedDigits(callout) : callout);
        Hv::setForegroundStyle(made, Hv::SystemColor::secondaryLabel);
        return made;
    };
    m_version = label(QStringLiteral("osVersion"), false);
    layout->addWidget(m_version);
    m_uptimeDot = detailHeroDot(this);
    layout->addWidget(m_uptimeDot);
    m_uptime = label(QStringLiteral("uptime"), true);
    layout->addWidget(m_uptime);
    m_addressDot = detailHeroDot(this);
    layout->addWidget(m_addressDot);
    m_addressLabel = label(QStringLiteral("ipAddress"), true);
    // Selectable so the address can be copied from the header.
    m_addressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_addressLabel);
    layout->addStretch(1);

    // A one-second tick drives the uptime text; refresh starts it only while the VM is running and
    // stops it otherwise.
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, &VMHeroFacts::refresh);
    // Any change to the record, not only status, rereads the version, uptime and address.
    connect(m_vm.get(), &VMRecord::changed, this, &VMHeroFacts::refresh);
    refresh();
}

void VMHeroFacts::setDisplayInfo(const std::optional<VMDisplayInfo> &displayInfo)
{
    // What the user can reach: the SSH forward of a guest on QEMU's NAT network, whose own
    // address is marked as the NAT network's.
    m_address = std::nullopt;
    // The SSH forward wins over the guest's own address, because the guest is reached through the
    // loopback port.
    if (displayInfo && displayInfo->sshForwardPort)
        m_address = tr("SSH %1").arg(GuestSSHEndpoint{QStringLiteral("127.0.0.1"), *displayInfo->sshForwardPort}.displayText());
    else if (displayInfo && displayInfo->ipAddress && displayInfo->network && !displayInfo->network->hasHostVisibleAddress)
        m_address = tr("%1 (NAT)").arg(*displayInfo->ipAddress);
    else if (displayInfo)
        m_address = displayInfo->ipAddress;
    refresh();
}

QStringList VMHeroFacts::texts() const
{
    // The version is always included; the uptime and address count only while they are visible, so
    // hidden, stale texts are never returned.
    QStringList shown{m_version->text()};
    if (!m_uptime->isHidden())
        shown.append(m_uptime->text());
    if (!m_addressLabel->isHidden())
        shown.append(m_addressLabel->text());
    return shown;
}

void VMHeroFacts::refresh()
{
    // Falls back to the list's OS name when the record has no version label.
    m_version->setText(m_vm->osVersionLabel().value_or(m_vm->listOSDisplayName()));
    // Uptime needs both a running VM and a known launch time; a running VM without one shows no
    // uptime.
    const bool showsUptime = m_vm->status() == VMStatus::running && m_vm->lastLaunchedAt();
    m_uptimeDot->setVisible(showsUptime);
    m_uptime->setVisible(showsUptime);
    if (showsUptime) {
        m_uptime->setText(uptimeText(*m_vm->lastLaunchedAt(), m_clock->now()));
        // Only started when idle, because calling start on an active QTimer restarts its interval,
        // and record changes between ticks would keep pushing the next tick back.
        if (!m_ticker->isActive())
            m_ticker->start();
    } else {
        m_ticker->stop();
    }
    // An empty string counts as no address, so no lone dot is shown before a blank label.
    const bool showsAddress = m_address && !m_address->isEmpty();
    m_addressDot->setVisible(showsAddress);
    m_addressLabel->setVisible(showsAddress);
    m_addressLabel->setText(showsAddress ? *m_address : QString());
}

QString VMHeroFacts::uptimeText(const QDateTime &since, const QDateTime &now)
{
    // Negative spans (a launch time after now) are clamped to zero. Hours are taken modulo a day,
    // and whole days are prefixed: 90061 s gives "Up 1d 1:01:01", 3725 s gives "Up 1:02:05"; hours
    // are not zero-padded.
    const qint64 seconds = qMax<qint64>(0, since.msecsTo(now) / 1000);
    const qint64 hours = (seconds % 86400) / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    const qint64 secs = seconds % 60;
    const QString clock = QString::asprintf("%lld:%02lld:%02lld", hours, minutes, secs);
    const QString text = seconds >= 86400 ? tr("%1d %2").arg(seconds / 86400).arg(clock) : clock;
    return tr("Up %1").arg(text);
}

// --- VMFailureBanner ---------------------------------------------------------------------------

VMFailureBanner::VMFailureBanner(const QString &reason, std::function<void()> onShowLogs, QWidget *parent)
    : QWidget(parent), m_onShowLogs(std::move(onShowLogs))
{
    setObjectName(QStringLiteral("vmFailureBanner"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignTop);

    auto *icon = new QLabel(this);
    const int side = 18;
    // The icon is drawn at 18 px and the label fixed to that size so the layout does not stretch
    // it.
    hvShowSymbol(icon, QStringLiteral("exclamationmark.octagon.fill"), side, hvSymbolColor(Hv::SystemColor::red));
    icon->setFixedSize(side, side);
    layout->addWidget(icon, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *headline = new QLabel(
        tr("This VM stopped because of an error. Start it again, or check the logs if it keeps happening."), this);
    headline->setFont(Hv::font(Hv::TextStyle::callout));
    headline->setWordWrap(true);
    texts->addWidget(headline);
    m_reason = new QLabel(this);
    m_reason->setObjectName(QStringLiteral("failureReason"));
    // The reason comes from the engine or the guest: never markup.
    m_reason->setTextFormat(Qt::PlainText);
    m_reason->setWordWrap(true);
    m_reason->setFont(Hv::font(Hv::TextStyle::caption));
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Hv::setForegroundStyle(m_reason, Hv::SystemColor::secondaryLabel);
    m_reason->setText(reason);
    texts->addWidget(m_reason);
    layout->addLayout(texts, 1);

    auto *button = new QPushButton(tr("View Logs"), this);
    button->setObjectName(QStringLiteral("viewLogsButton"));
    hvSecondaryButtonStyle(button);
    // The callback may be empty; the button then does nothing.
    connect(button, &QPushButton::clicked, this, [this] {
        if (m_onShowLogs)
            m_onShowLogs();
    });
    layout->addWidget(button, 0, Qt::AlignTop);
    m_viewLogs = button;
    setAccessibleName(headline->text() + u' ' + reason);
}

void VMFailureBanner::setReason(const QString &reason)
{
    m_reason->setText(reason);
}

void VMFailureBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Washes the whole banner with the palette's red at 8% opacity; the banner paints only this
    // background and its children draw over it.
    painter.fillRect(rect(), Hv::withOpacity(Hv::systemColor(Hv::SystemColor::red, palette()), 0.08));
}

// --- VMDetailHero ------------------------------------------------------------------------------

VMDetailHero::VMDetailHero(std::shared_ptr<VMRecord> vm, Environment environment,
                           VMPowerControls::Callbacks callbacks, QWidget *parent)
    : QWidget(parent), m_vm(std::move(vm)), m_env(std::move(environment)),
      m_viewModel(m_env.controls.viewModel), m_clock(m_env.clock ? m_env.clock : &Clock::system()),
      m_lastStatus(m_vm->status()),
      m_snapshotAge(std::make_unique<RelativeTimeTicker>(*m_clock, [this] { rebuildTiles(); }))
{
    // The clock falls back to the system clock when none is injected. m_lastStatus starts at the
    // current status, so only real transitions trigger a remeasure. The snapshot ticker calls
    // rebuildTiles alone, not a full refresh.
    setObjectName(QStringLiteral("vmDetailHero"));
    Hv::fillWithBarMaterial(this);
    // With no injected measurer, the shared disk-usage probe does the measuring.
    if (!m_env.diskUsage) {
        m_env.diskUsage = [](QString path, VMOSType os, qint64 capacity, bool allowCached) {
            return VMDiskUsageProbe::shared().systemDiskUsedBytes(path, os, capacity, allowCached);
        };
    }

    // The glow is not placed in the layout; resizeEvent keeps it covering the whole hero, and
    // lower() below puts it behind the children created after it.
    m_glow = new HvIdentityGlow(identityPalette(*m_vm), this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    auto *identity = new QHBoxLayout;
    identity->setSpacing(14);
    identity->setAlignment(Qt::AlignTop);
    auto *glyph = new HvOSGlyph(m_vm->listIconName(), identityPalette(*m_vm), HvOSGlyph::Size::large, this);
    glyph->followRecord(m_vm.get());
    identity->addWidget(glyph, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    auto *title = new QHBoxLayout;
    title->setSpacing(8);
    m_name = new SidebarMiddleElidedLabel(this);
    m_name->setObjectName(QStringLiteral("vmName"));
    m_name->setTextFormat(Qt::PlainText);
    m_name->setFont(HvFont::heroTitle());
    // Its natural width while there is room; cut in the middle before the badge moves.
    m_name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    title->addWidget(m_name, 0);
    m_badge = new HvStatusBadge(QString(), Hv::dynamicSystemColor(Hv::SystemColor::secondaryLabel), false, this);
    m_badge->setObjectName(QStringLiteral("statusBadge"));
    title->addWidget(m_badge, 0, Qt::AlignVCenter);
    title->addStretch(1);
    column->addLayout(title);
    m_facts = new VMHeroFacts(m_vm, *m_clock, this);
    column->addWidget(m_facts);
    identity->addLayout(column, 1);

    // A fixed horizontal policy keeps the controls at their own width, so the name column takes
    // the remaining space.
    m_controls = new VMPowerControls(m_vm, m_env.controls, std::move(callbacks), this);
    m_controls->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    identity->addWidget(m_controls, 0, Qt::AlignTop);
    layout->addLayout(identity);

    m_tileRow = new QWidget(this);
    m_tileLayout = new QHBoxLayout(m_tileRow);
    m_tileLayout->setContentsMargins(0, 0, 0, 0);
    m_tileLayout->setSpacing(24);
    m_tileLayout->setAlignment(Qt::AlignTop);
    layout->addWidget(m_tileRow);
    m_glow->lower();

    connect(m_viewModel, &VMDetailViewModel::aboutToChange, this, &VMDetailHero::scheduleRefresh);
    // A status change is checked at once, before the deferred refresh, so a stop starts the new
    // disk measurement without waiting.
    connect(m_vm.get(), &VMRecord::changed, this, [this](VMRecord::Field field) {
        if (field == VMRecord::Field::status)
            statusMayHaveChanged();
        scheduleRefresh();
    });
    // The first refresh shows "--" for disk; the measurement that follows may use a cached figure
    // and fills it in when it arrives.
    refresh();
    refreshDiskUsage(true);
}

VMDetailHero::~VMDetailHero() = default;

void VMDetailHero::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_glow->setGeometry(rect());
}

void VMDetailHero::statusMayHaveChanged()
{
    const VMStatus status = m_vm->status();
    // Repeated signals carrying the same status do not trigger a remeasure.
    if (status == m_lastStatus)
        return;
    m_lastStatus = status;
    // Once the guest has stopped writing, its disk is measured afresh.
    if (status == VMStatus::stopped)
        refreshDiskUsage(false);
}

void VMDetailHero::refreshDiskUsage(bool allowCached)
{
    // The old figure stays until the new one arrives; two refreshes can overlap and the one
    // that finishes last wins.
    detailHeroMeasure(QPointer<VMDetailHero>(this), m_env.diskUsage, m_vm->vmPath(), m_vm->osType(),
                      m_vm->diskSizeBytes(), allowCached, [this](std::optional<qint64> used) {
                          m_diskUsedBytes = used;
                          refresh();
                      });
}

void VMDetailHero::scheduleRefresh()
{
    // Record and view-model signals route here instead of calling refresh directly;
    // m_refreshScheduled is the flag handed to scheduleOnce.
    scheduleOnce(this, m_refreshScheduled, [this] { refresh(); });
}

void VMDetailHero::refresh()
{
    m_name->setText(m_vm->name());
    // Whoever began a suspend or a stop (this window, the tray, the automation server, the
    // quit), the badge names it from its start.
    const bool suspending = m_viewModel->isSuspending();
    const std::optional<VMStateWording::ShutdownWait> wait = m_viewModel->shutdownWait();
    const bool shuttingDown = wait.has_value();
    const bool waiting = m_viewModel->isWaitingInQuit();
    m_badge->setText(VMStateWording::text(*m_vm, suspending, shuttingDown, waiting));
    // Text and state come from the same four inputs, so the badge's words, tint and tooltip agree.
    // Suspend-related states use indigo; the others tint by status.
    switch (VMStateWording::state(*m_vm, suspending, shuttingDown, waiting)) {
    case VMStateWording::State::suspending:
        m_badge->setTint(detailHeroIndigo());
        m_badge->setToolTip(VMStateWording::suspendingDetail());
        break;
    case VMStateWording::State::suspended:
        m_badge->setTint(detailHeroIndigo());
        m_badge->setToolTip(VMStateWording::suspendedDetail());
        break;
    case VMStateWording::State::shuttingDown:
        m_badge->setTint(Hv::dynamicSystemColor(badgeTint(m_vm->status())));
        // If no wait kind is known, the tooltip describes a timed wait.
        m_badge->setToolTip(VMStateWording::shuttingDownDetail(wait.value_or(VMStateWording::ShutdownWait::timed)));
        break;
    case VMStateWording::State::waitingToSuspend:
        m_badge->setTint(detailHeroIndigo());
        m_badge->setToolTip(VMStateWording::waitingToSuspendDetail());
        break;
    case VMStateWording::State::status:
        m_badge->setTint(Hv::dynamicSystemColor(badgeTint(m_vm->status())));
        m_badge->setToolTip(QString());
        break;
    }
    m_facts->setDisplayInfo(m_viewModel->displayInfo());
    rebuildTiles();
}

QList<HvMetricTile *> VMDetailHero::tiles() const
{
    return m_tiles;
}

void VMDetailHero::rebuildTiles()
{
    const std::shared_ptr<const HostSystem> host = HostSystem::current();
    const int hostProcessors = host->processorCount();
    const qint64 hostMemory = qint64(host->physicalMemory());
    // Widened to qint64 before multiplying: 8192 MB is 8589934592 bytes, beyond a 32-bit int.
    const qint64 memory = qint64(m_vm->memoryMB()) * 1048576;
    const std::optional<double> disk = diskFraction(m_diskUsedBytes, m_vm->diskSizeBytes());
    const VMDetailViewModel::SnapshotList snapshots = m_viewModel->liveSnapshots();
    QList<QDateTime> dates;
    for (const std::shared_ptr<VMSnapshot> &snapshot : snapshots)
        dates.append(snapshot->createdAt());
    const std::optional<QString> latest = latestSnapshotText(dates, m_clock->now());
    // The age reads true as time passes, running or not.
    std::optional<QDateTime> newest;
    // The newest creation date goes to the ticker so the "latest" text ages even with nothing else
    // changing; with no snapshots it follows nothing.
    if (!dates.isEmpty())
        newest = *std::max_element(dates.cbegin(), dates.cend());
    m_snapshotAge->follow(newest);

    struct TileFigures
    {
        QString label;
        QString value;
        std::optional<QString> suffix;
        std::optional<double> fraction;
        HvDynamicColor tint;
    };
    HvDynamicColor diskColor = HvColor::brand();
    switch (diskTint(disk)) {
    case DiskTint::brand:
        break;
    case DiskTint::orange:
        diskColor = Hv::dynamicSystemColor(Hv::SystemColor::orange);
        break;
    case DiskTint::red:
        diskColor = Hv::dynamicSystemColor(Hv::SystemColor::red);
        break;
    }
    // Fractions fill each tile's bar: 4 of 8 host cores gives 0.5. qMax keeps a zero host count
    // from dividing by zero. Disk shows "--" and no bar until a measurement arrives.
    const QList<TileFigures> figures{
        {tr("Processor"), QString::number(m_vm->cpuCount()), pluralText("VMDetailHero", "/ %n core", "/ %n cores", hostProcessors),
         double(m_vm->cpuCount()) / qMax(hostProcessors, 1), HvColor::brand()},
        {tr("Memory"), detailHeroBytes(memory), tr("/ %1 host").arg(detailHeroBytes(hostMemory)),
         double(memory) / double(qMax<qint64>(hostMemory, 1)), HvColor::brand()},
        {tr("Disk"), m_diskUsedBytes ? detailHeroBytes(*m_diskUsedBytes) : QStringLiteral("--"),
         tr("/ %1").arg(detailHeroBytes(m_vm->diskSizeBytes())), disk, diskColor},
        {tr("Snapshots"), QString::number(snapshots.size()), latest, std::nullopt, HvColor::brand()},
    };

    // The signature covers value, suffix, fraction and light tint of each tile; labels are fixed
    // and left out. An unchanged signature skips the rebuild, so ticker and refresh calls that
    // change nothing recreate no widgets.
    QString signature;
    for (const TileFigures &figure : figures) {
        signature += figure.value + u'|' + figure.suffix.value_or(QStringLiteral("-")) + u'|' +
                     (figure.fraction ? QString::number(*figure.fraction) : QStringLiteral("-")) + u'|' +
                     figure.tint.light.name() + u';';
    }
    if (signature == m_tileSignature)
        return;
    m_tileSignature = signature;
    // Old tiles are deleted and new ones made, so pointers returned by tiles() become dangling
    // after a rebuild that changes any figure.
    for (HvMetricTile *tile : std::as_const(m_tiles))
        delete tile;
    m_tiles.clear();
    for (const TileFigures &figure : figures) {
        auto *tile = new HvMetricTile(figure.label, figure.value, figure.suffix, figure.fraction, figure.tint,
                                      m_tileRow);
        m_tileLayout->addWidget(tile, 1);
        m_tiles.append(tile);
    }
}

std::optional<double> VMDetailHero::diskFraction(const std::optional<qint64> &usedBytes, qint64 capacityBytes)
{
    // No fraction while unmeasured or when capacity is zero or negative; 45 GB used of 60 GB gives
    // 0.75.
    if (!usedBytes || capacityBytes <= 0)
        return std::nullopt;
    return double(*usedBytes) / double(capacityBytes);
}

VMDetailHero::DiskTint VMDetailHero::diskTint(const std::optional<double> &fraction)
{
    if (!fraction)
        return DiskTint::brand;
    // The bounds are inclusive: 0.9 is red, 0.75 orange, 0.74 the brand colour.
    if (*fraction >= 0.9)
        return DiskTint::red;
    if (*fraction >= 0.75)
        return DiskTint::orange;
    return DiskTint::brand;
}

std::optional<QString> VMDetailHero::latestSnapshotText(const QList<QDateTime> &createdDates, const QDateTime &now)
{
    if (createdDates.isEmpty())
        return std::nullopt;
    QDateTime latest = createdDates.constFirst();
    for (const QDateTime &date : createdDates)
        latest = qMax(latest, date);
    // A creation date later than now is clamped to now, so clock skew never yields a future age.
    if (latest > now)
        latest = now;
    return RelativeDateFormatter::string(latest, now, RelativeDateFormatter::UnitsStyle::Abbreviated);
}

} // namespace halvane
