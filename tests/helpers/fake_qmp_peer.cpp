// A QMP server for tests, for what a real QEMU cannot be made to send.
//
//   fake_qmp_peer <socket path>
//
// Listens at the path (replacing a stale file), prints "ready" on standard output once it
// listens, and serves one client after another until it is killed. Every client first gets a
// greeting (version 7.2.0). Each command line is answered by the mode's rule; the default
// answer carries what the peer saw:
//   {"return": {"command": NAME, "id-seen": ID, "arguments": ARGS}, "id": ID}
// ("id-seen" and "id" are left out when the command had no id, "arguments" when it had none).
//
// FAKE_QMP_MODE picks the behaviour (default "echo"):
//   echo        every command gets the default answer
//   silent      nothing is ever answered (commands are read and dropped)
//   no-desc     qmp_capabilities as echo; every other command gets an error without "desc"
//   odd-ids     before each default answer: a reply with an id never issued, one with a
//               numeric id and one without an id
//   garbage     before each default answer: a line that is no JSON, a JSON array and an
//               object of no QMP shape
//   event-first qmp_capabilities is preceded by an event "RESUME"; then as echo
//   overlong    qmp_capabilities as echo; the next command gets 17 MiB without a line feed
//
// Commands every mode answers the same way (after qmp_capabilities):
//   x-hold      never answered
//   x-signals   {"return": {"sigterm": N}}: how many SIGTERMs arrived
//   x-event     sends the event named by the argument "name", then the default answer
//   x-hangup    the peer closes this client's connection without answering
//
// FAKE_QMP_SCRIPT, when set, is a JSON object that maps a command name to what the peer does
// when that command arrives (in every mode but silent), in this order:
//   "events": [{"event": NAME, "data": {...}}, ...]   sent first
//   "stderr": TEXT   written to standard error with a line feed
//   "exit": N        the peer exits with status N without answering
//   "error": TEXT    answered with an error whose "desc" is TEXT (else the default answer)
//   "after": [...]   events sent after the default answer (as QEMU sends those that follow
//                    from the command's effect)
//   "return": VALUE  answered with {"return": VALUE}
// A text "$COMMAND.ARG" anywhere in a VALUE or an event stands for the argument ARG of the
// last COMMAND received (the command being answered included).
// FAKE_QMP_LOG, when set, names a file to which the peer appends each command's name and a
// line feed as it arrives.
// RENDER_SERVER_EXEC_PATH, when set, is started as a child of the peer before it listens,
// as QEMU starts its render server.
//
// FAKE_QMP_SIGTERM picks what SIGTERM does (default "exit"):
//   exit        exit with status 0
//   ignore      count it and go on
//   exec        replace the program with "/bin/sleep 60" (a new process name, same id)
//
// To add a mode, add a name to the Mode list and a branch in answer().

#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;

