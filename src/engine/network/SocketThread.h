#pragma once

#include <QThread>

#include <csignal>

#include <pthread.h>

namespace halvane {

// A thread with an event loop for sockets, with SIGPIPE blocked so that writing to a peer
// that has gone (send, sendfile, splice) fails with an error instead of ending the process.
class SocketThread final : public QThread
{
protected:
    void run() override
    {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        exec();
    }
};

} // namespace halvane
