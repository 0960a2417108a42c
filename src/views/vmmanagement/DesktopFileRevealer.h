#pragma once

#include "viewmodels/SidebarDesktopServices.h"

#include <QDBusConnection>
#include <QObject>
#include <QUrl>

#include <functional>

class QClipboard;

namespace halvane {

// Reveals a path in the desktop's file manager: org.freedesktop.FileManager1.ShowItems on the
// session bus selects it in a file manager window. When no file manager answers there, the
// folder that holds the path is opened instead. The path travels as a file URI, never through
// a shell. GUI thread only.
class DesktopFileRevealer final : public QObject, public FileRevealing
{
    Q_OBJECT

public:
    static inline const QString ServiceName = QStringLiteral("org.freedesktop.FileManager1");
    static inline const QString ObjectPath = QStringLiteral("/org/freedesktop/FileManager1");
    static inline const QString InterfaceName = QStringLiteral("org.freedesktop.FileManager1");

    using OpenFolder = std::function<void(const QUrl &folder)>;

    // `openFolder` replaces DesktopOpener::shared() for the fallback.
    explicit DesktopFileRevealer(QDBusConnection connection = QDBusConnection::sessionBus(),
                                 OpenFolder openFolder = {}, QObject *parent = nullptr);

    void reveal(const QString &path) override;

Q_SIGNALS:
    // The request was handed to a file manager (true) or the folder was opened (false).
    void revealed(bool byFileManager);

private:
    void openContainingFolder(const QString &path);

    QDBusConnection m_connection;
    OpenFolder m_openFolder;
};

// The desktop clipboard: the text replaces everything it held, as plain text.
class DesktopClipboard final : public PlainTextClipboard
{
public:
    // `clipboard` must outlive this object.
    explicit DesktopClipboard(QClipboard *clipboard) : m_clipboard(clipboard) {}
    void replaceWithPlainText(const QString &text) override;

private:
    QClipboard *m_clipboard;
};

} // namespace halvane
