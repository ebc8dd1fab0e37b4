#include "api/ClientAddress.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace vd::api {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// One node of a forwarding header: "1.2.3.4", "1.2.3.4:5678", "::1",
// "[::1]" or "[::1]:5678" (quotes already gone).
std::optional<std::string> nodeAddress(std::string node) {
  if (!node.empty() && node[0] == '[') {
    const size_t close = node.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string rest = node.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                          rest.find_first_not_of("0123456789", 1) != std::string::npos))
      return std::nullopt;
    node = node.substr(1, close - 1);
    if (node.find(':') == std::string::npos) return std::nullopt;  // IPv4 goes unbracketed
    return canonicalAddress(node);
  }
  // One ":" is an IPv4 address with a port; more are an IPv6 address.
  const size_t colon = node.find(':');
  if (colon != std::string::npos && node.find(':', colon + 1) == std::string::npos) {
    const std::string port = node.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    node = node.substr(0, colon);
    if (node.find('.') == std::string::npos) return std::nullopt;
  }
  return canonicalAddress(node);
}

bool isTrusted(const std::string& address, const std::vector<std::string>& trusted) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

// The nearest untrusted node, read from the right; nullopt when the walk
// meets something that is no address first, or every node is trusted.
std::optional<std::string> nearestUntrusted(const std::vector<std::string>& nodes,
                                            const std::vector<std::string>& trusted) {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    std::optional<std::string> a = nodeAddress(*it);
    if (!a) return std::nullopt;
    if (!isTrusted(*a, trusted)) return a;
  }
  return std::nullopt;
}

std::vector<std::string> xForwardedForNodes(const std::string& value) {
  std::vector<std::string> nodes;
  for (const std::string& n : split(value, ',')) nodes.push_back(trim(n));
  return nodes;
}

// The "for" values of a Forwarded header (RFC 7239): elements separated by
// ",", pairs by ";", a value possibly in double quotes. An element
// without "for" gives an empty node, which stops the walk.
std::vector<std::string> forwardedNodes(const std::string& value) {
  std::vector<std::string> nodes;
  for (const std::string& element : split(value, ',')) {
    std::string node;
    for (const std::string& pair : split(element, ';')) {
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || lower(trim(pair.substr(0, eq))) != "for") continue;
      node = trim(pair.substr(eq + 1));
      if (node.size() >= 2 && node.front() == '"' && node.back() == '"')
        node = node.substr(1, node.size() - 2);
    }
    nodes.push_back(node);
  }
  return nodes;
}

}  // namespace

std::string joinedHeader(const HTTPRequest& rq, const char* name) {
  std::string out;
  bool first = true;
  for (const auto& [n, v] : rq.headers) {
    if (strcasecmp(n.c_str(), name) != 0) continue;
    if (!first) out += ',';
    first = false;
    for (char c : v)
      if (c != ' ') out += c;
  }
  return out;
}

std::string clientAddress(const HTTPRequest& rq, const std::string& peer,
                          const std::vector<std::string>& trusted) {
  const std::string self = canonicalAddress(peer).value_or(peer);
  if (trusted.empty() || !isTrusted(self, trusted)) return peer;
  const bool hasXff = rq.header("X-Forwarded-For") != nullptr;
  const bool hasForwarded = rq.header("Forwarded") != nullptr;
  std::optional<std::string> fromXff, fromForwarded;
  if (hasXff) fromXff = nearestUntrusted(xForwardedForNodes(joinedHeader(rq, "X-Forwarded-For")), trusted);
  if (hasForwarded) fromForwarded = nearestUntrusted(forwardedNodes(joinedHeader(rq, "Forwarded")), trusted);
  if (hasXff && hasForwarded) {
    // One of them may come from the browser untouched: only an agreement
    // is believed.
    if (fromXff && fromForwarded && *fromXff == *fromForwarded) return *fromXff;
    return peer;
  }
  if (fromXff) return *fromXff;
  if (fromForwarded) return *fromForwarded;
  return peer;
}

}  // namespace vd::api
