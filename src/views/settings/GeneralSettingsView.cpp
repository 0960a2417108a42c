/*
 * Builds the General settings tab as one scrolling column of group boxes and keeps it in step with
 * the window's models. The constructor creates every section in display order, connects the
 * models' change signals to three render methods, and then calls each render once so the widgets
 * start from the models' current values. User edits flow the other way: fields, check boxes and
 * buttons call setters or actions on the models directly, while the update-sheet buttons only emit
 * showUpdateSheet for the owning window to act on. The window calls appear and disappear as the
 * tab is shown or left; they refresh storage usage and pass the calls on to the battery section
 * when there is one.
 */
#include "views/settings/GeneralSettingsView.h"

#include "viewmodels/BatteryGuardSettingsModel.h"
#include "viewmodels/GeneralSettingsModel.h"
#include "viewmodels/SettingsViewModel.h"
#include "viewmodels/StorageUsageSectionModel.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/settings/BatteryGuardSettingsSection.h"
#include "views/settings/SettingsFormParts.h"
#include "views/settings/StorageUsageSettingsSection.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

// The settings, general and storageUsage models are dereferenced without checks, so they must be
// non-null; only batteryGuard may be null.
GeneralSettingsView::GeneralSettingsView(Models models, QWidget *parent) : QScrollArea(parent), m_models(models)
{
    setObjectName(QStringLiteral("generalSettings"));
    // The form follows the window's width; long texts wrap instead of scrolling sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A resizable widget makes the column take the viewport's width, so with no horizontal scroll
    // bar the wrapping labels reflow instead of overflowing.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto *column = new QWidget(this);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    // The order of these addWidget calls is the order on screen, with storage usage placed
    // directly under the storage folder.
    layout->addWidget(makeStorageSection(column));
    m_storageUsage = new StorageUsageSettingsSection(*m_models.storageUsage, column);
    layout->addWidget(m_storageUsage);
    layout->addWidget(makeDownloadsSection(column));
    layout->addWidget(makeDisplaySection(column));
    layout->addWidget(makeBackgroundSection(column));
    layout->addWidget(makeUpdatesSection(column));
    // Without a battery model m_battery stays null, which appear and disappear check before
    // forwarding.
    if (m_models.batteryGuard) {
        m_battery = new BatteryGuardSettingsSection(*m_models.batteryGuard, column);
        layout->addWidget(m_battery);
    }
    // The stretch keeps the sections packed at the top when they are shorter than the viewport.
    layout->addStretch(1);
    setWidget(column);

    // Every signal in this list triggers the whole renderSettings, which rewrites all the storage
    // and update widgets whichever value changed; a field added to renderSettings needs its change
    // signal added here too.
    SettingsViewModel *settings = m_models.settings;
    for (auto signal : {&SettingsViewModel::storagePathChanged, &SettingsViewModel::storagePathErrorChanged,
                        &SettingsViewModel::appVersionChanged, &SettingsViewModel::releaseNotesChanged,
                        &SettingsViewModel::rollbackGuidanceChanged, &SettingsViewModel::isCheckingForUpdatesChanged,
                        &SettingsViewModel::updateStatusMessageChanged, &SettingsViewModel::availableUpdateChanged})
        connect(settings, signal, this, &GeneralSettingsView::renderSettings);
    // The usage section follows the folder: a new folder is measured at once.
    connect(settings, &SettingsViewModel::storagePathChanged, this,
            [this] { m_models.storageUsage->setStoragePath(m_models.settings->storagePath()); });
    // renderMirrors only toggles the warning; the field texts are never rewritten from the model.
    connect(m_models.general, &GeneralSettingsModel::mirrorsChanged, this, &GeneralSettingsView::renderMirrors);
    // Both the value and the error of the login item go through renderLogin, which redraws the
    // check box and the error together.
    connect(m_models.general, &GeneralSettingsModel::opensAtLoginChanged, this, &GeneralSettingsView::renderLogin);
    connect(m_models.general, &GeneralSettingsModel::loginItemErrorChanged, this, &GeneralSettingsView::renderLogin);
    // The signals fire only on later changes, so these calls fill the widgets created above with
    // the models' current state.
    renderSettings();
    renderMirrors();
    renderLogin();
}

// Shown in the empty image-mirror field; static, so it can be read without a view.
QString GeneralSettingsView::cloudImageMirrorPlaceholder()
{
    return QStringLiteral("https://cloud-images.ubuntu.com");
}

