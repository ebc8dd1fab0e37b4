/*
 * Parses the station's greeting into limits and DVD types, and gives the byte capacity of a
 * medium. Lines that are neither INFO nor HINT are skipped, and a limit that is absent keeps its
 * default.
 */
#include "client/Greeting.h"

#include <cstdlib>
#include <cstring>

namespace vdc {

bool ServerInfo::has(const std::string& option) const {
  for (const std::string& o : options)
    if (o == option) return true;
  return false;
}

ServerInfo parseGreeting(const std::vector<std::string>& lines) {
  ServerInfo s;
  for (const std::string& l : lines) {
    if (l.rfind("INFO ", 0) == 0) {
      if (s.banner.empty()) s.banner = l.substr(5);
      s.info.push_back(l.substr(5));
      continue;
    }
    if (l.rfind("HINT ", 0) != 0) continue;
    const std::string h = l.substr(5);
    s.options.push_back(h);
    auto value = [&](const char* key) -> long long {
      const size_t n = std::strlen(key);
      // The key must be followed by a blank, so a longer word that begins with it does not match.
      // -1 stands for no match.
      if (h.compare(0, n, key) != 0 || h.size() <= n || h[n] != ' ') return -1;
      return std::atoll(h.c_str() + n + 1);
    };
    if (long long v = value("maxCopies"); v > 0) s.maxCopies = static_cast<int>(v);
    if (long long v = value("maxSpeed"); v > 0) s.maxSpeed = static_cast<int>(v);
    if (long long v = value("maxMBTransferPerProject"); v >= 0) s.maxMB = v;
    if (h.rfind("DVD", 0) == 0) {
      size_t i = 0;
      while (i < h.size()) {
        size_t j = h.find(' ', i);
        if (j == std::string::npos) j = h.size();
        const std::string t = h.substr(i, j - i);
        bool known = false;
        // Types may come in several lines; each is kept once, in the order first seen.
        for (const std::string& d : s.dvdTypes) known = known || d == t;
        if (!t.empty() && !known) s.dvdTypes.push_back(t);
        i = j + 1;
      }
    }
  }
  return s;
}

long long capacityBytes(const std::string& medium) {
  // An empty medium counts as a CD: 360000 * 2048 = 737280000 bytes.
  return (medium.rfind("DVD", 0) == 0 ? kDVDSectors : kCDSectors) * 2048;
}

}  // namespace vdc
