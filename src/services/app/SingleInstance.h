#pragma once

#include "core/logging/Logger.h"

#include <QObject>
#include <QStringList>

#include <optional>

class QLocalServer;
class QLocalSocket;

namespace halvane {

// Keeps Halvane to one running instance per user. The first start listens on a local socket
// in the user's runtime folder; a later start (for example to open a halvane:// link) hands
// its arguments to it and ends. Only connections from the same user are served: the socket
// is made accessible to the user alone and each peer's user is checked on accept, and the
// second start checks the listener's user before sending anything.
//
// Lives on the GUI thread. start() blocks briefly (it runs before the event loop).
class SingleInstance final : public QObject
{
    Q_OBJECT

public:
    static inline const QString LogCategory = QStringLiteral("SingleInstance");
    static inline const QString SocketName = QStringLiteral("halvane-instance.socket");
    // How long a second start waits for the running instance's acknowledgement.
    static constexpr int acknowledgementTimeoutMs = 5000;
    // How long the running instance waits for a connected peer's message.
    static constexpr int peerTimeoutMs = 10000;

    enum class Role {
        primary,   // this process listens; argumentsReceived() reports later starts
        forwarded, // the arguments went to the running instance; this process should end
        failed,    // an instance runs but did not take the arguments (errorString()); end too,
                   // rather than run a second copy beside it
        standalone // no socket could be made or listened on (errorString()); run unguarded
    };

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // The socket's folder: Directories::privateRuntimeBase() for this process's
    // $XDG_RUNTIME_DIR and temporary folder. Nothing when neither can be used safely.
    static std::optional<QString> runtimeFolder(QString *error = nullptr);
    static std::optional<QString> socketPath(QString *error = nullptr);

    Role start(const QStringList &arguments);
    QString errorString() const { return m_error; }
    QString serverPath() const;

Q_SIGNALS:
    // A later start's arguments (without the program name), once per later start.
    void argumentsReceived(const QStringList &arguments);

private:
    bool forward(const QString &path, const QStringList &arguments, bool *noServer);
    bool listen(const QString &path);
    // Closes the listening socket file to everyone but this user.
    void restrictSocket(const QString &path);
    void acceptConnections();
    void serve(QLocalSocket *socket);

    QLocalServer *m_server = nullptr;
    QString m_error;
    Logger m_logger{LogCategory};
};

} // namespace halvane
