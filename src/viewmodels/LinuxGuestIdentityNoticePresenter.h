#pragma once

#include "core/async/Task.h"
#include "models/HalvaneVMConfig.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class PlainTextClipboard;
class VMDetailViewModel;
class VMRecord;

// The Overview tab's "Network Identity" notice of a Linux VM copied from another: shown while
// the copy's bundle still holds the identity-reset marker and its guest agent, which would
// reset the identity at the next start, is off. The check runs when a VM is shown and again
// on every change of its status. Lives on the GUI thread.
class LinuxGuestIdentityNoticePresenter final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        PlainTextClipboard *clipboard = nullptr;
        // Re-reads the VM's configuration document; null: the detail model's reload.
        std::function<Task<std::optional<HalvaneVMConfig>>()> reloadConfig;
    };

    LinuxGuestIdentityNoticePresenter(VMDetailViewModel *viewModel, Dependencies dependencies,
                                      QObject *parent = nullptr);
    ~LinuxGuestIdentityNoticePresenter() override;

    // Shows `vm` and checks it.
    void setVM(std::shared_ptr<VMRecord> vm);
    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }

    // Starts a new check, cancelling a running one.
    void check();
    bool isChecking() const;

    bool isShown() const { return m_isShown; }
    bool didCopy() const { return m_didCopy; }
    // "Copy" until the first click, then "Copied".
    QString copyButtonTitle() const;

    void copyCommand();
    // Removes the marker and hides the notice.
    void dismiss();

    // The shell command that gives the guest a new machine ID by hand.
    static QString resetCommand();
    // Whether the notice shows for what one check found.
    static bool shows(bool markerExists, const std::optional<HalvaneVMConfig> &config);

Q_SIGNALS:
    void changed();

private:
    static Task<void> runCheck(QPointer<LinuxGuestIdentityNoticePresenter> self, std::shared_ptr<VMRecord> vm,
                               std::function<Task<std::optional<HalvaneVMConfig>>()> reload);
    static Task<std::optional<HalvaneVMConfig>> reloadFrom(QPointer<VMDetailViewModel> model);
    void setShown(bool shown);

    QPointer<VMDetailViewModel> m_viewModel;
    Dependencies m_dependencies;
    std::shared_ptr<VMRecord> m_vm;
    QMetaObject::Connection m_recordConnection;
    std::unique_ptr<Task<void>> m_check;
    bool m_isShown = false;
    bool m_didCopy = false;
};

} // namespace halvane
