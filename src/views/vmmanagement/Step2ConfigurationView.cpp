/*
 * Builds the wizard's configuration page as a scrolling column of group boxes. Each build method
 * creates its section once, and refresh keeps all of them in step with the model. Inputs write to
 * the model from textEdited, clicked and activated, which fire on user action but not when code
 * changes the widget. refresh writes the model's values back only when the text differs or with
 * signals blocked, so the round trip never loops. Sections are shown or hidden by the selected
 * system and by two local flags, m_showsHardware and m_showsMoreOptions. The shared folder,
 * mounted image and USB rows are rebuilt separately by a queued refreshLists, and only when their
 * data has changed.
 */
#include "views/vmmanagement/Step2ConfigurationView.h"

#include "core/host/HostSystem.h"
#include "engine/qemu/WindowsDriversDisc.h"
#include "models/LinuxDistribution.h"
#include "models/VMResourceOptions.h"
#include "services/power/HostMemory.h"
#include "services/provisioning/LinuxCloudDesktop.h"
#include "utilities/PluralText.h"
#include "viewmodels/CreateVMWizardViewModel.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/DraftRows.h"
#include "views/vmmanagement/Step3ReviewView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

using Step2Model = CreateVMWizardViewModel;

// A secondary-colour, wrapped plain-text note. With the default empty name the label gets no
// object name.
QLabel *step2Note(const QString &text, Hv::TextStyle style, QWidget *parent, const QString &name = {})
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Hv::font(style));
    Hv::setForegroundStyle(label, Hv::SystemColor::secondaryLabel);
    return label;
}

// Starts hidden with no text; step2ShowProblem fills it in and shows it when there is a problem.
SymbolTextLabel *step2Warning(QWidget *parent, const QString &name)
{
    auto *label = new SymbolTextLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(),
                                      Hv::TextStyle::caption, Hv::SystemColor::orange, parent);
    label->setObjectName(name);
    label->hide();
    return label;
}

// With nullopt the text is cleared and the label hidden. With shown false the label stays hidden
// even when there is a problem; the account sections use this to hold an error back until the user
// has started filling them in.
void step2ShowProblem(SymbolTextLabel *label, const std::optional<QString> &problem, bool shown = true)
{
    label->setText(problem.value_or(QString()));
    label->setVisible(shown && problem.has_value());
}

// Adds a labelled row to the form. textEdited fires on typing but not on setText, so refresh
// copying the model back into the field does not call the setter again. The connection's context
// is the field, so it goes away with the field.
QLineEdit *step2Field(QFormLayout *form, const QString &label, const QString &name, bool secure,
                      const std::function<void(const QString &)> &write)
{
    auto *field = new QLineEdit(form->parentWidget());
    field->setObjectName(name);
    field->setAccessibleName(label);
    if (secure)
        field->setEchoMode(QLineEdit::Password);
    QObject::connect(field, &QLineEdit::textEdited, field, write);
    form->addRow(label, field);
    return field;
}

// clicked fires on user action only; refresh sets the state through step2SetChecked, which also
// blocks signals.
QCheckBox *step2Toggle(const QString &label, const QString &name, QWidget *parent,
                       const std::function<void(bool)> &write)
{
    auto *toggle = new QCheckBox(label, parent);
    toggle->setObjectName(name);
    QObject::connect(toggle, &QCheckBox::clicked, toggle, write);
    return toggle;
}

// Writes only when the text differs, because setText resets the cursor and undo history: the field
// being typed in keeps both when refresh echoes back the text it just sent.
void step2SetText(QLineEdit *field, const QString &text)
{
    if (field->text() != text)
        field->setText(text);
}

// Blocking signals keeps toggled and stateChanged from firing while refresh mirrors the model.
void step2SetChecked(QCheckBox *toggle, bool on)
{
    const QSignalBlocker blocker(toggle);
    toggle->setChecked(on);
}

// Fields grow to the form's width, and the form's zero margins line it up with the rest of its
// group.
QFormLayout *step2Form(QWidget *container)
{
    auto *form = new QFormLayout(container);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

// The running host's cores and memory. A reported count below 1 is raised to 1; for example, 0
// becomes 1, so the core list is built from at least one core.
Step2ConfigurationView::HostFacts step2RunningHost()
{
    const std::shared_ptr<const HostSystem> host = HostSystem::current();
    return {qint64(std::max(1, host->processorCount())), host->physicalMemory()};
}

} // namespace

// Uses the running host's facts. The other constructor takes them as an argument, so the offered
// CPU and memory choices can come from any given host.
Step2ConfigurationView::Step2ConfigurationView(CreateVMWizardViewModel &model, QWidget *parent)
    : Step2ConfigurationView(model, step2RunningHost(), parent)
{
}

