#pragma once

#include "core/json/JsonValue.h"

namespace halvane {

// The tool tables the automation server lists: the core table (11), the agent table (11), and
// while destructive tools are allowed the destructive table (4) and the agent destructive
// table (1). Each entry holds "name", "description" and "inputSchema". The texts are the only
// documentation a client gets, so they state the limits the tools enforce. Built once, on
// first use (thread-safe), immutable afterwards.
namespace MCPToolCatalogue {

const JsonArray &toolDefinitions();
const JsonArray &destructiveToolDefinitions();
const JsonArray &agentToolDefinitions();
const JsonArray &agentDestructiveToolDefinitions();

// {"type": "string", "description": text}
JsonObject vmArgument(const QString &description);
// {"type": "integer", "minimum": 0, "description": text}
JsonObject pixel(const QString &description);
const JsonObject &usernameArgument();

} // namespace MCPToolCatalogue

} // namespace halvane
