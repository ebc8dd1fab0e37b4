// Texts of network addresses: one canonical form for comparing them, and
// the address lists of the settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vd {

// The address in one canonical text (as inet_ntop writes it; an IPv4
// address mapped into IPv6 as plain IPv4); nullopt for anything that is
// no IPv4 or IPv6 address.
std::optional<std::string> canonicalAddress(const std::string& text);

// The addresses of a list setting such as `trustedProxies`, separated by
// blanks or commas, in canonical form. The first entry that is no address
// goes to `bad` (when given) and is left out.
std::vector<std::string> parseAddressList(const std::string& text, std::string* bad = nullptr);

}  // namespace vd
