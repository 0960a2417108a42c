#include "services/lifecycle/SaveStateFailureText.h"

#include "engine/VMBundle.h"
#include "utilities/ByteCountFormatter.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <unistd.h>

namespace halvane::SaveStateFailureText {

namespace {

QString trSaveState(const char *text)
{
    return QCoreApplication::translate("SaveStateFailureText", text);
}

// What the system says about `errorNumber`, as its own words.
QString systemText(int errorNumber)
{
    return qt_error_string(errorNumber);
}

// The engine's words without the internal name of the state file.
QString engineDetail(QString reason)
{
    const QString file = VMBundle::savedStateFileName;
    for (const QString &lead : {QStringLiteral("The file \u201c%1\u201d couldn\u2019t be saved. ").arg(file),
                                QStringLiteral("The file \u201c%1\u201d couldn\u2019t be saved").arg(file)}) {
        if (reason.startsWith(lead))
            reason.remove(0, lead.size());
    }
    // Only the name on its own: a path of another file beside it stays as it is.
    reason.replace(QStringLiteral("\u201c%1\u201d").arg(file), trSaveState("the saved state"));
    reason = reason.trimmed();
    while (reason.endsWith(u'.'))
        reason.chop(1);
    return reason;
}

// Creates and removes a file in `folder`; the error number of a refusal, nothing when it works.
std::optional<int> probeWrite(const QString &folder)
{
    QByteArray path = QFile::encodeName(folder) + "/.halvane-write-check-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        return errno;
    // A byte, so a full disk refuses even where creating a name still works.
    const char byte = 0;
    const ssize_t wrote = ::write(fd, &byte, 1);
    const int writeError = errno;
    ::close(fd);
    ::unlink(path.constData());
    if (wrote != 1)
        return writeError;
    return std::nullopt;
}

QString fullText(const QString &folder, qint64 needBytes, const QString &detail)
{
    return trSaveState("The disk that holds this VM's folder (%1) is full, so its memory could not be saved. "
                       "Suspending needs up to %2 free there: free some space, or shut the VM down instead. "
                       "The system said: %3.")
        .arg(folder, ByteCountFormatter::string(needBytes, ByteCountFormatter::CountStyle::Memory), detail);
}

} // namespace

QString forErrno(int errorNumber, const QString &folder, qint64 needBytes)
{
    switch (errorNumber) {
    case EACCES:
    case EPERM:
        return trSaveState("Halvane can't write to this VM's folder (%1), so its memory could not be saved. Make the "
                           "folder writable for your user, or shut the VM down instead. The system said: %2.")
            .arg(folder, systemText(errorNumber));
    case EROFS:
        return trSaveState("This VM's folder (%1) is on a disk mounted read-only, so its memory could not be saved. "
                           "Shut the VM down instead, or move it to a disk that can be written. The system said: %2.")
            .arg(folder, systemText(errorNumber));
    case ENOSPC:
    case EDQUOT:
        return fullText(folder, needBytes, systemText(errorNumber));
    default:
        return {};
    }
}

QString describe(const QString &folder, qint64 needBytes, const QString &engineReason)
{
    if (const std::optional<int> refused = probeWrite(folder)) {
        const QString words = forErrno(*refused, folder, needBytes);
        if (!words.isEmpty())
            return words;
    }
    // The folder takes a small file, yet the state did not fit (the disk filled while it was
    // written, and its partial file is gone again), or the state file itself was refused: the
    // engine's words carry the system's.
    for (const int known : {ENOSPC, EDQUOT, EACCES, EPERM, EROFS}) {
        if (engineReason.contains(systemText(known), Qt::CaseInsensitive))
            return forErrno(known, folder, needBytes);
    }
    const QString detail = engineDetail(engineReason);
    if (detail.isEmpty())
        return trSaveState("Halvane could not save this VM's memory into its folder (%1). Try again, or shut the VM "
                           "down instead.")
            .arg(folder);
    return trSaveState("Halvane could not save this VM's memory into its folder (%1). Try again, or shut the VM down "
                       "instead. The system said: %2.")
        .arg(folder, detail);
}

} // namespace halvane::SaveStateFailureText
