/*
 * Runs commands and copies files in a guest by starting the configured ssh and scp programs
 * through runProcess. Each request first resolves Credentials: the username, a private key path
 * that is either the VM's own key or a user key copied into a private staging folder, and the host
 * key options. It then builds arguments from connectionOptions and maps the ProcessResult into a
 * GuestCommandResult. For Windows guests, a chcp probe names the output encoding and is cached per
 * VM under m_encodingLock. Other guests' commands are wrapped with a random marker, so a timed-out
 * or clipped run can be killed by a second SSH call. Staged files are deleted through removalGuard
 * once their last holder releases them.
 */
#include "services/guest/GuestCommandService.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/process/ProcessRunner.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/automation/WindowsSSHHint.h"
#include "services/guest/GuestFileTransferError.h"
#include "services/guest/GuestHostKeyChangedError.h"
#include "services/guest/GuestHostKeyStore.h"
#include "services/guest/GuestKeyStore.h"
#include "services/guest/GuestShellCommand.h"
#include "services/guest/GuestTextEncoding.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

namespace halvane {

namespace SSHInvocation {

// -F /dev/null keeps the user's own SSH configuration out, and BatchMode=yes makes a missing key
// or password fail instead of prompting. IdentitiesOnly=yes limits authentication to the key given
// with -i.
QStringList connectionOptions(const std::optional<QString> &privateKeyPath,
                              int connectTimeoutSeconds, const SSHHostKeyVerification &hostKeys)
{
    QStringList options{QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-o"),
                        QStringLiteral("BatchMode=yes")};
    options << hostKeys.options();
    options << QStringLiteral("-o") << QStringLiteral("LogLevel=ERROR") << QStringLiteral("-o")
            << QStringLiteral("ConnectTimeout=") + QString::number(connectTimeoutSeconds);
    if (privateKeyPath)
        options << QStringLiteral("-i") << *privateKeyPath << QStringLiteral("-o")
                << QStringLiteral("IdentitiesOnly=yes");
    return options;
}

// Refuses a leading "-" and any control or format character. Characters are checked per code
// point, so a surrogate pair counts once. An empty name passes.
bool isAcceptableUsername(const QString &username)
{
    if (username.startsWith(u'-'))
        return false;
    for (const uint scalar : username.toUcs4()) {
        const QChar::Category category = QChar::category(char32_t(scalar));
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return false;
    }
    return true;
}

} // namespace SSHInvocation

namespace {

// NaN, zero and negative seconds give 0. Large values are capped at 1e9 s so the product fits in
// qint64. Example: 2.5 gives 2500 ms.
Milliseconds toMilliseconds(double seconds)
{
    if (!(seconds > 0))
        return Milliseconds(0);
    return Milliseconds(qint64(std::min(seconds, 1e9) * 1000.0));
}

// Deletes a file when the last holder lets go; a failure to delete is of no consequence.
std::shared_ptr<void> removalGuard(const QString &path)
{
    // The shared_ptr owns no object, but its deleter still runs once the last copy is destroyed,
    // and removes the file then.
    return std::shared_ptr<void>(nullptr, [path](void *) { QFile::remove(path); });
}

} // namespace

// Uses the default programs and the system clock.
GuestCommandService::GuestCommandService() : GuestCommandService(Programs{}, &Clock::system()) {}

GuestCommandService::GuestCommandService(Programs programs, Clock *clock)
    : m_programs(std::move(programs)), m_clock(clock),
      m_logger(QStringLiteral("GuestCommandService"))
{
}

GuestCommandService::~GuestCommandService() = default;

QString GuestCommandService::stagingFolder()
{
    // Made on first use and kept for the service's lifetime; the folder is removed along with
    // m_staging.
    if (!m_staging) {
        // QTemporaryDir makes a fresh folder with a random name and mode 0700.
        m_staging = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                                    + QStringLiteral("/halvane-ssh-XXXXXX"));
        if (!m_staging->isValid()) {
            const QString reason = m_staging->errorString();
            // Reset on failure, so a later call tries again instead of returning an invalid path.
            m_staging.reset();
            throw FileError(FileError::Kind::WriteFailed, QDir::tempPath(), reason);
        }
    }
    return m_staging->path();
}

