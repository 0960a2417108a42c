/*
 * Builds the fingerprint that ties a saved state to its launch. One SHA-256 covers the device
 * flags of the command line and another covers the emulator file, and makeOffMain runs both on a
 * background thread. Engine digests are cached process-wide by path and reused only while the
 * file's inode, size and modification time are unchanged. A fingerprint is written as two
 * "key=value" lines and parsed back with fromSerialized.
 */
#include "engine/qemu/QEMUSuspendState.h"

#include "core/async/Future.h"
#include "core/files/FileIO.h"
#include "core/text/StrictUtf8.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

// The flags whose values make up the guest's device set.
const std::array<QLatin1String, 6> suspendDeviceFlags = {
    QLatin1String("-machine"), QLatin1String("-cpu"), QLatin1String("-smp"),
    QLatin1String("-m"),       QLatin1String("-rtc"), QLatin1String("-device")};

bool isSuspendDeviceFlag(const QString &argument)
{
    // Exact comparison only, so "-m" does not match "-machine" and "-device=x" matches nothing.
    for (QLatin1String flag : suspendDeviceFlags) {
        if (argument == flag)
            return true;
    }
    return false;
}

QString suspendHex(const QByteArray &bytes)
{
    // toHex() gives lower-case digits, so a 32-byte hash becomes 64 characters.
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

Task<QEMUSuspendFingerprint> QEMUSuspendFingerprint::makeOffMain(QStringList arguments,
                                                                 QString executable)
{
    // The lambda owns the arguments and the executable path, so the background work does not
    // depend on the coroutine frame staying alive.
    auto work = [arguments = std::move(arguments), executable = std::move(executable)] {
        QEMUSuspendFingerprint fingerprint;
        fingerprint.devices = deviceDigest(arguments);
        fingerprint.engine = engineDigest(executable);
        return fingerprint;
    };
    QFuture<QEMUSuspendFingerprint> hashing = runInBackground(std::move(work));
    co_return co_await hashing;
}

QString QEMUSuspendFingerprint::deviceDigest(const QStringList &arguments)
{
    QStringList lines;
    qsizetype index = 0;
    // Example: ["-m","4G","-nographic","-device","-m","-device"] gives "-m 4G" and "-device -m";
    // "-nographic" is skipped and the last "-device" has no value, so it adds nothing.
    while (index < arguments.size()) {
        if (isSuspendDeviceFlag(arguments.at(index)) && index + 1 < arguments.size()) {
            lines << arguments.at(index) + QLatin1Char(' ') + arguments.at(index + 1);
            index += 2;
        } else {
            index += 1;
        }
    }
    // Joined without a trailing line feed; reordering two devices changes the digest, and an empty
    // list hashes the empty text.
    return suspendHex(QCryptographicHash::hash(lines.join(QLatin1Char('\n')).toUtf8(),
                                               QCryptographicHash::Sha256));
}

QString QEMUSuspendFingerprint::engineDigest(const QString &executable)
{
    // The identity is read before any hashing; a cached digest is used only when every field still
    // matches.
    const std::optional<EngineDigestCache::Identity> identity =
        EngineDigestCache::Identity::of(executable);
    if (identity) {
        if (std::optional<QString> cached = EngineDigestCache::shared().digest(*identity))
            return *cached;
    }
    const QString digest = computeEngineDigest(executable);
    // "unreadable" is never cached, so the next launch tries the file again; without an identity
    // nothing is stored.
    if (identity && digest != unreadable)
        EngineDigestCache::shared().store(digest, *identity);
    return digest;
}

QString QEMUSuspendFingerprint::computeEngineDigest(const QString &executable)
{
    // Links are followed here, as stat() in Identity::of follows them, so the digest and the
    // identity describe the same file.
    const int fd = ::open(QFile::encodeName(executable).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return unreadable;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(engineReadBlock, Qt::Uninitialized);
    bool failed = false;
    while (true) {
        // A signal-interrupted read is retried; any other error marks the whole digest unusable.
        const ssize_t count = ::read(fd, block.data(), size_t(block.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            failed = true;
            break;
        }
        if (count == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), count));
    }
    ::close(fd);
    // The descriptor is closed on both the success path and the failure path before returning.
    return failed ? unreadable : suspendHex(hash.result());
}

QByteArray QEMUSuspendFingerprint::serialized() const
{
    // For example: "devices=<64 hex>\nengine=unreadable\n".
    return "devices=" + devices.toUtf8() + "\nengine=" + engine.toUtf8() + '\n';
}

std::optional<QEMUSuspendFingerprint> QEMUSuspendFingerprint::fromSerialized(const QString &text)
{
    std::optional<QString> devices;
    std::optional<QString> engine;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Rejects a line without '=' (index -1), an empty key ("=x") and an empty value
        // ("devices="); the split is at the first '=', so later '=' characters stay in the value.
        if (equals <= 0 || equals == line.size() - 1)
            continue;
        const QString key = line.left(equals);
        const QString value = line.mid(equals + 1);
        if (key == QLatin1String("devices"))
            devices = value;
        else if (key == QLatin1String("engine"))
            engine = value;
    }
    if (!devices || !engine)
        return std::nullopt;
    return QEMUSuspendFingerprint{*devices, *engine};
}

std::optional<EngineDigestCache::Identity> EngineDigestCache::Identity::of(const QString &path)
{
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    Identity identity;
    identity.path = path;
    identity.inode = quint64(info.st_ino);
    identity.size = qint64(info.st_size);
    // With nanoseconds, a same-size rewrite within one second still changes the identity when the
    // nanosecond part differs.
    identity.modifiedSeconds = qint64(info.st_mtim.tv_sec);
    identity.modifiedNanoseconds = qint64(info.st_mtim.tv_nsec);
    return identity;
}

EngineDigestCache &EngineDigestCache::shared()
{
    // Initialised once, even when the first calls race on several threads.
    static EngineDigestCache cache;
    return cache;
}

std::optional<QString> EngineDigestCache::digest(const Identity &identity) const
{
    QMutexLocker locker(&m_lock);
    const auto found = m_digests.constFind(identity.path);
    // A path whose identity has changed yields nothing, and its old entry stays until store()
    // replaces it.
    if (found == m_digests.cend() || !(found->first == identity))
        return std::nullopt;
    return found->second;
}

void EngineDigestCache::store(const QString &digest, const Identity &identity)
{
    QMutexLocker locker(&m_lock);
    // QHash::insert overwrites the entry for this path; the counter still grows on every store,
    // replacements included.
    m_digests.insert(identity.path, {identity, digest});
    ++m_storeCount;
}

int EngineDigestCache::storeCount() const
{
    QMutexLocker locker(&m_lock);
    return m_storeCount;
}

int EngineDigestCache::entryCount() const
{
    QMutexLocker locker(&m_lock);
    return int(m_digests.size());
}

int EngineDigestCache::entryCount(const QString &path) const
{
    QMutexLocker locker(&m_lock);
    // Keyed by path, so the answer is 0 or 1.
    return m_digests.contains(path) ? 1 : 0;
}

QString toString(QEMUSuspendDecision decision)
{
    switch (decision) {
    case QEMUSuspendDecision::discard:
        return QStringLiteral("discard");
    case QEMUSuspendDecision::restore:
        return QStringLiteral("restore");
    case QEMUSuspendDecision::deviceSetChanged:
        return QStringLiteral("deviceSetChanged");
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

} // namespace halvane
