#pragma once

#include "core/async/Clock.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvane {

class VMDetailViewModel;
class VMRecord;

// The Overview tab's "SSH Access (for MCP)" card: the SSH user name and private key that the
// automation tools use for a guest. It edits a copy and writes to the record only through
// the detail model's save. Lives on the GUI thread.
class VMSSHCredentialsCardPresenter final : public QObject
{
    Q_OBJECT

public:
    using Save = std::function<bool(const QString &username, const std::optional<QString> &keyPath, bool clearKey)>;

    struct Dependencies
    {
        Clock *clock = nullptr; // null: the system clock
        // Writes the credentials; null: the detail model's saveSSHCredentials.
        Save save;
    };

    static constexpr Milliseconds confirmationDuration{2000};

    VMSSHCredentialsCardPresenter(VMDetailViewModel *viewModel, Dependencies dependencies,
                                  QObject *parent = nullptr);
    ~VMSSHCredentialsCardPresenter() override;

    void setVM(std::shared_ptr<VMRecord> vm);
    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }

    // The card comes on screen: the field and the key path show what is stored.
    void load();

    const QString &username() const { return m_username; }
    void setUsername(const QString &text);
    const std::optional<QString> &keyPath() const { return m_keyPath; }
    const std::optional<QString> &pendingKeyPath() const { return m_pendingKeyPath; }
    bool saveConfirmation() const { return m_saveConfirmation; }

    // A key file picked in the open panel; nothing is saved yet.
    void pickKey(const QString &path);
    void save();
    // Forgets the key and saves at once, with the user name as typed.
    void clear();

    QString explanation() const;
    QString usernamePlaceholder() const;
    // The key row's text: the path, or what is used without one.
    QString keyText() const;

Q_SIGNALS:
    void changed();

private:
    bool callSave(const QString &username, const std::optional<QString> &keyPath, bool clearKey);

    QPointer<VMDetailViewModel> m_viewModel;
    Dependencies m_dependencies;
    std::shared_ptr<VMRecord> m_vm;
    QString m_username;
    std::optional<QString> m_keyPath;
    std::optional<QString> m_pendingKeyPath;
    bool m_saveConfirmation = false;
    // Every "Saved" gets its own reset; a later save does not cancel an earlier one.
    std::vector<std::unique_ptr<ClockTimer>> m_confirmationResets;
};

} // namespace halvane
