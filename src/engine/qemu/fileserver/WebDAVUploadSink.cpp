/*
 * Stages a PUT body in a freshly named file beside the destination, opened relative to the parent
 * folder's descriptor, and renames it onto the destination at the end. The calls go create, then
 * any number of write, then closeHandle and moveIntoPlace. discard instead removes the temporary
 * file.
 */
#include "engine/qemu/fileserver/WebDAVUploadSink.h"

#include "engine/qemu/fileserver/WebDAVRequestHandler.h"

#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace halvane {

std::unique_ptr<WebDAVUploadSink> WebDAVUploadSink::create(ShareFiles::Parent parent, QString destinationURL,
                                                           bool didExist)
{
    std::unique_ptr<WebDAVUploadSink> sink(new WebDAVUploadSink);
    const QString temporaryName = WebDAVRequestHandler::uploadPrefix
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    sink->m_temporaryName = QFile::encodeName(temporaryName);
    const qsizetype slash = destinationURL.lastIndexOf(u'/');
    sink->m_temporaryURL = destinationURL.left(slash + 1) + temporaryName;
    sink->m_destinationURL = std::move(destinationURL);
    sink->m_didExist = didExist;
    sink->m_parent = std::move(parent);
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // placed under the temporary name.
    sink->m_handle = UniqueFd(::openat(sink->m_parent.directory.get(), sink->m_temporaryName.constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!sink->m_handle.isValid())
        return nullptr;
    return sink;
}

bool WebDAVUploadSink::write(const QByteArray &bytes)
{
    if (!m_handle.isValid())
        return false;
    qsizetype done = 0;
    // Loops because a single write may store fewer bytes than asked; an EINTR interruption retries
    // the same slice.
    while (done < bytes.size()) {
        const ssize_t written = ::write(m_handle.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += written;
    }
    // The count grows only after the whole buffer is stored.
    m_bytesWritten += quint64(bytes.size());
    return true;
}

void WebDAVUploadSink::closeHandle()
{
    m_handle.reset();
}

void WebDAVUploadSink::discard()
{
    closeHandle();
    if (m_parent.directory.isValid())
        ::unlinkat(m_parent.directory.get(), m_temporaryName.constData(), 0);
}

bool WebDAVUploadSink::moveIntoPlace(bool replace)
{
    const int directory = m_parent.directory.get();
    // RENAME_NOREPLACE makes the rename fail when something has taken the name since the upload
    // began, so that item is not overwritten.
    return ::renameat2(directory, m_temporaryName.constData(), directory, m_parent.name.constData(),
                       replace ? 0 : RENAME_NOREPLACE)
        == 0;
}

} // namespace halvane
