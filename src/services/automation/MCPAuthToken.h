#pragma once

#include <QString>

#include <map>
#include <optional>

namespace halvane {

class KeychainStoreProtocol;

// The automation endpoint's access token: 32 lower-case hexadecimal digits of 16 random bytes,
// kept in the keychain (service "com.pellmoor.halvane.mcp", account "endpointToken") and in
// memory only. It travels as the last path segment after "/mcp/" or as a bearer token. An
// empty token authorizes nothing. Nothing here logs the token. Stateless; any thread.
namespace MCPAuthToken {

// A new token from getrandom(2), or an empty text when the kernel's generator fails (an empty
// token authorizes nothing, which is safer than a guessable one).
QString makeToken();

// Constant time for a given length; false for an empty token.
bool matches(const QString &candidate, const QString &token);

// The token after "bearer " (any letter case, exactly one space) in "authorization", trimmed
// of spaces and tabs, or nothing.
std::optional<QString> bearerToken(const std::map<QString, QString> &headers);

bool isAuthorized(const QString &path, const std::map<QString, QString> &headers,
                  const QString &token);

// "http://127.0.0.1:<port>/mcp/<token>".
QString endpointURLString(int port, const QString &token);

// The stored token; a missing, empty or undecodable item is replaced by a new saved one; a
// failed keychain read gives a fresh token for this run without touching the item.
QString load(KeychainStoreProtocol &store);

// A new token saved over the keychain item (a failed save is not reported).
QString regenerate(KeychainStoreProtocol &store);

} // namespace MCPAuthToken

} // namespace halvane
