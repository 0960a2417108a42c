#pragma once

#include "core/async/Task.h"
#include "engine/FreshStartReason.h"
#include "engine/VMBundle.h"
#include "models/HalvaneVMConfig.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// What a saved Windows guest state depends on: the device lines of the QEMU command line and
// the emulator build that wrote it. Written beside the state as "state.vzvmsave.devices" and
// compared at the next launch.
struct QEMUSuspendFingerprint
{
    QString devices; // SHA-256 of the device lines, 64 lower-case hexadecimal digits
    QString engine;  // SHA-256 of the emulator executable, or "unreadable"

    static inline const QString unreadable = QStringLiteral("unreadable");
    static constexpr qint64 engineReadBlock = 1024 * 1024;

    // Hashes off the GUI thread. `arguments` is the command line as built, before any
    // restore arguments are put in front.
    static Task<QEMUSuspendFingerprint> makeOffMain(QStringList arguments, QString executable);

    // The lines "-machine X", "-cpu X", "-smp X", "-m X", "-rtc X" and "-device X", in
    // command-line order, joined by line feeds and hashed. A flag's value is never read as a
    // flag, and a flag at the end adds nothing.
    static QString deviceDigest(const QStringList &arguments);
    // The emulator's digest, from the process-wide cache when the file has not changed.
    static QString engineDigest(const QString &executable);
    // Reads the whole file in 1 MiB blocks. "unreadable" when it cannot be opened or a read
    // fails part-way: a digest of part of the file would pass for the whole one.
    static QString computeEngineDigest(const QString &executable);

    // The companion file's text: "devices=…\n" and "engine=…\n".
    QByteArray serialized() const;
    // Parses the companion's text; later lines override earlier ones, unknown keys and lines
    // without a key or value are ignored; nothing unless both digests are present.
    static std::optional<QEMUSuspendFingerprint> fromSerialized(const QString &text);

    bool operator==(const QEMUSuspendFingerprint &) const = default;
};

// Emulator digests by file identity, shared by every launch of this process. Thread-safe;
// the hashing itself runs outside the lock, so two first launches may both compute and store.
class EngineDigestCache final
{
public:
    struct Identity
    {
        QString path;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedSeconds = 0;
        qint64 modifiedNanoseconds = 0;

        // The identity of the file at `path` (following links, as opening it does); nothing
        // when it cannot be examined.
        static std::optional<Identity> of(const QString &path);

        bool operator==(const Identity &) const = default;
    };

    static EngineDigestCache &shared();

    std::optional<QString> digest(const Identity &identity) const;
    // Replaces every entry for the same path.
    void store(const QString &digest, const Identity &identity);

    int storeCount() const;
    int entryCount() const;
    // How many entries name `path`.
    int entryCount(const QString &path) const;

private:
    mutable QMutex m_lock;
    QHash<QString, std::pair<Identity, QString>> m_digests; // by path: at most one per path
    int m_storeCount = 0;
};

// What a launch does with a saved state.
enum class QEMUSuspendDecision {
    discard,          // boot cold and drop the saved state
    restore,          // load the saved state
    deviceSetChanged, // refuse the start and keep the saved state
};

QString toString(QEMUSuspendDecision decision);

namespace QEMUSuspendState {

// Never throws: every missing, unreadable or malformed piece gives discard.
QEMUSuspendDecision decide(const VMBundle &bundle, const HalvaneVMConfig &config,
                           const QEMUSuspendFingerprint &current);
// Why decide() gives discard for the saved state in `bundle`, in the terms a start tells the
// user. Never throws.
FreshStartReason discardReason(const VMBundle &bundle, const HalvaneVMConfig &config,
                               const QEMUSuspendFingerprint &current);

} // namespace QEMUSuspendState

} // namespace halvane
