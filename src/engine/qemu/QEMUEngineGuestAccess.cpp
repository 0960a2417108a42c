#include "engine/qemu/QEMUEngine.h"

#include "core/errors/Error.h"
#include "core/text/TextTrimming.h"
#include "engine/network/GuestSSHForwardPorts.h"
#include "engine/network/PortForwardRule.h"
#include "engine/qemu/QEMUGuestDiscs.h"
#include "engine/qemu/WindowsShareName.h"
#include "engine/qemu/fileserver/GuestFileServer.h"
#include "engine/qemu/fileserver/GuestFileServerRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace halvane {

namespace {

QString trQEMUEngineGuestAccess(const char *text)
{
    return QCoreApplication::translate("QEMUEngine", text);
}

// The token ends up in batch scripts and addresses; anything but the form the allocator
// makes could change what those do.
bool isWellFormedGuestAccessToken(const QString &token)
{
    if (token.size() != 32)
        return false;
    for (const QChar c : token) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString guestAccessRootPath(const QString &localPath)
{
    const QFileInfo info(localPath);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

QEMUEngine::GuestSSHKeySource &QEMUEngine::installedGuestSSHKeySource()
{
    static GuestSSHKeySource source;
    return source;
}

void QEMUEngine::setGuestSSHKeySource(GuestSSHKeySource source)
{
    installedGuestSSHKeySource() = std::move(source);
}

QList<int> QEMUEngine::portCandidates(int low, int high, qint64 preferred)
{
    QList<int> ports;
    ports.reserve(high - low + 1);
    const bool inRange = preferred >= low && preferred <= high;
    if (inRange)
        ports.append(int(preferred));
    for (int port = low; port <= high; ++port) {
        if (!inRange || port != preferred)
            ports.append(port);
    }
    return ports;
}

std::optional<int> QEMUEngine::reservedSSHPort(const QUuid &id) const
{
    const auto found = m_reservedSSHPorts.constFind(id);
    if (found == m_reservedSSHPorts.constEnd())
        return std::nullopt;
    return *found;
}

GuestFileServer *QEMUEngine::fileServer(const QUuid &id) const
{
    return m_fileServers.value(id).get();
}

void QEMUEngine::writeConfigIgnoringFailure(const HalvaneVMConfig &config, const VMBundle &bundle) const
{
    // The value in memory is what this run uses; a configuration that cannot be written
    // only means the next launch checks the ports again.
    try {
        config.write(bundle.filePath(VMBundle::configFileName));
    } catch (const std::exception &error) {
        m_logger.warning(QStringLiteral("Could not save the configuration of %1: %2")
                             .arg(QFileInfo(bundle.directoryPath()).fileName(), ErrorInfo::from(error).description));
    }
}

std::optional<QString> QEMUEngine::prepareSharedFolders(const QUuid &id, HalvaneVMConfig &config,
                                                        const VMBundle &bundle, const VMAttachments &attachments,
                                                        const QString &runtime)
{
    // 1. Only a Windows guest with shares on, outside an installation, with folders.
    if (config.os != VMOSType::windows || (config.windowsShares && !config.windowsShares->enabled)
        || attachments.installerImagePath || attachments.sharedFolders.isEmpty()) {
        m_fileServerRegistry->remove(id);
        return std::nullopt;
    }

    // 2. Port and token, kept in the configuration from the first launch on.
    if (!config.windowsShares) {
        const qint64 port = WindowsSharesPortAllocator::pickFreePort({sharesPortLow, sharesPortHigh});
        config.windowsShares = WindowsSharesConfig{true, port, WindowsSharesPortAllocator::makeToken()};
        writeConfigIgnoringFailure(config, bundle);
    } else if (!isWellFormedGuestAccessToken(config.windowsShares->token)) {
        config.windowsShares->token = WindowsSharesPortAllocator::makeToken();
        m_logger.error(QStringLiteral("The shared-folder token of %1 was malformed; made a new one")
                           .arg(QFileInfo(bundle.directoryPath()).fileName()));
        writeConfigIgnoringFailure(config, bundle);
    }
    const qint64 preferredPort = config.windowsShares->hostPort;
    const QString token = config.windowsShares->token;

    // 3. One share per usable name; the guest's names do not tell letter cases apart.
    QList<WebDAVShare> shares;
    QStringList names;
    QStringList skipped;
    for (const SharedFolder &folder : attachments.sharedFolders) {
        QString candidate = trimSpacesAndTabs(folder.mountPoint);
        if (candidate.isEmpty()) {
            const QString folderName = QFileInfo(QDir::cleanPath(folder.localPath)).fileName();
            const WindowsShareName::Validation fromFolder = WindowsShareName::validate(folderName);
            candidate = std::holds_alternative<QString>(fromFolder) ? std::get<QString>(fromFolder)
                                                                    : QStringLiteral("Shared");
        }
        const WindowsShareName::Validation validated = WindowsShareName::validate(candidate);
        if (!std::holds_alternative<QString>(validated)) {
            skipped << candidate;
            continue;
        }
        const QString name = std::get<QString>(validated);
        if (names.contains(name, Qt::CaseInsensitive)) {
            skipped << candidate;
            continue;
        }
        names << name;
        shares << WebDAVShare{name, guestAccessRootPath(folder.localPath), folder.readOnly};
    }

    // 4. Nothing to publish.
    if (shares.isEmpty()) {
        m_fileServerRegistry->setStatus(
            id, GuestFileServerStatus::failed(
                    trQEMUEngineGuestAccess("No shared folders could be published to this guest.")));
        return std::nullopt;
    }

    // 5.–7. A fresh server for this run.
    stopFileServer(id);
    GuestFileServer::Configuration serverConfiguration;
    serverConfiguration.vmID = id;
    serverConfiguration.token = token;
    serverConfiguration.shares = shares;
    serverConfiguration.portCandidates = portCandidates(sharesPortLow, sharesPortHigh, preferredPort);
    // Called on a socket thread of the server: the registry is only touched on the main thread.
    const QPointer<QEMUEngine> self(this);
    serverConfiguration.onGuestContact = [self, id] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id] {
                if (self)
                    self->m_fileServerRegistry->markGuestContacted(id);
            },
            Qt::QueuedConnection);
    };
    auto server = std::make_shared<GuestFileServer>(serverConfiguration, &m_clock);
    int boundPort = 0;
    try {
        boundPort = server->start();
    } catch (const std::exception &error) {
        const QString description = ErrorInfo::from(error).description;
        m_logger.error(QStringLiteral("Shared-folder server failed to start: %1").arg(description));
        m_fileServerRegistry->setStatus(id, GuestFileServerStatus::failed(description));
        return std::nullopt;
    }

