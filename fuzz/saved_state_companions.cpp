// The side files of a saved state ("state.vzvmsave.hash", ".devices", ".media") as a damaged,
// copied or foreign bundle may hold them. Input: the three files' bytes separated by NUL bytes;
// "@config-hash" in them stands for the configuration's own hash, so that inputs reach the
// checks after it.
// The files are read as strict UTF-8 (checked here against the rules of RFC 3629 on their
// own); a saved state may be restored only when the hash file names the configuration and,
// where devices are recorded, the devices file names the current devices; a QEMU guest's
// state is restored only when its fingerprint matches both digests.

#include "core/text/StrictUtf8.h"
#include "engine/VMBundle.h"
#include "engine/VZEngine.h"
#include "engine/qemu/QEMUSuspendState.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMSnapshot.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace halvane;

namespace {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence.
bool isWellFormedUtf8(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *const end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead < 0x80)
            continue;
        int count;
        char32_t value, minimum;
        if (lead >= 0xC2 && lead <= 0xDF) {
            count = 1, value = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            count = 2, value = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            count = 3, value = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (end - p < count)
            return false;
        for (int i = 0; i < count; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (p[i] & 0x3F);
        }
        p += count;
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
    }
    return true;
}

void checkStrictUtf8(const QByteArray &bytes)
{
    const std::optional<QString> text = decodeStrictUtf8(bytes);
    if (text.has_value() != isWellFormedUtf8(bytes))
        std::abort();
    // A byte order mark in front is dropped; everything else comes back byte for byte.
    if (text && text->toUtf8() != bytes && !(bytes.startsWith("\xEF\xBB\xBF") && text->toUtf8() == bytes.mid(3)))
        std::abort();
}

void writeCompanion(const VMBundle &bundle, const QString &name, const std::optional<QByteArray> &content)
{
    const QString path = bundle.filePath(name);
    if (!content) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(*content) != content->size())
        std::abort();
}

QString trimmedText(const std::optional<QByteArray> &bytes)
{
    const std::optional<QString> text = bytes ? decodeStrictUtf8(*bytes) : std::nullopt;
    return text ? text->trimmed() : QStringLiteral("<none>");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir *folder = new QTemporaryDir;
    static const VMBundle bundle(folder->path());
    static const bool stateFileWritten = [] {
        QFile state(bundle.filePath(VMBundle::savedStateFileName));
        return state.open(QIODevice::WriteOnly) && state.write("saved machine") > 0;
    }();
    if (!stateFileWritten)
        std::abort();

    HalvaneVMConfig config;
    const QString configHash = VMSnapshot::configHash(config);
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<QByteArray> parts = input.split('\0');
    for (QByteArray &bytes : parts)
        bytes.replace("@config-hash", configHash.toUtf8());
    const auto part = [&parts](qsizetype i) {
        return i < parts.size() ? std::optional<QByteArray>(parts[i]) : std::nullopt;
    };
    for (const QByteArray &bytes : parts)
        checkStrictUtf8(bytes);

    writeCompanion(bundle, VMBundle::savedStateHashFileName, part(0));
    writeCompanion(bundle, VMBundle::savedStateDevicesFileName, part(1));
    writeCompanion(bundle, VMBundle::savedStateMediaFileName, part(2));

    const bool hashMatches = trimmedText(part(0)) == configHash;
    if (VZEngine::savedStateMatches(bundle, config) != hashMatches)
        std::abort();

    const QString devices = QStringLiteral("3f1a") + QString(60, u'0');
    const VZEngine::SavedStateDecision decision = VZEngine::savedStateDecision(bundle, config, devices);
    const bool devicesRecorded = part(1) && decodeStrictUtf8(*part(1));
    const VZEngine::SavedStateDecision expected =
        !hashMatches ? VZEngine::SavedStateDecision::coldBoot
        : (!devicesRecorded || trimmedText(part(1)) == devices) ? VZEngine::SavedStateDecision::restoreSavedState
                                                                 : VZEngine::SavedStateDecision::hardwareChanged;
    if (decision != expected)
        std::abort();

    // No writable media: a companion that is missing, unreadable or empty matches.
    const std::optional<QString> media = part(2) ? decodeStrictUtf8(*part(2)) : std::nullopt;
    if (VZEngine::writableMediaMatches(bundle, VMDeviceSpec{}) != (!media || media->isEmpty()))
        std::abort();

    const QEMUSuspendFingerprint current{devices, QStringLiteral("e") + QString(63, u'1')};
    const QEMUSuspendDecision qemu = QEMUSuspendState::decide(bundle, config, current);
    if (qemu == QEMUSuspendDecision::restore) {
        const std::optional<QString> text = part(1) ? decodeStrictUtf8(*part(1)) : std::nullopt;
        const std::optional<QEMUSuspendFingerprint> stored =
            text ? QEMUSuspendFingerprint::fromSerialized(*text) : std::nullopt;
        if (!hashMatches || !stored || !(*stored == current))
            std::abort();
    }
    return 0;
}
