// Which POSTs the browser API takes: JSON from a page of the station's own
// origin. A pure function of the request head, tested in a table.
#pragma once

#include <optional>
#include <string>

#include "web/HTTPRequest.h"

namespace vd::api {

// A refusal of a request before it is read.
struct Refusal {
  int status;
  std::string text;
};

// A POST to the API is taken only as JSON from a page of the station's
// own origin: 403 "cross-origin request refused" when the browser says it
// comes from elsewhere (Sec-Fetch-Site other than same-origin; without
// that header an Origin whose scheme, host and port differ from the Host
// the request was sent to, or the opaque origin "null"); 415 "a POST must
// have Content-Type: application/json" otherwise. A request without either
// header (a program, not a browser) passes the origin check.
std::optional<Refusal> postRefusal(const HTTPRequest& rq);

// True when `origin` (scheme://host[:port]) names the `host` header's
// host and port, a port left out counting as the scheme's default.
bool sameOrigin(const std::string& origin, const std::string& host);

}  // namespace vd::api
