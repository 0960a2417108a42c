/*
 * Names the pending state file, moves it into place durably or deletes it, and checks a bundle's
 * saved state for a readable fingerprint.
 */
#include "engine/SavedStateFiles.h"

#include "core/files/FileIO.h"
#include "core/text/StrictUtf8.h"
#include "engine/VMBundle.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::SavedStateFiles {

namespace {

// A fingerprint is 64 characters; a file far larger is not one.
constexpr qint64 fingerprintReadLimit = 64 * 1024;

} // namespace

QString pendingPath(const QString &statePath)
{
    return statePath + QStringLiteral(".saving");
}

void commitPending(const QString &statePath)
{
    const QString pending = pendingPath(statePath);
    // The data reach the disk before anything names them.
    files::syncFile(pending);
    // rename() replaces an existing state in one step; on failure the pending file stays where it
    // is.
    if (::rename(QFile::encodeName(pending).constData(), QFile::encodeName(statePath).constData()) != 0)
        throw FileError::fromErrno(errno, statePath, FileError::Kind::WriteFailed);
    // Syncing the folder makes the new name itself survive a power loss.
    files::syncFolder(QFileInfo(statePath).absolutePath());
}

void removePending(const QString &statePath)
{
    ::unlink(QFile::encodeName(pendingPath(statePath)).constData());
}

bool lacksFingerprint(const VMBundle &bundle)
{
    struct stat info {};
    // With no state entry there is nothing to resume, so the answer is false.
    if (::lstat(QFile::encodeName(bundle.filePath(VMBundle::savedStateFileName)).constData(), &info) != 0)
        return false;
    std::optional<QString> text;
    try {
        text = decodeStrictUtf8(files::read(bundle.filePath(VMBundle::savedStateHashFileName), fingerprintReadLimit));
    } catch (const FileError &) {
        // A hash file whose read throws counts as having no fingerprint.
        return true;
    }
    static const QRegularExpression fingerprint(QStringLiteral("\\A[0-9A-Fa-f]{64}\\z"));
    // Invalid UTF-8 gives no text; trimming lets a trailing newline pass the 64-digit match.
    return !text || !fingerprint.match(text->trimmed()).hasMatch();
}

} // namespace halvane::SavedStateFiles
