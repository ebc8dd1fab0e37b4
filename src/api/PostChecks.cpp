/*
 * Judges a POST by its request head alone and keeps no state. The origin is settled first and the
 * media type second, so a foreign page with a wrong type gets 403, not 415. Both sides of an
 * origin comparison go through the same splitter, and text that cannot be split counts as a
 * mismatch.
 */
#include "api/PostChecks.h"

#include <strings.h>

#include <cctype>

#include "api/ClientAddress.h"

namespace vd::api {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* defaultPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return nullptr;
}

// host[:port] split, the host in lower case ("[::1]" keeps its brackets).
bool splitHostPort(const std::string& text, std::string* host, std::string* port) {
  if (text.empty()) return false;
  size_t colon;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // In "[::1]:80" close is 4 and colon 5; for a bare "[::1]" colon is npos, so the substr below
    // takes the whole text.
    colon = close + 1 < text.size() ? close + 1 : std::string::npos;
    if (colon != std::string::npos && text[colon] != ':') return false;
  } else {
    colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return false;
  }
  *host = lower(text.substr(0, colon));
  *port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host->empty()) return false;
  // "host:" is refused, so an empty port after success means that no colon was given.
  if (colon != std::string::npos &&
      (port->empty() || port->find_first_not_of("0123456789") != std::string::npos))
    return false;
  return true;
}

}  // namespace

bool sameOrigin(const std::string& origin, const std::string& host) {
  const size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = lower(origin.substr(0, sep));
  const char* def = defaultPort(scheme);
  if (!def) return false;
  std::string oHost, oPort, hHost, hPort;
  if (!splitHostPort(origin.substr(sep + 3), &oHost, &oPort) || !splitHostPort(host, &hHost, &hPort))
    return false;
  if (oPort.empty()) oPort = def;
  if (hPort.empty()) hPort = def;
  // Leading zeros of a port do not make another port.
  auto number = [](const std::string& p) {
    // Compared as text, so many digits cannot overflow: "0080" becomes "80", "000" becomes "0".
    const size_t nz = p.find_first_not_of('0');
    return nz == std::string::npos ? std::string("0") : p.substr(nz);
  };
  return oHost == hHost && number(oPort) == number(hPort);
}

std::optional<Refusal> postRefusal(const HTTPRequest& rq) {
  const std::string* site = rq.header("Sec-Fetch-Site");
  if (site) {
    // A repeated header joins to "same-origin,same-origin" and is refused.
    if (strcasecmp(joinedHeader(rq, "Sec-Fetch-Site").c_str(), "same-origin") != 0)
      return Refusal{403, "cross-origin request refused"};
  } else if (rq.header("Origin")) {
    const std::string* host = rq.header("Host");
    if (!host || !sameOrigin(joinedHeader(rq, "Origin"), joinedHeader(rq, "Host")))
      return Refusal{403, "cross-origin request refused"};
  }
  // A missing header gives an empty type, hence 415; parameters such as ";charset=utf-8" are cut
  // off.
  const std::string type = lower(joinedHeader(rq, "Content-Type"));
  const std::string media = type.substr(0, type.find(';'));
  if (media != "application/json")
    return Refusal{415, "a POST must have Content-Type: application/json"};
  return std::nullopt;
}

}  // namespace vd::api
