// The server side of a D-Bus authentication handshake that goes wrong, on the connected
// socket whose number is the first argument. The second argument picks the fault:
//   ok-without-space  answers AUTH with "OK" and nothing after it
//   long-line         answers AUTH with a line of 4,095 bytes before its CR LF
//   longest-line      answers AUTH with "OK " and 4,091 more bytes (4,094 in all), then
//                     agrees to descriptor passing
//   silence           reads and never answers
//   close             closes the socket after the AUTH line (read in full, so the
//                     client sees an end of stream rather than a reset)
//   refuse-fds        accepts AUTH, answers NEGOTIATE_UNIX_FD with "ERROR"
// Ends when the client closes its end.

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int peer = -1;

bool readLine(std::string &line)
{
    line.clear();
    char byte;
    while (::read(peer, &byte, 1) == 1) {
        line.push_back(byte);
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
            line.resize(line.size() - 2);
            return true;
        }
    }
    return false;
}

void writeText(const std::string &text)
{
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t sent = ::send(peer, text.data() + written, text.size() - written,
                                    MSG_NOSIGNAL);
        if (sent <= 0)
            std::exit(1);
        written += size_t(sent);
    }
}

void drainUntilClosed()
{
    char buffer[256];
    while (::read(peer, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    peer = std::atoi(argv[1]);
    const std::string mode = argv[2];
    std::string line;

    if (mode == "silence") {
        drainUntilClosed();
        return 0;
    }
    char zero;
    if (::read(peer, &zero, 1) != 1)
        return 1;
    if (!readLine(line))
        return 1;
    if (mode == "close") {
        ::close(peer);
        return 0;
    }
    if (mode == "ok-without-space") {
        writeText("OK\r\n");
    } else if (mode == "long-line") {
        writeText("OK " + std::string(4092, 'x') + "\r\n");
    } else if (mode == "longest-line") {
        writeText("OK " + std::string(4091, 'x') + "\r\n");
        if (readLine(line) && line == "NEGOTIATE_UNIX_FD")
            writeText("AGREE_UNIX_FD\r\n");
    } else if (mode == "refuse-fds") {
        writeText("OK 0123456789abcdef\r\n");
        if (readLine(line))
            writeText("ERROR\r\n");
    }
    drainUntilClosed();
    return 0;
}
