// A stand-in for the 3D render server that QEMU starts as its child: it holds one child
// process per guest GPU context.
//
//   render_server_peer
//
// FAKE_RENDER_CONTEXTS (default 0) is the number of context processes it starts. Each
// context, and the server itself, ends when its parent goes (so killing QEMU's stand-in ends
// the whole tree).

#include <QByteArray>

#include <csignal>
#include <cstdlib>

#include <sys/prctl.h>
#include <unistd.h>

int main()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int contexts = qEnvironmentVariableIntValue("FAKE_RENDER_CONTEXTS");
    for (int i = 0; i < contexts; ++i) {
        const pid_t server = ::getpid();
        if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != server)
                ::_exit(0);
            while (true)
                ::pause();
        }
    }
    while (true)
        ::pause();
}
