#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// What a disc image's first sectors say it is. An optical disc holds its volume descriptors
// from sector 16 on (byte 32768 with 2048-byte sectors), each starting with a type byte, a
// five-letter standard identifier and a version byte: "CD001" for ISO 9660 (the primary
// volume descriptor, type 1, names the volume), and for UDF the recognition sequence
// "BEA01", then "NSR02" or "NSR03", then "TEA01".
struct OpticalDiscIdentity
{
    enum class FileSystem { iso9660, udf };

    FileSystem fileSystem = FileSystem::iso9660;
    // The ISO 9660 volume identifier without its padding (empty for a UDF-only disc).
    QString volumeLabel;

    bool operator==(const OpticalDiscIdentity &) const = default;

    // Descriptors are looked for in sectors 16 up to (not including) 16 + descriptorLimit.
    static constexpr qint64 sectorSize = 2048;
    static constexpr qint64 firstDescriptor = 16 * sectorSize;
    static constexpr int descriptorLimit = 32;
    // Bytes from the image's start that identify() reads at most.
    static constexpr qint64 headSize = firstDescriptor + descriptorLimit * sectorSize;

    // From the image's first bytes (up to headSize; fewer when the image is shorter). Nothing
    // for anything else, damaged or cut short. Pure.
    static std::optional<OpticalDiscIdentity> identify(QByteArrayView head);
    // Reads the file's first headSize bytes. Nothing when it cannot be read.
    static std::optional<OpticalDiscIdentity> identifyFile(const QString &path);
};

// How a Windows VM's system is installed.
enum class WindowsSetupMode {
    // By its answer file, without questions.
    automatic,
    // By its answer file, which names no edition and no language (the disc's list of editions
    // could not be read): Windows Setup asks for them and perhaps for a product key, and the
    // first start asks for the region and keyboard layout.
    automaticAskingEdition,
    // By the user going through Windows Setup.
    manual,
    // Not at all: no installer is attached (a VM made without one, or one whose installation
    // was completed), so the VM starts from its disk and has no Complete Install.
    withoutInstaller,
};

// The Windows drivers disc a Windows guest gets in its drive: the network, storage and display
// drivers Windows lacks for QEMU's devices. Halvane ships none; it uses one the user or the
// system provides, found in this order:
// 1. "HALVANE_QEMU_DRIVERS", when set, names the disc (and nothing else is looked at);
// 2. a disc image ("*.iso") in the Drivers folder of Halvane's data folder
//    (~/.local/share/Halvane/Drivers), the user's own virtio-win ISO for example;
// 3. a disc image in /usr/share/virtio-win, where the virtio-win package puts its ISO.
// In a folder, "virtio-win.iso" comes first, then the others by name, newest version first
// ("virtio-win-0.1.262.iso" before "virtio-win-0.1.240.iso"). Only a file that is an ISO
// 9660 or UDF image counts.
struct WindowsDriversDisc
{
    static inline const QString systemFolder = QStringLiteral("/usr/share/virtio-win");

    QString path;
    OpticalDiscIdentity identity;

    bool operator==(const WindowsDriversDisc &) const = default;

    // How the setup texts name the disc: its volume label, else its file name.
    QString displayName() const;

    // The user's Drivers folder under Halvane's data folder.
    static QString userFolder();
    // The folders searched without the variable: userFolder(), then systemFolder.
    static QStringList defaultFolders();

    // Finds the disc as described above; `folders` replaces defaultFolders() (tests). Reads
    // the file system; never throws.
    static std::optional<WindowsDriversDisc>
    locate(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
           const std::optional<QStringList> &folders = std::nullopt);

    // The sentence the wizard and the display window show when there is no disc, naming where
    // to put one.
    static QString missingExplanation();
    // The setup hint about Windows' network page for `disc`: which disc to pick there, or,
    // without a disc, missingExplanation().
    static QString networkPageHint(const std::optional<WindowsDriversDisc> &disc);

    // What the user does inside an installed Windows for the features that need the guest's
    // help: Halvane has no guest tools for Windows, so each is set up by hand. With
    // `afterCompleteInstall` it says the shares come after Complete Install.
    static QString guestSideHint(bool afterCompleteInstall);
    // What Windows asks when its answer file names no edition (WindowsSetupMode::automaticAskingEdition):
    // the wizard's edition note and the first of the display window's steps.
    static QString editionQuestions();
    // The creation wizard's note under its "Windows Setup" section; the wizard always attaches
    // an installer, so `mode` is never withoutInstaller there.
    static QString setupNote(WindowsSetupMode mode, const std::optional<WindowsDriversDisc> &disc);
    // The display window's "Windows Setup Steps", in order.
    static QStringList setupSteps(WindowsSetupMode mode, const std::optional<WindowsDriversDisc> &disc);
};

} // namespace halvane
