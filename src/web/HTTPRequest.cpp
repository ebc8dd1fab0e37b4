/*
 * Turns the bytes of a connection into words and line ends, and builds a request head from them in
 * a single pass. The tokenizer never looks more than one byte ahead, using the source's mark, so
 * whatever follows the head stays unread in the source. The constructor pulls tokens in strict
 * order (method, URI, protocol, header lines) and throws at the first one that does not fit.
 * Accept-Language words go into a list sorted by quality, which is matched against the message
 * files only when a language is asked for.
 */
#include "web/HTTPRequest.h"

#include "runtime/Text.h"

#include <strings.h>
#include <sys/stat.h>

#include "config/Config.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {

namespace {
bool isEnd(int c) { return c < 0 || c > 0x7F; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

// CR LF, a lone CR and a lone LF each give one EOL. A byte above 0x7F ends the input just as -1
// does. The text is empty for EOL and END.
HTTPTokenizer::Kind HTTPTokenizer::next() {
  for (;;) {
    text_.clear();
    in_.mark(1);
    int c = in_.read();
    if (isEnd(c)) return kind_ = END;
    if (c == '\r') {
      in_.mark(1);
      if (in_.read() != '\n') in_.reset();
      return kind_ = EOL;
    }
    if (c == '\n') return kind_ = EOL;
    if (c > ' ') {
      in_.reset();
      for (;;) {
        in_.mark(1);
        c = in_.read();
        if (isEnd(c)) {
          text_.clear();
          return kind_ = END;
        }
        if (c == ':' || c == ',') {
          // A ':' or ',' is a word of its own and also ends the word before it, so "Host:" gives
          // "Host", then ":".
          if (text_.empty()) {
            text_ = static_cast<char>(c);
          } else {
            in_.reset();
          }
          return kind_ = WORD;
        }
        if (c <= ' ') {
          in_.reset();
          return kind_ = WORD;
        }
        text_ += static_cast<char>(c);
        // A longer run is split: byte 1025 starts the next word.
        if (text_.size() >= kMaxWord) return kind_ = WORD;
      }
    }
    // other characters at or below space are skipped
  }
}

void AcceptLanguage::addLanguage(const std::string& tag) {
  if (languages.size() >= kMaxEntries || tag.size() < 2 || !isLetter(tag[0]) || !isLetter(tag[1]))
    return;
  LanguagePreference p;
  p.language = {lower(tag[0]), lower(tag[1])};
  size_t rest;
  if (tag.size() > 4 && (tag[2] == '-' || tag[2] == '_')) {
    if (!isLetter(tag[3]) || !isLetter(tag[4])) return;
    p.country = std::string{upper(tag[3]), upper(tag[4])};
    rest = 5;
  } else {
    p.country = std::string(2, ' ');
    rest = 2;
  }
  p.quality = 100;
  // For "de-DE;q=0.8" rest is 5; the zero is skipped, then ".8" gives 80, and "0.85" would give
  // 85. With "q=1" no '.' follows the zeros, so 100 stays.
  if (tag.compare(rest, 3, ";q=") == 0) {
    size_t i = rest + 3;
    while (i < tag.size() && tag[i] == '0') ++i;
    if (i + 1 < tag.size() && tag[i] == '.' && isDigit(tag[i + 1])) {
      p.quality = 10 * (tag[i + 1] - '0');
      if (i + 2 < tag.size() && isDigit(tag[i + 2])) p.quality += tag[i + 2] - '0';
    }
  }
  // Inserting behind entries of equal quality keeps the browser's order among them.
  auto pos = languages.begin();
  while (pos != languages.end() && pos->quality >= p.quality) ++pos;
  languages.insert(pos, p);
  VD_TRACE("AcceptLanguage", "%c%c%c%c %d", p.language[0], p.language[1], p.country[0],
            p.country[1], p.quality);
}

const std::string& AcceptLanguage::chooseLanguage(const std::string& httpDir) {
  if (chosen_) return language;
  for (const auto& p : languages) {
    if (fileExists(httpDir + "/Pelorin/i18n/Messages_" + p.suffix() + ".properties")) {
      language = p.language;
      country = p.hasCountry() ? p.country : "";
      // Set only on a match, so without one the next call searches the files again.
      chosen_ = true;
      break;
    }
  }
  return language;
}

bool HTTPRequest::isMethod(const char* name) const {
  return strcasecmp(method.c_str(), name) == 0;
}

const std::string* HTTPRequest::header(const char* name) const {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name) == 0) return &v;
  return nullptr;
}

HTTPRequest::HTTPRequest(ByteSource& in) {
  VD_TRACE("AcceptLanguage", "()");
  HTTPTokenizer t(in);
  if (t.next() != HTTPTokenizer::WORD) throw Exception("method expected");
  method = t.text();
  // Any other method leaves the URI, protocol and headers empty and the rest of the line unread.
  if (!isMethod("GET") && !isMethod("HEAD") && !isMethod("POST") && !isMethod("PUT")) return;

  if (t.next() != HTTPTokenizer::WORD) throw Exception("URI expected");
  uri = t.text();
  for (;;) {
    if (t.next() != HTTPTokenizer::WORD) throw Exception("protocol expected");
    if (t.text() == ":") {
      uri += ":";
      if (t.next() != HTTPTokenizer::WORD) throw Exception("protocol expected");
      uri += t.text();
    } else {
      protocol = t.text();
      break;
    }
  }
  if (t.next() != HTTPTokenizer::EOL) throw Exception("EOL expected");

  for (;;) {
    if (t.next() == HTTPTokenizer::EOL) break;
    std::string name = t.text();
    if (t.next() != HTTPTokenizer::WORD || t.text() != ":") throw Exception(": expected");
    bool isHost = strcasecmp(name.c_str(), "Host") == 0;
    bool isLanguage = strcasecmp(name.c_str(), "Accept-Language") == 0;
    std::string value;
    HTTPTokenizer::Kind k = t.next();
    if (k == HTTPTokenizer::WORD) {
      // The host is the first word alone: "localhost:8080" gives host "localhost", while the
      // stored header value becomes "localhost : 8080".
      value = t.text();
      if (isHost) host = value;
      if (isLanguage) acceptLanguage.addLanguage(value);
      int further = 0;
      while ((k = t.next()) == HTTPTokenizer::WORD) {
        // Words past the limit are still read, because the next header starts only after this
        // line's EOL.
        if (further++ >= 1000) continue;
        value += " ";
        value += t.text();
        if (isLanguage && t.text() != ",") acceptLanguage.addLanguage(t.text());
      }
    }
    if (strcasecmp(name.c_str(), "Content-Length") == 0 && !isMethod("PUT"))
      contentLength = parseInteger(value);
    // Later headers are not stored, but Host, Accept-Language and Content-Length still take
    // effect.
    if (headers.size() < 100) headers.emplace_back(name, value);
    VD_TRACE("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
    if (k == HTTPTokenizer::END) throw Exception(": expected");
  }
}

}  // namespace vd
