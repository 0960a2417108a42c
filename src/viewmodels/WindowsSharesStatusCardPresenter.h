#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "engine/qemu/fileserver/GuestFileServerRegistry.h"
#include "models/HalvaneVMConfig.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class VMDetailViewModel;
class VMRecord;

// The Shared Folders tab's card of a Windows VM: whether its Z: drive share is switched off,
// failed, running (with the address the guest uses), waiting for the VM to start, or needs a
// restart. It re-reads the VM's configuration whenever the record's status or last edit
// changes and looks at the clock every 15 s for the guest-setup hint. Lives on the GUI thread.
class WindowsSharesStatusCardPresenter final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        GuestFileServerRegistry *registry = nullptr; // null: the shared one
        Clock *clock = nullptr;                      // null: the system clock
        // Re-reads the VM's configuration document; null: the detail model's reload.
        std::function<Task<std::optional<HalvaneVMConfig>>()> reloadConfig;
        // Whether a power action runs for the detail model's VM; null: the detail model's answer.
        std::function<bool()> isPerformingPowerAction;
        // Asks for a confirmed restart; null: the detail model's request.
        std::function<void()> requestRestart;
        // Puts text on the clipboard; null: nothing is copied.
        std::function<void(const QString &)> copyText;
    };

    enum class State { switchedOff, failed, running, startsWithVM, noFolders, needsRestart, waitsForInstall };

    struct Content
    {
        State state = State::noFolders;
        QString text;        // the line of every state but running
        QString symbol;      // its system image
        // Running only.
        bool showsSetupHint = false;
        QString address;
        std::optional<QString> portNotice;
        std::optional<QString> skippedNotice;
        bool operator==(const Content &) const = default;
    };

    static constexpr Milliseconds tickInterval{15000};
    static constexpr qint64 setupHintSeconds = 120;

    WindowsSharesStatusCardPresenter(std::shared_ptr<VMRecord> vm, VMDetailViewModel *viewModel,
                                     Dependencies dependencies, QObject *parent = nullptr);
    ~WindowsSharesStatusCardPresenter() override;

    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }
    // False once the record has left the library store.
    bool isShown() const;
    Content content() const;
    bool isEnabled() const;
    bool needsRestart() const;
    bool shouldSuggestGuestSetup() const;
    bool canRestart() const;
    void restart();
    void copyAddress();
    const QDateTime &now() const { return m_now; }
    // The reload key: the record's status and last edit.
    QString reloadKey() const;
    // How many configuration reads were started (each key change starts one).
    int reloadCount() const { return m_reloads; }

    // The derivations, over plain values.
    static bool isEnabled(const std::optional<HalvaneVMConfig> &config);
    static bool shouldSuggestGuestSetup(const std::optional<GuestContact> &contact, const QDateTime &now);
    // `installerAttached`: the VM boots its installer (its installation is not completed yet).
    static Content content(bool isEnabled, const std::optional<GuestFileServerStatus> &status, bool needsRestart,
                           bool hasSharedFolders, bool suggestsGuestSetup, bool installerAttached = false);

Q_SIGNALS:
    void changed();

private:
    void reloadIfKeyChanged();

    std::shared_ptr<VMRecord> m_vm;
    VMDetailViewModel *m_viewModel;
    Dependencies m_dependencies;
    QDateTime m_now;
    std::unique_ptr<ClockTimer> m_tick;
    std::optional<HalvaneVMConfig> m_config;
    QString m_reloadKey;
    int m_reloads = 0;
    // Shared with the running reads, so that a read finishing after the card went away, or
    // after a newer read started, publishes nothing.
    std::shared_ptr<quint64> m_reloadGeneration = std::make_shared<quint64>(0);
};

} // namespace halvane