// The sections are built once, in the order they appear on the page. The first refresh schedules a
// queued refreshLists. The direct call to refreshLists then fills the rows at once, so when the
// queued call runs it finds nothing changed and returns.
Step2ConfigurationView::Step2ConfigurationView(CreateVMWizardViewModel &model, HostFacts host, QWidget *parent)
    : QWidget(parent), m_model(model), m_host(host)
{
    setObjectName(QStringLiteral("configurationStep"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *page = new QWidget;
    scroll->setWidget(page);
    m_form = new QVBoxLayout(page);
    m_form->setSpacing(20);
    auto *title = new QLabel(tr("Configure VM"), page);
    title->setFont(Hv::font(Hv::TextStyle::title2, QFont::DemiBold));
    m_form->addWidget(title);

    buildBasicInfo();
    buildWindowsSetup();
    buildAccount();
    buildLinuxSetup();
    buildLinuxInstaller();
    buildHardware();
    buildMoreOptions();
    buildStorage();
    buildSharedFolders();
    buildAdditionalImages();
    buildUSBStorage();
    m_form->addStretch(1);

    using M = Step2Model;
    // Every listed signal runs a full refresh at once. Unlike the first page, the widgets here
    // persist and are only updated, so nothing is deleted under a click. The list rows are the
    // exception and are deferred through scheduleListRefresh.
    for (const auto signal :
         {&M::selectedOSChanged, &M::selectedLinuxDistributionChanged, &M::vmNameChanged, &M::autoSetupAccountChanged,
          &M::accountFullNameChanged, &M::accountUsernameChanged, &M::accountPasswordChanged,
          &M::accountPasswordConfirmChanged, &M::accountLogsInAutomaticallyChanged, &M::accountEnablesRemoteLoginChanged,
          &M::cpuCountChanged, &M::memoryMBChanged, &M::diskSizeGBChanged, &M::displayResolutionChanged,
          &M::linuxUsesCloudImageChanged, &M::linuxInstallsDesktopChanged, &M::linuxUsernameChanged,
          &M::linuxPasswordChanged, &M::linuxPasswordConfirmChanged, &M::linuxLogsInAutomaticallyChanged,
          &M::linuxInstallsBrowserChanged, &M::windowsAutoSetupChanged, &M::windowsUsernameChanged,
          &M::windowsPasswordChanged, &M::windowsPasswordConfirmChanged, &M::windowsLogsInAutomaticallyChanged,
          &M::windowsMediaChanged, &M::windowsMediaStatusChanged, &M::windowsEditionIndexChanged,
          &M::storagePathChanged, &M::sharedFoldersChanged, &M::mountedImagesChanged, &M::usbStorageDevicesChanged})
        connect(&m_model, signal, this, &Step2ConfigurationView::refresh);
    refresh();
    refreshLists();
}

// A recursive lookup by object name, used by refresh with the names given in addSection; it
// returns null for a name that is not found.
QWidget *Step2ConfigurationView::section(const QString &name) const
{
    return findChild<QWidget *>(name);
}

// Each group is appended to the page column as it is built, so the build order in the constructor
// is the page order.
QGroupBox *Step2ConfigurationView::addSection(const QString &name, const QString &title)
{
    auto *group = new QGroupBox(title, m_form->parentWidget());
    group->setObjectName(name);
    m_form->addWidget(group);
    return group;
}

void Step2ConfigurationView::buildBasicInfo()
{
    QGroupBox *group = addSection(QStringLiteral("basicInfoSection"), tr("Basic Info"));
    auto *layout = new QVBoxLayout(group);
    auto *fields = new QWidget(group);
    QFormLayout *form = step2Form(fields);
    m_name = step2Field(form, tr("VM Name"), QStringLiteral("vmNameField"), false,
                        [this](const QString &text) { m_model.setVmName(text); });
    layout->addWidget(fields);
    m_nameProblem = step2Warning(group, QStringLiteral("nameProblem"));
    layout->addWidget(m_nameProblem);
}

// The automatic setup toggle, then the fields used for automatic setup, shown only while it is on,
// then the manual note, shown only while it is off.
void Step2ConfigurationView::buildWindowsSetup()
{
    QGroupBox *group = addSection(QStringLiteral("windowsSetupSection"), tr("Windows Setup"));
    auto *layout = new QVBoxLayout(group);
    m_windowsAuto = step2Toggle(tr("Install Windows automatically"), QStringLiteral("windowsAutoSetupToggle"), group,
                                [this](bool on) { m_model.setWindowsAutoSetup(on); });
    layout->addWidget(m_windowsAuto);
    m_windowsFields = new QWidget(group);
    auto *fieldsLayout = new QVBoxLayout(m_windowsFields);
    fieldsLayout->setContentsMargins(0, 0, 0, 0);
    auto *formHolder = new QWidget(m_windowsFields);
    QFormLayout *form = step2Form(formHolder);
    m_edition = new QComboBox(formHolder);
    m_edition->setObjectName(QStringLiteral("editionPicker"));
    // The item data holds the edition's own index from the disc, not its row. For editions with
    // indexes 1, 3 and 6, choosing the second row sends 3.
    connect(m_edition, &QComboBox::activated, this, [this](int position) {
        m_model.setWindowsEditionIndex(m_edition->itemData(position).toLongLong());
    });
    form->addRow(tr("Edition"), m_edition);
    m_windowsUser = step2Field(form, tr("Username"), QStringLiteral("windowsUsernameField"), false,
                               [this](const QString &text) { m_model.setWindowsUsername(text); });
    m_windowsPassword = step2Field(form, tr("Password"), QStringLiteral("windowsPasswordField"), true,
                                   [this](const QString &text) { m_model.setWindowsPassword(text); });
    m_windowsConfirm = step2Field(form, tr("Confirm Password"), QStringLiteral("windowsConfirmField"), true,
                                  [this](const QString &text) { m_model.setWindowsPasswordConfirm(text); });
    m_editionNote = step2Note(WindowsDriversDisc::editionQuestions(), Hv::TextStyle::caption, m_windowsFields,
                              QStringLiteral("editionNote"));
    fieldsLayout->addWidget(m_editionNote);
    fieldsLayout->addWidget(formHolder);
    m_windowsAutoLogin = step2Toggle(tr("Sign in automatically"), QStringLiteral("windowsAutoLoginToggle"),
                                     m_windowsFields, [this](bool on) { m_model.setWindowsLogsInAutomatically(on); });
    fieldsLayout->addWidget(m_windowsAutoLogin);
    m_windowsProblem = step2Warning(m_windowsFields, QStringLiteral("windowsAccountProblem"));
    fieldsLayout->addWidget(m_windowsProblem);
    m_windowsAutomaticNote =
        step2Note(QString(), Hv::TextStyle::footnote, m_windowsFields, QStringLiteral("windowsAutomaticNote"));
    fieldsLayout->addWidget(m_windowsAutomaticNote);
    layout->addWidget(m_windowsFields);
    m_windowsManualNote = step2Note(QString(), Hv::TextStyle::footnote, group, QStringLiteral("windowsManualNote"));
    layout->addWidget(m_windowsManualNote);
    // The page is made anew each time the wizard comes to it, so the disc in the Drivers folder
    // is looked for then.
    const std::optional<WindowsDriversDisc> disc = WindowsDriversDisc::locate();
    // Both automatic-setup texts are worked out once here; refresh switches between them depending
    // on whether Windows Setup will ask for the edition.
    m_automaticNoteText = WindowsDriversDisc::setupNote(WindowsSetupMode::automatic, disc);
    m_automaticAskingNoteText = WindowsDriversDisc::setupNote(WindowsSetupMode::automaticAskingEdition, disc);
    m_windowsAutomaticNote->setText(m_automaticNoteText);
    m_windowsManualNote->setText(WindowsDriversDisc::setupNote(WindowsSetupMode::manual, disc));
}

// macOS automatic account setup. refresh disables the toggle and swaps the fields for the
// unavailable note when the host cannot run a macOS guest.
void Step2ConfigurationView::buildAccount()
{
    QGroupBox *group = addSection(QStringLiteral("accountSection"), tr("Account"));
    auto *layout = new QVBoxLayout(group);
    m_macAuto = step2Toggle(tr("Set up an account automatically"), QStringLiteral("accountAutoSetupToggle"), group,
                            [this](bool on) { m_model.setAutoSetupAccount(on); });
    layout->addWidget(m_macAuto);
    m_macFields = new QWidget(group);
    auto *fieldsLayout = new QVBoxLayout(m_macFields);
    fieldsLayout->setContentsMargins(0, 0, 0, 0);
    auto *formHolder = new QWidget(m_macFields);
    QFormLayout *form = step2Form(formHolder);
    m_macFullName = step2Field(form, tr("Full Name"), QStringLiteral("accountFullNameField"), false,
                               [this](const QString &text) { m_model.setAccountFullName(text); });
    m_macUser = step2Field(form, tr("Username"), QStringLiteral("accountUsernameField"), false,
                           [this](const QString &text) { m_model.setAccountUsername(text); });
    m_macPassword = step2Field(form, tr("Password"), QStringLiteral("accountPasswordField"), true,
                               [this](const QString &text) { m_model.setAccountPassword(text); });
    m_macConfirm = step2Field(form, tr("Confirm Password"), QStringLiteral("accountConfirmField"), true,
                              [this](const QString &text) { m_model.setAccountPasswordConfirm(text); });
    fieldsLayout->addWidget(formHolder);
    m_macAutoLogin = step2Toggle(tr("Sign in automatically"), QStringLiteral("accountAutoLoginToggle"), m_macFields,
                                 [this](bool on) { m_model.setAccountLogsInAutomatically(on); });
    fieldsLayout->addWidget(m_macAutoLogin);
    m_macRemoteLogin = step2Toggle(tr("Turn on Remote Login (SSH)"), QStringLiteral("accountRemoteLoginToggle"),
                                   m_macFields, [this](bool on) { m_model.setAccountEnablesRemoteLogin(on); });
    fieldsLayout->addWidget(m_macRemoteLogin);
    m_macProblem = step2Warning(m_macFields, QStringLiteral("accountProblem"));
    fieldsLayout->addWidget(m_macProblem);
    layout->addWidget(m_macFields);
    m_macUnavailable = new SymbolTextLabel(QStringLiteral("info.circle"),
                                           tr("Automatic account setup needs a macOS guest, which cannot run on this computer."),
                                           Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, group);
    m_macUnavailable->setObjectName(QStringLiteral("accountUnavailable"));
    layout->addWidget(m_macUnavailable);
    m_macNote = step2Note(tr("Applies on the first start, and only when the guest runs macOS 27 or later. Halvane "
                             "installs the latest macOS the host supports. The password is kept in your keyring "
                             "until then, and is deleted once it has been handed to the guest. Remote Login lets "
                             "Halvane's automation features run commands in this VM."),
                          Hv::TextStyle::footnote, group, QStringLiteral("accountNote"));
    layout->addWidget(m_macNote);
}

// The cloud-image toggle, with the account and desktop fields under it shown only while it is on.
void Step2ConfigurationView::buildLinuxSetup()
{
    QGroupBox *group = addSection(QStringLiteral("linuxSetupSection"), tr("Linux Setup"));
    auto *layout = new QVBoxLayout(group);
    m_linuxCloud = step2Toggle(tr("Set up a ready-to-use system (no installer)"), QStringLiteral("linuxCloudToggle"),
                               group, [this](bool on) { m_model.setLinuxUsesCloudImage(on); });
    layout->addWidget(m_linuxCloud);
    m_linuxFields = new QWidget(group);
    auto *fieldsLayout = new QVBoxLayout(m_linuxFields);
    fieldsLayout->setContentsMargins(0, 0, 0, 0);
    m_linuxDesktop = step2Toggle(tr("Install the GNOME desktop"), QStringLiteral("linuxDesktopToggle"), m_linuxFields,
                                 [this](bool on) { m_model.setLinuxInstallsDesktop(on); });
    fieldsLayout->addWidget(m_linuxDesktop);
    m_linuxBrowser = step2Toggle(tr("Install Firefox (from the Snap Store, can be slow)"),
                                 QStringLiteral("linuxBrowserToggle"), m_linuxFields,
                                 [this](bool on) { m_model.setLinuxInstallsBrowser(on); });
    fieldsLayout->addWidget(m_linuxBrowser);
    auto *formHolder = new QWidget(m_linuxFields);
    QFormLayout *form = step2Form(formHolder);
    m_linuxUser = step2Field(form, tr("Username"), QStringLiteral("linuxUsernameField"), false,
                             [this](const QString &text) { m_model.setLinuxUsername(text); });
    m_linuxPassword = step2Field(form, tr("Password"), QStringLiteral("linuxPasswordField"), true,
                                 [this](const QString &text) { m_model.setLinuxPassword(text); });
    m_linuxConfirm = step2Field(form, tr("Confirm Password"), QStringLiteral("linuxConfirmField"), true,
                                [this](const QString &text) { m_model.setLinuxPasswordConfirm(text); });
    fieldsLayout->addWidget(formHolder);
    m_linuxAutoLogin = step2Toggle(tr("Sign in automatically"), QStringLiteral("linuxAutoLoginToggle"), m_linuxFields,
                                   [this](bool on) { m_model.setLinuxLogsInAutomatically(on); });
    fieldsLayout->addWidget(m_linuxAutoLogin);
    m_linuxProblem = step2Warning(m_linuxFields, QStringLiteral("linuxAccountProblem"));
    fieldsLayout->addWidget(m_linuxProblem);
    m_linuxNote = step2Note(QString(), Hv::TextStyle::footnote, m_linuxFields, QStringLiteral("linuxSetupNote"));
    fieldsLayout->addWidget(m_linuxNote);
    layout->addWidget(m_linuxFields);
}

// m_installerRow is emptied and refilled on each refresh while the section is shown; the note
// under it is rewritten then too.
void Step2ConfigurationView::buildLinuxInstaller()
{
    QGroupBox *group = addSection(QStringLiteral("linuxInstallerSection"), tr("Linux Installer Image"));
    auto *layout = new QVBoxLayout(group);
    m_installerRow = new QWidget(group);
    // A layout constructed with a widget installs itself as that widget's layout, so it is reached
    // afterwards through layout().
    new QVBoxLayout(m_installerRow);
    m_installerRow->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_installerRow);
    m_installerNote = step2Note(QString(), Hv::TextStyle::caption, group, QStringLiteral("linuxInstallerNote"));
    layout->addWidget(m_installerNote);
}

// The group has no title because the header row stands in for it. The tool button flips
// m_showsHardware; refresh then shows the one-line summary while collapsed and the pickers while
// expanded.
void Step2ConfigurationView::buildHardware()
{
    QGroupBox *group = addSection(QStringLiteral("hardwareSection"), QString());
    auto *layout = new QVBoxLayout(group);
    auto *header = new QWidget(group);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    m_hardwareToggle = new QToolButton(header);
    m_hardwareToggle->setObjectName(QStringLiteral("hardwareToggle"));
    m_hardwareToggle->setText(tr("Hardware"));
    m_hardwareToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_hardwareToggle->setAutoRaise(true);
    connect(m_hardwareToggle, &QToolButton::clicked, this, [this] { setShowsHardware(!m_showsHardware); });
    headerRow->addWidget(m_hardwareToggle);
    headerRow->addStretch(1);
    m_hardwareSummary = new QLabel(header);
    m_hardwareSummary->setObjectName(QStringLiteral("hardwareSummary"));
    Hv::setForegroundStyle(m_hardwareSummary, Hv::SystemColor::secondaryLabel);
    headerRow->addWidget(m_hardwareSummary);
    layout->addWidget(header);

    m_hardwareContent = new QWidget(group);
    auto *contentLayout = new QVBoxLayout(m_hardwareContent);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    auto *formHolder = new QWidget(m_hardwareContent);
    QFormLayout *form = step2Form(formHolder);
    // Captures form and formHolder by reference; it is used only inside this function.
    const auto picker = [&](const QString &label, const QString &name) {
        auto *combo = new QComboBox(formHolder);
        combo->setObjectName(name);
        combo->setAccessibleName(label);
        form->addRow(label, combo);
        return combo;
    };
    m_cpus = picker(tr("vCPUs"), QStringLiteral("cpuPicker"));
    m_memory = picker(tr("Memory"), QStringLiteral("memoryPicker"));
    m_disk = picker(tr("Disk Size"), QStringLiteral("diskPicker"));
    m_display = picker(tr("Display"), QStringLiteral("displayPicker"));
    // Each picker item carries its numeric value as data (see refreshHardwareChoices), so the
    // chosen row's data is what reaches the model.
    connect(m_cpus, &QComboBox::activated, this,
            [this](int position) { m_model.setCpuCount(m_cpus->itemData(position).toLongLong()); });
    connect(m_memory, &QComboBox::activated, this,
            [this](int position) { m_model.setMemoryMB(m_memory->itemData(position).toLongLong()); });
    connect(m_disk, &QComboBox::activated, this,
            [this](int position) { m_model.setDiskSizeGB(m_disk->itemData(position).toLongLong()); });
    connect(m_display, &QComboBox::activated, this, [this](int position) {
        // The first offered resolution with the chosen text; none leaves the display as it is.
        const QString chosen = m_display->itemText(position);
        for (const DisplayResolution &resolution : m_model.availableResolutions()) {
            if (resolution.displayString() == chosen) {
                m_model.setDisplayResolution(resolution);
                return;
            }
        }
    });
    contentLayout->addWidget(formHolder);
    m_windowsResolutionNote = step2Note(
        tr("A higher resolution looks sharper but makes everything in Windows smaller, because Windows starts at "
           "100% scaling. You can change this later in Windows under Settings \u203A System \u203A Display."),
        Hv::TextStyle::footnote, m_hardwareContent, QStringLiteral("windowsResolutionNote"));
    contentLayout->addWidget(m_windowsResolutionNote);
    layout->addWidget(m_hardwareContent);
    // Placed in the group below the collapsible content, so a memory warning stays visible while
    // the hardware is collapsed.
    m_memoryAdvisory = step2Warning(group, QStringLiteral("memoryAdvisory"));
    layout->addWidget(m_memoryAdvisory);
}

// A flat link-style button that flips m_showsMoreOptions. The footer tells what is hidden while
// the options are collapsed.
void Step2ConfigurationView::buildMoreOptions()
{
    QGroupBox *group = addSection(QStringLiteral("moreOptionsSection"), QString());
    auto *layout = new QVBoxLayout(group);
    m_moreOptions = new QPushButton(group);
    m_moreOptions->setObjectName(QStringLiteral("moreOptionsButton"));
    m_moreOptions->setFlat(true);
    m_moreOptions->setAutoDefault(false);
    m_moreOptions->setCursor(Qt::PointingHandCursor);
    m_moreOptions->setIconSize(QSize(12, 12));
    connect(m_moreOptions, &QPushButton::clicked, this, [this] { setShowsMoreOptions(!m_showsMoreOptions); });
    layout->addWidget(m_moreOptions, 0, Qt::AlignLeading);
    m_moreOptionsFooter = step2Note(tr("Storage location, shared folders and additional disk images."),
                                    Hv::TextStyle::footnote, group, QStringLiteral("moreOptionsFooter"));
    layout->addWidget(m_moreOptionsFooter);
}

// The storage path label with its explanation, and a Change button that leads to
// selectStorageLocation; refresh sets the path and its tooltip.
void Step2ConfigurationView::buildStorage()
{
    QGroupBox *group = addSection(QStringLiteral("storageSection"), tr("Storage Location"));
    auto *row = new QHBoxLayout(group);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_storagePath = new QLabel(group);
    m_storagePath->setObjectName(QStringLiteral("storagePath"));
    m_storagePath->setTextFormat(Qt::PlainText);
    m_storagePath->setWordWrap(true);
    // At most two lines plus 4 px; with a line spacing of 16 the limit is 36 px, and the full path
    // stays in the tooltip.
    m_storagePath->setMaximumHeight(QFontMetrics(m_storagePath->font()).lineSpacing() * 2 + 4);
    texts->addWidget(m_storagePath);
    texts->addWidget(step2Note(tr("This virtual machine will be created in the directory above."),
                               Hv::TextStyle::caption, group));
    row->addLayout(texts, 1);
    auto *change = new QPushButton(tr("Change\u2026"), group);
    change->setObjectName(QStringLiteral("changeStorageButton"));
    change->setAutoDefault(false);
    connect(change, &QPushButton::clicked, this, [this] { m_model.selectStorageLocation(); });
    row->addWidget(change, 0, Qt::AlignTop);
}

// The explanation and the problem come from the model on each refresh, and the rows container is
// filled by refreshLists.
void Step2ConfigurationView::buildSharedFolders()
{
    QGroupBox *group = addSection(QStringLiteral("sharedFoldersSection"), tr("Shared Folders"));
    auto *layout = new QVBoxLayout(group);
    m_sharedExplanation = step2Note(QString(), Hv::TextStyle::caption, group, QStringLiteral("sharedFoldersExplanation"));
    layout->addWidget(m_sharedExplanation);
    m_sharedProblem = step2Warning(group, QStringLiteral("sharedFolderProblem"));
    layout->addWidget(m_sharedProblem);
    m_sharedRows = new QWidget(group);
    m_sharedRows->setObjectName(QStringLiteral("sharedFolderRows"));
    new QVBoxLayout(m_sharedRows);
    m_sharedRows->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_sharedRows);
    auto *add = new QPushButton(tr("Add Shared Folder"), group);
    add->setObjectName(QStringLiteral("addSharedFolderButton"));
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] { m_model.addSharedFolder(); });
    layout->addWidget(add, 0, Qt::AlignLeading);
}

