/*
 * Presents a modal dialog for editing one VM's configuration through a
 * VMConfigurationEditorPresenter, which holds the draft made from the VM record, its stored config
 * and the host's capabilities. rebuildForm builds the scroll area's form from the draft in one
 * pass. Controls write into the draft and then either call edited(), which marks the draft edited
 * and updates notes, warnings and enabled states in place through refreshDerived, or mark it
 * edited and call scheduleRebuild() when the set of widgets must change. Save asks the presenter
 * to check the draft, then hands its changes and picked bookmarks to VMDetailViewModel's
 * asynchronous save and accepts the dialog once that succeeds. Dependencies may supply the file
 * panel, bookmarks, port probe and Rosetta lookup; without them the host's own are used.
 */
#include "views/vmmanagement/VMConfigurationEditorSheet.h"

#include "core/settings/UserDefaults.h"
#include "engine/qemu/LinuxGuestFirmware.h"
#include "models/VMRecord.h"
#include "models/VMResourceOptions.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"
#include "utilities/PluralText.h"
#include "viewmodels/VMDetailViewModel.h"
#include "views/components/FilePanel.h"
#include "views/components/SymbolTextLabel.h"
#include "views/components/WindowPlacement.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/DraftRows.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QGuiApplication>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Wrapping plain-text label in the given text style and colour; the default name leaves objectName
// empty, so only notes given a name can be found by it.
QLabel *editorSheetNote(const QString &text, QWidget *parent, Hv::TextStyle style = Hv::TextStyle::caption,
                        Hv::SystemColor color = Hv::SystemColor::secondaryLabel, const QString &name = {})
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Hv::font(style));
    Hv::setForegroundStyle(label, color);
    return label;
}

// Like editorSheetNote but with a leading symbol; plain text and wrapping are set on the
// SymbolTextLabel's inner text label, the one that shows `text`.
SymbolTextLabel *editorSheetSymbolNote(const QString &symbol, const QString &text, Hv::SystemColor color,
                                       QWidget *parent, const QString &name = {})
{
    auto *label = new SymbolTextLabel(symbol, text, Hv::TextStyle::caption, color, parent);
    label->setObjectName(name);
    label->textLabel()->setTextFormat(Qt::PlainText);
    label->textLabel()->setWordWrap(true);
    return label;
}

// Makes a titled, named group box and hands back its new vertical layout through `layout`, which
// must point at a variable the caller then fills the section through.
QGroupBox *editorSheetSection(const QString &title, const QString &name, QWidget *parent, QVBoxLayout **layout)
{
    auto *box = new QGroupBox(title, parent);
    box->setObjectName(name);
    *layout = new QVBoxLayout(box);
    return box;
}

// The box is checked before the slot is connected, so setting the initial state never calls
// `write`; afterwards each toggle passes the new state. The toggle itself is the connection's
// context, so the connection ends with the toggle.
QCheckBox *editorSheetToggle(const QString &label, const QString &name, bool on, QWidget *parent,
                             std::function<void(bool)> write)
{
    auto *toggle = new QCheckBox(label, parent);
    toggle->setObjectName(name);
    toggle->setChecked(on);
    QObject::connect(toggle, &QCheckBox::toggled, toggle, std::move(write));
    return toggle;
}

// Picker label for each network mode; hostOnly, and any value outside the listed cases, reaches
// the final return.
QString editorSheetModeLabel(NetworkConfig::Mode mode)
{
    switch (mode) {
    case NetworkConfig::Mode::nat:
        return VMConfigurationEditorSheet::tr("Shared (NAT)");
    case NetworkConfig::Mode::bridged:
        return VMConfigurationEditorSheet::tr("Bridged");
    case NetworkConfig::Mode::isolated:
        return VMConfigurationEditorSheet::tr("Isolated");
    case NetworkConfig::Mode::hostOnly:
        break;
    }
    return VMConfigurationEditorSheet::tr("Host-only (private network)");
}

// Built once, on first use, and shared by every clipboard section; each entry is shown and copied
// exactly as written.
const QStringList &editorSheetVdagentCommands()
{
    static const QStringList commands{QStringLiteral("sudo apt install spice-vdagent"),
                                      QStringLiteral("sudo dnf install spice-vdagent"),
                                      QStringLiteral("sudo pacman -S spice-vdagent")};
    return commands;
}

// 2^30 bytes, the factor between the draft's gigabyte sizes and the disk's byte sizes.
constexpr qint64 editorSheetBytesPerGiB = 1073741824;

} // namespace

// Dependencies for the running host: user defaults, host capabilities read from settings, and host
// facts. The hooks the sheet checks before falling back to the host's own file panel, bookmark
// store, port probe and Rosetta lookup are not set here.
VMConfigurationEditorSheet::Dependencies VMConfigurationEditorSheet::hostDependencies(UserDefaults &userDefaults,
                                                                                     const SettingsService &settings)
{
    Dependencies deps;
    deps.userDefaults = &userDefaults;
    deps.capabilities = VMConfigurationDraft::HostCapabilities::current(settings);
    deps.host = VMConfigurationEditorPresenter::HostFacts::current();
    return deps;
}