namespace {

enum class Mode { echo, silent, noDesc, oddIds, garbage, eventFirst, overlong };

volatile sig_atomic_t sigtermCount = 0;

void countSigterm(int)
{
    sigtermCount = sigtermCount + 1;
}

void exitOnSigterm(int)
{
    _exit(0);
}

void execOnSigterm(int)
{
    char *const arguments[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
    ::execv("/bin/sleep", arguments);
    _exit(127);
}

Mode modeFromEnvironment()
{
    const QByteArray name = qgetenv("FAKE_QMP_MODE");
    if (name.isEmpty() || name == "echo")
        return Mode::echo;
    if (name == "silent")
        return Mode::silent;
    if (name == "no-desc")
        return Mode::noDesc;
    if (name == "odd-ids")
        return Mode::oddIds;
    if (name == "garbage")
        return Mode::garbage;
    if (name == "event-first")
        return Mode::eventFirst;
    if (name == "overlong")
        return Mode::overlong;
    std::fprintf(stderr, "fake_qmp_peer: unknown mode %s\n", name.constData());
    std::exit(2);
}

bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done),
                                 MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool sendJson(int fd, const JsonValue &value)
{
    return sendAll(fd, writeJson(value, JsonFormat::Compact) + "\r\n");
}

JsonValue event(const QString &name)
{
    return JsonObject{{QStringLiteral("event"), name},
                      {QStringLiteral("data"), JsonObject{}},
                      {QStringLiteral("timestamp"),
                       JsonObject{{QStringLiteral("seconds"), 1}, {QStringLiteral("microseconds"), 2}}}};
}

JsonValue defaultAnswer(const JsonObject &command)
{
    JsonObject payload;
    JsonObject reply;
    if (const auto it = command.find(QStringLiteral("execute")); it != command.end())
        payload.emplace(QStringLiteral("command"), it->second);
    if (const auto it = command.find(QStringLiteral("arguments")); it != command.end())
        payload.emplace(QStringLiteral("arguments"), it->second);
    if (const auto it = command.find(QStringLiteral("id")); it != command.end()) {
        payload.emplace(QStringLiteral("id-seen"), it->second);
        reply.emplace(QStringLiteral("id"), it->second);
    }
    reply.emplace(QStringLiteral("return"), payload);
    return reply;
}

JsonValue withId(JsonObject reply, const JsonObject &command)
{
    if (const auto it = command.find(QStringLiteral("id")); it != command.end())
        reply.emplace(QStringLiteral("id"), it->second);
    return reply;
}

enum class Next { keepGoing, hangUp };

const JsonObject &script()
{
    static const JsonObject parsed = [] {
        const QByteArray text = qgetenv("FAKE_QMP_SCRIPT");
        if (text.isEmpty())
            return JsonObject{};
        try {
            const JsonValue value = parseJson(text);
            if (const JsonObject *object = value.object())
                return *object;
        } catch (const JsonParseError &) {
        }
        std::fprintf(stderr, "fake_qmp_peer: FAKE_QMP_SCRIPT is no JSON object\n");
        std::exit(2);
    }();
    return parsed;
}

void logCommand(const QString &name)
{
    const QByteArray path = qgetenv("FAKE_QMP_LOG");
    if (path.isEmpty())
        return;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const QByteArray line = name.toUtf8() + '\n';
    (void)!::write(fd, line.constData(), size_t(line.size()));
    ::close(fd);
}

// The arguments of the last command of each name.
std::map<QString, JsonObject> &lastArguments()
{
    static std::map<QString, JsonObject> seen;
    return seen;
}

JsonValue substituted(const JsonValue &value)
{
    if (const JsonObject *object = value.object()) {
        JsonObject result;
        for (const auto &[key, member] : *object)
            result.emplace(key, substituted(member));
        return result;
    }
    if (const JsonArray *array = value.array()) {
        JsonArray result;
        for (const JsonValue &element : *array)
            result.push_back(substituted(element));
        return result;
    }
    const QString text = value.toString().value_or(QString());
    if (!text.startsWith(QLatin1Char('$')) || !text.contains(QLatin1Char('.')))
        return value;
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    const auto command = lastArguments().find(text.mid(1, dot - 1));
    if (command == lastArguments().end())
        return JsonValue();
    const auto argument = command->second.find(text.mid(dot + 1));
    return argument == command->second.end() ? JsonValue() : argument->second;
}

// Runs the scripted steps of `name`; true when the command has been answered.
bool runScript(int fd, const QString &name, const JsonObject &command)
{
    const auto entry = script().find(name);
    if (entry == script().end())
        return false;
    const JsonValue &steps = entry->second;
    const auto sendEvents = [fd](const JsonValue *events) {
        if (!events || !events->array())
            return;
        for (const JsonValue &event : *events->array()) {
            const JsonValue resolved = substituted(event);
            JsonObject withTime = resolved.object() ? *resolved.object() : JsonObject{};
            withTime.emplace(QStringLiteral("timestamp"),
                             JsonObject{{QStringLiteral("seconds"), 1},
                                        {QStringLiteral("microseconds"), 2}});
            sendJson(fd, withTime);
        }
    };
    sendEvents(steps.find(QStringLiteral("events")));
    if (const JsonValue *text = steps.find(QStringLiteral("stderr"))) {
        const QByteArray line = text->toString().value_or(QString()).toUtf8() + '\n';
        (void)!::write(STDERR_FILENO, line.constData(), size_t(line.size()));
    }
    if (const JsonValue *status = steps.find(QStringLiteral("exit")))
        ::_exit(int(status->toInt64().value_or(1)));
    if (const JsonValue *error = steps.find(QStringLiteral("error"))) {
        sendJson(fd, withId(JsonObject{{QStringLiteral("error"),
                                        JsonObject{{QStringLiteral("class"), "GenericError"},
                                                   {QStringLiteral("desc"), *error}}}},
                            command));
        return true;
    }
    if (const JsonValue *value = steps.find(QStringLiteral("return"))) {
        sendJson(fd, withId(JsonObject{{QStringLiteral("return"), substituted(*value)}}, command));
        return true;
    }
    if (const JsonValue *after = steps.find(QStringLiteral("after"))) {
        sendJson(fd, defaultAnswer(command));
        sendEvents(after);
        return true;
    }
    return false;
}

Next answer(int fd, Mode mode, const QByteArray &line)
{
    JsonValue parsed;
    try {
        parsed = parseJson(line);
    } catch (const JsonParseError &) {
        return Next::keepGoing;
    }
    const JsonObject *command = parsed.object();
    if (!command)
        return Next::keepGoing;
    const QString name = parsed.find(QStringLiteral("execute"))
                             ? parsed.find(QStringLiteral("execute"))->toString().value_or(QString())
                             : QString();
    if (mode == Mode::silent)
        return Next::keepGoing;
    logCommand(name);
    if (const JsonValue *arguments = parsed.find(QStringLiteral("arguments")); arguments && arguments->object())
        lastArguments()[name] = *arguments->object();
    if (runScript(fd, name, *command))
        return Next::keepGoing;

    if (name == QLatin1String("qmp_capabilities")) {
        if (mode == Mode::eventFirst)
            sendJson(fd, event(QStringLiteral("RESUME")));
        sendJson(fd, defaultAnswer(*command));
        return Next::keepGoing;
    }
    if (name == QLatin1String("x-hold"))
        return Next::keepGoing;
    if (name == QLatin1String("x-hangup"))
        return Next::hangUp;
    if (name == QLatin1String("x-signals")) {
        sendJson(fd, withId(JsonObject{{QStringLiteral("return"),
                                        JsonObject{{QStringLiteral("sigterm"), int(sigtermCount)}}}},
                            *command));
        return Next::keepGoing;
    }
    if (name == QLatin1String("x-event")) {
        const JsonValue *arguments = parsed.find(QStringLiteral("arguments"));
        const JsonValue *eventName = arguments ? arguments->find(QStringLiteral("name")) : nullptr;
        sendJson(fd, event(eventName ? eventName->toString().value_or(QString()) : QString()));
    }

    switch (mode) {
    case Mode::noDesc:
        sendJson(fd, withId(JsonObject{{QStringLiteral("error"),
                                        JsonObject{{QStringLiteral("class"), "GenericError"}}}},
                            *command));
        return Next::keepGoing;
    case Mode::oddIds:
        sendJson(fd, JsonObject{{QStringLiteral("return"), JsonObject{{QStringLiteral("stray"), 1}}},
                                {QStringLiteral("id"), "halvane-999"}});
        sendJson(fd, JsonObject{{QStringLiteral("return"), JsonObject{{QStringLiteral("stray"), 2}}},
                                {QStringLiteral("id"), 2}});
        sendJson(fd, JsonObject{{QStringLiteral("return"), JsonObject{{QStringLiteral("stray"), 3}}}});
        break;
    case Mode::garbage:
        sendAll(fd, "this is not json\r\n[1,2]\r\n{\"neither\": true}\r\n");
        break;
    case Mode::overlong: {
        const QByteArray chunk(1024 * 1024, 'x');
        for (int i = 0; i < 17; ++i) {
            if (!sendAll(fd, chunk))
                return Next::hangUp;
        }
        return Next::keepGoing;
    }
    default:
        break;
    }
    sendJson(fd, defaultAnswer(*command));
    return Next::keepGoing;
}

void serve(int client, Mode mode)
{
    sendJson(client,
             JsonObject{{QStringLiteral("QMP"),
                         JsonObject{{QStringLiteral("version"),
                                     JsonObject{{QStringLiteral("qemu"),
                                                 JsonObject{{QStringLiteral("major"), 7},
                                                            {QStringLiteral("minor"), 2},
                                                            {QStringLiteral("micro"), 0}}}}},
                                    {QStringLiteral("capabilities"), JsonArray{}}}}});
    QByteArray buffer;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        buffer.append(chunk, n);
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            if (answer(client, mode, line) == Next::hangUp)
                return;
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_qmp_peer <socket path>\n");
        return 2;
    }
    const Mode mode = modeFromEnvironment();
    const QByteArray sigterm = qgetenv("FAKE_QMP_SIGTERM");
    struct sigaction action{};
    action.sa_handler = sigterm == "ignore" ? countSigterm
                        : sigterm == "exec" ? execOnSigterm
                                            : exitOnSigterm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    (void)script();
    if (const QByteArray renderServer = qgetenv("RENDER_SERVER_EXEC_PATH"); !renderServer.isEmpty()) {
        const pid_t parent = ::getpid();
        if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            char *const arguments[] = {const_cast<char *>(renderServer.constData()), nullptr};
            ::execv(renderServer.constData(), arguments);
            ::_exit(127);
        }
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(argv[1]);
    if (length >= sizeof address.sun_path) {
        std::fprintf(stderr, "fake_qmp_peer: socket path too long\n");
        return 2;
    }
    std::memcpy(address.sun_path, argv[1], length);
    ::unlink(argv[1]);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 4) != 0) {
        std::fprintf(stderr, "fake_qmp_peer: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        serve(client, mode);
        ::close(client);
    }
}