    // 8. Running.
    m_fileServers.insert(id, server);
    m_fileServerRegistry->setContact(id, GuestContact::waiting(m_clock.now()));

    // 9. The configuration names the port in use.
    if (boundPort != preferredPort) {
        m_logger.error(QStringLiteral("Shared-folder port %1 is taken; using %2").arg(preferredPort).arg(boundPort));
        config.windowsShares->hostPort = boundPort;
        writeConfigIgnoringFailure(config, bundle);
    }

    // 10. The mapping script and instructions on the guest's setup drive.
    std::optional<QString> folder;
    QString writeFailure;
    try {
        folder = QEMURuntimeDirectory::writeSharesDisk(runtime, boundPort, token);
    } catch (const std::exception &error) {
        writeFailure = ErrorInfo::from(error).description;
    }

    // 11. Published either way: the guest can still map the address by hand.
    m_fileServerRegistry->setStatus(
        id, GuestFileServerStatus::running(boundPort, server->guestURL(), names, int(preferredPort), skipped));
    if (!folder) {
        m_logger.error(QStringLiteral("Shared-folder script disc could not be written: %1").arg(writeFailure));
        return std::nullopt;
    }
    return folder;
}

void QEMUEngine::stopFileServer(const QUuid &id)
{
    if (const std::shared_ptr<GuestFileServer> server = m_fileServers.take(id))
        server->stop();
    m_fileServerRegistry->remove(id);
}

Task<std::optional<int>> QEMUEngine::prepareGuestSSH(QUuid id, HalvaneVMConfig &config, VMBundle bundle,
                                                     QString runtime)
{
    // 1.–2. Only a Windows guest with SSH on; the first launch picks a port.
    if (config.os != VMOSType::windows)
        co_return std::nullopt;
    if (!config.windowsSSH) {
        const qint64 port = WindowsSharesPortAllocator::pickFreePort({sshPortLow, sshPortHigh});
        config.windowsSSH = WindowsSSHConfig{true, port};
        writeConfigIgnoringFailure(config, bundle);
    } else if (!config.windowsSSH->enabled) {
        co_return std::nullopt;
    }
    const qint64 preferredPort = config.windowsSSH->hostPort;

    // 3.–4. A port no other VM holds (bound or not yet) that binds now.
    // Linux guests of the other engine hold ports of the same range.
    QSet<int> heldByOthers = GuestSSHForwardPorts::shared().heldByOthers(id);
    for (auto it = m_reservedSSHPorts.constBegin(); it != m_reservedSSHPorts.constEnd(); ++it) {
        if (it.key() != id)
            heldByOthers.insert(it.value());
    }
    std::optional<int> chosen;
    for (const int port : portCandidates(sshPortLow, sshPortHigh, preferredPort)) {
        if (heldByOthers.contains(port))
            continue;
        if (PortForwardRules::isHostPortFree(port)) {
            chosen = port;
            break;
        }
    }

    // 5. No forward this time.
    if (!chosen) {
        m_logger.error(QStringLiteral("Every SSH forwarding port is taken; no SSH this time"));
        co_return std::nullopt;
    }

    // 6.–7. Held until the run's clean-up; the configuration names the port in use.
    m_reservedSSHPorts.insert(id, *chosen);
    GuestSSHForwardPorts::shared().hold(id, *chosen);
    if (*chosen != preferredPort) {
        m_logger.error(QStringLiteral("SSH port %1 is taken; using %2").arg(preferredPort).arg(*chosen));
        config.windowsSSH->hostPort = *chosen;
        writeConfigIgnoringFailure(config, bundle);
    }

    // 8. The VM's key and the script that enables the guest's SSH server.
    const GuestSSHKeySource keySource = m_guestSSHPublicKey ? m_guestSSHPublicKey : installedGuestSSHKeySource();
    const QPointer<QEMUEngine> self(this);
    QString failure;
    if (!keySource) {
        failure = trQEMUEngineGuestAccess("No SSH key store is available.");
    } else {
        try {
            Task<QString> keying = keySource(id);
            const QString publicKey = co_await keying;
            if (!self)
                co_return std::nullopt;
            QEMURuntimeDirectory::writeSSHDisk(runtime, publicKey);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &error) {
            failure = ErrorInfo::from(error).description;
            if (failure.isEmpty())
                failure = QString::fromLocal8Bit(error.what());
        }
        if (!self)
            co_return std::nullopt;
    }
    if (!failure.isEmpty()) {
        m_logger.error(QStringLiteral("SSH public key preparation failed: %1").arg(failure));
        co_return std::nullopt;
    }

    // 9. The forward for the command line.
    co_return chosen;
}

} // namespace halvane
