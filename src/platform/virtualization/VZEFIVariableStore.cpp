/*
 * Keeps a guest's Secure Boot state in a sealed file: three flags are packed into a little-endian
 * word at the start of a fixed-size payload, which SealedFile wraps with Magic and FormatVersion.
 * Every operation reads and decodes the file, changes the flags, then encodes and rewrites the
 * whole payload, so the object holds nothing but its path. Reads are bounded to the header plus
 * payload size. Any decoding problem, wrong payload size or unrecognised flag bit becomes the 259
 * damaged-file error.
 */
#include "platform/virtualization/VZEFIVariableStore.h"

#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZFileAccess.h"
#include "platform/virtualization/VZSealedFile.h"

#include <QtEndian>

namespace halvane {

namespace {

const QByteArray Magic = QByteArrayLiteral("HVEFIVAR");
constexpr quint32 FormatVersion = 1;
// Flag word, then the variable area the firmware owns (kept zero: nothing here writes it).
constexpr qsizetype VariableAreaSize = 64 * 1024;
// The flag word fills the first 4 of these 8 bytes and the other 4 stay zero, giving 8 + 65536 =
// 65544 bytes in all.
constexpr qsizetype PayloadSize = 8 + VariableAreaSize;

enum Flag : quint32 {
    PlatformKeyEnrolled = 1u << 0,
    DefaultSignaturesEnrolled = 1u << 1,
    SecureBootEnabled = 1u << 2,
};
// Mask of every bit this code understands; readContents rejects a word with any other bit set,
// such as 0x8.
constexpr quint32 KnownFlags = PlatformKeyEnrolled | DefaultSignaturesEnrolled | SecureBootEnabled;

QByteArray encodeContents(const VZEFIVariableStore::Contents &contents)
{
    QByteArray payload(PayloadSize, '\0');
    quint32 flags = 0;
    if (contents.platformKeyEnrolled)
        flags |= PlatformKeyEnrolled;
    if (contents.defaultSignaturesEnrolled)
        flags |= DefaultSignaturesEnrolled;
    if (contents.secureBootEnabled)
        flags |= SecureBootEnabled;
    qToLittleEndian<quint32>(flags, payload.data());
    return vzdetail::SealedFile::encode(Magic, FormatVersion, payload);
}

} // namespace

VZEFIVariableStore::VZEFIVariableStore(QString path) : m_path(std::move(path))
{
}

std::shared_ptr<VZEFIVariableStore> VZEFIVariableStore::create(const QString &path,
                                                               InitializationOptions options)
{
    auto store = std::make_shared<VZEFIVariableStore>(path);
    // The store object is built first, but if writeFile throws it is dropped and the caller gets
    // the exception instead; the initial file has every flag clear.
    vzdetail::writeFile(path, encodeContents({}),
                        options.testFlag(InitializationOption::allowOverwrite)
                            ? vzdetail::Overwrite::Allow
                            : vzdetail::Overwrite::Refuse);
    return store;
}

VZEFIVariableStore::Contents VZEFIVariableStore::readContents() const
{
    // The limit makes a file larger than a valid store fail as too large instead of being read
    // whole.
    const QByteArray data = vzdetail::readFile(m_path, vzdetail::SealedFile::HeaderSize + PayloadSize);
    const auto decoded = vzdetail::SealedFile::decode(data, Magic, FormatVersion, PayloadSize);
    if (const auto *problem = std::get_if<vzdetail::SealedFile::Problem>(&decoded))
        throw vzdetail::damagedFile(m_path, vzdetail::SealedFile::describe(*problem));
    const QByteArray &payload = std::get<vzdetail::SealedFile::Contents>(decoded).payload;
    if (payload.size() != PayloadSize)
        throw vzdetail::damagedFile(m_path, QStringLiteral("The variable area has the wrong size."));
    // Example: a word of 0x5 sets platformKeyEnrolled and secureBootEnabled and leaves
    // defaultSignaturesEnrolled false.
    const quint32 flags = qFromLittleEndian<quint32>(payload.constData());
    if ((flags & ~KnownFlags) != 0)
        throw vzdetail::damagedFile(m_path, QStringLiteral("The store records unknown state."));
    Contents contents;
    contents.platformKeyEnrolled = flags & PlatformKeyEnrolled;
    contents.defaultSignaturesEnrolled = flags & DefaultSignaturesEnrolled;
    contents.secureBootEnabled = flags & SecureBootEnabled;
    return contents;
}

void VZEFIVariableStore::write(const Contents &contents) const
{
    vzdetail::writeFile(m_path, encodeContents(contents), vzdetail::Overwrite::Allow);
}

bool VZEFIVariableStore::isSecureBootEnabled() const
{
    return readContents().secureBootEnabled;
}

void VZEFIVariableStore::enableSecureBootUsingDefaultPlatformKey()
{
    Contents contents = readContents();
    contents.platformKeyEnrolled = true;
    contents.secureBootEnabled = true;
    write(contents);
}

void VZEFIVariableStore::enrollDefaultSecureBootSignatures()
{
    Contents contents = readContents();
    // Checked before any write, so a refusal leaves the file exactly as it was.
    if (!contents.platformKeyEnrolled)
        throw vzError::make(vzError::invalidVirtualMachineState,
                            QStringLiteral("Secure Boot signatures can only be enrolled after a "
                                           "platform key."));
    contents.defaultSignaturesEnrolled = true;
    write(contents);
}

void VZEFIVariableStore::disableSecureBoot()
{
    Contents contents = readContents();
    contents.platformKeyEnrolled = false;
    contents.secureBootEnabled = false;
    write(contents);
}

} // namespace halvane