QString GeneralSettingsView::ubuntuPackageMirrorPlaceholder()
{
    return QStringLiteral("https://ports.ubuntu.com/ubuntu-ports");
}

// The usage is measured again each time the tab is shown, and the battery section reloads its
// fields.
void GeneralSettingsView::appear()
{
    m_models.storageUsage->refresh();
    if (m_battery)
        m_battery->appear();
}

// Only the battery section has typed values to commit when the tab is left; storage usage needs no
// call.
void GeneralSettingsView::disappear()
{
    if (m_battery)
        m_battery->disappear();
}

// The label column gets stretch 1, so it takes the spare width and the Change button stays at the
// right edge.
QWidget *GeneralSettingsView::makeStorageSection(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = settingsform::section(tr("Storage"), QStringLiteral("storageSection"), parent, &layout);
    auto *row = new QHBoxLayout;
    auto *labels = new QVBoxLayout;
    labels->setSpacing(4);
    labels->addWidget(settingsform::text(tr("VM Storage Location"), Hv::TextStyle::body, Hv::SystemColor::primaryLabel,
                                         box, false));
    m_storagePath = settingsform::text(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, box, false);
    m_storagePath->setObjectName(QStringLiteral("storagePathLabel"));
    // A non-wrapping label otherwise asks for its full text width; a minimum of 1 lets a long path
    // be clipped instead of widening the form, and the tooltip set in renderSettings still shows
    // it in full.
    m_storagePath->setMinimumWidth(1);
    labels->addWidget(m_storagePath);
    row->addLayout(labels, 1);
    auto *change = new QPushButton(tr("Change\u2026"), box);
    change->setObjectName(QStringLiteral("changeStorageButton"));
    row->addWidget(change);
    layout->addLayout(row);
    // Created empty; renderSettings sets both its text and whether it shows.
    m_storageError = new SymbolTextLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(),
                                         Hv::TextStyle::caption, Hv::SystemColor::orange, box);
    m_storageError->setObjectName(QStringLiteral("storagePathError"));
    layout->addWidget(m_storageError);
    // The lambda ignores any result; the path label changes only when the model emits
    // storagePathChanged.
    connect(change, &QPushButton::clicked, this, [this] { m_models.settings->selectStorageLocation(); });
    return box;
}

// The mirror fields read the model once here; after that the model only hears from them.
QWidget *GeneralSettingsView::makeDownloadsSection(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = settingsform::section(tr("Downloads"), QStringLiteral("downloadsSection"), parent, &layout);
    auto *form = new QFormLayout;
    GeneralSettingsModel *general = m_models.general;
    m_cloudMirror = new QLineEdit(general->cloudImageMirror(), box);
    m_cloudMirror->setObjectName(QStringLiteral("cloudImageMirrorField"));
    m_cloudMirror->setPlaceholderText(cloudImageMirrorPlaceholder());
    m_packageMirror = new QLineEdit(general->ubuntuPackageMirror(), box);
    m_packageMirror->setObjectName(QStringLiteral("ubuntuPackageMirrorField"));
    m_packageMirror->setPlaceholderText(ubuntuPackageMirrorPlaceholder());
    form->addRow(tr("Ubuntu image mirror"), m_cloudMirror);
    form->addRow(tr("Ubuntu package mirror"), m_packageMirror);
    layout->addLayout(form);
    // The warning's text is fixed; renderMirrors decides only whether it is visible.
    m_mirrorWarning = new SymbolTextLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                          GeneralSettingsModel::mirrorWarningText(), Hv::TextStyle::caption,
                                          Hv::SystemColor::orange, box);
    m_mirrorWarning->setObjectName(QStringLiteral("mirrorWarning"));
    layout->addWidget(m_mirrorWarning);
    // The example URLs are filled in after translation through %1 and %2, so translated texts keep
    // the same addresses.
    layout->addWidget(settingsform::text(
        tr("Leave these empty to download from Ubuntu's own servers. A mirror must keep Ubuntu's folder layout, for "
           "example %1 and %2. Whichever mirror the Linux image comes from, Halvane checks it against the checksum "
           "published on Ubuntu's own server.")
            .arg(QStringLiteral("https://mirror.example.edu/ubuntu-cloud-images"),
                 QStringLiteral("https://mirror.example.edu/ubuntu-ports")),
        Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, box));
    // textEdited fires for user typing but not for setText, so each keystroke is written to the
    // model at once and programmatic changes never write back.
    connect(m_cloudMirror, &QLineEdit::textEdited, general, &GeneralSettingsModel::setCloudImageMirror);
    connect(m_packageMirror, &QLineEdit::textEdited, general, &GeneralSettingsModel::setUbuntuPackageMirror);
    return box;
}

