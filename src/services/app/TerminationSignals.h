#pragma once

#include <QObject>

class QSocketNotifier;

namespace halvane {

// Brings SIGTERM, SIGINT and SIGHUP (the session's or the service manager's request to end, a
// Ctrl+C in the terminal, a closed terminal) to the GUI thread as a Qt signal, so the
// application ends through its own quit path instead of at once. The handlers only write the
// signal's number into a pipe; a QSocketNotifier reads it on the event loop.
//
// One instance per process, on the GUI thread; it installs the handlers when made and puts
// the default dispositions back when destroyed.
class TerminationSignals final : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    // Whether the handlers are in place (false when the pipe could not be made).
    bool isWatching() const { return m_notifier != nullptr; }
    // "SIGTERM", "SIGINT", "SIGHUP" or "signal N".
    static QString name(int signalNumber);

Q_SIGNALS:
    // Once per signal received, in order.
    void received(int signalNumber);

private:
    void drain();

    int m_readEnd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace halvane
