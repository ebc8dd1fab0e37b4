// The browser API's HTTP side: routes a request under /api/ (see
// docs/api.md), checks its cookie and CSRF token, reads its JSON body or
// streams its PUT body into the session, and answers in JSON or as an
// event stream. Installed as the web side's apiHandler by the daemon.
#pragma once

#include <string>

#include "web/ByteIO.h"
#include "web/HTTPRequest.h"

namespace vd::api {

// Serves one request (the web hooks' ApiHandler); runs in the
// connection's thread and returns when the response is sent.
void handleRequest(HTTPRequest& request, ByteSource& in, ByteSink& out, int fd);

// Sets webHooks().apiHandler and starts the thread that ends sessions whose
// browser went away. Called once by the daemon before it accepts
// connections.
void installBrowserApi();

// The value of cookie `name` in a Cookie header, "" when absent.
std::string cookieValue(const std::string& header, const std::string& name);
// Equal texts, compared in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace vd::api
