/*
 * Carries files between the host and a guest for the upload_file and download_file tools, and
 * sends each agent tool name to its handler. Both transfers do the same steps in order: resolve
 * the VM, work out the guest path, and read an optional username and a timeout. Each then waits
 * for a running guest before handing the bytes to the guest channel router, which reports the
 * channel it used. A router failure is kept as an exception_ptr and passed to rethrowGuestFailure
 * after the catch, so a stopped or suspended VM gets a message about its state instead of a raw
 * connection error. Both directions share one 16 MiB cap.
 */
#include "services/automation/MCPRequestHandler.h"

#include "models/VMRecord.h"
#include "services/automation/MCPToolError.h"
#include "services/guest/GuestTextEncoding.h"

namespace halvane {

namespace {

// The largest file either transfer moves, in bytes.
constexpr qint64 guestFileTransferLimit = 16'777'216;

// Yields nullopt when the key is absent and otherwise whatever the value's toString gives, so
// callers can tell an omitted argument from an empty string.
std::optional<QString> guestFileString(const JsonObject &arguments, const char *key)
{
    const auto found = arguments.find(QString::fromLatin1(key));
    return found != arguments.end() ? found->second.toString() : std::nullopt;
}

// Standard Base64 with everything outside its alphabet (line breaks, blanks) passed over; what
// remains must be whole, padded groups.
std::optional<QByteArray> guestFileBase64(const QString &text)
{
    // Keeps only alphabet characters, so "QUJD\nRA==" becomes "QUJDRA==", two groups of four that
    // decode to "ABCD". "QUJDR" keeps five characters and fails the group check below.
    QByteArray alphabet;
    alphabet.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/'
            || u == '=')
            alphabet.append(char(u));
    }
    // A leftover partial group is refused here and never reaches the decoder.
    if (alphabet.size() % 4 != 0)
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(alphabet, QByteArray::Base64Encoding
                                                                | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace

// Returns nullopt for any name not listed here. Otherwise it returns the handler's JSON object
// wrapped as a value; the arguments are moved into that handler.
Task<std::optional<JsonValue>> MCPRequestHandler::performAgentTool(QString name, JsonObject arguments)
{
    if (name == QLatin1String("upload_file")) {
        JsonObject result = co_await uploadFile(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("download_file")) {
        JsonObject result = co_await downloadFile(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("send_keys")) {
        JsonObject result = co_await sendKeys(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("mouse_click") || name == QLatin1String("mouse_move")
        || name == QLatin1String("mouse_drag") || name == QLatin1String("scroll")) {
        JsonObject result = co_await pointerTool(name, std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("wait_for_vm")) {
        JsonObject result = co_await waitForVM(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("get_task_output")) {
        JsonObject result = co_await taskOutput(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    if (name == QLatin1String("cancel_task")) {
        JsonObject result = co_await cancelTask(std::move(arguments));
        co_return JsonValue(std::move(result));
    }
    co_return std::nullopt;
}

Task<JsonObject> MCPRequestHandler::uploadFile(JsonObject arguments)
{
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    const QString path = remotePath(arguments, *vm);
    const std::optional<QString> base64 = guestFileString(arguments, "content_base64");
    const std::optional<QString> text = guestFileString(arguments, "content");
    // True when both are present or both are absent, so this refuses an empty argument object as
    // well as a call that sends both fields.
    if (base64.has_value() == text.has_value())
        throw MCPToolError(
            QStringLiteral("Pass exactly one of content (text, written as UTF-8) or content_base64 (binary)."));
    QByteArray data;
    if (base64) {
        std::optional<QByteArray> decoded = guestFileBase64(*base64);
        if (!decoded)
            throw MCPToolError(QStringLiteral("content_base64 is not valid base64."));
        data = std::move(*decoded);
    } else {
        data = text->toUtf8();
    }
    // Checked before the guest is touched, so an oversized payload fails at once even when the VM
    // is stopped or still starting.
    if (data.size() > guestFileTransferLimit)
        throw MCPToolError(QStringLiteral("The file is ") + QString::number(data.size())
                           + QStringLiteral(" bytes; upload_file takes at most ")
                           + QString::number(guestFileTransferLimit)
                           + QStringLiteral(" bytes. For larger files use a shared folder, or download them "
                                            "inside the guest with exec_shell."));
    const std::optional<QString> username = guestFileString(arguments, "username");
    const double timeout = transferTimeout(arguments);
    // Taken now because data is moved into the router call below.
    const qint64 size = data.size();
    co_await requireRunningGuest(vm, GuestRoad::upload, timeout);
    // Needs a starting value only because the assignment happens inside try. On failure
    // rethrowGuestFailure always throws, so the return never sees this default.
    GuestChannelKind channel = GuestChannelKind::vsock;
    std::exception_ptr failure;
    // co_await may not appear inside a catch handler, so the exception is stored and examined
    // after the block.
    try {
        channel = co_await m_deps.guestChannelRouter->upload(vm, std::move(data), path, username, timeout,
                                                             sshEndpointProvider(vm));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await rethrowGuestFailure(failure, vm, GuestRoad::upload);
    co_return JsonObject{{QStringLiteral("status"), QStringLiteral("uploaded")},
                         {QStringLiteral("vm"), vm->name()},
                         {QStringLiteral("path"), path},
                         {QStringLiteral("sizeBytes"), size},
                         {QStringLiteral("channel"), rawValue(channel)}};
}

Task<JsonObject> MCPRequestHandler::downloadFile(JsonObject arguments)
{
    std::shared_ptr<VMRecord> vm = co_await resolveVM(arguments);
    const QString path = remotePath(arguments, *vm);
    const std::optional<QString> username = guestFileString(arguments, "username");
    const double timeout = transferTimeout(arguments);
    co_await requireRunningGuest(vm, GuestRoad::download, timeout);
    GuestChannelRouting::Download download;
    std::exception_ptr failure;
    try {
        // The transfer limit is handed to the router with the request; the returned data is not
        // measured against it here.
        download = co_await m_deps.guestChannelRouter->download(vm, path, guestFileTransferLimit, username, timeout,
                                                                sshEndpointProvider(vm));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await rethrowGuestFailure(failure, vm, GuestRoad::download);
    JsonObject result{{QStringLiteral("vm"), vm->name()},
                      {QStringLiteral("path"), path},
                      {QStringLiteral("sizeBytes"), qint64(download.data.size())},
                      {QStringLiteral("channel"), rawValue(download.channel)}};
    const auto asText = arguments.find(QStringLiteral("as_text"));
    // Only a boolean true selects text; a missing key or false falls back to base64.
    if (asText != arguments.end() && asText->second.toBool() == true) {
        // Any bytes the strict decoder rejects end the call with an error that names the path,
        // instead of returning altered text.
        const std::optional<QString> content =
            GuestTextEncoding::decodeStrictly(download.data, QStringLiteral("UTF-8"));
        if (!content)
            throw MCPToolError(path
                               + QStringLiteral(" is not UTF-8 text. Call download_file again without as_text "
                                                "to get it as base64."));
        result[QStringLiteral("content")] = *content;
    } else {
        // Base64 output is plain ASCII, so the Latin-1 conversion keeps every character as it is.
        result[QStringLiteral("contentBase64")] = QString::fromLatin1(download.data.toBase64());
    }
    co_return result;
}

} // namespace halvane
