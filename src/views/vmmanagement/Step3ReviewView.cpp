/*
 * Builds the wizard's review page from CreateVMWizardViewModel and keeps it in step with it: each
 * model signal connected in the constructor calls refresh(), which deletes the page's groups and
 * builds the summary, the attachment group and the progress group anew from the model's current
 * values. Summary lines are ReviewRow widgets, a fixed-width label next to a selectable plain-text
 * value. While a creation runs and has a start time, a repeating one-second timer from the
 * injected Clock drives updateElapsed(); a rebuild that leaves no elapsed label drops the timer.
 * The Windows drivers disc is looked up once per page, in the constructor, and every rebuild
 * reuses it.
 */
#include "views/vmmanagement/Step3ReviewView.h"

#include "core/async/Clock.h"
#include "models/LinuxCloudSetupRequest.h"
#include "models/LinuxDistribution.h"
#include "models/MacProvisioningRequest.h"
#include "models/VMResourceOptions.h"
#include "viewmodels/CreateVMWizardViewModel.h"
#include "views/designsystem/HvTokens.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace halvane {

namespace {

// Display name for the summary's Operating System row. Windows is returned after the switch, so
// the windows case and any value outside the three listed cases both read "Windows".
QString step3ReviewOSName(VMOSType os)
{
    switch (os) {
    case VMOSType::macOS:
        return QStringLiteral("macOS");
    case VMOSType::linux:
        return QStringLiteral("Linux");
    case VMOSType::windows:
        break;
    }
    return QStringLiteral("Windows");
}

// Caption-sized, wrapping, secondary-coloured note named "note". It is plain text because some
// notes carry model-supplied wording, such as the shared-folders explanation, where a "<" must not
// start markup.
QLabel *step3ReviewNote(const QString &text, QWidget *parent)
{
    auto *note = new QLabel(text, parent);
    note->setObjectName(QStringLiteral("note"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(note, Hv::SystemColor::secondaryLabel);
    return note;
}

// Gives a group box its vertical layout, owned by the group, with 8 px margins on every side and
// the given spacing between rows.
QVBoxLayout *step3ReviewGroup(QGroupBox *group, int spacing)
{
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(spacing);
    return layout;
}

} // namespace

// --- ReviewRow ------------------------------------------------------------------------------

ReviewRow::ReviewRow(const QString &label, const QString &value, bool usesMonospacedValue, QWidget *parent)
    : QWidget(parent), m_monospaced(usesMonospacedValue)
{
    // No margins, so a row's label lines up with the group's other content; 16 px separates the
    // label column from the value.
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    m_label = new QLabel(label, this);
    m_label->setObjectName(QStringLiteral("reviewLabel"));
    // Every row's label has the same fixed width, so the values in one group all start at the same
    // x and the summary reads as two columns.
    m_label->setFixedWidth(labelWidth);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    Hv::setForegroundStyle(m_label, Hv::SystemColor::secondaryLabel);
    layout->addWidget(m_label, 0, Qt::AlignTop);
    m_value = new QLabel(value, this);
    m_value->setObjectName(QStringLiteral("reviewValue"));
    // Names and paths come from the user and the system: never read as markup.
    m_value->setTextFormat(Qt::PlainText);
    m_value->setWordWrap(true);
    // Selectable by mouse and keyboard so a name or path can be copied out of the summary.
    m_value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_value->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    QFont font = Hv::font(Hv::TextStyle::body);
    // Monospaced values take the system's fixed-pitch font but keep the body style's point size,
    // so a path row is no larger or smaller than the rows around it.
    if (usesMonospacedValue) {
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        fixed.setPointSizeF(font.pointSizeF());
        fixed.setStyleHint(QFont::Monospace);
        font = fixed;
    }
    m_value->setFont(font);
    // Keeps the height-for-width that word wrapping gave the label: without it the row takes the
    // height of its text wrapped at a guessed width, and long values leave gaps below them.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    m_value->setSizePolicy(policy);
    // A wrapped label's own minimum is its text broken at a narrow guess of a width, several lines
    // high for a path; the column then hands every row more height than its text needs at the
    // width it has, and the summary shows gaps. One line is the floor; the row's height for its
    // width does the rest.
    m_value->setMinimumHeight(QFontMetrics(font).height());
    // Stretch 1 hands the value all the width that the fixed label and the 16 px spacing leave.
    layout->addWidget(m_value, 1, Qt::AlignTop);
}

// --- Step3ReviewView ------------------------------------------------------------------------

Step3ReviewView::Step3ReviewView(CreateVMWizardViewModel &model, Clock *clock, QWidget *parent)
    : QWidget(parent), m_model(model), m_clock(clock ? clock : &Clock::system())
{
    setObjectName(QStringLiteral("reviewStep"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("reviewScroll"));
    // A resizable scroll widget follows the viewport's width, and with the horizontal bar off,
    // long values wrap to the visible width instead of widening the page.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    m_page = new QWidget;
    scroll->setWidget(m_page);
    auto *layout = new QVBoxLayout(m_page);
    layout->setSpacing(18);
    // Keeps the groups packed at the top when together they are shorter than the viewport.
    layout->setAlignment(Qt::AlignTop);

    // The wizard makes this page anew each time it comes to it.
    if (m_model.selectedOS() == VMOSType::windows)
        m_driversDisc = WindowsDriversDisc::locate();

    // One slot serves every signal: whatever changed, the whole page is rebuilt. The braced list
    // only compiles because all these signals have the same member-function pointer type, so a
    // signal that carries arguments would need a connect of its own.
    const auto rebuild = [this] { refresh(); };
    using Model = CreateVMWizardViewModel;
    for (const auto signal :
         {&Model::vmNameChanged, &Model::selectedOSChanged, &Model::selectedLinuxDistributionChanged,
          &Model::cpuCountChanged, &Model::memoryMBChanged, &Model::diskSizeGBChanged,
          &Model::displayResolutionChanged, &Model::storagePathChanged, &Model::windowsISOPathChanged,
          &Model::sharedFoldersChanged, &Model::mountedImagesChanged, &Model::usbStorageDevicesChanged,
          &Model::isCreatingChanged, &Model::creationStatusTitleChanged, &Model::creationStatusDetailChanged,
          &Model::creationStartedAtChanged, &Model::creationProgressFractionChanged, &Model::autoSetupAccountChanged,
          &Model::accountUsernameChanged, &Model::linuxUsesCloudImageChanged, &Model::linuxInstallsDesktopChanged,
          &Model::linuxUsernameChanged, &Model::windowsAutoSetupChanged, &Model::windowsUsernameChanged,
          &Model::windowsMediaChanged, &Model::windowsEditionIndexChanged})
        connect(&m_model, signal, this, rebuild);
    // First build, so the page shows the model's state before any signal arrives; it also starts
    // the elapsed timer if a creation is already under way.
    refresh();
}

Step3ReviewView::~Step3ReviewView() = default;

// Only direct children of the summary group are returned, so the Windows licence note, a plain
// QLabel, is never counted; an empty list comes back when there is no summary group.
QList<ReviewRow *> Step3ReviewView::summaryRows() const
{
    return m_summary ? m_summary->findChildren<ReviewRow *>(Qt::FindDirectChildrenOnly) : QList<ReviewRow *>{};
}

// Milliseconds become seconds, truncated toward zero, then split into minutes and remaining
// seconds, each padded to two digits. For example 125,900 ms gives 125.9 s, truncated to 125, so
// "02:05"; 3,725 s gives "62:05" because minutes keep counting past 59.
QString Step3ReviewView::elapsedTimeString(const QDateTime &since, const QDateTime &now)
{
    const double seconds = double(since.msecsTo(now)) / 1000.0;
    const qint64 whole = qint64(std::trunc(seconds));
    return QString::asprintf("%02lld:%02lld", whole / 60, whole % 60);
}

void Step3ReviewView::refresh()
{
    // m_page's layout is the QVBoxLayout made in the constructor, which is what the static cast
    // assumes.
    auto *layout = static_cast<QVBoxLayout *>(m_page->layout());
    // The page is rebuilt as a whole; its groups come and go with the model.
    while (QLayoutItem *item = layout->takeAt(0)) {
        // Each group is deleted with its layout item; the previous build's trailing stretch has no
        // widget, so only its item is deleted.
        delete item->widget();
        delete item;
    }
    // Cleared before building because each build function sets its pointer only when it makes its
    // group; a section not rebuilt this time then reads as null through the accessors instead of
    // pointing at a deleted widget.
    m_summary = m_attachments = m_progress = nullptr;
    m_progressBar = nullptr;
    m_elapsed = nullptr;
    buildSummary(layout, m_page);
    buildAttachments(layout, m_page);
    buildProgress(layout, m_page);
    // The trailing stretch takes any spare height below the last group; it is removed along with
    // the groups on the next refresh.
    layout->addStretch(1);
    // An existing timer survives rebuilds, so a rebuild during creation neither restarts nor
    // doubles the ticks; its callback reaches the label through m_elapsed, which by then points at
    // the newly built one.
    if (m_elapsed) {
        // Fills the line at once rather than leaving it blank until the first tick.
        updateElapsed();
        // Once a second while the line shows, always measured from the creation's start.
        if (!m_tick)
            m_tick = m_clock->schedule(std::chrono::seconds(1), Clock::Repeat::Repeating, [this] { updateElapsed(); });
    } else {
        // No elapsed line: the timer is destroyed, which stops the ticks until a later rebuild
        // makes the line again.
        m_tick.reset();
    }
}

// Does nothing without a label or a start time. Otherwise it shows the span from the model's start
// time to the clock's now: a start at 10:00:00 read at 10:01:07 gives "Elapsed: 01:07".
void Step3ReviewView::updateElapsed()
{
    const std::optional<QDateTime> &started = m_model.creationStartedAt();
    if (!m_elapsed || !started)
        return;
    m_elapsed->setText(tr("Elapsed: %1").arg(elapsedTimeString(*started, m_clock->now())));
}

// Rows appear in a fixed order, the common ones first and then those for the chosen OS; only
// file-system paths (storage folder, Windows ISO, drivers disc) are monospaced.
void Step3ReviewView::buildSummary(QVBoxLayout *layout, QWidget *parent)
{
    auto *group = new QGroupBox(tr("Configuration Summary"), parent);
    group->setObjectName(QStringLiteral("summaryGroup"));
    QVBoxLayout *rows = step3ReviewGroup(group, 12);
    const auto add = [&](const QString &label, const QString &value, bool monospaced) {
        // Each row is parented to the group, so it is deleted with the group on the next refresh
        // and summaryRows finds it as a direct child.
        rows->addWidget(new ReviewRow(label, value, monospaced, group));
    };
    const VMOSType os = m_model.selectedOS();
    const DisplayResolution display = m_model.displayResolution();
    add(tr("Name"), m_model.vmName(), false);
    add(tr("Operating System"), step3ReviewOSName(os), false);
    add(tr("vCPUs"), QString::number(m_model.cpuCount()), false);
    add(tr("Memory"), VMResourceOptions::describeMemory(m_model.memoryMB()), false);
    add(tr("Disk Size"), QString::number(m_model.diskSizeGB()) + QStringLiteral(" GB"), false);
    // Width and height joined by a multiplication sign, for example "1920 × 1080".
    add(tr("Display"), QStringLiteral("%1 \u00D7 %2").arg(display.width).arg(display.height), false);
    add(tr("Storage"), m_model.storagePath(), true);
    switch (os) {
    case VMOSType::macOS:
        add(tr("Restore Image"), tr("Latest supported IPSW"), false);
        // The Account row appears only when the model yields an account draft; without one the
        // macOS summary stops at the restore image.
        if (const std::optional<MacProvisioningDraft> draft = m_model.accountDraft())
            add(tr("Account"), draft->request.username, false);
        break;
    case VMOSType::linux: {
        const LinuxDistribution distribution = m_model.selectedLinuxDistribution();
        add(tr("Linux Distribution"), displayName(distribution), false);
        const std::optional<LinuxCloudSetupDraft> setup = m_model.linuxCloudSetupDraft();
        const std::optional<LinuxCloudImage> image = m_model.cloudImageForSelection();
        // The cloud-image rows need both a cloud setup draft and a cloud image for the selected
        // distribution; if either is missing, for example a draft exists but the distribution has
        // no cloud image, the summary describes the installer ISO instead.
        if (setup && image) {
            add(tr("System Image"),
                setup->request.installsDesktop ? tr("%1 cloud image, with the GNOME desktop").arg(image->releaseLabel)
                                               : tr("%1 cloud image").arg(image->releaseLabel),
                false);
            add(tr("Account"), setup->request.username, false);
        } else {
            add(tr("Installer ISO"),
                tr("%1 %2 ARM64 installer from the official source")
                    .arg(displayName(distribution), releaseLabel(distribution)),
                false);
        }
        break;
    }
    case VMOSType::windows:
        add(tr("Installer ISO"), m_model.windowsISOPath(), true);
        add(tr("Windows Setup"), m_model.windowsSetupSummary(), false);
        // A found disc shows its path in the monospaced font; otherwise the row explains, in plain
        // text, that the guest will have no network adapter.
        if (m_driversDisc)
            add(tr("Drivers Disc"), m_driversDisc->path, true);
        else
            add(tr("Drivers Disc"), tr("None found, so Windows will have no network adapter"), false);
        // The licence note is a QLabel rather than a ReviewRow, so it sits in the group but is not
        // among summaryRows.
        rows->addWidget(step3ReviewNote(
            tr("You need your own valid Windows licence. Halvane does not supply, sell, or activate Windows."), group));
        break;
    }
    m_summary = group;
    layout->addWidget(group);
}

// Only counts are shown. Mounted images count for Linux only, so images left in the model for
// another OS add nothing; when all three counts are zero no group is made and m_attachments stays
// null.
void Step3ReviewView::buildAttachments(QVBoxLayout *layout, QWidget *parent)
{
    const VMOSType os = m_model.selectedOS();
    const qsizetype folders = m_model.sharedFolders().size();
    // Extra images are attached to Linux guests only.
    const qsizetype images = os == VMOSType::linux ? m_model.mountedImages().size() : 0;
    const qsizetype usb = m_model.usbStorageDevices().size();
    if (folders == 0 && images == 0 && usb == 0)
        return;
    auto *group = new QGroupBox(tr("Runtime Attachments"), parent);
    group->setObjectName(QStringLiteral("attachmentsGroup"));
    QVBoxLayout *rows = step3ReviewGroup(group, 12);
    const auto add = [&](const QString &label, qsizetype count, const QString &note) {
        // Each attachment kind is a ReviewRow reading, for example, "2 configured", followed by
        // its explanatory note.
        rows->addWidget(new ReviewRow(label, tr("%1 configured").arg(count), false, group));
        rows->addWidget(step3ReviewNote(note, group));
    };
    if (folders > 0)
        add(tr("Shared Folders"), folders, m_model.sharedFoldersExplanation());
    if (images > 0)
        add(tr("Additional Images"), images,
            tr("Additional attached images will be attached read-only alongside the official installer ISO when "
               "the Linux VM boots."));
    if (usb > 0)
        add(tr("USB Storage"), usb, tr("USB storage images will be attached when the VM boots."));
    m_attachments = group;
    layout->addWidget(group);
}

void Step3ReviewView::buildProgress(QVBoxLayout *layout, QWidget *parent)
{
    // No group at all unless the model reports a creation in progress, so m_progress,
    // m_progressBar and m_elapsed stay null.
    if (!m_model.isCreating())
        return;
    auto *group = new QGroupBox(tr("Creation Progress"), parent);
    group->setObjectName(QStringLiteral("progressGroup"));
    auto *column = new QVBoxLayout(group);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(12);
    column->setAlignment(Qt::AlignHCenter);

    m_progressBar = new QProgressBar(group);
    m_progressBar->setObjectName(QStringLiteral("creationProgressBar"));
    m_progressBar->setMaximumWidth(320);
    m_progressBar->setTextVisible(false);
    // A known fraction is clamped to 0–1 and scaled to the bar's 0–1000 range: 0.4237 becomes 423,
    // and 1.2 becomes 1000.
    if (const std::optional<double> fraction = m_model.creationProgressFraction()) {
        m_progressBar->setRange(0, 1000);
        m_progressBar->setValue(int(std::clamp(*fraction, 0.0, 1.0) * 1000));
    } else {
        // No fraction known: the bar runs without one.
        m_progressBar->setRange(0, 0);
    }
    column->addWidget(m_progressBar, 0, Qt::AlignHCenter);

    auto *title = new QLabel(m_model.creationStatusTitle(), group);
    title->setObjectName(QStringLiteral("creationStatusTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Hv::font(Hv::TextStyle::headline));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);

    auto *detail = new QLabel(m_model.creationStatusDetail(), group);
    detail->setObjectName(QStringLiteral("creationStatusDetail"));
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    detail->setMaximumWidth(420);
    detail->setAlignment(Qt::AlignHCenter);
    detail->setFont(Hv::font(Hv::TextStyle::subheadline));
    Hv::setForegroundStyle(detail, Hv::SystemColor::secondaryLabel);
    column->addWidget(detail, 0, Qt::AlignHCenter);

    // The label is made empty here and exists only while the model has a start time; refresh fills
    // it through updateElapsed once the whole page is built.
    if (m_model.creationStartedAt()) {
        m_elapsed = new QLabel(group);
        m_elapsed->setObjectName(QStringLiteral("elapsedLabel"));
        m_elapsed->setFont(Hv::font(Hv::TextStyle::caption));
        Hv::setForegroundStyle(m_elapsed, Hv::SystemColor::secondaryLabel);
        column->addWidget(m_elapsed, 0, Qt::AlignHCenter);
    }
    m_progress = group;
    layout->addWidget(group);
}

} // namespace halvane