QString GuestCommandService::newStagingPath(const QString &prefix)
{
    // The upper-case UUID keeps names in the folder distinct: the prefix followed by 36
    // characters.
    return stagingFolder() + u'/' + prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void GuestCommandService::writeOwnerOnlyFile(const QByteArray &data, const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL and O_NOFOLLOW refuse an existing file or a link at the path, and both cases are
    // reported as SymbolicLink. Mode 0600 leaves the file readable by its owner only.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        throw FileError(errno == EEXIST || errno == ELOOP ? FileError::Kind::SymbolicLink
                                                          : FileError::Kind::WriteFailed,
                        path, QString::fromLocal8Bit(std::strerror(errno)));
    qsizetype written = 0;
    int failure = 0;
    // Writes until every byte is out. A write interrupted by a signal is repeated, a partial one
    // continues from `written`, and a zero return counts as EIO so the loop cannot spin.
    while (written < data.size()) {
        const ssize_t count = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            failure = count < 0 ? errno : EIO;
            break;
        }
        written += count;
    }
    // A close error is kept only when the writes succeeded, so the first cause is the one
    // reported.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    // A failed file is unlinked before throwing, so no partial copy stays in the staging folder.
    if (failure != 0) {
        ::unlink(native.constData());
        throw FileError(FileError::Kind::WriteFailed, path, QString::fromLocal8Bit(std::strerror(failure)));
    }
}

std::shared_ptr<void> GuestCommandService::stagePrivateKeyIfConfigured(const VMRecord &vm,
                                                                      std::optional<QString> &path)
{
    QByteArray key;
    // A bookmark is used before a plain path, and an empty path counts as none. With neither, the
    // returned guard is empty and `path` is left as it was.
    if (vm.sshPrivateKeyBookmark()) {
        const auto resolution = SecurityScopedBookmarkStore::resolveBookmark(*vm.sshPrivateKeyBookmark());
        if (!resolution.isResolved())
            throw HalvaneError::guestSSHKeyUnreadable(vm.name());
        // Access started here is stopped on both the error path and the success path. The read is
        // given a 1 MiB limit, and any read error reports the key as unreadable.
        const bool accessing = SecurityScopedBookmarkStore::startAccessing(resolution.url);
        try {
            key = files::read(resolution.url.toLocalFile(), 1024 * 1024);
        } catch (const Error &) {
            if (accessing)
                SecurityScopedBookmarkStore::stopAccessing(resolution.url);
            throw HalvaneError::guestSSHKeyUnreadable(vm.name());
        }
        if (accessing)
            SecurityScopedBookmarkStore::stopAccessing(resolution.url);
    } else if (vm.sshPrivateKeyPath() && !vm.sshPrivateKeyPath()->isEmpty()) {
        try {
            key = files::read(*vm.sshPrivateKeyPath(), 1024 * 1024);
        } catch (const Error &) {
            throw HalvaneError::guestSSHKeyUnreadable(vm.name());
        }
    } else {
        return {};
    }
    // The key is copied into the staging folder as an owner-only file. `path` is set only after
    // the write succeeded, and the guard deletes the copy when the credentials are dropped.
    const QString staged = newStagingPath(QStringLiteral("halvane-ssh-"));
    writeOwnerOnlyFile(key, staged);
    path = staged;
    return removalGuard(staged);
}