// The toggle is checkable, and its own checked state alone drives the arrow and the content's
// visibility; refresh only decides whether the whole section is shown.
void Step2ConfigurationView::buildAdditionalImages()
{
    QGroupBox *group = addSection(QStringLiteral("additionalImagesSection"), QString());
    auto *layout = new QVBoxLayout(group);
    m_imagesToggle = new QToolButton(group);
    m_imagesToggle->setObjectName(QStringLiteral("additionalImagesToggle"));
    m_imagesToggle->setText(tr("Additional Images"));
    m_imagesToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_imagesToggle->setArrowType(Qt::RightArrow);
    m_imagesToggle->setAutoRaise(true);
    m_imagesToggle->setCheckable(true);
    layout->addWidget(m_imagesToggle, 0, Qt::AlignLeading);
    m_imagesContent = new QWidget(group);
    auto *content = new QVBoxLayout(m_imagesContent);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(8);
    content->addWidget(step2Note(tr("These additional images will also be attached read-only when the Linux VM "
                                    "starts."),
                                 Hv::TextStyle::caption, m_imagesContent));
    m_imageRows = new QWidget(m_imagesContent);
    m_imageRows->setObjectName(QStringLiteral("mountedImageRows"));
    new QVBoxLayout(m_imageRows);
    m_imageRows->layout()->setContentsMargins(0, 0, 0, 0);
    content->addWidget(m_imageRows);
    auto *add = new QPushButton(tr("Add Mounted Image"), m_imagesContent);
    add->setObjectName(QStringLiteral("addMountedImageButton"));
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] { m_model.addMountedImage(); });
    content->addWidget(add, 0, Qt::AlignLeading);
    layout->addWidget(m_imagesContent);
    // Expanded and collapsed by the user alone.
    m_imagesContent->setVisible(false);
    connect(m_imagesToggle, &QToolButton::toggled, this, [this](bool open) {
        m_imagesToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_imagesContent->setVisible(open);
    });
}

