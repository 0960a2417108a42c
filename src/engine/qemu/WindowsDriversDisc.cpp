/*
 * Finds a virtio-win drivers disc image and writes the Windows setup guidance around it. locate()
 * lets the drivers environment variable decide alone when it is present. Otherwise it walks the
 * given or default folders and, within each, the .iso files in candidate order, taking the first
 * whose head bytes OpticalDiscIdentity recognises as ISO 9660 or UDF. identify() reads the volume
 * descriptor sequence from those bytes. The remaining static methods build translated texts that
 * name the found disc by its display name, or point to the folders to put one into when there is
 * none.
 */
#include "engine/qemu/WindowsDriversDisc.h"

#include "core/Directories.h"
#include "engine/qemu/QEMURuntimeResources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace halvane {

namespace {

// In ISO 9660, descriptor type 1 is the primary volume descriptor, whose 32-byte volume identifier
// starts at byte 40 of its sector.
constexpr int descriptorTypePrimary = 1;
constexpr qsizetype volumeIdentifierOffset = 40;
constexpr qsizetype volumeIdentifierLength = 32;

// Gives nothing for a path that is not a file or whose contents are not a recognised disc; a found
// disc carries its absolute path.
std::optional<WindowsDriversDisc> driversDiscAt(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return std::nullopt;
    const std::optional<OpticalDiscIdentity> identity = OpticalDiscIdentity::identifyFile(info.absoluteFilePath());
    if (!identity)
        return std::nullopt;
    return WindowsDriversDisc{info.absoluteFilePath(), *identity};
}

// Names compared with runs of digits as numbers ("0.1.99" before "0.1.262"), the rest by
// code units; no locale is involved, so every host orders them alike.
int driversDiscNameOrder(const QString &a, const QString &b)
{
    // Each name has its own cursor, because digit runs of different lengths advance the two names
    // by different amounts.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && a.at(endA).isDigit())
                ++endA;
            while (endB < b.size() && b.at(endB).isDigit())
                ++endB;
            // Without leading zeros, the longer run is the larger number.
            QStringView digitsA = QStringView(a).sliced(i, endA - i);
            QStringView digitsB = QStringView(b).sliced(j, endB - j);
            // Leading zeros are dropped but one digit is always kept, so "007" and "7" both become
            // "7" and compare equal, and "000" becomes "0".
            while (digitsA.size() > 1 && digitsA.front() == u'0')
                digitsA = digitsA.sliced(1);
            while (digitsB.size() > 1 && digitsB.front() == u'0')
                digitsB = digitsB.sliced(1);
            if (digitsA.size() != digitsB.size())
                return digitsA.size() < digitsB.size() ? -1 : 1;
            // Digit strings of equal length without leading zeros compare by code unit in the same
            // order as their numeric values.
            if (const int order = digitsA.compare(digitsB); order != 0)
                return order;
            i = endA;
            j = endB;
            continue;
        }
        // Outside a shared digit run, including a digit facing a non-digit, the code units decide.
        if (a.at(i) != b.at(j))
            return a.at(i) < b.at(j) ? -1 : 1;
        ++i;
        ++j;
    }
    // Once one name runs out, the one with less left sorts first, so "a" comes before "a1". When
    // both run out together the names are equal, as "v007" and "v7" are.
    return (a.size() - i) < (b.size() - j) ? -1 : ((a.size() - i) > (b.size() - j) ? 1 : 0);
}

// "virtio-win.iso" (the virtio-win package's name for its current disc) first, then by name,
// highest version first.
QStringList driversDiscCandidates(const QString &folder)
{
    // Files are listed unsorted because the order is set below. removeDuplicates keeps a name that
    // matches both patterns from being tried twice.
    QStringList names = QDir(folder).entryList({QStringLiteral("*.iso"), QStringLiteral("*.ISO")},
                                               QDir::Files | QDir::Readable, QDir::NoSort);
    names.removeDuplicates();
    // The comparator puts "virtio-win.iso" first in any letter case; the rest go in descending
    // name order. For example, "virtio-win-0.1.262.iso" comes before "virtio-win-0.1.99.iso",
    // since 262 beats 99 as a number.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        const bool aCurrent = a.compare(QStringLiteral("virtio-win.iso"), Qt::CaseInsensitive) == 0;
        const bool bCurrent = b.compare(QStringLiteral("virtio-win.iso"), Qt::CaseInsensitive) == 0;
        if (aCurrent != bCurrent)
            return aCurrent;
        return driversDiscNameOrder(a, b) > 0;
    });
    return names;
}

} // namespace

