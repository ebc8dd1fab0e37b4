/*
 * Turns address texts into one canonical spelling by parsing them to binary and printing them
 * again, so that equal addresses compare equal as strings.
 */
#include "runtime/Address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vd {

std::optional<std::string> canonicalAddress(const std::string& text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  struct in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (!::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  struct in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  // The IPv4 address is the last 4 of the 16 bytes, already in network order, so a plain copy is
  // enough for inet_ntop.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    if (!::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

std::vector<std::string> parseAddressList(const std::string& text, std::string* bad) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (std::optional<std::string> a = canonicalAddress(word))
      out.push_back(*a);
    else if (bad && bad->empty())
      *bad = word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',')
      flush();
    else
      word += c;
  }
  // The last word has no separator after it; for a text that ends in one, word is empty and this
  // does nothing.
  flush();
  return out;
}

}  // namespace vd
