/*
 * Turns a Windows console's `chcp` output into a code page, maps the code page to an encoding name
 * that this host's iconv accepts, and decodes guest bytes with it. iconvKnows probes a name by
 * opening a converter to UTF-16LE. encodingName and both decoders fall back to UTF-8 when a name
 * fails that probe. decode puts U+FFFD in place of each bad byte and goes on; decodeStrictly gives
 * up at the first bad or cut-off sequence.
 */
#include "services/guest/GuestTextEncoding.h"

#include "core/text/StrictUtf8.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <cerrno>
#include <iconv.h>

namespace halvane::GuestTextEncoding {

namespace {

bool iconvKnows(const QByteArray &name)
{
    iconv_t converter = iconv_open("UTF-16LE", name.constData());
    if (converter == iconv_t(-1))
        return false;
    iconv_close(converter);
    return true;
}

} // namespace

std::optional<qint64> codePage(const QString &chcpOutput)
{
    // A numeric character in any script counts, as digits in the console's own script would.
    QStringList runs;
    QString current;
    for (QChar c : chcpOutput) {
        if (c.isDigit()) {
            // digitValue turns, for example, an Arabic-Indic digit into its ASCII digit, so
            // toLongLong can parse the run.
            current.append(QChar(u'0' + c.digitValue()));
        } else if (!current.isEmpty()) {
            runs << current;
            current.clear();
        }
    }
    if (!current.isEmpty())
        runs << current;
    if (runs.isEmpty())
        return std::nullopt;
    bool ok = false;
    // The last run is taken: "Active code page: 850" gives 850.
    const qint64 value = runs.last().toLongLong(&ok);
    // Zero and runs too long for qint64 are rejected.
    if (!ok || value <= 0)
        return std::nullopt;
    return value;
}

QString encodingName(qint64 codePage)
{
    // Values outside the unsigned 32-bit range fall back to UTF-8.
    if (codePage <= 0 || codePage > 0xFFFFFFFFLL)
        return QStringLiteral("UTF-8");
    QByteArray name;
    switch (codePage) {
    case 65001: return QStringLiteral("UTF-8");
    case 1200: name = "UTF-16LE"; break;
    case 1201: name = "UTF-16BE"; break;
    case 20127: name = "US-ASCII"; break;
    case 20866: name = "KOI8-R"; break;
    case 21866: name = "KOI8-U"; break;
    case 936: name = "GBK"; break;
    case 950: name = "BIG5"; break;
    case 54936: name = "GB18030"; break;
    case 51932: name = "EUC-JP"; break;
    case 51949: name = "EUC-KR"; break;
    default:
        // 28591 to 28606 map to ISO-8859-1 to -16, so 28595 gives "ISO-8859-5". Any other value
        // gets a CP prefix, so 850 gives "CP850".
        if (codePage >= 28591 && codePage <= 28606)
            name = "ISO-8859-" + QByteArray::number(codePage - 28590);
        else
            name = "CP" + QByteArray::number(codePage);
        break;
    }
    // A name this host's iconv cannot open falls back to UTF-8.
    return iconvKnows(name) ? QString::fromLatin1(name) : QStringLiteral("UTF-8");
}

QString decode(const QByteArray &bytes, const QString &encodingName)
{
    const QByteArray name = encodingName.toLatin1();
    // The comparison ignores case, so "utf-8" also takes the Qt decoder.
    if (name.compare("UTF-8", Qt::CaseInsensitive) == 0 || !iconvKnows(name)) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        return decoder.decode(bytes);
    }
    iconv_t converter = iconv_open("UTF-16LE", name.constData());
    QString text;
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char16_t buffer[4096];
    while (inLeft > 0) {
        char *out = reinterpret_cast<char *>(buffer);
        size_t outLeft = sizeof buffer;
        // iconv advances `in` and `out` and lowers both counts. E2BIG only means the buffer filled
        // up: its contents are appended and the loop continues with an empty buffer.
        const size_t converted = iconv(converter, &in, &inLeft, &out, &outLeft);
        text.append(reinterpret_cast<const QChar *>(buffer),
                    qsizetype((sizeof buffer - outLeft) / sizeof(char16_t)));
        if (converted == size_t(-1) && errno != E2BIG) {
            // An invalid or cut-off sequence: one replacement character, then go on.
            text.append(QChar::ReplacementCharacter);
            // Skipping a single byte past the bad sequence lets conversion resume right after it.
            ++in;
            --inLeft;
        }
    }
    iconv_close(converter);
    return text;
}

std::optional<QString> decodeStrictly(const QByteArray &bytes, const QString &encodingName)
{
    const QByteArray name = encodingName.toLatin1();
    if (name.compare("UTF-8", Qt::CaseInsensitive) == 0 || !iconvKnows(name))
        return decodeStrictUtf8(bytes);
    iconv_t converter = iconv_open("UTF-16LE", name.constData());
    QString text;
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char16_t buffer[4096];
    bool valid = true;
    while (inLeft > 0) {
        char *out = reinterpret_cast<char *>(buffer);
        size_t outLeft = sizeof buffer;
        const size_t converted = iconv(converter, &in, &inLeft, &out, &outLeft);
        text.append(reinterpret_cast<const QChar *>(buffer),
                    qsizetype((sizeof buffer - outLeft) / sizeof(char16_t)));
        // EINVAL: the input ends inside a character; EILSEQ: an invalid sequence.
        if (converted == size_t(-1) && errno != E2BIG) {
            // Text converted before the bad sequence is discarded.
            valid = false;
            break;
        }
    }
    iconv_close(converter);
    if (!valid)
        return std::nullopt;
    return text;
}

} // namespace halvane::GuestTextEncoding
