/*
 * Works out what qemu-bridge-helper would let this process do on this host. probe() checks the
 * helper binary and parses the helper's ACL file, reading each include through a callback. It also
 * maps every interface under sysfs to the bridge it is, or the bridge it belongs to.
 * usableBridge() needs all three to agree: a usable helper, an interface that maps to a bridge,
 * and an ACL that allows that bridge. current() returns a process-wide override, guarded by one
 * mutex, while a test holds one; nested Override objects unwind in reverse order.
 */
#include "engine/qemu/VZQEMUHostAccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

// Fills acl in place and recurses for each include at one level deeper, sharing one includes
// counter across the whole tree. Returns false for the first line it cannot take; parse() then
// throws away whatever was already filled in.
bool vzQemuAccessParseInto(VZQEMUBridgeACL &acl, const QByteArray &text,
                           const VZQEMUBridgeACL::IncludeReader &readInclude, int depth, int &includes)
{
    // Depth is checked on entry, so the top file is depth 0 and includes down to depth 8 are read;
    // a ninth nested level fails.
    if (depth > VZQEMUBridgeACL::includeDepthLimit)
        return false;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // The command ends at the first space or tab, whichever comes first, so "allow\tbr0"
        // splits at the tab. A trimmed line with neither, such as a bare "allow", fails the whole
        // parse.
        qsizetype gap = line.indexOf(' ');
        const qsizetype tab = line.indexOf('\t');
        if (gap < 0 || (tab >= 0 && tab < gap))
            gap = tab;
        if (gap < 0)
            return false;
        const QByteArray command = line.left(gap);
        const QByteArray argument = line.mid(gap + 1).trimmed();
        if (command == "include") {
            // The counter covers the whole tree, so 32 includes in all succeed however they are
            // spread, and the 33rd fails. A file that includes itself reaches the depth limit
            // first.
            if (++includes > VZQEMUBridgeACL::includeCountLimit)
                return false;
            // Without a reader, every include fails.
            const std::optional<QByteArray> included =
                readInclude ? readInclude(QString::fromLocal8Bit(argument)) : std::nullopt;
            if (!included || !vzQemuAccessParseInto(acl, *included, readInclude, depth + 1, includes))
                return false;
            continue;
        }
        // The size is in bytes of the local encoding and is checked before "all" is recognised: a
        // 15-byte name passes, a 16-byte one fails.
        if (argument.size() >= VZQEMUBridgeACL::interfaceNameLimit)
            return false;
        const QString name = QString::fromLocal8Bit(argument);
        if (command == "allow") {
            // "all" sets the flag instead of adding a name, so a bridge literally named "all"
            // cannot be listed alone.
            if (argument == "all")
                acl.allowsAll = true;
            else
                acl.allowed.insert(name);
        } else if (command == "deny") {
            if (argument == "all")
                acl.deniesAll = true;
            else
                acl.denied.insert(name);
        } else {
            return false;
        }
    }
    return true;
}

bool vzQemuAccessHelperUsable(const QString &helper, uint effectiveUserID)
{
    struct stat info {};
    if (::stat(QFile::encodeName(helper).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (::access(QFile::encodeName(helper).constData(), X_OK) != 0)
        return false;
    // A root process may run the helper as it is. Any other process needs the helper owned by root
    // and setuid, so that it can make taps.
    return effectiveUserID == 0 || (info.st_uid == 0 && (info.st_mode & S_ISUID));
}

std::mutex &vzQemuAccessMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<VZQEMUHostAccess> &vzQemuAccessOverride()
{
    static std::optional<VZQEMUHostAccess> value;
    return value;
}

} // namespace

bool VZQEMUBridgeACL::allows(const QString &bridge) const
{
    // Denials are checked first, so "deny br0" beats "allow all", and "deny all" beats any allow.
    if (deniesAll || denied.contains(bridge))
        return false;
    return allowsAll || allowed.contains(bridge);
}

VZQEMUBridgeACL VZQEMUBridgeACL::parse(const QByteArray &text, const IncludeReader &readInclude)
{
    VZQEMUBridgeACL acl;
    int includes = 0;
    if (!vzQemuAccessParseInto(acl, text, readInclude, 0, includes))
        return {};
    return acl;
}

QString VZQEMUHostAccess::usableBridge(const QString &interface) const
{
    // An interface missing from the map gives an empty bridge, and so an empty result.
    const QString bridge = bridgeOfInterface.value(interface);
    if (bridgeHelper.isEmpty() || bridge.isEmpty() || !bridgeACL.allows(bridge))
        return {};
    return bridge;
}

VZQEMUHostAccess VZQEMUHostAccess::probe(const QString &helper, const QString &acl, const QString &sysClassNet,
                                         std::optional<uint> effectiveUserID)
{
    VZQEMUHostAccess access;
    // A given effectiveUserID replaces geteuid(), so both the root and non-root cases can be
    // checked.
    if (vzQemuAccessHelperUsable(helper, effectiveUserID.value_or(uint(::geteuid()))))
        access.bridgeHelper = helper;
    // An ACL file that cannot be opened leaves the default ACL, which allows nothing.
    QFile file(acl);
    if (file.open(QIODevice::ReadOnly)) {
        access.bridgeACL = VZQEMUBridgeACL::parse(file.readAll(), [](const QString &path) -> std::optional<QByteArray> {
            QFile included(path);
            if (!included.open(QIODevice::ReadOnly))
                return std::nullopt;
            return included.readAll();
        });
    }
    const QDir net(sysClassNet);
    const QStringList names = net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : names) {
        // A "bridge" subfolder marks the interface as a bridge itself, mapped to its own name.
        if (QFileInfo(net.filePath(name + QStringLiteral("/bridge"))).isDir()) {
            access.bridgeOfInterface.insert(name, name);
            continue;
        }
        // Otherwise a "master" link whose target has a "bridge" subfolder makes the interface a
        // port of that bridge. The last part of the canonical path is the bridge's name:
        // eth0/master pointing to …/br0 maps eth0 to br0. A master that is not a bridge is
        // skipped.
        const QFileInfo master(net.filePath(name + QStringLiteral("/master")));
        if (master.exists() && QFileInfo(master.filePath() + QStringLiteral("/bridge")).isDir())
            access.bridgeOfInterface.insert(name, QFileInfo(master.canonicalFilePath()).fileName());
    }
    return access;
}

VZQEMUHostAccess VZQEMUHostAccess::current()
{
    {
        // The lock covers only reading the override; probe() runs outside it, so slow file reads
        // never block other callers.
        std::lock_guard lock(vzQemuAccessMutex());
        if (vzQemuAccessOverride())
            return *vzQemuAccessOverride();
    }
    return probe();
}

VZQEMUHostAccess::Override::Override(VZQEMUHostAccess access)
{
    std::lock_guard lock(vzQemuAccessMutex());
    // The displaced value, which may be an earlier override, is kept so the destructor can put it
    // back.
    m_previous = std::exchange(vzQemuAccessOverride(), std::move(access));
}

VZQEMUHostAccess::Override::~Override()
{
    std::lock_guard lock(vzQemuAccessMutex());
    vzQemuAccessOverride() = std::move(m_previous);
}

} // namespace halvane