// Creates, configures and opens the sheet and returns at once. WA_DeleteOnClose frees it when it
// closes, so the returned pointer is usable only while the sheet is open; window modality blocks
// input to the window it opens over rather than to the whole application.
VMConfigurationEditorSheet *VMConfigurationEditorSheet::present(QWidget *parent, const std::shared_ptr<VMRecord> &vm,
                                                                const std::optional<HalvaneVMConfig> &config,
                                                                VMDetailViewModel &viewModel,
                                                                UserDefaults &userDefaults,
                                                                const SettingsService &settings)
{
    auto *sheet = new VMConfigurationEditorSheet(vm, config, viewModel, hostDependencies(userDefaults, settings), parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // The pane may go away (the VM deleted, another one selected) while the sheet is open.
    connect(&viewModel, &QObject::destroyed, sheet, &QDialog::reject);
    sheet->open();
    return sheet;
}

VMConfigurationEditorSheet::VMConfigurationEditorSheet(std::shared_ptr<VMRecord> vm,
                                                       const std::optional<HalvaneVMConfig> &config,
                                                       VMDetailViewModel &viewModel, Dependencies dependencies,
                                                       QWidget *parent)
    : QDialog(parent)
    , m_vm(std::move(vm))
    , m_viewModel(&viewModel)
    , m_deps(std::move(dependencies))
{
    // userDefaults must be set: the presenter is built over it and the file panel reads it.
    Q_ASSERT(m_deps.userDefaults);
    setObjectName(QStringLiteral("configurationEditorSheet"));
    setWindowTitle(tr("Edit Config"));
    setModal(true);
    setMinimumSize(620, 600);

    // The presenter is made before any widget, because every build function reads the draft and
    // its decisions from it.
    m_presenter = std::make_unique<VMConfigurationEditorPresenter>(
        m_vm->osType(), VMConfigurationDraft(*m_vm, config, m_deps.capabilities), m_deps.host, *m_deps.userDefaults);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *titleBar = new QWidget(this);
    titleBar->setObjectName(QStringLiteral("titleBar"));
    auto *titleLayout = new QHBoxLayout(titleBar);
    titleLayout->setContentsMargins(16, 16, 16, 16);
    auto *title = new QLabel(tr("Edit Config"), titleBar);
    title->setFont(Hv::font(Hv::TextStyle::headline));
    titleLayout->addWidget(title);
    titleLayout->addStretch();
    auto *cancel = new QPushButton(tr("Cancel"), titleBar);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setFlat(true);
    // Buttons other than Save have autoDefault off, so giving them focus in this dialog never
    // takes Enter away from Save.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    titleLayout->addWidget(cancel);
    layout->addWidget(titleBar);

    // Horizontal rules above and below the scroll area, separating the title bar and the footer
    // from the form.
    auto addDivider = [this, layout] {
        auto *line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        layout->addWidget(line);
    };
    addDivider();

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("form"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Stretch 1 gives the form every pixel that the title bar, dividers, banner and footer leave.
    layout->addWidget(m_scroll, 1);
    addDivider();

    // Made with no text; refreshBanner sets its text and shows or hides it.
    m_banner = editorSheetSymbolNote(QStringLiteral("exclamationmark.triangle.fill"), QString(), Hv::SystemColor::red,
                                     this, QStringLiteral("errorBanner"));
    m_banner->setContentsMargins(16, 12, 16, 0);
    layout->addWidget(m_banner);

    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto *footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(16, 16, 16, 16);
    QLabel *footerNote = editorSheetNote(tr("Changes take effect the next time this VM starts."), footer);
    footerNote->setWordWrap(false);
    footerLayout->addWidget(footerNote);
    footerLayout->addStretch();
    m_progress = new QProgressBar(footer);
    m_progress->setObjectName(QStringLiteral("savingProgress"));
    // A zero-to-zero range makes an indicator with no fraction; syncSaving shows it only while a
    // save runs.
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(60);
    m_progress->setTextVisible(false);
    footerLayout->addWidget(m_progress);
    m_save = new QPushButton(tr("Save"), footer);
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_save->setDefault(true);
    hvProminentButtonStyle(m_save);
    connect(m_save, &QPushButton::clicked, this, &VMConfigurationEditorSheet::save);
    footerLayout->addWidget(m_save);
    layout->addWidget(footer);

    // Without a view model nothing counts as saving, so the bar is hidden and Save enabled; save()
    // itself still ignores the click then.
    auto syncSaving = [this] {
        const bool saving = m_viewModel && m_viewModel->isSavingConfiguration();
        m_progress->setVisible(saving);
        m_save->setEnabled(!saving);
    };
    connect(&viewModel, &VMDetailViewModel::isSavingConfigurationChanged, this, syncSaving);
    connect(&viewModel, &VMDetailViewModel::configurationErrorMessageChanged, this,
            &VMConfigurationEditorSheet::refreshBanner);
    // The Rosetta row swaps between a busy bar and the install button, which changes widgets, so a
    // change in install state rebuilds the form.
    connect(&viewModel, &VMDetailViewModel::isInstallingRosettaChanged, this,
            &VMConfigurationEditorSheet::scheduleRebuild);
    syncSaving();

    // Any error left from an earlier save is cleared before the first banner.
    // decideAdvancedOnAppear runs before the first build so the advanced sections are built, or
    // not, from its decision.
    viewModel.clearConfigurationErrorMessage();
    m_presenter->decideAdvancedOnAppear();
    rebuildForm();
    refreshBanner();

    // As high as the form needs within the room the screen and the window it opens over leave
    // (the rest scrolls), never below the design's least size.
    int room = QWIDGETSIZE_MAX;
    // Room is the height of the screen the parent is on, or of the primary screen, less the window
    // decorations; it is further capped by the parent window's height when that window is taller
    // than the sheet's minimum.
    if (const QScreen *shown = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen())
        room = shown->availableGeometry().height() - WindowPlacement::decorationAllowance;
    if (parent && parent->window()->height() > minimumHeight())
        room = std::min(room, parent->window()->height());
    // chrome is everything the layout wants besides the scroll area, form the content's own
    // height. Height is clamped between the minimum and the room, room never counting below the
    // minimum: chrome 150 and form 900 in 800 of room give 800; in 500 of room, 600; a form of 300
    // also gives 600. Width is the larger of the minimum and the dialog's hint.
    const int chrome = layout->sizeHint().height() - m_scroll->sizeHint().height();
    const int form = m_scroll->widget() ? m_scroll->widget()->sizeHint().height() : 0;
    resize(std::max(minimumWidth(), sizeHint().width()), std::clamp(chrome + form, minimumHeight(), std::max(room, minimumHeight())));
}

VMConfigurationEditorSheet::~VMConfigurationEditorSheet() = default;

// The injected probe when one is set, otherwise PortForwardRules::probeHostPort; the presenter
// calls that add or annotate port forwards take it from here.
PortForwardRules::PortProbe VMConfigurationEditorSheet::probe() const
{
    return m_deps.portProbe ? m_deps.portProbe : PortForwardRules::PortProbe(PortForwardRules::probeHostPort);
}

// An injected panel receives the folder flag and the message but not the title. Otherwise
// FilePanel opens a folder for shared folders or a file for disk images, with the user defaults
// passed in; callers treat an empty result as nothing chosen.
std::optional<QString> VMConfigurationEditorSheet::runPanel(bool directories, const QString &title,
                                                            const QString &message)
{
    if (m_deps.openPanel)
        return m_deps.openPanel(this, directories, message);
    FilePanel::Options options;
    options.kind = directories ? FilePanelFolders::Kind::sharedFolders : FilePanelFolders::Kind::diskImages;
    options.mode = directories ? FilePanel::Mode::openFolder : FilePanel::Mode::openFile;
    options.title = title;
    options.message = message;
    options.prompt = tr("Select");
    return FilePanel::run(this, options, *m_deps.userDefaults);
}

// The injected maker when set, else the store's bookmark for the path as a local file URL; an
// empty result is handed on to the presenter as it is.
std::optional<QByteArray> VMConfigurationEditorSheet::bookmarkFor(const QString &path) const
{
    if (m_deps.makeBookmark)
        return m_deps.makeBookmark(path);
    return SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(path));
}

void VMConfigurationEditorSheet::scheduleRebuild()
{
    // The widget that asked may be inside the form being replaced: rebuild after its signal.
    if (m_rebuildPending)
        return;
    // Requests made before the event loop runs again collapse into one rebuild; the flag is
    // cleared before building so the build may itself schedule another.
    m_rebuildPending = true;
    // With `this` as context, the zero-delay call is dropped if the sheet is destroyed before it
    // runs.
    QTimer::singleShot(0, this, [this] {
        m_rebuildPending = false;
        rebuildForm();
    });
}

void VMConfigurationEditorSheet::edited()
{
    // For edits that keep the same widgets: the draft is marked edited and derived notes refresh
    // in place with no rebuild, so a field being typed into keeps its focus and cursor.
    m_presenter->draftEdited();
    refreshDerived();
}

void VMConfigurationEditorSheet::rebuildForm()
{
    // Kept so a rebuild caused by a click in the middle of the form leaves the view where it was.
    const int scrollPosition = m_scroll->verticalScrollBar()->value();
    auto *form = new QWidget;
    form->setObjectName(QStringLiteral("formContent"));
    auto *layout = new QVBoxLayout(form);
    layout->setContentsMargins(16, 12, 16, 12);

    // Sections appear in this order; clipboard is Linux-only and files Windows-only, and the
    // advanced sections follow the expander only while the presenter shows them.
    const VMOSType os = m_presenter->osType();
    layout->addWidget(buildResources(form));
    layout->addWidget(buildNetwork(form));
    layout->addWidget(buildPortForwarding(form));
    layout->addWidget(buildAudio(form));
    if (os == VMOSType::linux)
        layout->addWidget(buildClipboard(form));
    if (os == VMOSType::windows)
        layout->addWidget(buildFiles(form));
    layout->addWidget(buildHardwareWarning(form));
    layout->addWidget(buildSharedFolders(form));
    layout->addWidget(buildAdvancedExpander(form));
    if (m_presenter->showsAdvanced())
        buildAdvancedGroup(layout, form);
    layout->addStretch();

    // The previous form goes through deleteLater, so it is destroyed on a later event-loop pass
    // rather than during this call.
    if (m_form)
        m_form->deleteLater();
    m_form = form;
    // takeWidget first, because QScrollArea::setWidget destroys the widget it replaces; the old
    // form's deletion stays the deferred one above.
    m_scroll->takeWidget();
    m_scroll->setWidget(form);
    // Restored after the new content is in place; a position past the new form's range is clamped
    // by the scroll bar.
    m_scroll->verticalScrollBar()->setValue(scrollPosition);
    // Notes, visibility and enabled states of the freshly built widgets are set from the draft
    // only here.
    refreshDerived();
}

void VMConfigurationEditorSheet::refreshDerived()
{
    const VMConfigurationDraft &draft = m_presenter->draft();
    // Each block is guarded because its widget exists only for some systems or while the advanced
    // sections are shown.
    if (m_diskGrowthNote)
        m_diskGrowthNote->setVisible(draft.currentDiskSizeBytes < qint64(draft.current.diskSizeGB) * editorSheetBytesPerGiB);
    if (m_hardwareWarning)
        m_hardwareWarning->setVisible(draft.hasStateInvalidatingChange());
    if (m_portProblem) {
        // Rules are checked together with the host's MCP server port; the note takes the problem's
        // message, or is hidden with empty text when there is none.
        const auto problem = PortForwardRules::problem(draft.current.portForwards, draft.host.mcpServerPort);
        m_portProblem->setText(problem ? problem->message() : QString());
        m_portProblem->setVisible(problem.has_value());
    }
    if (m_portNotes) {
        // Occupied-port notes are thrown away and made again on every refresh, one per presenter
        // note, each named occupiedPort followed by its port, for example occupiedPort8080.
        auto *layout = static_cast<QVBoxLayout *>(m_portNotes->layout());
        while (QLayoutItem *item = layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto &note : m_presenter->portNotes(probe())) {
            layout->addWidget(editorSheetSymbolNote(QStringLiteral("exclamationmark.triangle"), note.text,
                                                    Hv::SystemColor::orange, m_portNotes,
                                                    QStringLiteral("occupiedPort%1").arg(note.port)));
        }
    }
    if (m_folderProblem) {
        const auto &message = m_presenter->validationMessage();
        m_folderProblem->setText(message.value_or(QString()));
        m_folderProblem->setVisible(message.has_value());
    }
    // The install commands show only while clipboard sharing is on.
    if (m_vdagentCommands)
        m_vdagentCommands->setVisible(draft.current.sharesClipboard);
    // The auto-disabled warning stays only while acceleration is still off; turning it back on
    // hides it.
    if (m_graphicsAutoDisabled)
        m_graphicsAutoDisabled->setVisible(draft.graphicsAutoDisabled && !draft.current.graphicsAccelerated);
    if (m_graphicsSuspendNote)
        m_graphicsSuspendNote->setVisible(draft.current.graphicsAccelerated);
    // Enabled states come from the presenter on every refresh rather than being fixed when the
    // switches are built.
    if (m_graphicsSwitch)
        m_graphicsSwitch->setEnabled(m_presenter->isGraphicsSwitchEnabled());
    if (m_nestingSwitch)
        m_nestingSwitch->setEnabled(m_presenter->isNestingSwitchEnabled());
    // Ends with the banner so a presenter message that depends on the draft follows each edit.
    refreshBanner();
}

void VMConfigurationEditorSheet::refreshBanner()
{
    // The view model's last save error, or an empty string when there is none or the view model is
    // gone, goes to the presenter, which decides the banner's message; no message hides the
    // banner.
    const QString viewModelMessage =
        m_viewModel ? m_viewModel->configurationErrorMessage().value_or(QString()) : QString();
    const std::optional<QString> message = m_presenter->bannerMessage(viewModelMessage);
    m_banner->setText(message.value_or(QString()));
    m_banner->setVisible(message.has_value());
}

void VMConfigurationEditorSheet::save()
{
    // Ignored without a view model or while a save is already running.
    if (!m_viewModel || m_viewModel->isSavingConfiguration())
        return;
    const bool clean = m_presenter->checkForSave();
    // Runs before the early return so problems the check finds show even when the save stops
    // there.
    refreshDerived();
    if (!clean)
        return;
    const VMConfigurationDraft &draft = m_presenter->draft();
    QPointer<VMConfigurationEditorSheet> self(this);
    // A capture-less coroutine lambda called at once: the sheet and model pointers, the changes
    // and the bookmarks are its parameters, stored in its frame, so they outlive this call. The
    // sheet pointer is a QPointer, so if the sheet is closed and deleted while saving, accept is
    // skipped.
    [](QPointer<VMConfigurationEditorSheet> sheet, QPointer<VMDetailViewModel> model, VMConfigurationChanges changes,
       QMap<QString, QByteArray> bookmarks) -> Task<void> {
        Task<bool> saving = model->saveConfiguration(std::move(changes), std::move(bookmarks));
        const bool saved = co_await saving;
        if (saved && sheet)
            sheet->accept();
    }(self, m_viewModel, draft.changes(), draft.pickedBookmarks);
}

QWidget *VMConfigurationEditorSheet::buildResources(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = editorSheetSection(tr("Resources"), QStringLiteral("resourcesSection"), parent, &layout);
    auto *form = new QFormLayout;
    layout->addLayout(form);
    VMConfigurationDraft &draft = m_presenter->draft();
    const VMOSType os = m_presenter->osType();

    // Each option becomes an item with its value as data; the current value is selected by that
    // data, and findData gives -1 for a value not in the list, leaving no selection. The slot is
    // connected after selecting, so the initial selection writes nothing.
    auto addPicker = [&](const QString &label, const QString &name, const QList<qint64> &options, qint64 current,
                         const std::function<QString(qint64)> &text, const std::function<void(int)> &write) {
        auto *picker = new QComboBox(box);
        picker->setObjectName(name);
        picker->setAccessibleName(label);
        for (qint64 option : options)
            picker->addItem(text(option), option);
        picker->setCurrentIndex(picker->findData(current));
        connect(picker, &QComboBox::currentIndexChanged, this, [this, picker, write] {
            // The item's value is narrowed to int for the draft's field, then edited() updates the
            // notes without a rebuild.
            write(int(picker->currentData().toLongLong()));
            edited();
        });
        form->addRow(label, picker);
    };
    addPicker(tr("vCPUs"), QStringLiteral("cpuPicker"),
              VMResourceOptions::cpuCounts(m_deps.host.hostCores, draft.current.cpuCount), draft.current.cpuCount,
              [](qint64 n) { return pluralText("VMConfigurationEditorSheet", "%n core", "%n cores", n); },
              [this](int n) { m_presenter->draft().current.cpuCount = n; });
    addPicker(tr("Memory"), QStringLiteral("memoryPicker"),
              VMResourceOptions::memoryMB(m_deps.host.hostMemoryBytes, os, draft.current.memoryMB),
              draft.current.memoryMB, [](qint64 mb) { return VMResourceOptions::describeMemory(mb); },
              [this](int mb) { m_presenter->draft().current.memoryMB = mb; });
    addPicker(tr("Disk Size"), QStringLiteral("diskPicker"),
              VMResourceOptions::diskSizesGB(os, draft.current.diskSizeGB, m_vm->diskSizeBytes() / editorSheetBytesPerGiB),
              draft.current.diskSizeGB, [](qint64 gb) { return tr("%1 GB").arg(gb); },
              [this](int gb) { m_presenter->draft().current.diskSizeGB = gb; });

    // Built with default visibility; refreshDerived decides whether it shows.
    m_diskGrowthNote = editorSheetNote(
        os == VMOSType::windows
            ? tr("The extra space appears as unallocated in Windows. To use it, open Disk Management in Windows, "
                 "right-click the C: drive and choose Extend Volume.")
            : tr("The extra space appears as unallocated inside the VM. Extend the partition from inside the guest "
                 "to use it."),
        box, Hv::TextStyle::footnote, Hv::SystemColor::secondaryLabel, QStringLiteral("diskGrowthNote"));
    form->addRow(m_diskGrowthNote);

    auto *display = new QComboBox(box);
    display->setObjectName(QStringLiteral("displayPicker"));
    display->setAccessibleName(tr("Display"));
    // Item text and data are both the resolution's display string, which is what the draft stores
    // and is matched against.
    for (const DisplayResolution &choice : VMConfigurationDraft::displayChoices(draft.osType))
        display->addItem(choice.displayString(), choice.displayString());
    display->setCurrentIndex(display->findData(draft.current.selectedDisplay));
    connect(display, &QComboBox::currentIndexChanged, this, [this, display] {
        m_presenter->draft().current.selectedDisplay = display->currentData().toString();
        edited();
    });
    form->addRow(tr("Display"), display);

    if (os == VMOSType::windows) {
        form->addRow(editorSheetNote(
            tr("A higher resolution looks sharper but makes everything in Windows smaller, because Windows starts "
               "at 100% scaling. You can change this later in Windows under Settings \u203a System \u203a Display."),
            box, Hv::TextStyle::footnote));
        // Windows-only display options; the follow-window-size toggle only calls edited(), as no
        // widget depends on it.
        form->addRow(editorSheetToggle(tr("Resize Windows with the display window"),
                                       QStringLiteral("followsWindowSizeToggle"), draft.current.followsWindowSize, box,
                                       [this](bool on) {
                                           m_presenter->draft().current.followsWindowSize = on;
                                           edited();
                                       }));
        form->addRow(editorSheetNote(tr("Experimental: Windows 11 currently does not follow the window size."), box,
                                     Hv::TextStyle::footnote, Hv::SystemColor::orange));
        form->addRow(editorSheetNote(
            tr("Windows switches to the window's size a moment after you stop resizing; the resolution above is "
               "what it starts with. It follows only while a SPICE agent runs inside Windows."),
            box, Hv::TextStyle::footnote));
    }
    return box;
}

QWidget *VMConfigurationEditorSheet::buildNetwork(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = editorSheetSection(tr("Network"), QStringLiteral("networkSection"), parent, &layout);
    auto *form = new QFormLayout;
    layout->addLayout(form);
    const VMConfigurationDraft &draft = m_presenter->draft();
    const VMOSType os = m_presenter->osType();

    auto *mode = new QComboBox(box);
    mode->setObjectName(QStringLiteral("networkModePicker"));
    mode->setAccessibleName(tr("Mode"));
    // Every offered mode is listed; a mode the presenter disables stays in the list with its item
    // greyed out through the combo's standard item model, so it shows but cannot be picked.
    for (NetworkConfig::Mode option : m_presenter->offeredNetworkModes()) {
        mode->addItem(editorSheetModeLabel(option), int(option));
        if (!m_presenter->isNetworkModeEnabled(option)) {
            if (auto *model = qobject_cast<QStandardItemModel *>(mode->model()))
                model->item(mode->count() - 1)->setEnabled(false);
        }
    }
    mode->setCurrentIndex(mode->findData(int(draft.current.networkMode)));
    // Mode changes go through the presenter and rebuild the form, because the interface picker and
    // the mode's notes depend on the mode.
    connect(mode, &QComboBox::currentIndexChanged, this, [this, mode] {
        m_presenter->setNetworkMode(NetworkConfig::Mode(mode->currentData().toInt()));
        m_presenter->draftEdited();
        scheduleRebuild();
    });
    form->addRow(tr("Mode"), mode);

    const bool bridged = draft.current.networkMode == NetworkConfig::Mode::bridged;
    // Bridged mode shows an interface picker when any interface is offered, otherwise a note; the
    // picker stores the interface's identifier.
    if (bridged) {
        const auto options = m_presenter->interfaceOptions();
        if (!options.isEmpty()) {
            auto *picker = new QComboBox(box);
            picker->setObjectName(QStringLiteral("interfacePicker"));
            picker->setAccessibleName(tr("Interface"));
            for (const auto &option : options)
                picker->addItem(option.label(), option.identifier);
            picker->setCurrentIndex(picker->findData(draft.current.bridgedInterface));
            // Interface changes rebuild because the unavailable and Wi-Fi notes depend on the
            // chosen interface.
            connect(picker, &QComboBox::currentIndexChanged, this, [this, picker] {
                m_presenter->draft().current.bridgedInterface = picker->currentData().toString();
                m_presenter->draftEdited();
                scheduleRebuild();
            });
            form->addRow(tr("Interface"), picker);
        } else {
            layout->addWidget(editorSheetNote(tr("No bridgeable network interfaces were found on this computer."), box,
                                              Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel,
                                              QStringLiteral("noInterfacesNote")));
        }
    }
    layout->addWidget(editorSheetNote(m_presenter->networkExplanation(), box, Hv::TextStyle::caption,
                                      Hv::SystemColor::secondaryLabel, QStringLiteral("networkExplanation")));
    if (draft.current.networkMode == NetworkConfig::Mode::isolated && os == VMOSType::windows)
        layout->addWidget(editorSheetSymbolNote(
            QStringLiteral("exclamationmark.triangle"),
            tr("Shared folders stop working while this VM is isolated: the Z: drive reaches this computer over the same "
               "shared network that isolation cuts off."),
            Hv::SystemColor::orange, box, QStringLiteral("isolatedSharesWarning")));
    // The host-only reason appears for non-Windows guests whenever the host gives one, whatever
    // mode is chosen.
    if (os != VMOSType::windows && m_deps.host.hostOnlyUnavailableReason)
        layout->addWidget(editorSheetSymbolNote(QStringLiteral("info.circle"), *m_deps.host.hostOnlyUnavailableReason,
                                                Hv::SystemColor::secondaryLabel, box,
                                                QStringLiteral("hostOnlyUnavailable")));
    // Both bridged notes are decided from the presenter at build time, so they change only with a
    // rebuild.
    if (bridged && m_presenter->isSelectedInterfaceUnavailable())
        layout->addWidget(editorSheetNote(
            tr("This VM is set to bridge onto %1, which is not available right now. It will not start until that "
               "interface is back or you pick another one.")
                .arg(draft.current.bridgedInterface),
            box, Hv::TextStyle::caption, Hv::SystemColor::orange, QStringLiteral("interfaceUnavailable")));
    if (bridged && m_presenter->isSelectedInterfaceWireless())
        layout->addWidget(editorSheetSymbolNote(
            QStringLiteral("exclamationmark.triangle"),
            tr("Bridging over Wi-Fi usually does not work. Most wireless access points will not carry traffic for "
               "the VM's own hardware address, so the guest never gets an address. Use a wired interface for "
               "bridged networking, or switch this VM back to shared (NAT)."),
            Hv::SystemColor::orange, box, QStringLiteral("wirelessWarning")));
    return box;
}

QWidget *VMConfigurationEditorSheet::buildPortForwarding(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = editorSheetSection(tr("Port Forwarding"), QStringLiteral("portForwardingSection"), parent, &layout);
    const VMConfigurationDraft &draft = m_presenter->draft();
    const bool windows = m_presenter->osType() == VMOSType::windows;
    layout->addWidget(editorSheetNote(
        windows ? tr("Connect to a port on this computer (127.0.0.1) to reach a port inside Windows. Only this computer can "
                     "use these ports; other devices on your network cannot.")
                : tr("Connect to a port on this computer (127.0.0.1) to reach a port inside the VM, even when the VM's own "
                     "address changes. Only this computer can use these ports; other devices on your network cannot."),
        box));
    if (draft.portForwardsInactive())
        layout->addWidget(editorSheetSymbolNote(
            QStringLiteral("exclamationmark.triangle"),
            tr("Port forwarding does not work while this VM is isolated, because it has no network adapter."),
            Hv::SystemColor::orange, box, QStringLiteral("portForwardsInactive")));

    // The empty note appears only with no forwards; the problem note, occupied-port notes and add
    // button below are built either way.
    if (draft.current.portForwards.isEmpty()) {
        auto *empty = editorSheetNote(tr("No port forwards configured"), box, Hv::TextStyle::body);
        empty->setObjectName(QStringLiteral("noPortForwards"));
        layout->addWidget(empty);
    }
    // Rows follow the draft's order; each captures its rule's id, not its index, and its slots
    // look the rule up by that id in the live draft.
    for (qsizetype index = 0; index < draft.current.portForwards.size(); ++index) {
        const PortForwardRule &rule = draft.current.portForwards.at(index);
        const QUuid id = rule.id;
        auto *row = new QWidget(box);
        row->setObjectName(QStringLiteral("portForwardRow"));
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(8);
        auto *transport = new QLabel(PortForwardRule::toString(rule.transport).toUpper(), row);
        // Monospace hint plus the generic monospace family, so the transport shows in a
        // fixed-pitch face.
        QFont mono = Hv::font(Hv::TextStyle::caption);
        mono.setStyleHint(QFont::Monospace);
        mono.setFamily(QStringLiteral("monospace"));
        transport->setFont(mono);
        Hv::setForegroundStyle(transport, Hv::SystemColor::secondaryLabel);
        rowLayout->addWidget(transport);
        auto portField = [&](const QString &title, const QString &name, qint64 value, bool host) {
            auto *field = new QLineEdit(QString::number(value), row);
            field->setObjectName(name);
            field->setPlaceholderText(title);
            field->setAccessibleName(title);
            field->setMaximumWidth(110);
            // textEdited fires for typing, not for setText. Text is trimmed and read with the
            // current locale; anything unreadable stores 0, so "80a" stores 0 and refreshDerived
            // then reports whatever problem the rules find. No rebuild, so the field keeps its
            // focus.
            connect(field, &QLineEdit::textEdited, this, [this, id, host](const QString &text) {
                bool ok = false;
                const qint64 port = QLocale().toLongLong(text.trimmed(), &ok);
                for (PortForwardRule &r : m_presenter->draft().current.portForwards) {
                    if (r.id != id)
                        continue;
                    (host ? r.hostPort : r.guestPort) = ok ? port : 0;
                }
                edited();
            });
            return field;
        };
        rowLayout->addWidget(portField(tr("Port on this computer"), QStringLiteral("hostPortField"), rule.hostPort, true));
        auto *arrow = new QLabel(QStringLiteral("\u2192"), row);
        Hv::setForegroundStyle(arrow, Hv::SystemColor::secondaryLabel);
        arrow->setAccessibleName(QString());
        rowLayout->addWidget(arrow);
        rowLayout->addWidget(portField(tr("Port in the VM"), QStringLiteral("guestPortField"), rule.guestPort, false));
        rowLayout->addStretch();
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("removePortForwardButton"));
        // The icon falls back from the symbol set to the desktop theme, and with neither the
        // button shows a minus sign as text.
        QIcon removeIcon = hvSymbolIcon(QStringLiteral("minus.circle"));
        if (removeIcon.isNull())
            removeIcon = QIcon::fromTheme(QStringLiteral("list-remove"));
        remove->setIcon(removeIcon);
        if (removeIcon.isNull())
            remove->setText(QStringLiteral("\u2212"));
        remove->setAutoRaise(true);
        remove->setToolTip(tr("Remove port forward"));
        remove->setAccessibleName(tr("Remove port forward"));
        // Removing changes the rows, so it rebuilds.
        connect(remove, &QToolButton::clicked, this, [this, id] {
            m_presenter->draft().removePortForward(id);
            m_presenter->draftEdited();
            scheduleRebuild();
        });
        rowLayout->addWidget(remove);
        layout->addWidget(row);
    }

    // The problem note and occupied-port container start empty; refreshDerived fills and shows
    // them.
    m_portProblem = editorSheetSymbolNote(QStringLiteral("exclamationmark.triangle"), QString(), Hv::SystemColor::red,
                                          box, QStringLiteral("portForwardProblem"));
    layout->addWidget(m_portProblem);
    m_portNotes = new QWidget(box);
    m_portNotes->setObjectName(QStringLiteral("occupiedPortNotes"));
    auto *notesLayout = new QVBoxLayout(m_portNotes);
    notesLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_portNotes);

    auto *add = new QPushButton(tr("Add Port Forward"), box);
    add->setObjectName(QStringLiteral("addPortForwardButton"));
    add->setAutoDefault(false);
    // Enabled from the presenter at build time; the click checks again, and an add the presenter
    // refuses leaves the draft and form untouched.
    add->setEnabled(m_presenter->canAddPortForward());
    connect(add, &QPushButton::clicked, this, [this] {
        if (!m_presenter->canAddPortForward() || !m_presenter->addPortForward(probe()))
            return;
        m_presenter->draftEdited();
        scheduleRebuild();
    });
    layout->addWidget(add, 0, Qt::AlignLeft);
    return box;
}

