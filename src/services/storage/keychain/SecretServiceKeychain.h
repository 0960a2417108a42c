#pragma once

#include "services/storage/keychain/KeychainBackend.h"

#include <QPointer>

#include <chrono>
#include <memory>
#include <mutex>

class QObject;
class QThread;

namespace halvane {

// The keychain of a Linux session: items of the Secret Service (GNOME Keyring, KWallet's
// Secret Service, KeePassXC…) through QtKeychain, stored under the service name with the
// account as key. It never falls back to a plain file.
//
// The Secret Service has one kind of item: the data-protection keychain maps to it, while
// the legacy keychain and synchronized items never exist here (queries for them find
// nothing). The service keeps items per user and unlocks them with the user's login, which
// stands for "after the first unlock, on this device only".
//
// QtKeychain's jobs are asynchronous and deliver their results through an event loop. Every
// job runs on this object's own thread (started on first use), and a call waits for its job
// there, at most `timeout`. The caller's event loop is therefore never needed, so a call
// from the GUI thread cannot dead-lock, and calls from any thread are safe. A call that
// times out answers interactionNotAllowed (typically an unlock prompt nobody answered).
class SecretServiceKeychain final : public KeychainBackend
{
public:
    static constexpr std::chrono::milliseconds DefaultTimeout{60'000};
    static inline const QString LogCategory = QStringLiteral("Keychain");

    explicit SecretServiceKeychain(std::chrono::milliseconds timeout = DefaultTimeout);
    ~SecretServiceKeychain() override;
    SecretServiceKeychain(const SecretServiceKeychain &) = delete;
    SecretServiceKeychain &operator=(const SecretServiceKeychain &) = delete;

    // True when a session bus is reachable and a Secret Service runs on it or can be started
    // by it. Never starts a bus of its own.
    static bool isServiceReachable();

    qint32 update(const Query &query, const QByteArray &data) override;
    qint32 add(const Query &item, const QByteArray &data) override;
    Match copyMatching(const Query &query, bool returnData) override;
    qint32 remove(const Query &query) override;

private:
    enum class JobKind { read, write, remove };
    struct Outcome
    {
        qint32 status = 0;
        QByteArray data;
    };

    Outcome run(JobKind kind, const QString &service, const QString &account, const QByteArray &data = {});
    QObject *jobContext();
    static bool existsOnlyElsewhere(const Query &query);

    const std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
};

} // namespace halvane
