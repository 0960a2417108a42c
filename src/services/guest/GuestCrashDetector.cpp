/*
 * Scans console text for kernel crash signs by splitting it into lines, lowering each line once,
 * and matching the lines against a fixed table of lower-case phrases grouped by kind. The first
 * hit yields the kind and the trimmed original line. Because the table is searched kind by kind, a
 * panic anywhere beats an oops on an earlier line. summary and advice map a kind to translated
 * banner texts.
 */
#include "services/guest/GuestCrashDetector.h"

#include <QCoreApplication>
#include <QList>
#include <QStringList>

namespace halvane::GuestCrashDetector {

namespace {

struct Signature
{
    Finding::Kind kind;
    QStringList patterns; // lower case
};

const QList<Signature> &signatures()
{
    // Built once on first call. The order of its entries is the search priority, so moving a group
    // changes which kind wins when several match.
    static const QList<Signature> table{
        {Finding::Kind::kernelPanic,
         {QStringLiteral("kernel panic"), QStringLiteral("fatal exception"), QStringLiteral("attempted to kill init")}},
        {Finding::Kind::kernelOops,
         {QStringLiteral("oops:"), QStringLiteral("call trace:"), QStringLiteral("end trace"),
          QStringLiteral("unable to handle kernel"), QStringLiteral("internal error: oops"),
          QStringLiteral("scheduling while atomic")}},
        {Finding::Kind::memoryCorruption,
         {QStringLiteral("bad rss-counter state"), QStringLiteral("bad page state"),
          QStringLiteral("corrupted page table"), QStringLiteral("slab corruption")}},
    };
    return table;
}

QStringList consoleLines(const QString &text)
{
    QStringList lines;
    qsizetype begin = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A line feed right after a carriage return is not a break: for "a\r\nb\nc" the line feed
        // at index 2 is skipped, the one at 4 ends "a\r\nb", and "c" follows as the tail.
        if (text[i] != u'\n' || (i > 0 && text[i - 1] == u'\r'))
            continue;
        // Consecutive line feeds give empty ranges, which are dropped rather than kept as empty
        // lines.
        if (i > begin)
            lines.append(text.mid(begin, i - begin));
        begin = i + 1;
    }
    // Text after the last break still counts as a line even without a line feed of its own.
    if (begin < text.size())
        lines.append(text.mid(begin));
    return lines;
}

QString trimmedSpacesAndTabs(const QString &line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && (line[begin] == u' ' || line[begin] == u'\t'))
        ++begin;
    while (end > begin && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.mid(begin, end - begin);
}

} // namespace

std::optional<Finding> detect(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QStringList lines = consoleLines(text);
    QStringList lowered;
    lowered.reserve(lines.size());
    for (const QString &line : lines)
        lowered.append(line.toLower());
    for (const Signature &signature : signatures()) {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            for (const QString &pattern : signature.patterns) {
                if (lowered[i].contains(pattern))
                    return Finding{signature.kind, trimmedSpacesAndTabs(lines[i])};
            }
        }
    }
    return std::nullopt;
}

QString summary(Finding::Kind kind)
{
    switch (kind) {
    case Finding::Kind::kernelPanic:
        return QCoreApplication::translate("GuestCrashDetector", "The guest kernel panicked.");
    case Finding::Kind::kernelOops:
        return QCoreApplication::translate("GuestCrashDetector", "The guest kernel hit a fatal error.");
    case Finding::Kind::memoryCorruption:
        return QCoreApplication::translate("GuestCrashDetector", "The guest kernel reported memory corruption.");
    }
    // Reached only for a value outside the enum, which gives the caller an empty string.
    return {};
}

QString advice(Finding::Kind kind)
{
    switch (kind) {
    case Finding::Kind::kernelPanic:
    case Finding::Kind::kernelOops:
        return QCoreApplication::translate(
            "GuestCrashDetector",
            "This happens inside the guest operating system, not in Halvane. Restarting the VM is usually the only "
            "way out. If it keeps happening during installation, try giving the VM more memory or a different kernel.");
    case Finding::Kind::memoryCorruption:
        return QCoreApplication::translate(
            "GuestCrashDetector",
            "The guest may keep running for a while but is no longer reliable. Restart it, and consider giving the VM "
            "more memory.");
    }
    return {};
}

} // namespace halvane::GuestCrashDetector
