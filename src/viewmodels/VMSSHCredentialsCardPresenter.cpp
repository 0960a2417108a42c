/*
 * Holds the SSH user name and key path a guest's automation tools use while the card edits them,
 * writing them out only through the injected save or the detail model. load copies the stored
 * values, setUsername and pickKey edit the copy, and save or clear writes it. Each successful save
 * turns on a "Saved" flag that a clock timer turns off after confirmationDuration; every state
 * change emits changed.
 */
#include "viewmodels/VMSSHCredentialsCardPresenter.h"

#include "models/VMRecord.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString trSSHCard(const char *text)
{
    return QCoreApplication::translate("VMSSHCredentialsCard", text);
}

} // namespace

VMSSHCredentialsCardPresenter::VMSSHCredentialsCardPresenter(VMDetailViewModel *viewModel,
                                                             Dependencies dependencies, QObject *parent)
    : QObject(parent), m_viewModel(viewModel), m_dependencies(std::move(dependencies))
{
    if (!m_dependencies.clock)
        m_dependencies.clock = &Clock::system();
    // Without a view model no record is loaded and the card starts empty.
    if (viewModel)
        setVM(viewModel->vm());
}

VMSSHCredentialsCardPresenter::~VMSSHCredentialsCardPresenter() = default;

void VMSSHCredentialsCardPresenter::setVM(std::shared_ptr<VMRecord> vm)
{
    m_vm = std::move(vm);
    load();
}

void VMSSHCredentialsCardPresenter::load()
{
    // A record with no stored user name shows an empty field.
    m_username = m_vm ? m_vm->sshUsername().value_or(QString()) : QString();
    m_keyPath = m_vm ? m_vm->sshPrivateKeyPath() : std::nullopt;
    Q_EMIT changed();
}

void VMSSHCredentialsCardPresenter::setUsername(const QString &text)
{
    // Retyping the same text emits nothing.
    if (m_username == text)
        return;
    m_username = text;
    Q_EMIT changed();
}

void VMSSHCredentialsCardPresenter::pickKey(const QString &path)
{
    // The pick goes both to what save will send and to what the key row shows.
    m_pendingKeyPath = path;
    m_keyPath = path;
    Q_EMIT changed();
}

void VMSSHCredentialsCardPresenter::save()
{
    // Only a key picked since the last successful save is sent. On failure the pick is kept, so a
    // retry sends it again, and the confirmation stays off.
    if (!callSave(m_username, m_pendingKeyPath, false)) {
        Q_EMIT changed();
        return;
    }
    m_pendingKeyPath.reset();
    m_saveConfirmation = true;
    QPointer<VMSSHCredentialsCardPresenter> self(this);
    m_confirmationResets.push_back(
        m_dependencies.clock->schedule(confirmationDuration, Clock::Repeat::Once, [self] {
            if (!self)
                return;
            self->m_saveConfirmation = false;
            Q_EMIT self->changed();
        }));
    Q_EMIT changed();
}

void VMSSHCredentialsCardPresenter::clear()
{
    m_keyPath.reset();
    m_pendingKeyPath.reset();
    // The save result is ignored; the key row shows "None" either way.
    callSave(m_username, std::nullopt, true);
    Q_EMIT changed();
}

bool VMSSHCredentialsCardPresenter::callSave(const QString &username, const std::optional<QString> &keyPath,
                                             bool clearKey)
{
    // An injected save takes precedence; without it, a missing or destroyed view model counts as a
    // failed save.
    if (m_dependencies.save)
        return m_dependencies.save(username, keyPath, clearKey);
    return m_viewModel && m_viewModel->saveSSHCredentials(username, keyPath, clearKey);
}

QString VMSSHCredentialsCardPresenter::explanation() const
{
    if (m_vm && m_vm->osType() == VMOSType::windows)
        return trSSHCard("Used by the MCP server's exec_shell and screenshot tools to reach this guest. Windows uses "
                         "a loopback forwarded port, so no guest address is needed.");
    return trSSHCard("Used by the MCP server's exec_shell and screenshot tools to reach this guest. Bridging over "
                     "Wi-Fi will not get an IP; use NAT or Ethernet.");
}

QString VMSSHCredentialsCardPresenter::usernamePlaceholder() const
{
    if (m_vm && m_vm->osType() == VMOSType::windows)
        return trSSHCard("e.g. Administrator");
    return trSSHCard("e.g. ubuntu");
}

QString VMSSHCredentialsCardPresenter::keyText() const
{
    // Without a path the row names what is used instead.
    return m_keyPath.value_or(trSSHCard("None (password auth or agent)"));
}

} // namespace halvane
