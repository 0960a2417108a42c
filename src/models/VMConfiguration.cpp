/*
 * Checks the numeric limits of a configuration request and the rules for VM names. Each check
 * throws HalvaneError::invalidConfiguration with a translated message. Also gives the download
 * folders used by earlier versions.
 */
#include "models/VMConfiguration.h"

#include "core/Directories.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>

namespace halvane {

namespace {

void checkRange(const std::optional<qint64> &value, qint64 minimum, qint64 maximum, const char *message)
{
    // An unset value always passes, and the bounds are inclusive: a CPU count of 1024 passes,
    // while 1025 throws "between 1 and 1024".
    if (!value || (*value >= minimum && *value <= maximum))
        return;
    // The source text is translated before %1 and %2 are filled, so each translation keeps both
    // placeholders.
    throw HalvaneError::invalidConfiguration(QCoreApplication::translate("VMConfiguration", message)
                                                 .arg(minimum)
                                                 .arg(maximum));
}

} // namespace

void VMConfiguration::validateRanges() const
{
    checkRange(cpuCount, minimumCPUCount, maximumCPUCount, "CPU count must be between %1 and %2.");
    checkRange(memoryMB, minimumMemoryMB, maximumMemoryMB, "Memory must be between %1 MB and %2 MB.");
    checkRange(diskSizeGB, minimumDiskSizeGB, maximumDiskSizeGB, "Disk size must be between %1 GB and %2 GB.");
}

namespace VMNameRules {

void validate(const QString &name)
{
    const auto refuse = [] {
        throw HalvaneError::invalidConfiguration(QCoreApplication::translate(
            "VMNameRules",
            "VM names cannot be empty, start with a period, or contain \"/\", \":\" or control characters."));
    };
    if (name.isEmpty() || name.startsWith(u'.') || name.contains(u'/') || name.contains(u':')
        || name.toUtf8().size() > 200)
        refuse();
    // toUcs4 hands over whole code points, so a character outside the Basic Multilingual Plane
    // gets its own category rather than being split into surrogate halves. A zero-width joiner,
    // for example, is Other_Format and is refused.
    for (const char32_t scalar : name.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            refuse();
    }
}

} // namespace VMNameRules

namespace DownloadCacheLocation {

QString legacyIPSWDirectory()
{
    // The application data folder is …/Halvane already.
    return QDir(Directories::applicationData()).filePath(QStringLiteral("IPSW"));
}

QString legacyLinuxInstallersDirectory()
{
    QString documents = Directories::documents();
    // When no documents folder is known, the path falls back to "Documents" under the home folder.
    if (documents.isEmpty())
        documents = QDir::home().filePath(QStringLiteral("Documents"));
    return QDir(documents).filePath(QStringLiteral("Halvane/Installers"));
}

} // namespace DownloadCacheLocation

} // namespace halvane