// Walks descriptors one sector apart from firstDescriptor, at most descriptorLimit of them,
// reading for each a type byte, a 5-byte identifier and a version byte. The label of the first
// primary descriptor is kept. A primary with a version other than 1, or a label that runs past the
// head, rejects the whole disc. UDF counts only when an NSR descriptor follows a BEA01.
std::optional<OpticalDiscIdentity> OpticalDiscIdentity::identify(QByteArrayView head)
{
    bool sawBeginning = false;
    bool sawUDF = false;
    std::optional<QString> iso9660Label;
    for (int index = 0; index < descriptorLimit; ++index) {
        const qint64 offset = firstDescriptor + index * sectorSize;
        // A head too short for the next descriptor ends the walk, and the answer rests on what was
        // seen so far.
        if (offset + 7 > head.size())
            break;
        const QByteArrayView descriptor = head.sliced(offset, 7);
        const QByteArrayView identifier = descriptor.sliced(1, 5);
        const int type = quint8(descriptor[0]);
        if (identifier == "CD001") {
            if (type == descriptorTypePrimary && !iso9660Label) {
                if (quint8(descriptor[6]) != 1
                    || offset + volumeIdentifierOffset + volumeIdentifierLength > head.size())
                    return std::nullopt;
                const QByteArrayView label = head.sliced(offset + volumeIdentifierOffset, volumeIdentifierLength);
                // The label is decoded as Latin-1 and trimmed of the spaces that pad it to its
                // fixed width, so it may end up empty.
                iso9660Label = QString::fromLatin1(label.data(), label.size()).trimmed();
            }
            // Boot records, supplementary descriptors and the set terminator; a UDF sequence
            // may follow on a bridge disc.
            continue;
        }
        if (identifier == "BEA01") {
            sawBeginning = true;
            continue;
        }
        if (identifier == "NSR02" || identifier == "NSR03") {
            // An NSR descriptor seen before any BEA01 does not make the disc UDF.
            sawUDF = sawUDF || sawBeginning;
            continue;
        }
        if (identifier == "TEA01")
            break;
        if (identifier == "BOOT2" || identifier == "CDW02")
            continue;
        // The sequence ends at the first sector that holds no descriptor.
        break;
    }
    // An ISO 9660 label wins over UDF on a bridge disc. An empty label still makes an ISO 9660
    // identity, and displayName then falls back to the file name.
    if (iso9660Label)
        return OpticalDiscIdentity{FileSystem::iso9660, *iso9660Label};
    if (sawUDF)
        return OpticalDiscIdentity{FileSystem::udf, QString()};
    return std::nullopt;
}

// Reads at most headSize bytes; identify copes with a shorter file, and an unopenable one gives
// nothing.
std::optional<OpticalDiscIdentity> OpticalDiscIdentity::identifyFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray head = file.read(headSize);
    return identify(head);
}

QString WindowsDriversDisc::userFolder()
{
    return QDir(Directories::applicationData()).filePath(QStringLiteral("Drivers"));
}

QStringList WindowsDriversDisc::defaultFolders()
{
    return {userFolder(), systemFolder};
}

std::optional<WindowsDriversDisc> WindowsDriversDisc::locate(const QProcessEnvironment &environment,
                                                             const std::optional<QStringList> &folders)
{
    // The variable decides alone, as for every other QEMU component.
    if (environment.contains(QEMURuntimeResources::DriversVariable)) {
        // A variable that is present but empty means no disc at all. One naming something that is
        // not a recognised disc gives no disc either, and the folders are never searched.
        const QString path = environment.value(QEMURuntimeResources::DriversVariable);
        return path.isEmpty() ? std::nullopt : driversDiscAt(path);
    }
    // Given folders replace the defaults entirely, so an empty list finds nothing. The user's
    // folder is searched before the system one.
    for (const QString &folder : folders.value_or(defaultFolders())) {
        for (const QString &name : driversDiscCandidates(folder)) {
            // A candidate that is not a recognised disc is skipped, and the next name is tried.
            if (std::optional<WindowsDriversDisc> disc = driversDiscAt(QDir(folder).filePath(name)))
                return disc;
        }
    }
    return std::nullopt;
}

