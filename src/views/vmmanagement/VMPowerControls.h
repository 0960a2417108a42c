#pragma once

#include <QDateTime>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QHBoxLayout;
class QPushButton;
class QToolButton;

namespace halvane {

class BackupProgressIndicator;
class UserDefaults;
class VMDetailViewModel;
class VMOperationGate;
class VMRecord;

// The buttons at the trailing end of the detail header: Edit Config, then exactly the actions
// the VM's state allows, a progress indicator while something already happens to it, or the
// backup indicator while it is backed up. Actions go to the detail view model or to the
// header's callbacks; the controls report no failure themselves.
class VMPowerControls final : public QWidget
{
    Q_OBJECT

public:
    // Pointers must outlive the controls.
    struct Environment
    {
        VMDetailViewModel *viewModel = nullptr; // required
        UserDefaults *userDefaults = nullptr;   // required: "HalvaneOpensDisplayOnStart"
        VMOperationGate *operationGate = nullptr; // required
        std::function<void(const QUuid &vmID)> openDisplay;
        // Asks where to save a backup of the VM called `name`; absent when the user cancels.
        // Empty: the desktop's save dialog (showBackupSavePanel).
        std::function<std::optional<QString>(QWidget *parent, const QString &name)> backupSavePanel;
    };

    struct Callbacks
    {
        std::function<void()> onEditConfigurationRequested;
        std::function<void()> onCompleteInstallRequested;
        std::function<void()> onStopRequested;
        std::function<void()> onForceStopRequested;
    };

    // What the state part shows, the first that applies.
    // shuttingDownByItself: its stop was called off and the guest finishes by itself; only Force
    // Stop is offered.
    enum class Content {
        backup,
        powerActionBusy,
        snapshotBusy,
        operationBusy,
        stopped,
        starting,
        running,
        paused,
        error,
        shuttingDownByItself,
    };
    Q_ENUM(Content)

    // Why Edit Config is disabled, the first that applies.
    enum class EditBlocker { none, powerAction, savingConfiguration, backingUp, operationGate, notShutDown };
    Q_ENUM(EditBlocker)

    VMPowerControls(std::shared_ptr<VMRecord> vm, Environment environment, Callbacks callbacks,
                    QWidget *parent = nullptr);

    Content content() const;
    EditBlocker editBlocker() const;
    // No pending installer and no accelerated Windows graphics: the Suspend button is shown.
    bool canSuspend() const;
    // Why the shown Suspend button is disabled: the engine cannot save this run's state now
    // (VMDetailViewModel::saveStateBlocker), as its tooltip says.
    std::optional<QString> suspendBlocker() const;
    // How often the controls look again whether the engine could save the VM's state: the
    // answer changes with the guest (a shared folder it mounts over 9p).
    static constexpr int suspendCheckMilliseconds = 2000;
    bool isGraphicsAccelerated() const { return m_isGraphicsAccelerated; }
    QString editConfigurationHint() const;

    // The titles of the state part's buttons as shown, in order.
    QStringList buttonTitles() const;
    QPushButton *editButton() const { return m_edit; }
    QAbstractButton *button(const QString &title) const;
    BackupProgressIndicator *backupIndicator() const { return m_backupIndicator; }
    QMessageBox *discardConfirmation() const { return m_discardConfirmation.data(); }

    // The start button's action: start, then open the display when the setting asks for it and
    // the VM is running or starting by then.
    void start();
    void backup();

    // `chosen` with ".halvanebackup" appended unless it already ends in it (any letter case).
    static QString backupDestination(const QString &chosen);
    // The desktop's save dialog for a backup of `name`, with the overwrite question asked again
    // when the extension was appended after the dialog closed.
    static std::optional<QString> showBackupSavePanel(QWidget *parent, const QString &name);

private:
    void scheduleRefresh();
    void refresh();
    void rebuildState();
    void readGraphicsAcceleration();
    QPushButton *addButton(QHBoxLayout *layout, const QString &title, bool prominent, std::function<void()> action);
    QString stateSignature() const;
    // The wait of a graceful stop, counted down each second until it turns into a forced one.
    // The line that follows the guest's shutdown (VMStopWording::waitLine), counting down while
    // a stop will power it off; nothing while the VM does not shut down.
    void addStopWait(QHBoxLayout *row);

    std::shared_ptr<VMRecord> m_vm;
    Environment m_env;
    Callbacks m_callbacks;
    bool m_isGraphicsAccelerated = false;
    bool m_refreshScheduled = false;
    QString m_signature;
    QPushButton *m_edit;
    QWidget *m_state = nullptr;
    BackupProgressIndicator *m_backupIndicator = nullptr;
    QPointer<QMessageBox> m_discardConfirmation;
    std::optional<int> m_lastStatus;
};

} // namespace halvane
