/*
 * Turns SIGTERM, SIGINT and SIGHUP into a Qt signal using a self-pipe. The handler writes the
 * signal number as one byte into a non-blocking pipe. A socket notifier on the read end then calls
 * drain on the event loop, which emits received once per byte. The write end lives in a global
 * atomic because the handler has no way to reach the object.
 */
#include "services/app/TerminationSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace halvane {

namespace {

constexpr int terminationSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> terminationSignalWriteEnd{-1};

void onTerminationSignal(int number)
{
    // write can change errno, and the interrupted code may still be relying on its value.
    const int savedErrno = errno;
    const int fd = terminationSignalWriteEnd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe drops the byte: the reader is far behind and quitting already.
        (void)::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    int ends[2] = {-1, -1};
    // Non-blocking, so the handler never stalls and drain stops once the pipe is empty. If pipe2
    // fails, no handler is installed and isWatching stays false.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_readEnd = ends[0];
    terminationSignalWriteEnd.store(ends[1]);
    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);

    struct sigaction action {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by one of these signals restart instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int number : terminationSignalNumbers)
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // The default dispositions go back before the pipe is closed, so no handler writes to a closed
    // or reused descriptor.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int number : terminationSignalNumbers)
        ::sigaction(number, &action, nullptr);
    // exchange leaves -1 behind, so a handler that still runs late writes nothing.
    const int writeEnd = terminationSignalWriteEnd.exchange(-1);
    delete m_notifier;
    m_notifier = nullptr;
    if (writeEnd >= 0)
        ::close(writeEnd);
    if (m_readEnd >= 0)
        ::close(m_readEnd);
}

QString TerminationSignals::name(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

void TerminationSignals::drain()
{
    unsigned char buffer[64];
    while (true) {
        const ssize_t count = ::read(m_readEnd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0, or a failure such as EAGAIN on the empty non-blocking pipe, ends the
        // drain.
        if (count <= 0)
            return;
        for (ssize_t i = 0; i < count; ++i)
            Q_EMIT received(int(buffer[i]));
    }
}

} // namespace halvane
