// One parsed HTTP request head: the tokenizer over the connection's input,
// the request fields and the browser's language preferences.
#pragma once

#include <string>
#include <vector>

#include "web/ByteIO.h"

namespace vd {

class HTTPTokenizer {
 public:
  enum Kind { END = 0, EOL = 1, WORD = 3 };
  static constexpr size_t kMaxWord = 1024;

  explicit HTTPTokenizer(ByteSource& in) : in_(in) {}
  Kind next();
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  int peek();  // reads one byte and puts it back
  ByteSource& in_;
  std::string text_;
  Kind kind_ = END;
};

struct LanguagePreference {
  std::string language;  // 2 lower-case letters
  std::string country;   // 2 upper-case letters or two blanks
  int quality = 100;     // 0..100
  bool hasCountry() const { return country != "  "; }
  // "de" or "de_AT"
  std::string suffix() const { return hasCountry() ? language + "_" + country : language; }
};

class AcceptLanguage {
 public:
  static constexpr size_t kMaxEntries = 20;

  // One item of an Accept-Language value such as de-DE;q=0.8.
  void addLanguage(const std::string& tag);
  // Chooses once: the first preference whose client messages file exists
  // under httpDir. Returns the chosen language (empty when none).
  const std::string& chooseLanguage(const std::string& httpDir);

  std::vector<LanguagePreference> languages;
  std::string language;
  std::string country;

 private:
  bool chosen_ = false;
};

class HTTPRequest {
 public:
  // Parses one request head. Throws Exception("method expected"), "URI
  // expected", "protocol expected", "EOL expected", ": expected",
  // "invalid integer <...>".
  explicit HTTPRequest(ByteSource& in);
  HTTPRequest() = default;

  bool isMethod(const char* name) const;  // ignoring case
  // The connection's peer, for the logs (set by the server).
  std::string peerName = "unknown";

  std::string method;
  std::string uri;
  std::string protocol;
  std::string host;
  AcceptLanguage acceptLanguage;
  // Of GET, HEAD and POST; a PUT's length (which may exceed 32 bits) is
  // read from its header by the API.
  int contentLength = 0;
  // Every header line as (name, value), the value's words joined by one
  // blank; the browser API reads its cookie and token headers from here.
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (ignoring case); nullptr
  // when there is none.
  const std::string* header(const char* name) const;
};

}  // namespace vd