// Same pattern as the shared folders: a rows container filled by refreshLists and an Add button
// that calls the model.
void Step2ConfigurationView::buildUSBStorage()
{
    QGroupBox *group = addSection(QStringLiteral("usbStorageSection"), tr("USB Storage"));
    auto *layout = new QVBoxLayout(group);
    layout->addWidget(step2Note(tr("These disk images will be attached as USB storage when the VM starts."),
                                Hv::TextStyle::caption, group));
    m_usbRows = new QWidget(group);
    m_usbRows->setObjectName(QStringLiteral("usbStorageRows"));
    new QVBoxLayout(m_usbRows);
    m_usbRows->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_usbRows);
    auto *add = new QPushButton(tr("Add USB Storage"), group);
    add->setObjectName(QStringLiteral("addUSBStorageButton"));
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] { m_model.addUSBStorageDevice(); });
    layout->addWidget(add, 0, Qt::AlignLeading);
}

// A full refresh applies the arrow, the summary and the content visibility for the new state.
void Step2ConfigurationView::setShowsHardware(bool shows)
{
    m_showsHardware = shows;
    refresh();
}

void Step2ConfigurationView::setShowsMoreOptions(bool shows)
{
    m_showsMoreOptions = shows;
    refresh();
}

// For example, "4 cores · <memory text> · 64 GB · 1920 × 1080", with the memory worded by
// describeMemory and the parts joined by a middle dot.
QString Step2ConfigurationView::hardwareSummary() const
{
    const DisplayResolution display = m_model.displayResolution();
    return QStringList{pluralText("Step2ConfigurationView", "%n core", "%n cores", m_model.cpuCount()), VMResourceOptions::describeMemory(m_model.memoryMB()),
                       tr("%1 GB").arg(m_model.diskSizeGB()),
                       QStringLiteral("%1 \u00D7 %2").arg(display.width).arg(display.height)}
        .join(QStringLiteral(" \u00B7 "));
}

