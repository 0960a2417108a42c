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

constexpr int descriptorTypePrimary = 1;
constexpr qsizetype volumeIdentifierOffset = 40;
constexpr qsizetype volumeIdentifierLength = 32;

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
            while (digitsA.size() > 1 && digitsA.front() == u'0')
                digitsA = digitsA.sliced(1);
            while (digitsB.size() > 1 && digitsB.front() == u'0')
                digitsB = digitsB.sliced(1);
            if (digitsA.size() != digitsB.size())
                return digitsA.size() < digitsB.size() ? -1 : 1;
            if (const int order = digitsA.compare(digitsB); order != 0)
                return order;
            i = endA;
            j = endB;
            continue;
        }
        if (a.at(i) != b.at(j))
            return a.at(i) < b.at(j) ? -1 : 1;
        ++i;
        ++j;
    }
    return (a.size() - i) < (b.size() - j) ? -1 : ((a.size() - i) > (b.size() - j) ? 1 : 0);
}

// "virtio-win.iso" (the virtio-win package's name for its current disc) first, then by name,
// highest version first.
QStringList driversDiscCandidates(const QString &folder)
{
    QStringList names = QDir(folder).entryList({QStringLiteral("*.iso"), QStringLiteral("*.ISO")},
                                               QDir::Files | QDir::Readable, QDir::NoSort);
    names.removeDuplicates();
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

std::optional<OpticalDiscIdentity> OpticalDiscIdentity::identify(QByteArrayView head)
{
    bool sawBeginning = false;
    bool sawUDF = false;
    std::optional<QString> iso9660Label;
    for (int index = 0; index < descriptorLimit; ++index) {
        const qint64 offset = firstDescriptor + index * sectorSize;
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
    if (iso9660Label)
        return OpticalDiscIdentity{FileSystem::iso9660, *iso9660Label};
    if (sawUDF)
        return OpticalDiscIdentity{FileSystem::udf, QString()};
    return std::nullopt;
}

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
        const QString path = environment.value(QEMURuntimeResources::DriversVariable);
        return path.isEmpty() ? std::nullopt : driversDiscAt(path);
    }
    for (const QString &folder : folders.value_or(defaultFolders())) {
        for (const QString &name : driversDiscCandidates(folder)) {
            if (std::optional<WindowsDriversDisc> disc = driversDiscAt(QDir(folder).filePath(name)))
                return disc;
        }
    }
    return std::nullopt;
}

QString WindowsDriversDisc::missingExplanation()
{
    return QCoreApplication::translate("WindowsDriversDisc",
                                       "No Windows drivers disc was found, so Windows cannot see the VM's network "
                                       "adapter. Put a virtio-win disc image (.iso) into %1 (or install it in %2), "
                                       "then start the VM again: Halvane puts it in the VM's drive.")
        .arg(QDir::toNativeSeparators(userFolder()), systemFolder);
}

QString WindowsDriversDisc::networkPageHint(const std::optional<WindowsDriversDisc> &disc)
{
    if (!disc)
        return missingExplanation();
    if (disc->hasGuestToolsInstaller())
        return QCoreApplication::translate(
            "WindowsDriversDisc",
            "During setup, Windows will stop at the network page because it does not recognise the virtual "
            "network adapter. Choose \u201CInstall driver\u201D there and select the whole HALVANE-DRIVERS disc "
            "\u2014 it is already in the VM's drive, and picking the disc installs both the network and display "
            "drivers.");
    return QCoreApplication::translate(
               "WindowsDriversDisc",
               "During setup, Windows will stop at the network page because it does not recognise the virtual "
               "network adapter. Choose \u201CInstall driver\u201D there and select the drivers disc %1 \u2014 it "
               "is already in the VM's drive, and picking the whole disc finds the network driver in its NetKVM "
               "folder.")
        .arg(disc->identity.volumeLabel.isEmpty() ? QFileInfo(disc->path).fileName() : disc->identity.volumeLabel);
}

QString WindowsDriversDisc::guestToolsHint(const std::optional<WindowsDriversDisc> &disc)
{
    if (disc && disc->hasGuestToolsInstaller())
        return QCoreApplication::translate(
            "WindowsDriversDisc",
            "After Windows is installed, run Install-Halvane-Drivers from the HALVANE-DRIVERS disc inside Windows. "
            "It adds the clipboard, file sharing and the SSH access Halvane's automation uses. Close this window "
            "while it runs.");
    if (disc)
        return QCoreApplication::translate(
            "WindowsDriversDisc",
            "After Windows is installed, add the remaining drivers from the drivers disc in Device Manager. The "
            "clipboard, file sharing and the SSH access Halvane's automation uses need Halvane's guest tools "
            "(Install-Halvane-Drivers), which this disc does not carry.");
    return QCoreApplication::translate(
        "WindowsDriversDisc",
        "After Windows is installed, the clipboard, file sharing and the SSH access Halvane's automation uses need "
        "Halvane's guest tools (Install-Halvane-Drivers from a HALVANE-DRIVERS disc).");
}

} // namespace halvane
