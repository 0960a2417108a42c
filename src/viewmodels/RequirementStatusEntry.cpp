/*
 * Converts CheckStatus to and from its stored raw text. Parsing tries each of the four values
 * through toString, so the two directions always agree.
 */
#include "viewmodels/RequirementStatusEntry.h"

namespace halvane {

QString toString(CheckStatus status)
{
    switch (status) {
    case CheckStatus::running:
        return QStringLiteral("running");
    case CheckStatus::passed:
        return QStringLiteral("passed");
    case CheckStatus::failed:
        return QStringLiteral("failed");
    case CheckStatus::warning:
        return QStringLiteral("warning");
    }
    // Only reached for a value outside the enum, which gives empty text.
    return QString();
}

std::optional<CheckStatus> checkStatusFromString(const QString &text)
{
    for (CheckStatus status : {CheckStatus::running, CheckStatus::passed, CheckStatus::failed,
                               CheckStatus::warning}) {
        if (text == toString(status))
            return status;
    }
    return std::nullopt;
}

} // namespace halvane
