#pragma once

#include "core/async/Task.h"
#include "services/automation/HTTPRequestParser.h"

namespace halvane {

// The automation server's one-operation view of its request handler. handle() runs on the GUI
// thread, never throws and always ends in one response.
class MCPRequestHandlerProtocol
{
public:
    virtual ~MCPRequestHandlerProtocol() = default;
    virtual Task<MCPHTTPResponse> handle(HTTPRequest request) = 0;
};

} // namespace halvane