Task<GuestCommandService::Credentials>
GuestCommandService::resolveCredentials(std::shared_ptr<VMRecord> vm, std::optional<QString> username)
{
    Credentials credentials;
    // With no username given and none configured, SSH cannot be used at all.
    if (!hasUser(*vm, username))
        throw HalvaneError::guestSSHNotConfigured(vm->name());
    // An explicit username wins over the VM's configured one.
    credentials.username = username ? *username : vm->sshUsername().value_or(QString());
    if (!SSHInvocation::isAcceptableUsername(credentials.username))
        throw HalvaneError::invalidConfiguration(QCoreApplication::translate(
            "GuestCommandService",
            "The SSH username is not valid. It cannot start with \"-\" or contain control characters."));

    // Windows guests always look for the VM's own key pair. Linux guests do so only when their
    // bundle config has linuxCloudInit set, and an unreadable config counts as not set.
    bool usesOwnKey = vm->osType() == VMOSType::windows;
    if (vm->osType() == VMOSType::linux) {
        try {
            usesOwnKey = VMBundle(vm->vmPath()).readConfig().linuxCloudInit.value_or(false);
        } catch (const std::exception &) {
            usesOwnKey = false;
        }
    }
    bool haveOwnKey = false;
    if (usesOwnKey) {
        try {
            const GuestKeyStore::KeyPair pair = co_await GuestKeyStore::keyPair(vm->id());
            credentials.privateKeyPath = pair.privateKeyPath;
            haveOwnKey = true;
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            // Without the VM's own key the user's choice, if any, is tried.
        }
    }
    // The user's key is staged only when the VM's own key was not obtained.
    if (!haveOwnKey)
        credentials.stagedKey = stagePrivateKeyIfConfigured(*vm, credentials.privateKeyPath);
    credentials.hostKeys = GuestHostKeyStore::verification(vm->id());
    co_return credentials;
}

QStringList GuestCommandService::sshArguments(const Credentials &credentials,
                                              const GuestSSHEndpoint &endpoint,
                                              const QString &remoteCommand)
{
    // "--" ends the options, so the host and the remote command that follow are never read as
    // options. The remote command is one argument after the host.
    QStringList arguments = SSHInvocation::connectionOptions(
        credentials.privateKeyPath, connectTimeoutSeconds, credentials.hostKeys);
    if (endpoint.port)
        arguments << QStringLiteral("-p") << QString::number(*endpoint.port);
    arguments << QStringLiteral("-l") << credentials.username << QStringLiteral("--") << endpoint.host
              << remoteCommand;
    return arguments;
}

QString GuestCommandService::remoteOperand(const GuestSSHEndpoint &endpoint, const QString &remotePath)
{
    // IPv6 hosts are bracketed so their colons are not read as the path separator: host "::1" and
    // path "/tmp/a" give "[::1]:/tmp/a".
    const QString host = endpoint.host.contains(u':') ? u'[' + endpoint.host + u']' : endpoint.host;
    return host + u':' + remotePath;
}

QStringList GuestCommandService::scpArguments(const Credentials &credentials,
                                              const GuestSSHEndpoint &endpoint,
                                              const QString &source, const QString &destination)
{
    // No "-q": with it OpenSSH's scp hides "subsystem request failed", the only sign of a
    // guest without SFTP. Standard error is a pipe, so no progress meter is drawn.
    QStringList arguments{QStringLiteral("-B")};
    arguments << SSHInvocation::connectionOptions(credentials.privateKeyPath, connectTimeoutSeconds,
                                                  credentials.hostKeys);
    if (endpoint.port)
        arguments << QStringLiteral("-P") << QString::number(*endpoint.port);
    // scp takes the port as -P, and its -l is a bandwidth limit, so the user goes in as -o User=.
    arguments << QStringLiteral("-o") << QStringLiteral("User=") + credentials.username
              << QStringLiteral("--") << source << destination;
    return arguments;
}