QString WindowsDriversDisc::missingExplanation()
{
    // %1 is the user's folder with native separators, and %2 is the system folder as it stands.
    return QCoreApplication::translate("WindowsDriversDisc",
                                       "No Windows drivers disc was found, so Windows cannot see the VM's network "
                                       "adapter. Put a virtio-win disc image (.iso) into %1 (or install it in %2): "
                                       "Halvane puts it in the VM's drive when the VM starts.")
        .arg(QDir::toNativeSeparators(userFolder()), systemFolder);
}

QString WindowsDriversDisc::displayName() const
{
    // Prefers the disc's volume label, falling back to the file name when the label is empty,
    // including on a UDF-only disc.
    return identity.volumeLabel.isEmpty() ? QFileInfo(path).fileName() : identity.volumeLabel;
}

QString WindowsDriversDisc::networkPageHint(const std::optional<WindowsDriversDisc> &disc)
{
    // Without a disc, the hint becomes the explanation of where to put one.
    if (!disc)
        return missingExplanation();
    return QCoreApplication::translate(
               "WindowsDriversDisc",
               "During setup, Windows will stop at the network page because it does not recognise the virtual "
               "network adapter. Choose \u201CInstall driver\u201D there and select the drivers disc %1 \u2014 it "
               "is already in the VM's drive, and picking the whole disc finds the network driver in its NetKVM "
               "folder.")
        .arg(disc->displayName());
}

QString WindowsDriversDisc::guestSideHint(bool afterCompleteInstall)
{
    // Both wordings name the same script; they differ only in whether it is run after Complete
    // Install.
    const QString shares =
        afterCompleteInstall
            ? QCoreApplication::translate("WindowsDriversDisc",
                                          "Halvane has no guest tools for Windows. After Complete Install, run "
                                          "Connect-Halvane-Shares from the HALVANE drive inside Windows to reach the "
                                          "shared folders.")
            : QCoreApplication::translate("WindowsDriversDisc",
                                          "Halvane has no guest tools for Windows. Run Connect-Halvane-Shares from the "
                                          "HALVANE drive inside Windows to reach the shared folders.");
    return shares + u' '
           + QCoreApplication::translate(
               "WindowsDriversDisc",
               "For Halvane's automation, add OpenSSH Server in Windows (Settings \u203A System \u203A Optional "
               "features), then run Configure-Halvane-SSH from the HALVANE drive as administrator. The clipboard "
               "needs a SPICE guest agent running in Windows.");
}

QString WindowsDriversDisc::editionQuestions()
{
    return QCoreApplication::translate(
        "WindowsDriversDisc",
        "Halvane could not read this disc's list of editions, so Windows Setup stops to ask for the language and the "
        "edition, and perhaps for a product key, which you can skip. When Windows first starts, it asks for the "
        "region and keyboard layout.");
}

QString WindowsDriversDisc::setupNote(WindowsSetupMode mode, const std::optional<WindowsDriversDisc> &disc)
{
    // Manual mode gets a text of its own. Of the other modes, only automaticAskingEdition gets the
    // wording that follows its questions, and every other mode gets the "without stopping"
    // wording.
    if (mode == WindowsSetupMode::manual) {
        if (disc)
            return QCoreApplication::translate("WindowsDriversDisc",
                                               "You will go through Windows Setup yourself. At its network page, "
                                               "choose \u201CInstall driver\u201D and pick the drivers disc %1. When "
                                               "Windows is installed, shut it down and click Complete Install.")
                .arg(disc->displayName());
        return QCoreApplication::translate("WindowsDriversDisc",
                                           "You will go through Windows Setup yourself, without a network adapter: "
                                           "there is no drivers disc. When Windows is installed, shut it down and "
                                           "click Complete Install.");
    }
    QString start;
    if (mode == WindowsSetupMode::automaticAskingEdition)
        start = disc ? QCoreApplication::translate("WindowsDriversDisc",
                                                   "Apart from these questions, Windows installs by itself and loads "
                                                   "its drivers from the drivers disc %1.")
                           .arg(disc->displayName())
                     : QCoreApplication::translate("WindowsDriversDisc",
                                                   "Apart from these questions, Windows installs by itself, but "
                                                   "without a drivers disc it has no network adapter.");
    else
        start = disc ? QCoreApplication::translate("WindowsDriversDisc",
                                                   "Windows installs without stopping for questions and loads its "
                                                   "drivers from the drivers disc %1.")
                           .arg(disc->displayName())
                     : QCoreApplication::translate("WindowsDriversDisc",
                                                   "Windows installs without stopping for questions, but without a "
                                                   "drivers disc it has no network adapter.");
    // Every mode other than manual ends with the same completion, keyring and licence note.
    return start + u' '
           + QCoreApplication::translate("WindowsDriversDisc",
                                         "When the Windows desktop appears, shut Windows down and click Complete "
                                         "Install. The password stays in your keyring until then and is then "
                                         "deleted. You still need your own Windows licence to activate Windows.");
}