QWidget *VMConfigurationEditorSheet::buildAudio(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = editorSheetSection(tr("Audio"), QStringLiteral("audioSection"), parent, &layout);
    const VMConfigurationDraft &draft = m_presenter->draft();
    layout->addWidget(editorSheetToggle(tr("Speaker output"), QStringLiteral("speakerToggle"), draft.current.audioOutput,
                                        box, [this](bool on) {
                                            m_presenter->draft().current.audioOutput = on;
                                            edited();
                                        }));
    // The microphone toggle and its note are not offered to Windows guests.
    if (m_presenter->osType() != VMOSType::windows) {
        layout->addWidget(editorSheetToggle(tr("Microphone"), QStringLiteral("microphoneToggle"),
                                            draft.current.audioInput, box, [this](bool on) {
                                                m_presenter->draft().current.audioInput = on;
                                                edited();
                                            }));
        layout->addWidget(editorSheetNote(tr("Forward this computer's microphone to the guest. The desktop's sound server "
                                             "may ask for access the first time a VM starts with this enabled."),
                                          box));
    }
    return box;
}

QWidget *VMConfigurationEditorSheet::buildClipboard(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = editorSheetSection(tr("Clipboard"), QStringLiteral("clipboardSection"), parent, &layout);
    layout->addWidget(editorSheetToggle(tr("Share the clipboard with the guest"), QStringLiteral("clipboardToggle"),
                                        m_presenter->draft().current.sharesClipboard, box, [this](bool on) {
                                            m_presenter->draft().current.sharesClipboard = on;
                                            edited();
                                        }));
    layout->addWidget(editorSheetNote(tr("Copy and paste text between this computer and the Linux VM. Takes effect on the "
                                         "next boot, and needs spice-vdagent running in a graphical session inside "
                                         "the guest."),
                                      box));
    layout->addWidget(editorSheetSymbolNote(QStringLiteral("info.circle"),
                                            tr("The clipboard syncs only while the VM's display window is open."),
                                            Hv::SystemColor::secondaryLabel, box));
    // The whole commands block is shown or hidden by refreshDerived, following the clipboard
    // toggle.
    m_vdagentCommands = new QWidget(box);
    m_vdagentCommands->setObjectName(QStringLiteral("vdagentCommands"));
    auto *commands = new QVBoxLayout(m_vdagentCommands);
    commands->setContentsMargins(0, 0, 0, 0);
    commands->setSpacing(4);
    commands->addWidget(editorSheetNote(tr("Install it in the guest with one of:"), m_vdagentCommands));
    for (const QString &command : editorSheetVdagentCommands()) {
        auto *row = new QHBoxLayout;
        auto *text = editorSheetNote(command, m_vdagentCommands);
        QFont mono = text->font();
        mono.setStyleHint(QFont::Monospace);
        mono.setFamily(QStringLiteral("monospace"));
        text->setFont(mono);
        // A command is copied and typed as one line; broken between words it would read as two.
        text->setWordWrap(false);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(text);
        row->addStretch();
        auto *copy = new QToolButton(m_vdagentCommands);
        copy->setIcon(hvSymbolIcon(QStringLiteral("doc.on.doc")));
        copy->setAutoRaise(true);
        copy->setToolTip(tr("Copy command"));
        copy->setAccessibleName(tr("Copy command"));
        // The command is captured by value, so each button copies its own line after the loop has
        // moved on.
        connect(copy, &QToolButton::clicked, this, [command] {
            QClipboard *clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(command);
        });
        row->addWidget(copy);
        commands->addLayout(row);
    }
    layout->addWidget(m_vdagentCommands);
    return box;
}