Task<GuestCommandResult> GuestCommandService::runProcess(QStringList arguments, double timeoutSeconds,
                                                         QString textEncoding,
                                                         std::optional<qint64> codePage,
                                                         QString executablePath)
{
    ProcessRequest request;
    request.program = executablePath;
    request.arguments = arguments;
    request.timeout = toMilliseconds(timeoutSeconds);
    request.outputLimit = standardOutputLimit;
    request.standardErrorLimit = standardErrorLimit;
    request.terminateAtOutputLimit = true;
    request.descendantGrace = Milliseconds(2000);
    request.killGrace = Milliseconds(5000);
    const ProcessResult outcome = co_await halvane::runProcess(request, m_clock);
    // A program that could not start is thrown as PlatformError; every other outcome, time-out
    // included, becomes a result.
    if (outcome.failedToStart)
        throw PlatformError(QStringLiteral("com.halvane.process"), int(QProcess::FailedToStart),
                            outcome.errorString);
    GuestCommandResult result;
    result.exitCode = outcome.exitCode;
    result.stdout = outcome.standardOutput;
    // Standard error is decoded and trimmed here. Standard output stays raw bytes, with its
    // encoding name stored alongside.
    result.stderrText = GuestTextEncoding::decode(outcome.standardError, textEncoding).trimmed();
    result.timedOut = outcome.timedOut;
    result.outputTruncated = outcome.outputTruncated;
    result.textEncoding = textEncoding;
    if (codePage)
        result.codePage = qint32(std::clamp<qint64>(*codePage, 0, std::numeric_limits<qint32>::max()));
    co_return result;
}

void GuestCommandService::throwIfHostKeyChanged(const GuestCommandResult &result, const QString &vmName,
                                                const SSHHostKeyVerification &hostKeys)
{
    // 255 is the status ssh uses for its own errors. Both the status and one of the two messages
    // are required, so a remote command that exits 255 is not taken as a changed key.
    if (result.exitCode == 255
        && (result.stderrText.contains(QStringLiteral("REMOTE HOST IDENTIFICATION HAS CHANGED"))
            || result.stderrText.contains(QStringLiteral("Host key verification failed"))))
        throw GuestHostKeyChangedError(vmName, hostKeys.knownHostsPath);
}

void GuestCommandService::throwIfTransferFailed(const GuestCommandResult &result,
                                                const QString &action, const QString &path)
{
    // A time-out is reported first, whatever the exit status.
    if (result.timedOut)
        throw GuestFileTransferError(QStringLiteral("Timed out trying to ") + action + u' ' + path
                                     + u'.');
    if (result.exitCode == 0)
        return;
    const QString detail = !result.stderrText.isEmpty()
                               ? result.stderrText
                               : QStringLiteral("scp exit code ") + QString::number(result.exitCode);
    QString message = QStringLiteral("Could not ") + action + u' ' + path + QStringLiteral(": ") + detail;
    // The SFTP hint is added only when scp's own text names the failed subsystem.
    if (result.stderrText.contains(QStringLiteral("subsystem request failed")))
        message += QStringLiteral(" The guest's SSH server has no SFTP subsystem; install it (on "
                                  "Alpine: apk add openssh-sftp-server).");
    throw GuestFileTransferError(message);
}

std::optional<qint64> GuestCommandService::knownCodePage(const QUuid &vmID) const
{
    // The map is shared by concurrent requests, so every access holds m_encodingLock.
    QMutexLocker locker(&m_encodingLock);
    const auto found = m_encodingByVM.constFind(vmID);
    return found == m_encodingByVM.cend() ? std::nullopt : std::optional(*found);
}

