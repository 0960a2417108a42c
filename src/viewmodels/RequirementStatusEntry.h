#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

// The outcome of one compatibility check of this machine. Stored and compared by its raw text
// ("running", "passed", "failed", "warning").
enum class CheckStatus {
    running, // not decided yet
    passed,  // the requirement is met
    failed,  // the requirement is not met
    warning, // usable, but below what is recommended
};

QString toString(CheckStatus status);
// Nothing for any text but the four raw values.
std::optional<CheckStatus> checkStatusFromString(const QString &text);

// One system requirement as a notice lists it; without a status the entry only states it.
struct RequirementStatusEntry
{
    QUuid id;
    QString title;
    QString detail;
    std::optional<CheckStatus> status;

    bool operator==(const RequirementStatusEntry &) const = default;
};

} // namespace halvane
