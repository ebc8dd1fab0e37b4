// Which POSTs the API takes: JSON from its own origin. The requests are
// parsed from their bytes, as the station reads them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/PostChecks.h"
#include "web/ByteIO.h"
#include "web/HTTPRequest.h"

namespace vd::api {
namespace {

// Checks which POSTs are accepted by comparing sameOrigin and postRefusal with tables of header
// combinations. The first test covers the comparison of an Origin with a Host alone, the second
// the full decision on a parsed request, including the status and text of a refusal. This helper
// appends the empty line that ends the head, so headerLines must end in CRLF.
HTTPRequest parse(const std::string& method, const std::string& headerLines) {
  StringByteSource in(method + " /api/login HTTP/1.1\r\n" + headerLines + "\r\n");
  return HTTPRequest(in);
}

TEST(SameOrigin, SchemeHostAndPort) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:12411", "127.0.0.1:12411", true},
      {"http://127.0.0.1:12411", "127.0.0.1:12412", false},
      {"http://127.0.0.2:12411", "127.0.0.1:12411", false},
      {"https://burn.example.org", "burn.example.org", true},  // behind a TLS proxy
      {"https://burn.example.org:443", "burn.example.org", true},
      {"http://burn.example.org", "burn.example.org:80", true},
      {"http://Burn.Example.ORG", "burn.example.org", true},
      {"https://burn.example.org", "burn.example.org:80", false},
      {"https://burn.example.org.evil.test", "burn.example.org", false},
      {"http://[::1]:12411", "[::1]:12411", true},
      {"http://[::1]:12411", "[::2]:12411", false},
      {"null", "127.0.0.1:12411", false},
      {"ftp://127.0.0.1:12411", "127.0.0.1:12411", false},
      {"http://127.0.0.1:12411/", "127.0.0.1:12411", false},
      {"http://", "127.0.0.1", false},
      {"http://127.0.0.1:", "127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.host), c.same) << c.origin << " " << c.host;
}

TEST(PostRefusal, OnlyJsonFromTheOwnOrigin) {
  const std::string json = "Content-Type: application/json\r\n";
  // The rows also fix the order of the checks: a cross-site text/plain post breaks both rules and
  // must get 403, not 415. A Sec-Fetch-Site of same-origin outweighs an Origin that differs from
  // Host, as happens behind a proxy.
  struct Case {
    const char* name;
    std::string headers;
    int status;  // 0: taken
  } cases[] = {
      {"a program's request", "Host: 127.0.0.1:12411\r\n" + json, 0},
      {"JSON with a charset", "Host: h\r\nContent-Type: application/json; charset=utf-8\r\n", 0},
      {"the page itself", "Host: 127.0.0.1:12411\r\nOrigin: http://127.0.0.1:12411\r\n" + json, 0},
      {"the page, by Sec-Fetch-Site",
       "Host: 127.0.0.1:12411\r\nSec-Fetch-Site: same-origin\r\nOrigin: https://proxy.example\r\n" +
           json,
       0},
      {"the text/plain auto-post",
       "Host: 127.0.0.1:12411\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
       "Content-Type: text/plain\r\n",
       403},
      {"another origin, declared JSON", "Host: 127.0.0.1:12411\r\nOrigin: http://evil.example\r\n" + json,
       403},
      {"same site, another port", "Host: 127.0.0.1:12411\r\nSec-Fetch-Site: same-site\r\n" + json, 403},
      {"opaque origin", "Host: 127.0.0.1:12411\r\nOrigin: null\r\n" + json, 403},
      {"an Origin but no Host", "Origin: http://127.0.0.1:12411\r\n" + json, 403},
      {"own origin, text/plain", "Host: h:1\r\nOrigin: http://h:1\r\nContent-Type: text/plain\r\n", 415},
      {"form encoding", "Host: h\r\nContent-Type: application/x-www-form-urlencoded\r\n", 415},
      {"no Content-Type", "Host: h\r\n", 415},
      {"JSON-like but not JSON", "Host: h\r\nContent-Type: application/jsonx\r\n", 415},
      {"two types", "Host: h\r\nContent-Type: application/json\r\nContent-Type: text/plain\r\n", 415},
  };
  for (const Case& c : cases) {
    // An empty optional means the request is taken; it is mapped to 0 below so that one comparison
    // covers both outcomes.
    const std::optional<Refusal> r = postRefusal(parse("POST", c.headers));
    EXPECT_EQ(r ? r->status : 0, c.status) << c.name;
    // The expected text follows from the actual status, which the line above has already compared
    // with the table. Any status other than 403 is held to the Content-Type text.
    const std::string text = !r                  ? ""
                             : r->status == 403 ? "cross-origin request refused"
                                                : "a POST must have Content-Type: application/json";
    EXPECT_EQ(r ? r->text : "", text) << c.name;
  }
}

}  // namespace
}  // namespace vd::api