// Each switch reads its value once and writes through settingsform::toggle on every click; nothing
// redraws them from the model afterwards.
QWidget *GeneralSettingsView::makeDisplaySection(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = settingsform::section(tr("Display"), QStringLiteral("displaySection"), parent, &layout);
    GeneralSettingsModel *general = m_models.general;
    layout->addWidget(settingsform::toggle(tr("Open the display window when a VM starts"),
                                           QStringLiteral("opensDisplayOnStartToggle"), general->opensDisplayOnStart(),
                                           box, [general](bool on) { general->setOpensDisplayOnStart(on); }));
    layout->addWidget(settingsform::toggle(tr("In Windows, use the Super key as Ctrl"), QStringLiteral("commandAsControlToggle"),
                                           general->commandAsControl(), box,
                                           [general](bool on) { general->setCommandAsControl(on); }));
    layout->addWidget(settingsform::text(tr("When this is on, Super+C copies and Super+V pastes inside Windows, and Ctrl+Q "
                                            "and Ctrl+, still go to Halvane. When it is off, Super is the Windows key."),
                                         Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, box));
    layout->addWidget(settingsform::toggle(
        tr("Send system shortcuts such as Alt+Tab to the VM (not available for Windows VMs)"),
        QStringLiteral("capturesSystemKeysToggle"), general->capturesSystemKeys(), box,
        [general](bool on) { general->setCapturesSystemKeys(on); }));
    return box;
}

// The tray switch writes at once; the login switch is built by hand because renderLogin has to
// reset it from the model with its signals blocked.
QWidget *GeneralSettingsView::makeBackgroundSection(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = settingsform::section(tr("Background"), QStringLiteral("backgroundSection"), parent, &layout);
    GeneralSettingsModel *general = m_models.general;
    layout->addWidget(settingsform::toggle(tr("Show Halvane in the system tray"), QStringLiteral("showsMenuBarExtraToggle"),
                                           general->showsMenuBarExtra(), box,
                                           [general](bool on) { general->setShowsMenuBarExtra(on); }));
    m_opensAtLogin = new QCheckBox(tr("Open Halvane at login"), box);
    m_opensAtLogin->setObjectName(QStringLiteral("opensAtLoginToggle"));
    layout->addWidget(m_opensAtLogin);
    m_loginError = settingsform::text(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, box);
    m_loginError->setObjectName(QStringLiteral("loginItemError"));
    layout->addWidget(m_loginError);
    layout->addWidget(settingsform::text(tr("VMs keep running when you close the Halvane window. Each VM can also "
                                            "start by itself when Halvane opens: turn that on in the VM's Overview."),
                                         Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, box));
    // Paired with the QSignalBlocker in renderLogin, so setting the box from the model never calls
    // this setter.
    connect(m_opensAtLogin, &QCheckBox::toggled, general, &GeneralSettingsModel::setOpensAtLogin);
    return box;
}