QWidget *VMConfigurationEditorSheet::buildFiles(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = editorSheetSection(tr("Files"), QStringLiteral("filesSection"), parent, &layout);
    layout->addWidget(editorSheetNote(windowsFilesNote(), box));
    return box;
}

QString VMConfigurationEditorSheet::windowsFilesNote()
{
    // The display window copies dropped files, and files on the clipboard at Super+V, through
    // the SPICE agent's file transfer; the agent takes no files from the clipboard itself.
    return tr("Pasting files inside Windows does nothing: its SPICE agent cannot take files from the clipboard. To "
              "copy files to the Windows desktop, drag them onto the display window, or copy them in the file "
              "manager and press Super+V in the display window. Folders are not supported, and both ways need a "
              "SPICE agent running in Windows.");
}

// An untitled group holding one warning; refreshDerived shows it only while the draft has a change
// that discards suspended state.
QWidget *VMConfigurationEditorSheet::buildHardwareWarning(QWidget *parent)
{
    auto *box = new QGroupBox(parent);
    box->setObjectName(QStringLiteral("hardwareWarningSection"));
    auto *layout = new QVBoxLayout(box);
    layout->addWidget(editorSheetSymbolNote(QStringLiteral("exclamationmark.triangle"),
                                            tr("Changing the VM's virtual hardware discards any suspended state. The "
                                               "VM will boot fresh next time."),
                                            Hv::SystemColor::secondaryLabel, box));
    m_hardwareWarning = box;
    return box;
}

