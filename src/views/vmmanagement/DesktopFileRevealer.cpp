/*
 * Implements the desktop's reveal and clipboard services. reveal asks the file manager over D-Bus
 * without blocking, and falls back to opening the containing folder when there is no bus
 * connection or the call returns an error; each path ends in one revealed signal. The clipboard
 * helper replaces the whole clipboard with one plain text.
 */
#include "views/vmmanagement/DesktopFileRevealer.h"

#include "views/components/DesktopOpener.h"

#include <QClipboard>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QMimeData>
#include <QPointer>

namespace halvane {

DesktopFileRevealer::DesktopFileRevealer(QDBusConnection connection, OpenFolder openFolder, QObject *parent)
    : QObject(parent), m_connection(std::move(connection)), m_openFolder(std::move(openFolder))
{
}

void DesktopFileRevealer::reveal(const QString &path)
{
    // Without a connection the call cannot be sent, so the folder opens at once and
    // revealed(false) is emitted before reveal returns.
    if (!m_connection.isConnected()) {
        openContainingFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(ServiceName, ObjectPath, InterfaceName,
                                                       QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup ID; one fully encoded URI is sent, with no
    // startup ID.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    // Any error reply, including no owner of the service name, leads to the folder fallback; the
    // watcher is deleted once control returns to the event loop.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, path] {
        watcher->deleteLater();
        if (watcher->isError()) {
            openContainingFolder(path);
            return;
        }
        Q_EMIT revealed(true);
    });
}

void DesktopFileRevealer::openContainingFolder(const QString &path)
{
    // absolutePath of a file path is its parent directory, and that directory is what opens.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    if (m_openFolder)
        m_openFolder(folder);
    else
        DesktopOpener::shared().open(folder);
    Q_EMIT revealed(false);
}

void DesktopClipboard::replaceWithPlainText(const QString &text)
{
    // Clearing first drops every format held before; the clipboard takes ownership of the new
    // QMimeData, so it is not deleted here.
    m_clipboard->clear(QClipboard::Clipboard);
    auto *data = new QMimeData();
    data->setText(text);
    m_clipboard->setMimeData(data, QClipboard::Clipboard);
}

} // namespace halvane
