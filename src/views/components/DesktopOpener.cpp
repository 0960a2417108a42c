/*
 * Runs xdg-open, or the program given, as a child QProcess for each URL, and on failure logs it
 * and shows a warning box. open starts a process whose two signals both lead into finished.
 * finished disconnects the process and schedules its deletion, then returns quietly on exit status
 * 0; otherwise it picks a reason by the exit status, shows a plain-text message and emits failed.
 * Processes are children of the opener, which is how the destructor finds the ones still running.
 */
#include "views/components/DesktopOpener.h"

#include "views/components/WindowPlacement.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>

namespace halvane {

namespace {

// xdg-open's exit statuses (xdg-open(1)).
constexpr int xdgOpenMissingFile = 2;
constexpr int xdgOpenNoMethod = 3;

QString desktopOpenerText(const char *text)
{
    return QCoreApplication::translate("DesktopOpener", text);
}

// Anything that is not a file URL counts as a web address, whatever its scheme.
bool desktopOpenerIsWeb(const QUrl &url)
{
    return !url.isLocalFile();
}

// The argument xdg-open is given, and the text the user is shown: a path or an address.
QString desktopOpenerShown(const QUrl &url)
{
    // Percent-encoded, so the address shown is exactly the one xdg-open received.
    return url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
}

} // namespace

DesktopOpener::DesktopOpener(QString program, QObject *parent) : QObject(parent), m_program(std::move(program)) {}

DesktopOpener::~DesktopOpener()
{
    // Only xdg-open itself ends here: an application it started and waits for lives on.
    for (QProcess *process : findChildren<QProcess *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Disconnecting first keeps the kill from running finished and opening a message box while
        // the opener is being destroyed.
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            // Waits at most 500 ms for each process.
            process->waitForFinished(500);
        }
    }
}

DesktopOpener &DesktopOpener::shared()
{
    // If the application object has deleted the opener, the QPointer is null and the next call
    // makes a new one.
    static QPointer<DesktopOpener> opener;
    if (!opener)
        opener = new DesktopOpener(DebianProgram, QCoreApplication::instance());
    return *opener;
}

void DesktopOpener::open(const QUrl &url)
{
    auto *process = new QProcess(this);
    // The application xdg-open starts inherits these; it must not write into pipes that close
    // when Halvane quits.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setProgram(m_program);
    process->setArguments({desktopOpenerShown(url)});
    connect(process, &QProcess::errorOccurred, this, [this, process, url](QProcess::ProcessError error) {
        // Only a failure to start is handled here; a crash arrives through finished instead.
        if (error == QProcess::FailedToStart)
            finished(process, url, false, -1);
    });
    connect(process, &QProcess::finished, this, [this, process, url](int exitCode, QProcess::ExitStatus status) {
        // A crash is passed on as exit code -1, which gets the generic reason.
        finished(process, url, true, status == QProcess::NormalExit ? exitCode : -1);
    });
    process->start();
}

void DesktopOpener::finished(QProcess *process, const QUrl &url, bool started, int exitCode)
{
    // Disconnecting here means finished runs at most once for each process, whichever signals
    // follow.
    process->disconnect(this);
    process->deleteLater();
    // Success is silent: no log and no message.
    if (started && exitCode == 0)
        return;
    const QString shown = desktopOpenerShown(url);
    const bool web = desktopOpenerIsWeb(url);
    m_logger.warning(started ? QStringLiteral("xdg-open could not open %1 (exit status %2)").arg(shown).arg(exitCode)
                             : QStringLiteral("%1 could not be started to open %2").arg(m_program, shown));

    QString reason;
    if (!started) {
        reason = desktopOpenerText("Halvane opens files and links with xdg-open, which is not installed. Install "
                                   "the xdg-utils package, then try again.");
    } else if (exitCode == xdgOpenMissingFile) {
        reason = desktopOpenerText("It does not exist any more.");
    } else if (exitCode == xdgOpenNoMethod) {
        reason = web ? desktopOpenerText("No web browser is set up to open links on this desktop. Install one, or "
                                         "choose a default one in the desktop's settings, then try again.")
                     : desktopOpenerText("No application is set up to open it on this desktop. Install a file "
                                         "manager, or choose a default one in the desktop's settings, then try "
                                         "again.");
    } else {
        reason = desktopOpenerText("The application set up to open it on this desktop reported an error.");
    }
    const QString where = web ? desktopOpenerText("The address is: %1").arg(shown)
                              : desktopOpenerText("It is at: %1").arg(shown);
    const QString title = web ? desktopOpenerText("The link could not be opened.")
                              : desktopOpenerText("\u201C%1\u201D could not be opened.")
                                    .arg(QFileInfo(shown).fileName().isEmpty() ? shown : QFileInfo(shown).fileName());

    auto *box = new QMessageBox(WindowPlacement::dialogParent());
    box->setObjectName(QStringLiteral("openFailedAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    // Modal to its window when there is one, otherwise to the whole application.
    box->setWindowModality(box->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(reason + QStringLiteral("\n\n") + where);
    // The address can be copied to open it by hand.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
    // The QPointer goes null once the box is closed, since it deletes itself on close.
    m_failureMessage = box;
    // open() returns at once, so receivers of the signal find the box already there.
    Q_EMIT failed(url);
}

QMessageBox *DesktopOpener::failureMessage() const
{
    return m_failureMessage.data();
}

} // namespace halvane
