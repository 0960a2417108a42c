#pragma once

#include "viewmodels/UpdateInfoSheet.h"

#include <QScrollArea>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace halvane {

class BatteryGuardSettingsModel;
class BatteryGuardSettingsSection;
class GeneralSettingsModel;
class SettingsViewModel;
class StorageUsageSectionModel;
class StorageUsageSettingsSection;
class SymbolTextLabel;

// The General tab: storage folder, storage usage, download mirrors, display, background and
// login options, the update check and, on a machine with a battery, the battery guard. The
// models are the window's; the view only draws them and forwards the user's changes.
class GeneralSettingsView final : public QScrollArea
{
    Q_OBJECT

public:
    struct Models
    {
        SettingsViewModel *settings = nullptr;
        GeneralSettingsModel *general = nullptr;
        StorageUsageSectionModel *storageUsage = nullptr;
        // Null on a machine without an internal battery: the form ends with "Updates".
        BatteryGuardSettingsModel *batteryGuard = nullptr;
    };

    // The models must outlive the view.
    explicit GeneralSettingsView(Models models, QWidget *parent = nullptr);

    // The tab is shown again, or left (battery fields commit).
    void appear();
    void disappear();

    QLineEdit *cloudImageMirrorField() const { return m_cloudMirror; }
    QLineEdit *ubuntuPackageMirrorField() const { return m_packageMirror; }
    SymbolTextLabel *mirrorWarning() const { return m_mirrorWarning; }
    QCheckBox *opensAtLoginToggle() const { return m_opensAtLogin; }
    QLabel *loginItemErrorLabel() const { return m_loginError; }
    StorageUsageSettingsSection *storageUsageSection() const { return m_storageUsage; }
    BatteryGuardSettingsSection *batterySection() const { return m_battery; }

    static QString cloudImageMirrorPlaceholder();
    static QString ubuntuPackageMirrorPlaceholder();

Q_SIGNALS:
    void showUpdateSheet(UpdateInfoSheet sheet);

private:
    QWidget *makeStorageSection(QWidget *parent);
    QWidget *makeDownloadsSection(QWidget *parent);
    QWidget *makeDisplaySection(QWidget *parent);
    QWidget *makeBackgroundSection(QWidget *parent);
    QWidget *makeUpdatesSection(QWidget *parent);
    void renderSettings();
    void renderMirrors();
    void renderLogin();

    Models m_models;
    QLabel *m_storagePath = nullptr;
    SymbolTextLabel *m_storageError = nullptr;
    QLineEdit *m_cloudMirror = nullptr;
    QLineEdit *m_packageMirror = nullptr;
    SymbolTextLabel *m_mirrorWarning = nullptr;
    QCheckBox *m_opensAtLogin = nullptr;
    QLabel *m_loginError = nullptr;
    QLabel *m_version = nullptr;
    QPushButton *m_releaseNotes = nullptr;
    QPushButton *m_rollback = nullptr;
    QWidget *m_notesRow = nullptr;
    QPushButton *m_check = nullptr;
    QProgressBar *m_checking = nullptr;
    QPushButton *m_viewUpdate = nullptr;
    QLabel *m_updateStatus = nullptr;
    StorageUsageSettingsSection *m_storageUsage = nullptr;
    BatteryGuardSettingsSection *m_battery = nullptr;
};

} // namespace halvane
