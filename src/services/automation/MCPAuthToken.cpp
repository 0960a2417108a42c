/*
 * Creates, checks and stores the single access token of the automation endpoint. makeToken draws
 * random bytes from the kernel, and matches compares without stopping at the first differing byte.
 * isAuthorized accepts the token either as the path segment after "/mcp/" or as a bearer header,
 * trying the path first. load and regenerate keep the token in a keychain store that the caller
 * passes in.
 */
#include "services/automation/MCPAuthToken.h"

#include "core/text/StrictUtf8.h"
#include "core/text/TextTrimming.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "services/storage/keychain/KeychainStoreProtocol.h"

#include <array>
#include <cerrno>

#include <sys/random.h>

namespace halvane::MCPAuthToken {

namespace {

const QString mcpBearerPrefix = QStringLiteral("bearer ");
const QString mcpPathPrefix = QStringLiteral("/mcp/");

} // namespace

QString makeToken()
{
    std::array<unsigned char, 16> bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked for or be interrupted, so the loop asks again
        // for the rest. Any other failure gives an empty token. The 16 bytes become 32 hex digits.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        filled += size_t(got);
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex());
}

bool matches(const QString &candidate, const QString &token)
{
    const QByteArray a = candidate.toUtf8();
    const QByteArray b = token.toUtf8();
    // Unequal lengths return at once, so timing shows only the length. Equal lengths always walk
    // every byte, OR-ing the XOR of each pair.
    if (b.isEmpty() || a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::optional<QString> bearerToken(const std::map<QString, QString> &headers)
{
    const auto found = headers.find(QStringLiteral("authorization"));
    if (found == headers.end())
        return std::nullopt;
    const QString &value = found->second;
    // At least one character must follow the seven-character prefix; "Bearer " alone gives
    // nothing.
    if (value.size() <= mcpBearerPrefix.size())
        return std::nullopt;
    if (value.left(mcpBearerPrefix.size()).toLower() != mcpBearerPrefix)
        return std::nullopt;
    const QString rest = trimSpacesAndTabs(value.mid(mcpBearerPrefix.size()));
    if (rest.isEmpty())
        return std::nullopt;
    return rest;
}

bool isAuthorized(const QString &path, const std::map<QString, QString> &headers,
                  const QString &token)
{
    if (token.isEmpty())
        return false;
    if (path.startsWith(mcpPathPrefix)) {
        // Everything after "/mcp/" is the candidate, so "/mcp/abc/x" compares "abc/x" with the
        // token.
        const QString candidate = path.mid(mcpPathPrefix.size());
        if (!candidate.isEmpty() && matches(candidate, token))
            return true;
    }
    // A stale token in the path does not stop a right bearer token.
    const std::optional<QString> bearer = bearerToken(headers);
    return bearer && matches(*bearer, token);
}

QString endpointURLString(int port, const QString &token)
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(port) + mcpPathPrefix + token;
}

QString load(KeychainStoreProtocol &store)
{
    const KeychainReadResult stored =
        store.readResult(KeychainHelper::McpService, KeychainHelper::McpTokenAccount);
    switch (stored.kind()) {
    case KeychainReadResult::Kind::found:
        // A found item that is not valid UTF-8, or is empty, is replaced by a fresh saved token.
        if (const std::optional<QString> text = decodeStrictUtf8(stored.data());
            text && !text->isEmpty())
            return *text;
        return regenerate(store);
    case KeychainReadResult::Kind::notFound:
        return regenerate(store);
    case KeychainReadResult::Kind::failed:
        break;
    }
    // The item may be readable again next launch: leave it and use a token for this run.
    return makeToken();
}

QString regenerate(KeychainStoreProtocol &store)
{
    const QString token = makeToken();
    // An empty token from a failed generator is not saved, so the stored item is not overwritten
    // with it.
    if (!token.isEmpty())
        store.save(KeychainHelper::McpService, KeychainHelper::McpTokenAccount, token.toUtf8());
    return token;
}

} // namespace halvane::MCPAuthToken
