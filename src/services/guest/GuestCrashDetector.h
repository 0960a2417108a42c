#pragma once

#include <QHashFunctions>
#include <QString>

#include <optional>

namespace halvane {

// Looks through a guest's console text for signs that its kernel crashed. The VM detail view
// model runs it on the VM's log text at each refresh and shows the finding's summary and
// advice in its crash banner. Nothing is stored and nothing in the guest is touched.
//
// Stateless; any thread.
namespace GuestCrashDetector {

struct Finding
{
    // In the order they are searched for: a kind outranks every later kind wherever its line
    // stands in the text.
    enum class Kind { kernelPanic, kernelOops, memoryCorruption };

    Kind kind = Kind::kernelPanic;
    QString evidence; // the matching line, trimmed of spaces and tabs

    bool operator==(const Finding &) const = default;
};

inline size_t qHash(Finding::Kind kind, size_t seed = 0) noexcept
{
    return ::qHash(int(kind), seed);
}

// The first finding: kinds in order, lines in order, patterns in order. Lines end at each line
// feed that does not follow a carriage return, so a carriage return and line feed pair keeps
// the text together.
std::optional<Finding> detect(const QString &text);

// The banner's texts for `kind`, in the user's language.
QString summary(Finding::Kind kind);
QString advice(Finding::Kind kind);

} // namespace GuestCrashDetector

} // namespace halvane
