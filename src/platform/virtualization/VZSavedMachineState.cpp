/*
 * Saves a machine's state as a compact JSON record inside a sealed container, and reads it back.
 * The record holds the configuration fingerprint and save time, nests the guest counters under
 * "guest", and includes "processor" only when it is non-empty. encode builds the record and seals
 * it. decode unseals it with a 1 MiB payload cap and then parses it: a newer or unknown format
 * version, or a record that cannot be parsed, becomes a restore error, and any other container
 * problem becomes a damaged-file error. readLeading reads only the record from a file in which the
 * guest's own state follows it.
 */
#include "platform/virtualization/VZSavedMachineState.h"

#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZFileAccess.h"
#include "platform/virtualization/VZSealedFile.h"

#include <QFileDevice>
#include <QFileInfo>
#include <QtEndian>

namespace halvane {

namespace {

const QByteArray SavedStateMagic = QByteArrayLiteral("HVZSTATE");
constexpr quint32 SavedStateFormatVersion = 1;
// Payload cap shared by decode, read and readLeading, so read() never takes more than 64 + 1048576
// = 1048640 bytes from disk.
constexpr qint64 MaxPayload = 1024 * 1024;

// Only the file name appears in the text: "/a/b/s.state" is shown as "s.state".
PlatformError unusable(const QString &path, const QString &reason)
{
    return vzError::make(vzError::restore,
                         QStringLiteral("The saved state “%1” cannot be restored. %2")
                             .arg(QFileInfo(path).fileName(), reason));
}

} // namespace

QByteArray VZSavedMachineState::encode() const
{
    const JsonValue guest(JsonObject{
        {QStringLiteral("bootCount"), JsonValue(bootCount)},
        {QStringLiteral("uptimeMilliseconds"), JsonValue(uptimeMilliseconds)},
        {QStringLiteral("frameNumber"), JsonValue(frameNumber)},
    });
    JsonObject fields{
        {QStringLiteral("configuration"), JsonValue(QString::fromLatin1(configurationFingerprint))},
        {QStringLiteral("guest"), guest},
        {QStringLiteral("savedAt"), JsonValue(jsonText::fromDate(savedAt))},
    };
    // Leaving the key out when it is empty lets decode's value_or give back the same empty string,
    // so a decoded state still compares equal to the one that was encoded.
    if (!processor.isEmpty())
        fields.emplace(QStringLiteral("processor"), JsonValue(processor));
    const JsonValue record(std::move(fields));
    return vzdetail::SealedFile::encode(SavedStateMagic, SavedStateFormatVersion, writeJson(record, JsonFormat::Compact));
}

VZSavedMachineState VZSavedMachineState::decode(const QByteArray &data, const QString &path)
{
    const auto decoded = vzdetail::SealedFile::decode(data, SavedStateMagic, SavedStateFormatVersion, MaxPayload);
    // Only UnsupportedVersion counts as an unusable (restore) error; every other container problem
    // means the bytes themselves are bad.
    if (const auto *problem = std::get_if<vzdetail::SealedFile::Problem>(&decoded)) {
        if (*problem == vzdetail::SealedFile::Problem::UnsupportedVersion)
            throw unusable(path, vzdetail::SealedFile::describe(*problem));
        throw vzdetail::damagedFile(path, vzdetail::SealedFile::describe(*problem));
    }
    try {
        // std::get cannot fail here, because the Problem alternative has already thrown above.
        const JsonValue record = parseJson(std::get<vzdetail::SealedFile::Contents>(decoded).payload);
        const JsonObjectReader reader(record);
        const JsonObjectReader guest = reader.nested(QStringLiteral("guest"));
        VZSavedMachineState state;
        state.configurationFingerprint = reader.required<QString>(QStringLiteral("configuration")).toLatin1();
        state.bootCount = guest.required<quint64>(QStringLiteral("bootCount"));
        state.uptimeMilliseconds = guest.required<quint64>(QStringLiteral("uptimeMilliseconds"));
        state.frameNumber = guest.required<quint64>(QStringLiteral("frameNumber"));
        state.savedAt = reader.required<QDateTime>(QStringLiteral("savedAt"));
        state.processor = reader.optional<QString>(QStringLiteral("processor")).value_or(QString());
        return state;
    } catch (const Error &error) {
        throw unusable(path, error.description());
    }
}

void VZSavedMachineState::write(const QString &path) const
{
    // Refuse makes the write fail when a file already exists at the path, rather than replacing
    // it.
    vzdetail::writeFile(path, encode(), vzdetail::Overwrite::Refuse);
}

VZSavedMachineState VZSavedMachineState::read(const QString &path)
{
    return decode(vzdetail::readFile(path, vzdetail::SealedFile::HeaderSize + MaxPayload), path);
}

VZSavedMachineState VZSavedMachineState::readLeading(QFileDevice &file, const QString &path)
{
    // Reads exactly the fixed header. A shorter read is handed to decode, which reports it as
    // Foreign (fewer than 8 bytes or wrong magic) or Truncated.
    const QByteArray header = file.read(vzdetail::SealedFile::HeaderSize);
    if (header.size() < vzdetail::SealedFile::HeaderSize)
        return decode(header, path); // reports the foreign or cut file
    // The payload size sits at offset 16 of the header. It is checked against the cap before
    // anything is read, so a corrupt size cannot cause a huge allocation.
    const quint64 payloadSize = qFromLittleEndian<quint64>(header.constData() + 16);
    if (payloadSize > quint64(MaxPayload))
        throw vzdetail::damagedFile(path, vzdetail::SealedFile::describe(vzdetail::SealedFile::Problem::TooLarge));
    const QByteArray payload = file.read(qint64(payloadSize));
    // Only header plus payload is decoded, so the guest state that follows is never seen as
    // TrailingData. A short payload read shows up as Truncated.
    VZSavedMachineState state = decode(header + payload, path);
    // The record has been read up to its last byte, so atEnd here means nothing follows it.
    if (file.atEnd())
        throw unusable(path, QStringLiteral("It holds no state of the guest’s memory and devices."));
    return state;
}

} // namespace halvane