QWidget *VMConfigurationEditorSheet::buildSharedFolders(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = editorSheetSection(tr("Shared Folders"), QStringLiteral("sharedFoldersSection"), parent, &layout);
    layout->addWidget(editorSheetNote(m_presenter->sharedFoldersExplanation(), box, Hv::TextStyle::caption,
                                      Hv::SystemColor::secondaryLabel, QStringLiteral("sharedFoldersExplanation")));
    // Starts empty; refreshDerived shows the presenter's validation message when there is one.
    m_folderProblem = editorSheetSymbolNote(QStringLiteral("exclamationmark.triangle"), QString(), Hv::SystemColor::red,
                                            box, QStringLiteral("sharedFolderProblem"));
    layout->addWidget(m_folderProblem);
    const QList<SharedFolder> &folders = m_presenter->draft().current.sharedFolders;
    if (folders.isEmpty()) {
        auto *empty = editorSheetNote(tr("No shared folders configured"), box, Hv::TextStyle::body);
        empty->setObjectName(QStringLiteral("noSharedFolders"));
        layout->addWidget(empty);
    }
    // Each row's callbacks capture the folder's id and find it in the live draft. Choosing and
    // removing a folder rebuild; editing the mount point or read-only flag only calls edited(), so
    // the text field keeps its focus.
    const QString mountPointLabel = m_presenter->mountPointLabel();
    for (const SharedFolder &folder : folders) {
        const QUuid id = folder.id;
        auto *row = new SharedFolderDraftRow(
            folder, mountPointLabel,
            [this, id] {
                const std::optional<QString> path =
                    runPanel(true, tr("Shared Folder"), tr("Select a local directory to share with the virtual machine"));
                // Cancelling the panel leaves the folder as it was.
                if (!path)
                    return;
                // The chosen path and its bookmark, which may be empty, go to the presenter
                // together.
                m_presenter->chooseSharedFolder(id, *path, bookmarkFor(*path));
                m_presenter->draftEdited();
                scheduleRebuild();
            },
            [this, id](const QString &text) {
                for (SharedFolder &f : m_presenter->draft().current.sharedFolders) {
                    if (f.id == id)
                        f.mountPoint = text;
                }
                edited();
            },
            [this, id](bool on) {
                for (SharedFolder &f : m_presenter->draft().current.sharedFolders) {
                    if (f.id == id)
                        f.readOnly = on;
                }
                edited();
            },
            [this, id] {
                m_presenter->draft().removeSharedFolder(id);
                m_presenter->draftEdited();
                scheduleRebuild();
            },
            box);
        row->setObjectName(QStringLiteral("sharedFolderRow"));
        layout->addWidget(row);
    }
    auto *add = new QPushButton(tr("Add Shared Folder"), box);
    add->setObjectName(QStringLiteral("addSharedFolderButton"));
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] {
        // Adding changes the rows, so the draft is marked edited and the form rebuilt.
        m_presenter->draft().addSharedFolder();
        m_presenter->draftEdited();
        scheduleRebuild();
    });
    layout->addWidget(add, 0, Qt::AlignLeft);
    return box;
}

