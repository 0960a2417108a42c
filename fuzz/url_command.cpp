// halvane:// links on arbitrary text: the parser must accept or reject without crashing, and
// what it accepts must keep its promises (a non-empty, trimmed reference; a snapshot name of
// 1 to 64 characters).
#include "services/app/URLCommand.h"
#include "utilities/TextCharacters.h"

#include <QTimeZone>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString url = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const std::optional<halvane::URLCommand> command = halvane::URLCommand::parse(url, now);
    if (!command)
        return 0;
    if (command->vm().isEmpty() || command->vm().trimmed().isEmpty())
        std::abort();
    if (command->kind() == halvane::URLCommand::Kind::snapshot) {
        const qsizetype characters = halvane::TextCharacters::count(command->name());
        if (characters < 1 || characters > halvane::URLCommand::maximumSnapshotNameCharacters)
            std::abort();
    } else if (!command->name().isEmpty()) {
        std::abort();
    }
    return 0;
}
