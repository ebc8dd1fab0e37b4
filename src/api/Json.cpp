/*
 * Reads and writes JSON. parseJson() runs a recursive-descent parser over the whole text and
 * returns either one complete value or an error with its byte position; dump() walks a value
 * recursively and writes it without added white space. Both directions share one UTF-8 check: the
 * parser rejects bad bytes, while the writer replaces them.
 */
#include "api/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vd::api {

namespace {

// One shared null, so that operator[] can return a reference for a missing member and lookups can
// be chained.
const Json& nullJson() {
  static const Json n;
  return n;
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8Length(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  if (c < 0x80) return 1;
  // C0 and C1 are left out since they could only start overlong forms of ASCII; nothing above F4
  // can stay within U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
  else return 0;
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // the string.
  if (i + n > s.size()) return 0;
  unsigned cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. E0 9F BF decodes to 0x7FF, below
  // the three-byte minimum 0x800, and gives 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Takes a code point that is already checked. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Used for one document. i_ is the next unread byte, and each reading method leaves it just behind
// what it took. The text is held by reference and must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::string& t) : t_(t) {}

  std::optional<Json> document(std::string* error) {
    std::optional<Json> v = value(0);
    if (v) {
      space();
      if (i_ != t_.size()) fail("unexpected text after the value");
    }
    // Tests error_ and not v, because text after a complete value fails while v is still set.
    if (!error_.empty()) {
      if (error) *error = error_ + " at byte " + std::to_string(i_);
      return std::nullopt;
    }
    return v;
  }

 private:
  const std::string& t_;
  size_t i_ = 0;
  std::string error_;

  std::nullopt_t fail(const std::string& why) {
    // The first reason is kept, so callers can pass a failure up without overwriting the cause.
    if (error_.empty()) error_ = why;
    return std::nullopt;
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool literal(const char* word) {
    size_t n = 0;
    while (word[n]) ++n;
    // Near the end of the text compare() sees fewer than n characters and reports a difference, so
    // no length check is needed.
    if (t_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }

  std::optional<Json> value(int depth) {
    space();
    if (i_ >= t_.size()) return fail("value expected");
    const char c = t_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      std::optional<std::string> s = string();
      if (!s) return std::nullopt;
      return Json(std::move(*s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    if (literal("null")) return Json();
    return fail("value expected");
  }

  std::optional<Json> number() {
    const size_t start = i_;
    if (t_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t n = 0;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_, ++n;
      return n;
    };
    // A leading zero stands alone: "01" reads as 0, and the 1 left over then fails as unexpected
    // text.
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return fail("digit expected");
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail("digit expected");
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("digit expected");
    }
    // strtod gets exactly the characters checked above, so forms it would also accept, such as hex
    // or "inf", cannot slip in. "1e999" becomes infinity and is refused.
    const double d = std::strtod(t_.substr(start, i_ - start).c_str(), nullptr);
    if (!std::isfinite(d)) return fail("number out of range");
    return Json(d);
  }

  // Writes *out only on success; on a bad digit i_ has already moved past it.
  bool hex4(unsigned* out) {
    if (i_ + 4 > t_.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = t_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else return false;
    }
    *out = v;
    return true;
  }

  std::optional<std::string> string() {
    ++i_;  // the opening quote
    std::string out;
    for (;;) {
      if (i_ >= t_.size()) return fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        ++i_;
        if (i_ >= t_.size()) return fail("unterminated string");
        const char e = t_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned cp;
            if (!hex4(&cp)) return fail("bad \\u escape");
            // A high surrogate must be followed directly by an escaped low one. D83D and DE00
            // combine as 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              unsigned low;
              if (t_.compare(i_, 2, "\\u") != 0) return fail("lone surrogate");
              i_ += 2;
              if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("lone surrogate");
            }
            appendUtf8(out, cp);
            break;
          }
          default: return fail("bad escape");
        }
        continue;
      }
      // Copies a whole character at a time, so a quote or backslash is only looked for at the
      // start of one.
      const size_t n = utf8Length(t_, i_);
      if (n == 0) return fail("invalid UTF-8");
      out.append(t_, i_, n);
      i_ += n;
    }
  }

  std::optional<Json> array(int depth) {
    // The outermost value has depth 0, so kMaxDepth containers may nest. The limit bounds the
    // recursion, which would otherwise grow the stack with the input.
    if (depth >= kMaxDepth) return fail("nested too deeply");
    ++i_;
    Json::Array items;
    space();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return Json(std::move(items));
    }
    for (;;) {
      // After a comma a value is required, so "[1,]" fails here.
      std::optional<Json> v = value(depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
      space();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == ']') {
        ++i_;
        return Json(std::move(items));
      }
      return fail("',' or ']' expected");
    }
  }

