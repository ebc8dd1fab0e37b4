/*
 * Builds JSON text by appending to strings. Each add writes the member name through key, then the
 * value in its JSON form, and returns the object so that calls can be chained; text puts the
 * braces round the result. Keys are not checked for duplicates.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>

namespace vdc {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A well-formed UTF-8 sequence stays; anything else is U+FFFD.
      const size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
      bool ok = len > 0 && i + len <= text.size();
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (ok) {
        out.append(text, i, len);
        i += len;
      } else {
        // Just the lead byte is replaced and the scan goes on at the next one, so C3 28 gives
        // U+FFFD followed by "(".
        out += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  return out + "\"";
}

void JsonObject::key(const std::string& k) {
  // An empty body means this is the first member, which takes no comma.
  if (!body_.empty()) body_ += ",";
  body_ += jsonString(k) + ":";
}

JsonObject& JsonObject::add(const std::string& k, const std::string& text) {
  key(k);
  body_ += jsonString(text);
  return *this;
}

JsonObject& JsonObject::add(const std::string& k, long long n) {
  key(k);
  body_ += std::to_string(n);
  return *this;
}

JsonObject& JsonObject::add(const std::string& k, double x, int digits) {
  key(k);
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(x)) {
    body_ += "null";
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    body_ += buf;
  }
  return *this;
}

// A string literal converts to bool more readily than to std::string; the const char* overload in
// the class keeps it from landing here.
JsonObject& JsonObject::add(const std::string& k, bool b) {
  key(k);
  body_ += b ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::raw(const std::string& k, const std::string& json) {
  key(k);
  body_ += json;
  return *this;
}

std::string jsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

}  // namespace vdc
