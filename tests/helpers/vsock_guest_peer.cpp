// Plays the guest side of one virtio socket port: listens on the Unix socket path given as
// the only argument, prints "ready" once listening, answers every line of the first
// connection with "pong:<line>", and exits 0 when that connection ends (the host closed it or
// the machine stopped). Exits 2 on a usage or socket error.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof(address.sun_path))
        return 2;
    std::strcpy(address.sun_path, argv[1]);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 4) != 0)
        return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0)
        return 2;
    std::string line;
    char byte;
    while (::read(connection, &byte, 1) == 1) {
        if (byte != '\n') {
            line += byte;
            continue;
        }
        const std::string answer = "pong:" + line + "\n";
        if (::write(connection, answer.data(), answer.size()) != ssize_t(answer.size()))
            return 2;
        line.clear();
    }
    ::close(connection);
    ::close(listener);
    ::unlink(argv[1]);
    return 0;
}