Task<std::optional<qint64>> GuestCommandService::guestCodePage(std::shared_ptr<VMRecord> vm,
                                                               GuestSSHEndpoint endpoint,
                                                               Credentials credentials)
{
    // Non-Windows guests are treated as UTF-8 and never probed.
    if (vm->osType() != VMOSType::windows)
        co_return std::nullopt;
    if (const auto known = knownCodePage(vm->id()))
        co_return known;
    GuestCommandResult probe;
    try {
        // chcp runs over SSH with a 15-second limit. Its output is read as Latin-1, which maps
        // every byte, before codePage parses it.
        probe = co_await runProcess(sshArguments(credentials, endpoint, QStringLiteral("chcp")), 15.0,
                                    QStringLiteral("ISO-8859-1"), std::nullopt, m_programs.ssh);
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        // A failed probe is not cached, so the next run probes again; this command then runs as
        // UTF-8.
        co_return std::nullopt;
    }
    if (probe.exitCode != 0)
        co_return std::nullopt;
    const auto codePage = GuestTextEncoding::codePage(QString::fromLatin1(probe.stdout));
    if (!codePage)
        co_return std::nullopt;
    {
        // The lock is held only for the insert and is released before logging.
        QMutexLocker locker(&m_encodingLock);
        m_encodingByVM.insert(vm->id(), *codePage);
    }
    m_logger.info(QStringLiteral("Guest %1 reports code page %2")
                      .arg(vm->id().toString(QUuid::WithoutBraces).toUpper())
                      .arg(*codePage));
    co_return codePage;
}

Task<GuestCommandResult> GuestCommandService::run(std::shared_ptr<VMRecord> vm,
                                                  GuestSSHEndpoint endpoint, QString command,
                                                  std::optional<QString> username,
                                                  double timeoutSeconds)
{
    const Credentials credentials = co_await resolveCredentials(vm, username);
    const std::optional<qint64> codePage = co_await guestCodePage(vm, endpoint, credentials);
    const QString encoding = codePage ? GuestTextEncoding::encodingName(*codePage)
                                      : QStringLiteral("UTF-8");
    std::optional<QString> marker;
    QString remoteCommand = command;
    // POSIX commands run inside posixKillableWrapper, with a marker of 16 lower-case hex digits
    // taken from a fresh UUID. Windows commands run as given.
    if (vm->osType() != VMOSType::windows) {
        marker = QStringLiteral("halvane-run-")
                 + QUuid::createUuid().toString(QUuid::Id128).left(16).toLower();
        remoteCommand = GuestShellCommand::posixKillableWrapper(command, *marker);
    }
    const GuestCommandResult result =
        co_await runProcess(sshArguments(credentials, endpoint, remoteCommand), timeoutSeconds,
                            encoding, codePage, m_programs.ssh);
    // Checked before anything else, so a changed host key throws instead of returning a result.
    throwIfHostKeyChanged(result, vm->name(), credentials.hostKeys);
    // Only a command that timed out or had its output clipped may still be running in the guest.
    // Only then is the marker's kill command sent, over a second connection with a 20-second
    // limit.
    if (marker && (result.timedOut || result.outputTruncated)) {
        qint32 killStatus = -1;
        try {
            const GuestCommandResult killed = co_await runProcess(
                sshArguments(credentials, endpoint, GuestShellCommand::posixKillCommand(*marker)),
                20.0, QStringLiteral("UTF-8"), std::nullopt, m_programs.ssh);
            // The log shows -1 when the kill command could not be run.
            killStatus = killed.exitCode;
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            // The command's own result still goes to the caller.
        }
        m_logger.info(QStringLiteral("Stopped timed-out guest command on %1: exit %2")
                          .arg(vm->name())
                          .arg(killStatus));
    }
    co_return result;
}

Task<void> GuestCommandService::upload(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint,
                                       QByteArray data, QString remotePath,
                                       std::optional<QString> username, double timeoutSeconds)
{
    // The upload is first written into the staging folder, and `removal` keeps that copy until the
    // coroutine ends.
    const Credentials credentials = co_await resolveCredentials(vm, username);
    const QString local = newStagingPath(QStringLiteral("halvane-upload-"));
    writeOwnerOnlyFile(data, local);
    const auto removal = removalGuard(local);
    const GuestCommandResult result = co_await runProcess(
        scpArguments(credentials, endpoint, local, remoteOperand(endpoint, remotePath)),
        timeoutSeconds, QStringLiteral("UTF-8"), std::nullopt, m_programs.scp);
    throwIfHostKeyChanged(result, vm->name(), credentials.hostKeys);
    throwIfTransferFailed(result, QStringLiteral("upload to"), remotePath);
}