// Runs each time the page is shown. It only ever expands the extra options, never collapses them.
void Step2ConfigurationView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Coming back with lists already filled shows them at once.
    if (!m_model.sharedFolders().isEmpty() || !m_model.mountedImages().isEmpty()
        || !m_model.usbStorageDevices().isEmpty())
        setShowsMoreOptions(true);
}

void Step2ConfigurationView::refresh()
{
    const VMOSType os = m_model.selectedOS();
    const bool linux = os == VMOSType::linux;

    // The name field and its warning; the warning shows whenever the model reports a problem.
    step2SetText(m_name, m_model.vmName());
    step2ShowProblem(m_nameProblem, m_model.nameProblem());

    // Windows Setup.
    section(QStringLiteral("windowsSetupSection"))->setVisible(os == VMOSType::windows);
    step2SetChecked(m_windowsAuto, m_model.windowsAutoSetup());
    m_windowsFields->setVisible(m_model.windowsAutoSetup());
    m_windowsManualNote->setVisible(!m_model.windowsAutoSetup());
    const std::optional<WindowsInstallMedia> &media = m_model.windowsMedia();
    // A choice is offered only when the disc lists more than one edition. With one edition or none
    // the combo is left empty and its row hidden.
    const bool picksEdition = media && media->editions.size() > 1;
    {
        const QSignalBlocker blocker(m_edition);
        m_edition->clear();
        if (picksEdition) {
            for (const WindowsInstallMedia::Edition &edition : media->editions)
                m_edition->addItem(edition.name, edition.index);
            // value_or(-1) when no edition is chosen; findData then returns -1 unless an edition
            // has that index, so the combo shows no selection.
            m_edition->setCurrentIndex(m_edition->findData(m_model.windowsEditionIndex().value_or(-1)));
        }
    }
    // The combo's parent is the form holder whose layout step2Form made, so the cast holds;
    // setRowVisible hides the Edition label together with the combo.
    auto *windowsForm = static_cast<QFormLayout *>(m_edition->parentWidget()->layout());
    windowsForm->setRowVisible(m_edition, picksEdition);
    // An unreadable disc leaves the edition and the language out of the answer file.
    const bool setupAsks =
        !picksEdition && m_model.windowsMediaStatus() == Step2Model::WindowsMediaStatus::unreadable;
    // An unreadable disc with no edition choice sets setupAsks, which both shows the edition note
    // and switches the automatic note to the text about Setup asking.
    m_editionNote->setVisible(setupAsks);
    m_windowsAutomaticNote->setText(setupAsks ? m_automaticAskingNoteText : m_automaticNoteText);
    step2SetText(m_windowsUser, m_model.windowsUsername());
    step2SetText(m_windowsPassword, m_model.windowsPassword());
    step2SetText(m_windowsConfirm, m_model.windowsPasswordConfirm());
    step2SetChecked(m_windowsAutoLogin, m_model.windowsLogsInAutomatically());
    // The account problem stays hidden until the user has started filling in the Windows account.
    step2ShowProblem(m_windowsProblem, m_model.windowsAccountProblem(), m_model.hasStartedFillingWindowsAccount());

    // Account (macOS).
    section(QStringLiteral("accountSection"))->setVisible(os == VMOSType::macOS);
    // When account setup is unavailable, the toggle is disabled, the fields and the macOS note are
    // hidden, and the unavailable note is shown.
    const bool accountAvailable = m_model.isAccountSetupAvailable();
    step2SetChecked(m_macAuto, m_model.autoSetupAccount());
    m_macAuto->setEnabled(accountAvailable);
    m_macFields->setVisible(accountAvailable && m_model.autoSetupAccount());
    m_macUnavailable->setVisible(!accountAvailable);
    m_macNote->setVisible(accountAvailable);
    step2SetText(m_macFullName, m_model.accountFullName());
    step2SetText(m_macUser, m_model.accountUsername());
    step2SetText(m_macPassword, m_model.accountPassword());
    step2SetText(m_macConfirm, m_model.accountPasswordConfirm());
    step2SetChecked(m_macAutoLogin, m_model.accountLogsInAutomatically());
    step2SetChecked(m_macRemoteLogin, m_model.accountEnablesRemoteLogin());
    step2ShowProblem(m_macProblem, m_model.accountProblem(), m_model.hasStartedFillingAccount());

    // Linux Setup and Linux Installer Image.
    const LinuxDistribution distribution = m_model.selectedLinuxDistribution();
    // The Linux Setup section follows the model's isLinuxCloudSetupVisible, not the selected
    // system directly.
    const bool cloudVisible = m_model.isLinuxCloudSetupVisible();
    const bool desktop = m_model.linuxInstallsDesktop();
    section(QStringLiteral("linuxSetupSection"))->setVisible(cloudVisible);
    step2SetChecked(m_linuxCloud, m_model.linuxUsesCloudImage());
    m_linuxFields->setVisible(m_model.linuxUsesCloudImage());
    step2SetChecked(m_linuxDesktop, desktop);
    // The browser toggle is offered only with the desktop on and only when the distribution's
    // desktop profile gets its browser as a snap.
    m_linuxBrowser->setVisible(desktop && LinuxCloudDesktop::profile(distribution).browserIsSnap);
    step2SetChecked(m_linuxBrowser, m_model.linuxInstallsBrowser());
    step2SetText(m_linuxUser, m_model.linuxUsername());
    step2SetText(m_linuxPassword, m_model.linuxPassword());
    step2SetText(m_linuxConfirm, m_model.linuxPasswordConfirm());
    m_linuxAutoLogin->setVisible(desktop);
    step2SetChecked(m_linuxAutoLogin, m_model.linuxLogsInAutomatically());
    step2ShowProblem(m_linuxProblem, m_model.linuxAccountProblem(), m_model.hasStartedFillingLinuxAccount());
    // Ubuntu gets its own wording; every other distribution gets the general text with its display
    // name filled in.
    const QString name = displayName(distribution);
    if (distribution == LinuxDistribution::ubuntu) {
        m_linuxNote->setText(
            desktop ? tr("Halvane downloads Ubuntu's official ARM64 cloud image and checks it against the published "
                         "checksum. On the first start Ubuntu creates your account, installs the desktop from the "
                         "internet and restarts into it, which usually takes 5 to 10 minutes. Firefox comes from the "
                         "Snap Store, which no mirror covers, and on a slow connection it can stretch this to half an "
                         "hour. The password is stored only as a hash in your keyring until setup finishes.")
                    : tr("Halvane downloads Ubuntu's official ARM64 cloud image and checks it against the published "
                         "checksum. On the first start Ubuntu creates your account in a few seconds; there is no "
                         "installer to go through. The password is stored only as a hash in your keyring until "
                         "setup finishes."));
    } else {
        m_linuxNote->setText(
            desktop ? tr("Halvane downloads the official %1 ARM64 cloud image and checks it against the published "
                         "checksum. On the first start the system creates your account, installs the GNOME desktop "
                         "from the internet and restarts into it, which usually takes 5 to 15 minutes. The password "
                         "is stored only as a hash in your keyring until setup finishes.")
                          .arg(name)
                    : tr("Halvane downloads the official %1 ARM64 cloud image and checks it against the published "
                         "checksum. On the first start the system creates your account in a few seconds; there is no "
                         "installer to go through. The password is stored only as a hash in your keyring until "
                         "setup finishes.")
                          .arg(name));
    }
    // For Linux with cloud setup shown and switched on, the installer section is hidden; with
    // cloud setup shown but off, or not shown at all, the installer section is shown.
    const bool installer = linux && !(cloudVisible && m_model.linuxUsesCloudImage());
    section(QStringLiteral("linuxInstallerSection"))->setVisible(installer);
    if (installer) {
        QLayout *rowLayout = m_installerRow->layout();
        // Rebuilt on each refresh while shown, holding a single Distribution row.
        while (QLayoutItem *item = rowLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        rowLayout->addWidget(new ReviewRow(tr("Distribution"), name, false, m_installerRow));
        const QString release = releaseLabel(distribution);
        // Alpine gets the live-image wording with its release; the others get their name and
        // release in the installer wording.
        m_installerNote->setText(
            distribution == LinuxDistribution::alpine
                ? tr("Halvane will download the Alpine Linux %1 ARM64 live image (about 90 MB), check it against the "
                     "checksum the project publishes, and attach it automatically on first boot. It boots straight "
                     "to a shell, with no installation required.")
                      .arg(release)
                : tr("Halvane will download the %1 %2 ARM64 installer, a release tested on this computer's "
                     "virtualization, check it against the checksum the project publishes, and attach it "
                     "automatically on first boot.")
                      .arg(name, release));
    }

    // Hardware.
    m_hardwareToggle->setArrowType(m_showsHardware ? Qt::DownArrow : Qt::RightArrow);
    m_hardwareSummary->setText(hardwareSummary());
    m_hardwareSummary->setVisible(!m_showsHardware);
    m_hardwareContent->setVisible(m_showsHardware);
    m_windowsResolutionNote->setVisible(os == VMOSType::windows);
    // All four pickers are refilled on every refresh, so their lists follow the selected system
    // and the current values.
    refreshHardwareChoices();
    // An advisory exists only when the probe has a snapshot. Memory below zero is treated as 0
    // before conversion to bytes; for example, 4096 MB becomes 4294967296 bytes.
    std::optional<HostMemoryAdvisor::Advisory> advisory;
    if (const std::optional<HostMemorySnapshot> snapshot = m_model.hostMemoryProbe().currentSnapshot())
        advisory = HostMemoryAdvisor::advisory(quint64(std::max<qint64>(0, m_model.memoryMB())) * 1048576ULL, *snapshot);
    // Red for a severe advisory, orange otherwise; with no advisory the label is hidden.
    m_memoryAdvisory->setColor(advisory && advisory->isSevere ? Hv::SystemColor::red : Hv::SystemColor::orange);
    step2ShowProblem(m_memoryAdvisory, advisory ? std::optional<QString>(advisory->message) : std::nullopt);

    // More Options.
    m_moreOptions->setText(m_showsMoreOptions ? tr("Fewer Options") : tr("More Options"));
    const QString chevron = m_showsMoreOptions ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");
    m_moreOptions->setProperty("symbolName", chevron);
    m_moreOptions->setIcon(hvSymbolIcon(chevron, hvSymbolColor(QPalette::Highlight)));
    m_moreOptionsFooter->setVisible(!m_showsMoreOptions);
    section(QStringLiteral("storageSection"))->setVisible(m_showsMoreOptions);
    section(QStringLiteral("sharedFoldersSection"))->setVisible(m_showsMoreOptions);
    // Additional images are offered only for Linux, and only with the extra options expanded.
    section(QStringLiteral("additionalImagesSection"))->setVisible(m_showsMoreOptions && linux);
    section(QStringLiteral("usbStorageSection"))->setVisible(m_showsMoreOptions);
    m_storagePath->setText(m_model.storagePath());
    m_storagePath->setToolTip(m_model.storagePath());
    m_sharedExplanation->setText(m_model.sharedFoldersExplanation());
    step2ShowProblem(m_sharedProblem, m_model.sharedFolderProblem());
    // Each refresh ends by queueing a list refresh, which returns early when nothing has changed.
    scheduleListRefresh();
}

// The fill helper clears a combo with signals blocked, adds each value with its text and the value
// as data, then selects the item whose data equals the current value. findData gives -1, meaning
// no selection, when the current value is not in the list.
void Step2ConfigurationView::refreshHardwareChoices()
{
    const auto fill = [](QComboBox *combo, const QList<qint64> &values, qint64 current,
                         const std::function<QString(qint64)> &text) {
        const QSignalBlocker blocker(combo);
        combo->clear();
        for (const qint64 value : values)
            combo->addItem(text(value), value);
        combo->setCurrentIndex(combo->findData(current));
    };
    const VMOSType os = m_model.selectedOS();
    // The core choices come from the host's cores with the current count, so a different host
    // gives a different list.
    fill(m_cpus, VMResourceOptions::cpuCounts(m_host.processorCores, m_model.cpuCount()), m_model.cpuCount(),
         [](qint64 value) { return pluralText("Step2ConfigurationView", "%n core", "%n cores", value); });
    fill(m_memory, VMResourceOptions::memoryMB(m_host.physicalMemoryBytes, os, m_model.memoryMB()), m_model.memoryMB(),
         [](qint64 value) { return VMResourceOptions::describeMemory(value); });
    // Disk sizes depend on the selected system and the current size; the third argument is left
    // empty.
    fill(m_disk, VMResourceOptions::diskSizesGB(os, m_model.diskSizeGB(), std::nullopt), m_model.diskSizeGB(),
         [this](qint64 value) { return tr("%1 GB").arg(value); });
    // Display items carry no data. The current resolution is selected by matching its
    // displayString, the same way the activated handler maps text back to a resolution.
    const QSignalBlocker blocker(m_display);
    m_display->clear();
    for (const DisplayResolution &resolution : m_model.availableResolutions())
        m_display->addItem(resolution.displayString());
    m_display->setCurrentIndex(m_display->findText(m_model.displayResolution().displayString()));
}

void Step2ConfigurationView::scheduleListRefresh()
{
    // A row's own button may have changed the list: rebuild once its click is over.
    if (m_listRefreshScheduled)
        return;
    // A burst of refreshes queues a single list rebuild; the flag is cleared when refreshLists
    // starts.
    m_listRefreshScheduled = true;
    QMetaObject::invokeMethod(this, &Step2ConfigurationView::refreshLists, Qt::QueuedConnection);
}

void Step2ConfigurationView::refreshLists()
{
    // Cleared first, so a change made during this rebuild can queue another.
    m_listRefreshScheduled = false;
    // Rows are rebuilt only when the entries or their paths change, so a mount point being
    // typed keeps its field.
    ShownLists now;
    // Folders are compared only by id and local path, so typing a mount point or flipping a row's
    // option leaves the rows in place.
    for (const SharedFolder &folder : m_model.sharedFolders())
        now.folders.append({folder.id, folder.localPath});
    now.mountPointLabel = m_model.mountPointLabel();
    now.mountedImages = m_model.mountedImages();
    now.usbStorageDevices = m_model.usbStorageDevices();
    // On the first call there is no earlier snapshot, so all three lists count as changed and are
    // built.
    const bool foldersChanged = !m_shownLists || m_shownLists->folders != now.folders
                                || m_shownLists->mountPointLabel != now.mountPointLabel;
    const bool imagesChanged = !m_shownLists || m_shownLists->mountedImages != now.mountedImages;
    const bool usbChanged = !m_shownLists || m_shownLists->usbStorageDevices != now.usbStorageDevices;
    if (!foldersChanged && !imagesChanged && !usbChanged)
        return;
    // The new snapshot is kept before the rows are rebuilt, and later calls compare against it.
    m_shownLists = std::move(now);

    // The clear helper deletes every row widget and layout item, including the empty-list note.
    const auto clear = [](QWidget *rows) {
        while (QLayoutItem *item = rows->layout()->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    };
    const auto empty = [](const QString &text, QWidget *parent) {
        auto *label = new QLabel(text, parent);
        label->setObjectName(QStringLiteral("emptyListNote"));
        Hv::setForegroundStyle(label, Hv::SystemColor::secondaryLabel);
        return label;
    };
    if (foldersChanged) {
        clear(m_sharedRows);
        if (m_model.sharedFolders().isEmpty())
            m_sharedRows->layout()->addWidget(empty(tr("No shared folders configured"), m_sharedRows));
        for (const SharedFolder &folder : m_model.sharedFolders()) {
            // The id is captured by value, so each row's callbacks address their folder by id and
            // not by its position in the list.
            const QUuid id = folder.id;
            // The mount-point callback and the option callback each pass nullopt for the values
            // they do not change.
            m_sharedRows->layout()->addWidget(new SharedFolderDraftRow(
                folder, m_model.mountPointLabel(), [this, id] { m_model.selectSharedFolderDirectory(id); },
                [this, id](const QString &text) { m_model.updateSharedFolder(id, std::nullopt, text, std::nullopt); },
                [this, id](bool on) { m_model.updateSharedFolder(id, std::nullopt, std::nullopt, on); },
                [this, id] { m_model.removeSharedFolder(id); }, m_sharedRows));
        }
    }
    // Rows address their entry by position. Removing one changes the path list, which triggers a
    // rebuild, so the positions captured in the rows never go stale.
    const auto attachments = [&](QWidget *rows, const QStringList &paths, const QString &emptyText,
                                 const QString &title, const std::function<void(qsizetype)> &choose,
                                 const std::function<void(qsizetype)> &remove) {
        clear(rows);
        if (paths.isEmpty())
            rows->layout()->addWidget(empty(emptyText, rows));
        for (qsizetype position = 0; position < paths.size(); ++position) {
            rows->layout()->addWidget(new AttachmentDraftRow(
                title, paths[position], [choose, position] { choose(position); },
                [remove, position] { remove(position); }, rows));
        }
    };
    // The mounted-image rows are rebuilt only when that list differs from the last one shown.
    if (imagesChanged)
        attachments(
            m_imageRows, m_model.mountedImages(), tr("No additional mounted images configured"), tr("Disk image"),
            [this](qsizetype position) { m_model.selectMountedImage(position); },
            [this](qsizetype position) { m_model.removeMountedImage(position); });
    // The USB rows follow the same rule as the mounted images, with their own texts and model
    // calls.
    if (usbChanged)
        attachments(
            m_usbRows, m_model.usbStorageDevices(), tr("No USB storage configured"), tr("USB storage image"),
            [this](qsizetype position) { m_model.selectUSBStorageDevice(position); },
            [this](qsizetype position) { m_model.removeUSBStorageDevice(position); });
}

} // namespace halvane