// Builds the ordered steps shown for a mode. withoutInstaller returns early with three steps: no
// setup, a driver step and the guest side. Otherwise the edition questions come first when asked,
// then the install or network-page step, then Complete Install, and last the guest side after
// Complete Install.
QStringList WindowsDriversDisc::setupSteps(WindowsSetupMode mode, const std::optional<WindowsDriversDisc> &disc)
{
    QStringList steps;
    if (mode == WindowsSetupMode::withoutInstaller) {
        // No setup runs and there is nothing to complete: only the drivers and the guest side.
        steps.append(QCoreApplication::translate("WindowsDriversDisc",
                                                 "No Windows installer is attached to this VM: it starts from its own "
                                                 "disk, and there is no Windows Setup to go through here."));
        if (disc)
            steps.append(QCoreApplication::translate(
                             "WindowsDriversDisc",
                             "If Windows has no network adapter, install the network driver from the drivers disc %1 "
                             "in Device Manager \u2014 it is already in the VM's drive, and picking the whole disc "
                             "finds the network driver in its NetKVM folder.")
                             .arg(disc->displayName()));
        else
            steps.append(QCoreApplication::translate(
                             "WindowsDriversDisc",
                             "Without a drivers disc Windows has no network adapter. To add one, put a virtio-win disc "
                             "image (.iso) into %1 (or install it in %2), start the VM again and install the network "
                             "driver from the disc in Device Manager.")
                             .arg(QDir::toNativeSeparators(userFolder()), systemFolder));
        steps.append(guestSideHint(false));
        return steps;
    }
    if (mode == WindowsSetupMode::automaticAskingEdition)
        steps.append(editionQuestions());
    // Both automatic modes get one install step that says whether a disc supplies the drivers,
    // starting with "Apart from these questions" only when the edition is asked.
    if (mode != WindowsSetupMode::manual) {
        const bool asks = mode == WindowsSetupMode::automaticAskingEdition;
        if (disc)
            steps.append((asks ? QCoreApplication::translate("WindowsDriversDisc",
                                                             "Apart from these questions, Windows installs by "
                                                             "itself: it loads the drivers from the drivers disc %1 "
                                                             "and skips the network page. Wait until the Windows "
                                                             "desktop appears.")
                               : QCoreApplication::translate("WindowsDriversDisc",
                                                             "Windows installs by itself: it loads the drivers from "
                                                             "the drivers disc %1 and skips the network page. Wait "
                                                             "until the Windows desktop appears."))
                             .arg(disc->displayName()));
        else
            steps.append((asks ? QCoreApplication::translate(
                                     "WindowsDriversDisc",
                                     "Apart from these questions, Windows installs by itself and skips the network "
                                     "page. Without a drivers disc it has no network adapter. To add one, put a "
                                     "virtio-win disc image (.iso) into %1 (or install it in %2), start the VM again "
                                     "and install the network driver from the disc in Device Manager.")
                               : QCoreApplication::translate(
                                     "WindowsDriversDisc",
                                     "Windows installs by itself and skips the network page. Without a drivers disc "
                                     "it has no network adapter. To add one, put a virtio-win disc image (.iso) into "
                                     "%1 (or install it in %2), start the VM again and install the network driver "
                                     "from the disc in Device Manager."))
                             .arg(QDir::toNativeSeparators(userFolder()), systemFolder));
    } else {
        // In manual mode without a disc this step is missingExplanation, and no Device Manager
        // step follows.
        steps.append(networkPageHint(disc));
        if (disc)
            steps.append(QCoreApplication::translate("WindowsDriversDisc",
                                                     "After Windows is installed, add the remaining drivers from "
                                                     "the drivers disc in Device Manager."));
    }
    steps.append(QCoreApplication::translate("WindowsDriversDisc",
                                             "Then shut down Windows and click Complete Install in Halvane. The "
                                             "display switches to full resolution on the next start."));
    steps.append(guestSideHint(true));
    return steps;
}

} // namespace halvane
