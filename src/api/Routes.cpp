/*
 * Cuts a request target at the first "?", decodes the query pairs and matches the raw path
 * segments against the endpoint names. Cutting comes before decoding, so an encoded "&" or "=" in
 * a query value stays part of that value. A path that matches nothing leaves the kind at None.
 */
#include "api/Routes.h"

#include <vector>

#include "runtime/Text.h"

namespace vd::api {

namespace {

// The segments of a path between "/" (raw, not decoded).
std::vector<std::string> segments(const std::string& path) {
  // Gives at least one segment, even for an empty path, so s[0] exists in parseRoute. Empty
  // segments are kept: "login/" yields "login" and "", two segments, and is therefore not the
  // Login endpoint.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> percentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= text.size()) return std::nullopt;
      const int h = hexDigitValue(text[i + 1]), l = hexDigitValue(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
      const char v = static_cast<char>(h * 16 + l);
      if (v == '\0') return std::nullopt;
      out += v;
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Route parseRoute(const std::string& target) {
  Route r;
  std::string path = target;
  const size_t q = target.find('?');
  if (q != std::string::npos) {
    path = target.substr(0, q);
    const std::string query = target.substr(q + 1);
    size_t start = 0;
    // The last item sets start to size + 1, which ends the loop. With "a=1&b" (size 5) start goes
    // 0, 4, 6.
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      const std::string item = query.substr(start, amp - start);
      start = amp + 1;
      if (item.empty()) continue;
      const size_t eq = item.find('=');
      // Only the first "=" divides: "m=a=b" has the value "a=b". Without one the whole item is the
      // name and the value is empty.
      std::optional<std::string> name = percentDecode(item.substr(0, eq), true);
      std::optional<std::string> value =
          percentDecode(eq == std::string::npos ? std::string() : item.substr(eq + 1), true);
      if (!name || !value) {
        // The broken pair is left out but the others are still read; the flag is how the caller
        // learns of it.
        r.badEncoding = true;
        continue;
      }
      r.query.emplace(*name, *value);
    }
  }
  if (path.compare(0, 5, "/api/") != 0) return r;
  const std::vector<std::string> s = segments(path.substr(5));
  const size_t n = s.size();
  auto only = [&](size_t count, Route::Kind kind) {
    if (n == count) r.kind = kind;
  };
  if (s[0] == "login") only(1, Route::Login);
  else if (s[0] == "logout") only(1, Route::Logout);
  else if (s[0] == "session") only(1, Route::Session);
  else if (s[0] == "projects") {
    if (n == 1) r.kind = Route::Projects;
    else if (n == 2 && s[1] == "load") r.kind = Route::ProjectLoad;
  } else if (s[0] == "jobs") {
    if (n == 1) {
      r.kind = Route::Jobs;
    } else if (!s[1].empty()) {
      // Kept as sent, without percent decoding, and set even when the segments after it match no
      // endpoint.
      r.jobId = s[1];
      if (n == 2) r.kind = Route::Job;
      else if (n == 3 && s[2] == "image") r.kind = Route::JobImage;
      else if (n == 3 && s[2] == "burn") r.kind = Route::JobBurn;
      else if (n == 3 && s[2] == "events") r.kind = Route::JobEvents;
      else if (n == 3 && s[2] == "answer") r.kind = Route::JobAnswer;
      else if (n == 3 && s[2] == "cancel") r.kind = Route::JobCancel;
      else if (n == 4 && s[2] == "tracks" && !s[3].empty()) {
        r.kind = Route::JobTrack;
        r.path = s[3];
      } else if (n >= 4 && s[2] == "files") {
        // Everything after "files/", decoded as one path: its "/" are the
        // folders of the disc (an encoded "%2F" is one too).
        const size_t at = path.find("/files/") + 7;
        // "+" stands for a space only in a query, so in a file path it stays a plus sign.
        std::optional<std::string> p = percentDecode(path.substr(at), false);
        if (!p) r.badEncoding = true;
        r.kind = Route::JobFile;
        // Empty for a failed decoding as well as for a path that ends at "files/"; badEncoding
        // tells the two apart.
        r.path = p.value_or("");
      }
    }
  }
  return r;
}

const char* methodOf(Route::Kind kind) {
  switch (kind) {
    case Route::Session: case Route::Jobs: case Route::Job: case Route::JobEvents:
    case Route::Projects:
      return "GET";
    case Route::JobFile: case Route::JobTrack: case Route::JobImage:
      return "PUT";
    // None lands here too and yields "POST", so the result says nothing about whether an endpoint
    // exists.
    default:
      return "POST";
  }
}

}  // namespace vd::api