QWidget *VMConfigurationEditorSheet::buildAdvancedExpander(QWidget *parent)
{
    auto *box = new QGroupBox(parent);
    box->setObjectName(QStringLiteral("advancedSection"));
    auto *layout = new QVBoxLayout(box);
    auto *button = new QPushButton(tr("Advanced"), box);
    button->setObjectName(QStringLiteral("advancedButton"));
    button->setFlat(true);
    button->setAutoDefault(false);
    // The chevron points down while open and right while closed; the summary line below shows only
    // while closed.
    button->setIcon(hvSymbolIcon(m_presenter->showsAdvanced() ? QStringLiteral("chevron.down")
                                                              : QStringLiteral("chevron.right")));
    connect(button, &QPushButton::clicked, this, [this] {
        // Toggling only flips the presenter's state; the rebuild adds or drops the advanced
        // sections.
        m_presenter->toggleAdvanced();
        scheduleRebuild();
    });
    layout->addWidget(button, 0, Qt::AlignLeft);
    if (!m_presenter->showsAdvanced())
        layout->addWidget(editorSheetNote(m_presenter->advancedSummary(), box, Hv::TextStyle::caption,
                                          Hv::SystemColor::secondaryLabel, QStringLiteral("advancedSummary")));
    return box;
}

void VMConfigurationEditorSheet::buildAdvancedGroup(QVBoxLayout *formLayout, QWidget *parent)
{
    // Appends the advanced sections to the form's layout in order: graphics when the presenter
    // shows it, Linux mounted images, Rosetta when shown, the Linux automation, security, nested
    // virtualization and logging sections, then USB storage for every system. `layout` is reused,
    // each editorSheetSection call handing out a new one.
    const VMOSType os = m_presenter->osType();
    const VMConfigurationDraft &draft = m_presenter->draft();
    QVBoxLayout *layout = nullptr;

    if (m_presenter->showsGraphicsSection()) {
        QGroupBox *box = editorSheetSection(tr("Graphics"), QStringLiteral("graphicsSection"), parent, &layout);
        auto *toggle = editorSheetToggle(tr("Graphics acceleration (experimental)"), QStringLiteral("graphicsToggle"),
                                         draft.current.graphicsAccelerated, box, [this](bool on) {
                                             m_presenter->draft().current.graphicsAccelerated = on;
                                             edited();
                                         });
        // Kept so refreshDerived can enable or disable it; the two notes below are likewise shown
        // or hidden there.
        m_graphicsSwitch = toggle;
        layout->addWidget(toggle);
        layout->addWidget(editorSheetNote(
            tr("Lets Windows use this computer's GPU for DirectX 11. Windows needs a display driver for it, which "
               "Halvane does not provide: without one the screen stays black, and turning this off again brings it "
               "back. Takes effect on the next boot."),
            box));
        m_graphicsAutoDisabled = editorSheetSymbolNote(
            QStringLiteral("exclamationmark.triangle"),
            tr("Graphics acceleration was turned off automatically: on two starts in a row, Windows did not use the "
               "acceleration driver and the screen stayed black."),
            Hv::SystemColor::orange, box, QStringLiteral("graphicsAutoDisabledNote"));
        layout->addWidget(m_graphicsAutoDisabled);
        m_graphicsSuspendNote = editorSheetSymbolNote(
            QStringLiteral("info.circle"),
            tr("Halvane cannot suspend Windows VMs, with or without graphics acceleration, nor keep their memory in "
               "snapshots."),
            Hv::SystemColor::secondaryLabel, box, QStringLiteral("graphicsSuspendNote"));
        layout->addWidget(m_graphicsSuspendNote);
        formLayout->addWidget(box);
    }
    if (os == VMOSType::linux)
        formLayout->addWidget(buildAttachments(parent, true));
    if (m_presenter->showsRosettaSection()) {
        QGroupBox *box = editorSheetSection(tr("Rosetta"), QStringLiteral("rosettaSection"), parent, &layout);
        layout->addWidget(editorSheetToggle(tr("Run Intel (x86-64) programs (Rosetta)"), QStringLiteral("rosettaToggle"),
                                            draft.current.linuxRosetta, box, [this](bool on) {
                                                m_presenter->draft().current.linuxRosetta = on;
                                                edited();
                                            }));
        layout->addWidget(editorSheetNote(tr("Lets this Linux VM run x86-64 binaries through Rosetta. Requires a "
                                             "one-time setup inside the guest and takes effect on the next boot."),
                                          box));
        // The install row appears only when the host reports Rosetta not installed; while the view
        // model installs it, a busy bar takes the button's place.
        if (m_presenter->host().rosettaAvailability == RosettaSupport::Availability::notInstalled) {
            auto *row = new QHBoxLayout;
            row->addWidget(editorSheetNote(tr("Rosetta is not installed yet."), box));
            row->addStretch();
            if (m_viewModel && m_viewModel->isInstallingRosetta()) {
                auto *busy = new QProgressBar(box);
                busy->setRange(0, 0);
                busy->setMaximumWidth(60);
                busy->setTextVisible(false);
                row->addWidget(busy);
            } else {
                auto *install = new QPushButton(tr("Install Rosetta\u2026"), box);
                install->setObjectName(QStringLiteral("installRosettaButton"));
                install->setAutoDefault(false);
                connect(install, &QPushButton::clicked, this, [this] {
                    // Same pattern as save: a capture-less coroutine takes guarded pointers. On
                    // success the availability is read again, from the injected lookup when set,
                    // and the form rebuilt; a failed install or a closed sheet changes nothing
                    // here.
                    QPointer<VMConfigurationEditorSheet> self(this);
                    [](QPointer<VMConfigurationEditorSheet> sheet, QPointer<VMDetailViewModel> model) -> Task<void> {
                        Task<bool> installing = model->installRosetta();
                        const bool installed = co_await installing;
                        if (!installed || !sheet)
                            co_return;
                        sheet->m_presenter->setRosettaAvailability(sheet->m_deps.rosettaAvailability
                                                                       ? sheet->m_deps.rosettaAvailability()
                                                                       : RosettaSupport::availability());
                        sheet->scheduleRebuild();
                    }(self, m_viewModel);
                });
                row->addWidget(install);
            }
            layout->addLayout(row);
        }
        formLayout->addWidget(box);
    }
    if (os == VMOSType::linux) {
        QGroupBox *automation = editorSheetSection(tr("Automation"), QStringLiteral("automationSection"), parent, &layout);
        layout->addWidget(editorSheetToggle(tr("Let Halvane reach this guest without SSH"),
                                            QStringLiteral("guestAgentToggle"), draft.current.guestAgent, automation,
                                            [this](bool on) {
                                                m_presenter->draft().current.guestAgent = on;
                                                edited();
                                            }));
        layout->addWidget(editorSheetNote(
            tr("Attaches a virtual socket device so the MCP server's exec_shell and screenshot tools can reach this "
               "guest with no network address and no SSH. Takes effect on the next boot, and needs the Halvane guest "
               "agent installed inside the guest - install it from the Overview tab."),
            automation));
        formLayout->addWidget(automation);

        QGroupBox *security = editorSheetSection(tr("Security"), QStringLiteral("securitySection"), parent, &layout);
        auto *secureBoot = editorSheetToggle(tr("Secure Boot"), QStringLiteral("secureBootToggle"),
                                             draft.current.secureBoot, security, [this](bool on) {
                                                 m_presenter->draft().current.secureBoot = on;
                                                 edited();
                                             });
        // Disabled when the host lacks Secure Boot, yet it still shows the draft's value; the note
        // below then gives the firmware's reason instead of the explanation.
        secureBoot->setEnabled(m_deps.host.isSecureBootAvailable);
        layout->addWidget(secureBoot);
        if (m_deps.host.isSecureBootAvailable)
            layout->addWidget(editorSheetNote(
                tr("Only boots systems whose bootloader is signed by a trusted key. Many Linux distributions are, but "
                   "some are not. If Halvane reports that the firmware refused the boot media, turn this off. Takes "
                   "effect on the next boot, which starts with fresh UEFI settings."),
                security));
        else
            layout->addWidget(editorSheetSymbolNote(QStringLiteral("info.circle"),
                                                    LinuxGuestFirmware::secureBootUnavailableReason(),
                                                    Hv::SystemColor::secondaryLabel, security));
        formLayout->addWidget(security);

        QGroupBox *nesting =
            editorSheetSection(tr("Nested Virtualization"), QStringLiteral("nestedVirtualizationSection"), parent, &layout);
        auto *nestingToggle = editorSheetToggle(tr("Allow virtual machines inside this VM"),
                                                QStringLiteral("nestedVirtualizationToggle"),
                                                draft.current.nestedVirtualization, nesting, [this](bool on) {
                                                    m_presenter->draft().current.nestedVirtualization = on;
                                                    edited();
                                                });
        // Kept for refreshDerived, which asks the presenter whether nesting may be switched.
        m_nestingSwitch = nestingToggle;
        layout->addWidget(nestingToggle);
        // The host's reason, when it has one, replaces the explanation.
        if (m_deps.host.nestingUnavailableReason)
            layout->addWidget(editorSheetSymbolNote(QStringLiteral("info.circle"), *m_deps.host.nestingUnavailableReason,
                                                    Hv::SystemColor::secondaryLabel, nesting,
                                                    QStringLiteral("nestingUnavailable")));
        else
            layout->addWidget(editorSheetNote(tr("Lets the Linux guest run its own virtual machines with KVM. Nested "
                                                 "guests run noticeably slower than this VM. Takes effect on the next "
                                                 "boot."),
                                              nesting));
        formLayout->addWidget(nesting);

        QGroupBox *logging = editorSheetSection(tr("Logging"), QStringLiteral("loggingSection"), parent, &layout);
        layout->addWidget(editorSheetToggle(tr("Serial console logging"), QStringLiteral("serialConsoleToggle"),
                                            draft.current.serialConsole, logging, [this](bool on) {
                                                m_presenter->draft().current.serialConsole = on;
                                                edited();
                                            }));
        layout->addWidget(editorSheetNote(
            tr("Writes the guest's serial console output to console.log inside the VM bundle, shown in the Logs tab. "
               "May switch Linux installers to a basic text mode, so keep this off while installing the OS. The log "
               "grows until you turn this off."),
            logging));
        formLayout->addWidget(logging);
    }
    // USB storage comes last and is offered for every system whenever the advanced sections are
    // built.
    formLayout->addWidget(buildAttachments(parent, false));
}