Task<QByteArray> GuestCommandService::download(std::shared_ptr<VMRecord> vm,
                                               GuestSSHEndpoint endpoint, QString remotePath,
                                               qint64 maximumBytes, std::optional<QString> username,
                                               double timeoutSeconds)
{
    // The size is asked through run, so the probe uses the same credentials, code page and wrapper
    // as any command, with a 30-second limit.
    const GuestCommandResult probe =
        co_await run(vm, endpoint, GuestShellCommand::fileSizeCommand(remotePath, vm->osType()),
                     username, 30.0);
    const QString text = QString::fromUtf8(probe.stdout).trimmed();
    std::optional<qint64> size;
    if (probe.exitCode == 0) {
        static const QRegularExpression separators(
            QStringLiteral("[\\n\\x{000B}\\f\\r\\x{0085}\\x{2028}\\x{2029}]+"));
        // The last non-empty line is taken as the size, so text printed before it is passed over:
        // "welcome\n4096" gives 4096. The separators include vertical tab, form feed, NEL and the
        // Unicode line and paragraph separators.
        const QStringList lines = text.split(separators, Qt::SkipEmptyParts);
        bool ok = false;
        const qint64 parsed = lines.isEmpty() ? 0 : lines.last().toLongLong(&ok);
        if (ok)
            size = parsed;
    }
    // When no size was read, a Windows guest first gets windowsSSHHint's advice, if it has advice
    // for this status and text.
    if (!size) {
        if (vm->osType() == VMOSType::windows) {
            if (const auto hint = windowsSSHHint(probe.exitCode, probe.stderrText))
                throw GuestFileTransferError(*hint);
        }
        throw GuestFileTransferError(
            QStringLiteral("Could not read ") + remotePath + QStringLiteral(" in the guest: ")
            + (!probe.stderrText.isEmpty() ? probe.stderrText
                                           : QStringLiteral("exit code ") + QString::number(probe.exitCode)));
    }
    // A file over the limit is refused before any copy starts.
    if (*size > maximumBytes)
        throw GuestFileTransferError(remotePath + QStringLiteral(" is ") + QString::number(*size)
                                     + QStringLiteral(" bytes, more than the ")
                                     + QString::number(maximumBytes)
                                     + QStringLiteral("-byte limit for download_file. Compress it or "
                                                      "split it in the guest first."));

    // Credentials are resolved again for scp; run resolved its own for the size probe.
    const Credentials credentials = co_await resolveCredentials(vm, username);
    const QString local = newStagingPath(QStringLiteral("halvane-download-"));
    // The guard is made before scp runs, so a partial download is deleted too.
    const auto removal = removalGuard(local);
    const GuestCommandResult result = co_await runProcess(
        scpArguments(credentials, endpoint, remoteOperand(endpoint, remotePath), local),
        timeoutSeconds, QStringLiteral("UTF-8"), std::nullopt, m_programs.scp);
    throwIfHostKeyChanged(result, vm->name(), credentials.hostKeys);
    throwIfTransferFailed(result, QStringLiteral("download"), remotePath);
    // The size is checked before the bytes are read, so a file that grew is never loaded.
    const QFileInfo info(local);
    if (info.size() > maximumBytes)
        throw GuestFileTransferError(remotePath + QStringLiteral(" grew past the ")
                                     + QString::number(maximumBytes)
                                     + QStringLiteral("-byte limit while it was being downloaded."));
    // The read limit is never negative; the file's size was already checked against `maximumBytes`
    // above.
    co_return files::read(local, std::max<qint64>(maximumBytes, 0));
}

} // namespace halvane
