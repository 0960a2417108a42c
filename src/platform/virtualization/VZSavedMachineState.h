#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

class QFileDevice;

namespace halvane {

// The file a machine's state is saved to: a sealed container (magic "HVZSTATE", format
// version, length and SHA-256, see VZSealedFile.h) around a JSON record of the configuration
// fingerprint and the simulated guest's state.
//
// Reading fails the way the framework fails a restore: a missing file is NSCocoaErrorDomain
// 260 and an unreadable one 257; a foreign, cut or altered file 259; a sound file of an
// unknown format version, or whose record cannot be read, VZErrorDomain 12.
struct VZSavedMachineState
{
    QByteArray configurationFingerprint; // VZVirtualMachineConfiguration::hardwareFingerprint()
    quint64 bootCount = 0;
    quint64 uptimeMilliseconds = 0;
    quint64 frameNumber = 0;
    QDateTime savedAt;
    // The emulated processor the guest's state was made on, as the emulator names it; empty in a
    // state saved before it was recorded, and in a simulated machine's.
    QString processor;

    QByteArray encode() const;
    // `path` only names the file in error texts.
    static VZSavedMachineState decode(const QByteArray &data, const QString &path);

    // Writes atomically; NSCocoaErrorDomain 516 when a file exists at the path.
    void write(const QString &path) const;
    static VZSavedMachineState read(const QString &path);

    // Reads the record at the start of `file` (open for reading, at offset 0) that a guest's
    // own state follows, as written by a machine run by an emulator; afterwards the file is
    // positioned at the first byte after the record. Fails as read() does; a file holding
    // nothing after the record is VZErrorDomain 12.
    static VZSavedMachineState readLeading(QFileDevice &file, const QString &path);

    bool operator==(const VZSavedMachineState &) const = default;
};

} // namespace halvane
