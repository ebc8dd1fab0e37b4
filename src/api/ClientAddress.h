// Where a browser's request really comes from. Pure functions of the
// request head, so that every odd header can be tested in a table.
//
// Behind a reverse proxy every browser reaches the station from the
// proxy's address. The proxy names the browser in X-Forwarded-For or
// Forwarded; since anyone may send those headers, they are believed only
// on a connection from an address of the `trustedProxies` setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/Address.h"
#include "web/HTTPRequest.h"

namespace vd::api {

// The value of every header line of that name, in order, joined by ","
// with the blanks the request reader put between its words removed (the
// values of the address headers hold no blanks of their own).
std::string joinedHeader(const HTTPRequest& rq, const char* name);

// The browser's address for a request that arrived from `peer`: the peer
// itself, unless it is one of `trusted`. From a trusted proxy it is the
// nearest address of the forwarding header that is no trusted proxy:
// read from the right, since each proxy appends the address it got the
// request from. X-Forwarded-For and the "for" of Forwarded are read; when
// both are sent and name different addresses, or the nearest entry is no
// address ("unknown", an obfuscated name), or neither is sent, the peer is
// the answer.
std::string clientAddress(const HTTPRequest& rq, const std::string& peer,
                          const std::vector<std::string>& trusted);

}  // namespace vd::api
