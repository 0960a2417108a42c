/*
 * Reads a Windows installation ISO through its UDF file system without mounting it. inspect()
 * opens the file, finds a "sources" folder in the root, picks install.wim or else install.esd, and
 * hands that image's XML from WIMHeader::readXML to parse(). parse() pulls each IMAGE block out
 * with a regular expression, fills one Edition per block, takes the language and architecture from
 * the first blocks that state them, and orders the editions by index. InspectionError supplies the
 * English text for each failure kind.
 */
#include "engine/qemu/WindowsInstallMedia.h"

#include "core/files/FileIO.h"
#include "engine/qemu/UDFReader.h"

#include <QRegularExpression>

#include <algorithm>
#include <numeric>

namespace halvane {

// English, untranslated text; only Malformed carries a detail, inserted after the colon.
QString WindowsInstallMedia::InspectionError::description() const
{
    switch (m_kind) {
    case Kind::Malformed:
        return QStringLiteral("The Windows installation image is damaged: %1").arg(m_detail);
    case Kind::NotUDF:
        return QStringLiteral("The file is not a UDF disc image.");
    case Kind::NoInstallImage:
        return QStringLiteral("The disc holds no sources/install.wim or sources/install.esd.");
    case Kind::NotWIM:
        return QStringLiteral("The install image is not a Windows Imaging file.");
    }
    // Reached only for a kind outside the listed cases.
    return {};
}

namespace {

// Linear scan with case-insensitive names, so "SOURCES" or "Install.WIM" match; among duplicates
// the first in listing order wins.
std::optional<UDFReader::Entry> firstNamed(const QList<UDFReader::Entry> &entries, QStringView name)
{
    for (const UDFReader::Entry &entry : entries) {
        if (entry.name.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return std::nullopt;
}

// The trimmed text of the first <name>…</name> in `text`; tags with attributes do not count.
std::optional<QString> element(QStringView name, QStringView text)
{
    // The closing tag is searched for only after the opening one, and same-name nesting is not
    // paired, so the first closing tag ends the content; content that is only whitespace counts as
    // absent.
    const QString open = QLatin1Char('<') + name + QLatin1Char('>');
    const QString close = QStringLiteral("</") + name + QLatin1Char('>');
    const qsizetype start = text.indexOf(open);
    if (start < 0)
        return std::nullopt;
    const qsizetype contentStart = start + open.size();
    const qsizetype end = text.indexOf(close, contentStart);
    if (end < 0)
        return std::nullopt;
    const QString content = text.sliced(contentStart, end - contentStart).trimmed().toString();
    if (content.isEmpty())
        return std::nullopt;
    return content;
}

// Nothing when the text is not a base-10 integer within 64-bit range; an ARCH of "x", for example,
// leaves the architecture unknown.
std::optional<qint64> decimal(QStringView text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

WindowsInstallMedia WindowsInstallMedia::inspect(const QString &path)
{
    QFile file(path);
    // NotFound only when the error is OpenError and the path does not exist; permission and every
    // other failure become ReadFailed.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileError(file.error() == QFileDevice::OpenError && !QFile::exists(path)
                            ? FileError::Kind::NotFound
                            : FileError::Kind::ReadFailed,
                        path, file.errorString());
    UDFReader reader(file);
    const QList<UDFReader::Entry> root = reader.list(reader.rootDirectory());
    const std::optional<UDFReader::Entry> sources = firstNamed(root, u"sources");
    if (!sources)
        throw InspectionError::noInstallImage();
    const QList<UDFReader::Entry> contents = reader.list(sources->icb);
    // install.wim is preferred when both exist; install.esd is only the fallback.
    std::optional<UDFReader::Entry> image = firstNamed(contents, u"install.wim");
    if (!image)
        image = firstNamed(contents, u"install.esd");
    if (!image)
        throw InspectionError::noInstallImage();
    // Exceptions from readXML or from the reader are not caught here and reach the caller.
    return parse(WIMHeader::readXML(image->icb, reader));
}

WindowsInstallMedia WindowsInstallMedia::parse(const QString &xml)
{
    // Static, so the pattern is compiled once. The lazy .*? with DotMatchesEverythingOption keeps
    // each match to one IMAGE block across lines; only an opening tag written exactly as
    // INDEX="digits", upper case and with no other attribute, matches.
    static const QRegularExpression imagePattern(
        QStringLiteral("<IMAGE INDEX=\"(\\d+)\">(.*?)</IMAGE>"),
        QRegularExpression::DotMatchesEverythingOption);
    WindowsInstallMedia media;
    QRegularExpressionMatchIterator matches = imagePattern.globalMatch(xml);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const std::optional<qint64> index = decimal(match.capturedView(1));
        // The capture is always digits, so this fails only on 64-bit overflow, which drops that
        // image and keeps the rest.
        if (!index)
            continue;
        const QStringView body = match.capturedView(2);
        Edition edition;
        edition.index = *index;
        edition.editionID = element(u"EDITIONID", body);
        // The name falls back from DISPLAYNAME to NAME to a generated one: index 3 with neither
        // gives "Windows (3)".
        if (std::optional<QString> name = element(u"DISPLAYNAME", body))
            edition.name = *name;
        else if (std::optional<QString> plainName = element(u"NAME", body))
            edition.name = *plainName;
        else
            edition.name = QStringLiteral("Windows (%1)").arg(*index);
        media.editions.append(edition);
        // Once an image yields a DEFAULT inside LANGUAGES it is kept; an image lacking one leaves
        // the field empty so the next image is tried.
        if (!media.defaultLanguage) {
            if (const std::optional<QString> languages = element(u"LANGUAGES", body))
                media.defaultLanguage = element(u"DEFAULT", *languages);
        }
        // Same rule for the architecture: an ARCH that does not parse leaves it empty for a later
        // image, while a first ARCH of "12" settles it at 12.
        if (!media.architecture) {
            if (const std::optional<QString> arch = element(u"ARCH", body))
                media.architecture = decimal(*arch);
        }
    }
    // Sorting positions rather than the editions themselves: GCC 12 warns (wrongly) about
    // moving optional strings inside std::stable_sort.
    QList<qsizetype> order(media.editions.size());
    // Positions start as 0, 1, 2; the stable sort keeps XML order among equal indices, so indices
    // 3, 1, 3 give positions 1, 0, 2.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&media](qsizetype a, qsizetype b) {
        return media.editions.at(a).index < media.editions.at(b).index;
    });
    QList<Edition> sorted;
    sorted.reserve(order.size());
    for (qsizetype position : order)
        sorted.append(media.editions.at(position));
    media.editions = sorted;
    return media;
}

std::optional<WindowsInstallMedia::Edition> WindowsInstallMedia::recommendedEdition() const
{
    for (const Edition &edition : editions) {
        // Exact, case-sensitive comparison; an absent edition ID never equals "Professional".
        if (edition.editionID == QStringLiteral("Professional"))
            return edition;
    }
    // When the list came from parse() it is sorted, so this fallback is the lowest index.
    if (editions.isEmpty())
        return std::nullopt;
    return editions.first();
}

} // namespace halvane