  std::optional<Json> object(int depth) {
    if (depth >= kMaxDepth) return fail("nested too deeply");
    ++i_;
    Json::Object members;
    space();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return Json(std::move(members));
    }
    for (;;) {
      space();
      if (i_ >= t_.size() || t_[i_] != '"') return fail("member name expected");
      std::optional<std::string> key = string();
      if (!key) return std::nullopt;
      space();
      if (i_ >= t_.size() || t_[i_] != ':') return fail("':' expected");
      ++i_;
      std::optional<Json> v = value(depth + 1);
      if (!v) return std::nullopt;
      // A repeated name overwrites the earlier value: {"a":1,"a":2} gives 2.
      members[*key] = std::move(*v);
      space();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == '}') {
        ++i_;
        return Json(std::move(members));
      }
      return fail("',' or '}' expected");
    }
  }
};

void dumpTo(const Json& j, std::string& out);

}  // namespace

// A value that is no object and a missing member both give null, so callers cannot tell them from
// a stored null here. The reference is valid only as long as this object and the member exist.
const Json& Json::operator[](const std::string& key) const {
  if (!isObject()) return nullJson();
  const Object& o = object();
  auto it = o.find(key);
  return it == o.end() ? nullJson() : it->second;
}

std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = utf8Length(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      // Skips a single byte, so decoding resumes at the next one and three stray bytes give three
      // replacement characters.
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is no UTF-8
      ++i;
    }
  }
  return out + "\"";
}

namespace {
void dumpTo(const Json& j, std::string& out) {
  if (j.isNull()) {
    out += "null";
  } else if (j.isBool()) {
    out += j.boolean() ? "true" : "false";
  } else if (j.isNumber()) {
    const double d = j.number();
    char b[40];
    // Whole numbers below 2^53 are written without exponent or fraction, so 20.0 becomes "20".
    // Infinity and NaN have no JSON form and become null.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007199254740992e15)
      std::snprintf(b, sizeof b, "%.0f", d);
    else if (std::isfinite(d))
      // The shortest text that reads back as the same number.
      *std::to_chars(b, b + sizeof b - 1, d).ptr = '\0';
    else
      std::snprintf(b, sizeof b, "null");
    out += b;
  } else if (j.isString()) {
    out += jsonQuote(j.string());
  } else if (j.isArray()) {
    out += '[';
    bool first = true;
    for (const Json& v : j.array()) {
      if (!first) out += ',';
      first = false;
      dumpTo(v, out);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    // Members come out in the container's own order, not necessarily the order they were read in.
    for (const auto& [k, v] : j.object()) {
      if (!first) out += ',';
      first = false;
      out += jsonQuote(k);
      out += ':';
      dumpTo(v, out);
    }
    out += '}';
  }
}
}  // namespace

std::string Json::dump() const {
  std::string out;
  dumpTo(*this, out);
  return out;
}

std::optional<Json> parseJson(const std::string& text, std::string* error) {
  // The temporary parser finishes within this expression, so its reference to text stays valid.
  return Parser(text).document(error);
}

}  // namespace vd::api
