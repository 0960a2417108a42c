/*
 * Supplies the three guest agent files from the application's Qt resources and writes them into a
 * folder. resource() registers the resources once and reads one file. Each accessor keeps its
 * file's bytes in a function-local static, so the resource is read only on the first call. The
 * hashes and materialize work on those cached bytes.
 */
#include "engine/vsock/GuestAgentPayload.h"

#include "core/files/FileIO.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <mutex>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Resources of a static library are only linked in when something asks for them by name.
static void initializeGuestAgentResources()
{
    // Q_INIT_RESOURCE has to be used outside any namespace, which is why this helper sits at file
    // scope.
    Q_INIT_RESOURCE(guestagent);
}

namespace halvane::GuestAgentPayload {

namespace {

QByteArray resource(const QString &name)
{
    static std::once_flag once;
    // call_once runs the registration exactly once, even when several threads ask for a resource
    // at the same time.
    std::call_once(once, initializeGuestAgentResources);
    QFile file(QStringLiteral(":/guestagent/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("The guest agent resource %s is missing from this build.", qPrintable(name));
    return file.readAll();
}

QString sha256(const QByteArray &data)
{
    // toHex gives lower-case digits: 32 digest bytes become 64 characters.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// This is 0755.
constexpr QFileDevice::Permissions executable =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
    | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
    | QFileDevice::ExeOther;
// This is 0644.
constexpr QFileDevice::Permissions readable =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
    | QFileDevice::ReadOther;


} // namespace

const QByteArray &agentScript()
{
    // The static is initialized once and thread-safely, so every later call returns the same
    // bytes.
    static const QByteArray text = resource(agentFileName);
    return text;
}

const QByteArray &installerScript()
{
    static const QByteArray text = resource(installerFileName);
    return text;
}

const QByteArray &readme()
{
    static const QByteArray text = resource(readmeFileName);
    return text;
}

QString agentScriptSHA256()
{
    return sha256(agentScript());
}

QString installerScriptSHA256()
{
    return sha256(installerScript());
}

void materialize(const QString &folder)
{
    // The folder has to exist before the atomic writes, which create their files inside it.
    files::makePrivateFolder(folder);
    const QDir dir(folder);
    files::writeAtomically(dir.filePath(agentFileName), agentScript(), executable);
    files::writeAtomically(dir.filePath(installerFileName), installerScript(), executable);
    files::writeAtomically(dir.filePath(readmeFileName), readme(), readable);
}

} // namespace halvane::GuestAgentPayload
