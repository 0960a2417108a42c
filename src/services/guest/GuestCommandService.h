#pragma once

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "models/RecordValueTypes.h"
#include "services/guest/GuestCommandServiceProtocol.h"
#include "services/guest/SSHHostKeyVerification.h"

#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QUuid>

#include <memory>

class QTemporaryDir;

namespace halvane {

// ssh and scp arguments that fix every connection setting themselves.
namespace SSHInvocation {

// No user configuration, batch mode, the VM's host-key options, a connect time-out, and
// the key when one is given.
QStringList connectionOptions(const std::optional<QString> &privateKeyPath,
                              int connectTimeoutSeconds, const SSHHostKeyVerification &hostKeys);

// False for names that ssh would read as an option or that hold control characters.
bool isAcceptableUsername(const QString &username);

} // namespace SSHInvocation

// Runs commands in guests and copies files to and from them with OpenSSH (see the protocol
// for what callers rely on). One instance per owner; called and resumed on the main thread.
// Copies of user-chosen keys and transfer files live in a private folder of the service's
// own, removed when the service goes.
class GuestCommandService final : public GuestCommandServiceProtocol
{
public:
    struct Programs
    {
        QString ssh = QStringLiteral("/usr/bin/ssh");
        QString scp = QStringLiteral("/usr/bin/scp");
    };

    struct Credentials
    {
        QString username;
        std::optional<QString> privateKeyPath;
        SSHHostKeyVerification hostKeys;
        // Removes the staged copy of a user-chosen key when the last holder lets go.
        std::shared_ptr<void> stagedKey;
    };

    static constexpr qint64 standardOutputLimit = 64 * 1024 * 1024;
    static constexpr qint64 standardErrorLimit = 1024 * 1024;
    static constexpr int connectTimeoutSeconds = 10;

    // `clock` must outlive the service.
    GuestCommandService();
    GuestCommandService(Programs programs, Clock *clock);
    ~GuestCommandService() override;

    Task<GuestCommandResult> run(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint,
                                 QString command, std::optional<QString> username,
                                 double timeoutSeconds) override;
    Task<void> upload(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint, QByteArray data,
                      QString remotePath, std::optional<QString> username,
                      double timeoutSeconds) override;
    Task<QByteArray> download(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint,
                              QString remotePath, qint64 maximumBytes,
                              std::optional<QString> username, double timeoutSeconds) override;

    // Starts `executablePath` and collects what it produced; throws PlatformError only when it
    // cannot be started.
    Task<GuestCommandResult> runProcess(QStringList arguments, double timeoutSeconds,
                                        QString textEncoding, std::optional<qint64> codePage,
                                        QString executablePath);

    // Where staged keys and transfer files are made (0700); created on first use.
    QString stagingFolder();

    static QStringList sshArguments(const Credentials &credentials, const GuestSSHEndpoint &endpoint,
                                    const QString &remoteCommand);
    static QStringList scpArguments(const Credentials &credentials, const GuestSSHEndpoint &endpoint,
                                    const QString &source, const QString &destination);
    // host:path, with an IPv6 host in brackets.
    static QString remoteOperand(const GuestSSHEndpoint &endpoint, const QString &remotePath);

    // A new file (O_EXCL, O_NOFOLLOW, 0600) holding `data`; never overwrites. Throws FileError.
    static void writeOwnerOnlyFile(const QByteArray &data, const QString &path);
    static void throwIfHostKeyChanged(const GuestCommandResult &result, const QString &vmName,
                                      const SSHHostKeyVerification &hostKeys);
    static void throwIfTransferFailed(const GuestCommandResult &result, const QString &action,
                                      const QString &path);

    // Code pages learned so far (for tests and diagnostics).
    std::optional<qint64> knownCodePage(const QUuid &vmID) const;

private:
    Task<Credentials> resolveCredentials(std::shared_ptr<VMRecord> vm,
                                         std::optional<QString> username);
    std::shared_ptr<void> stagePrivateKeyIfConfigured(const VMRecord &vm,
                                                      std::optional<QString> &path);
    Task<std::optional<qint64>> guestCodePage(std::shared_ptr<VMRecord> vm,
                                              GuestSSHEndpoint endpoint, Credentials credentials);
    QString newStagingPath(const QString &prefix);

    Programs m_programs;
    Clock *m_clock;
    Logger m_logger;
    mutable QMutex m_encodingLock;
    QHash<QUuid, qint64> m_encodingByVM;
    std::unique_ptr<QTemporaryDir> m_staging;
};

} // namespace halvane
