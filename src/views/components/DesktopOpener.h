#pragma once

#include "core/logging/Logger.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QMessageBox;
class QProcess;

namespace halvane {

// Opens web addresses, files and folders with the desktop's default applications through
// xdg-open, and tells the user when that did not work: xdg-open exits with a failure (nothing
// set up to open it, a path that is gone) or is not installed. Qt's own opener starts xdg-open
// and forgets it, so such a failure went unseen. The message opens over the window the user
// acted in and names the address, which can be copied from it.
//
// xdg-open may wait for the application it started (a browser without a launcher of its own);
// it is left running and ends on its own. Lives on the GUI thread.
class DesktopOpener final : public QObject
{
    Q_OBJECT

public:
    static inline const QString DebianProgram = QStringLiteral("/usr/bin/xdg-open");
    static inline const QString LogCategory = QStringLiteral("DesktopOpener");

    // `program` is xdg-open's path.
    explicit DesktopOpener(QString program = DebianProgram, QObject *parent = nullptr);
    ~DesktopOpener() override;

    // The application's opener, made on first use and owned by the application object.
    static DesktopOpener &shared();

    // Starts opening `url`; returns at once.
    void open(const QUrl &url);

    // The failure message last shown, while it is open (tests).
    QMessageBox *failureMessage() const;

Q_SIGNALS:
    // xdg-open did not open `url`; sent after the message is shown.
    void failed(const QUrl &url);

private:
    void finished(QProcess *process, const QUrl &url, bool started, int exitCode);

    QString m_program;
    QPointer<QMessageBox> m_failureMessage;
    Logger m_logger{LogCategory};
};

} // namespace halvane
