#pragma once

#include "engine/qemu/fileserver/ShareFiles.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace halvane {

// The body of one PUT on its way to disk: written to a ".halvane-upload-" file beside the
// destination and renamed into place by the handler's finishPut. Dropping a sink closes its
// file but deletes nothing (the stale sweep removes what is left behind).
class WebDAVUploadSink final
{
public:
    // Creates the temporary file in `parent`'s folder; nothing when it cannot be created or
    // opened.
    static std::unique_ptr<WebDAVUploadSink> create(ShareFiles::Parent parent, QString destinationURL,
                                                    bool didExist);

    const QString &destinationURL() const { return m_destinationURL; }
    const QString &temporaryURL() const { return m_temporaryURL; }
    bool didExist() const { return m_didExist; }
    quint64 bytesWritten() const { return m_bytesWritten; }

    // Appends bytes; false when they cannot be stored (the upload is then discarded).
    bool write(const QByteArray &bytes);
    void closeHandle();
    // Closes and deletes the temporary file.
    void discard();
    // Renames the temporary file onto the destination (replacing it when `replace`, else only
    // when the name is still free).
    bool moveIntoPlace(bool replace);

private:
    WebDAVUploadSink() = default;

    ShareFiles::Parent m_parent;
    QByteArray m_temporaryName;
    QString m_destinationURL;
    QString m_temporaryURL;
    bool m_didExist = false;
    UniqueFd m_handle;
    quint64 m_bytesWritten = 0;
};

} // namespace halvane