// Sets up the version row, the release-notes and rollback buttons, the check button with its busy
// indicator, and the status line; renderSettings decides which of them are visible.
QWidget *GeneralSettingsView::makeUpdatesSection(QWidget *parent)
{
    QVBoxLayout *layout = nullptr;
    QGroupBox *box = settingsform::section(tr("Updates"), QStringLiteral("updatesSection"), parent, &layout);
    auto *versionRow = new QHBoxLayout;
    versionRow->addWidget(new QLabel(tr("Current Version"), box));
    versionRow->addStretch(1);
    m_version = settingsform::text(QString(), Hv::TextStyle::body, Hv::SystemColor::secondaryLabel, box, false);
    m_version->setObjectName(QStringLiteral("currentVersionLabel"));
    versionRow->addWidget(m_version);
    layout->addLayout(versionRow);

    // The two note buttons sit in a widget of their own so the whole row, spacing included, can be
    // hidden when both are hidden.
    m_notesRow = new QWidget(box);
    auto *notesRow = new QHBoxLayout(m_notesRow);
    notesRow->setContentsMargins(0, 0, 0, 0);
    notesRow->setSpacing(8);
    m_releaseNotes = new QPushButton(tr("Release Notes"), m_notesRow);
    m_releaseNotes->setObjectName(QStringLiteral("releaseNotesButton"));
    m_rollback = new QPushButton(tr("Rollback Guidance"), m_notesRow);
    m_rollback->setObjectName(QStringLiteral("rollbackGuidanceButton"));
    notesRow->addWidget(m_releaseNotes);
    notesRow->addWidget(m_rollback);
    notesRow->addStretch(1);
    layout->addWidget(m_notesRow);

    auto *checkRow = new QHBoxLayout;
    checkRow->setSpacing(8);
    m_check = new QPushButton(tr("Check for Updates"), box);
    m_check->setObjectName(QStringLiteral("checkForUpdatesButton"));
    m_checking = new QProgressBar(box);
    // A range of 0 to 0 makes QProgressBar show a busy animation with no value, shrunk here to a
    // small fixed indicator.
    m_checking->setRange(0, 0);
    m_checking->setTextVisible(false);
    m_checking->setFixedSize(16, 16);
    m_viewUpdate = new QPushButton(tr("View Available Update"), box);
    m_viewUpdate->setObjectName(QStringLiteral("viewAvailableUpdateButton"));
    hvProminentButtonStyle(m_viewUpdate);
    checkRow->addWidget(m_check);
    checkRow->addWidget(m_checking);
    checkRow->addStretch(1);
    checkRow->addWidget(m_viewUpdate);
    layout->addLayout(checkRow);
    m_updateStatus = settingsform::text(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, box);
    m_updateStatus->setObjectName(QStringLiteral("updateStatusLabel"));
    layout->addWidget(m_updateStatus);

    // These buttons open nothing themselves; the signal carries the chosen sheet to the window,
    // which builds it.
    connect(m_releaseNotes, &QPushButton::clicked, this, [this] { Q_EMIT showUpdateSheet(UpdateInfoSheet::releaseNotes); });
    connect(m_rollback, &QPushButton::clicked, this,
            [this] { Q_EMIT showUpdateSheet(UpdateInfoSheet::rollbackGuidance); });
    connect(m_viewUpdate, &QPushButton::clicked, this,
            [this] { Q_EMIT showUpdateSheet(UpdateInfoSheet::updateAvailable); });
    // renderSettings disables this button while a check runs, so a second click cannot start
    // another.
    connect(m_check, &QPushButton::clicked, this, [this] { m_models.settings->checkForUpdates(); });
    return box;
}

// Optional values from the model hide their label when absent and clear its text, so no stale
// message stays behind a hidden label.
void GeneralSettingsView::renderSettings()
{
    const SettingsViewModel &settings = *m_models.settings;
    m_storagePath->setText(settings.storagePath());
    m_storagePath->setToolTip(settings.storagePath());
    // The label is shown whenever an error is present, even if its text is empty.
    m_storageError->setVisible(bool(settings.storagePathError()));
    m_storageError->setText(settings.storagePathError().value_or(QString()));
    m_version->setText(settings.appVersion());
    m_releaseNotes->setVisible(!settings.releaseNotes().isEmpty());
    m_rollback->setVisible(!settings.rollbackGuidance().isEmpty());
    // Shown when either text is non-empty; for example release notes with no rollback guidance
    // show the row with only the Release Notes button.
    m_notesRow->setVisible(!settings.releaseNotes().isEmpty() || !settings.rollbackGuidance().isEmpty());
    m_check->setEnabled(!settings.isCheckingForUpdates());
    m_checking->setVisible(settings.isCheckingForUpdates());
    // Only the presence of an update version is tested; the version itself is not shown here.
    m_viewUpdate->setVisible(bool(settings.availableUpdateVersion()));
    m_updateStatus->setVisible(bool(settings.updateStatusMessage()));
    m_updateStatus->setText(settings.updateStatusMessage().value_or(QString()));
}

// Reads only whether the model wants the mirror warning shown; the field texts are left as typed.
void GeneralSettingsView::renderMirrors()
{
    m_mirrorWarning->setVisible(m_models.general->showsMirrorWarning());
}

// Without the blocker, setChecked would emit toggled and call setOpensAtLogin again; for example
// when turning the item on fails and the model reports it off with an error, the box goes back to
// unchecked without a second write.
void GeneralSettingsView::renderLogin()
{
    const QSignalBlocker blocker(m_opensAtLogin);
    m_opensAtLogin->setChecked(m_models.general->opensAtLogin());
    m_loginError->setVisible(bool(m_models.general->loginItemError()));
    m_loginError->setText(m_models.general->loginItemError().value_or(QString()));
}

} // namespace halvane