// Builds either the mounted-images or the USB-storage section; `mountedImages` picks the list,
// titles and wording.
QWidget *VMConfigurationEditorSheet::buildAttachments(QWidget *parent, bool mountedImages)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = editorSheetSection(mountedImages ? tr("Mounted Images") : tr("USB Storage"),
                                        mountedImages ? QStringLiteral("mountedImagesSection")
                                                      : QStringLiteral("usbStorageSection"),
                                        parent, &layout);
    layout->addWidget(editorSheetNote(mountedImages
                                          ? tr("These images are attached read-only when starting the Linux VM.")
                                          : tr("These disk images are attached as USB storage when starting the VM."),
                                      box));
    // Returns a reference into the live draft each time it is called, so slots reach the current
    // list and not a copy made at build time.
    auto list = [this, mountedImages]() -> QStringList & {
        return mountedImages ? m_presenter->draft().current.mountedImages
                             : m_presenter->draft().current.usbStorageDevices;
    };
    // A copy used only to build the rows; every edit goes through list().
    const QStringList paths = list();
    if (paths.isEmpty()) {
        auto *empty = editorSheetNote(mountedImages ? tr("No mounted images configured") : tr("No USB storage configured"),
                                      box, Hv::TextStyle::body);
        empty->setObjectName(QStringLiteral("noAttachments"));
        layout->addWidget(empty);
    }
    const QString title = mountedImages ? tr("Mounted image") : tr("USB storage");
    const QString panelTitle = mountedImages ? tr("Mounted Image") : tr("USB Storage");
    const QString message = mountedImages ? tr("Select an image file to attach read-only to the Linux VM")
                                          : tr("Select a disk image to attach as USB storage to the virtual machine");
    // Rows are keyed by position, which matches the draft because every change to these lists
    // rebuilds the form.
    for (qsizetype position = 0; position < paths.size(); ++position) {
        auto *row = new AttachmentDraftRow(
            title, paths.at(position),
            [this, list, position, panelTitle, message] {
                const std::optional<QString> path = runPanel(false, panelTitle, message);
                if (!path)
                    return;
                // The presenter writes the path and its bookmark at that position in the list.
                m_presenter->chooseAttachment(list(), position, *path, bookmarkFor(*path));
                m_presenter->draftEdited();
                scheduleRebuild();
            },
            [this, list, position] {
                VMConfigurationEditorPresenter::removeAttachment(list(), position);
                m_presenter->draftEdited();
                scheduleRebuild();
            },
            box);
        row->setObjectName(QStringLiteral("attachmentRow"));
        layout->addWidget(row);
    }
    auto *add = new QPushButton(mountedImages ? tr("Add Mounted Image") : tr("Add USB Storage"), box);
    add->setObjectName(QStringLiteral("addAttachmentButton"));
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this, list] {
        // Appends an empty path, which after the rebuild becomes a row with no image chosen yet.
        list().append(QString());
        m_presenter->draftEdited();
        scheduleRebuild();
    });
    layout->addWidget(add, 0, Qt::AlignLeft);
    return box;
}

} // namespace halvane
