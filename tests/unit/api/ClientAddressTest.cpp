// Where a browser's request comes from: forwarding headers believed from
// trusted proxies only. The requests are parsed from their bytes, as the
// station reads them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/ClientAddress.h"
#include "runtime/Address.h"
#include "web/ByteIO.h"
#include "web/HTTPRequest.h"

namespace vd::api {
namespace {

// Feeds POST requests with varying forwarding headers to clientAddress and compares the answer
// with the address each table row expects; a separate test pins down how single addresses and
// address lists are read. This helper builds the request text and parses it through a
// StringByteSource, so repeated header lines and quoting pass through the real parser. It adds the
// empty line that ends the head itself, so headerLines must be empty or end in CRLF.
HTTPRequest parse(const std::string& method, const std::string& headerLines) {
  StringByteSource in(method + " /api/login HTTP/1.1\r\n" + headerLines + "\r\n");
  return HTTPRequest(in);
}

TEST(Addresses, CanonicalFormAndLists) {
  struct Case {
    const char* text;
    // nullopt means the text is refused as an address: a host name, a port suffix, a missing part
    // or a leading zero such as 010 all count as none.
    std::optional<std::string> canonical;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // as a dual-stack socket names an IPv4 peer
      {"10.1.2", std::nullopt},
      {"010.1.2.3", std::nullopt},
      {"proxy.example.org", std::nullopt},
      {"10.1.2.3:80", std::nullopt},
      {"", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalAddress(c.text), c.canonical) << c.text;

  std::string bad;
  // Commas, blanks and tabs all separate entries, and the doubled comma yields no empty entry. bad
  // stays empty because nothing was refused.
  EXPECT_EQ(parseAddressList(" 10.0.0.1, ::1,,\t10.0.0.2 ", &bad),
            (std::vector<std::string>{"10.0.0.1", "::1", "10.0.0.2"}));
  EXPECT_EQ(bad, "");
  // Two entries are dropped here, proxy.lan and 10.0.0.x, but bad reports just the first; the
  // valid entry is still returned.
  EXPECT_EQ(parseAddressList("10.0.0.1 proxy.lan 10.0.0.x", &bad),
            (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(bad, "proxy.lan") << "the first entry that is no address";
  EXPECT_TRUE(parseAddressList("").empty());
}

TEST(ClientAddress, ForwardingHeadersCountOnlyFromTrustedProxies) {
  const std::vector<std::string> proxy = {"127.0.0.1"};
  const std::vector<std::string> chain = {"127.0.0.1", "10.9.9.9"};
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::string> trusted;
    std::string headers;
    // Where the headers give no usable answer, this is the peer's own address: an untrusted peer,
    // an unreadable nearest entry, or two headers that contradict each other.
    std::string client;
  } cases[] = {
      {"no proxy configured", "127.0.0.1", {}, "X-Forwarded-For: 203.0.113.5\r\n", "127.0.0.1"},
      {"peer is no trusted proxy", "127.0.0.2", proxy, "X-Forwarded-For: 203.0.113.5\r\n",
       "127.0.0.2"},
      {"the proxy names the browser", "127.0.0.1", proxy, "X-Forwarded-For: 203.0.113.5\r\n",
       "203.0.113.5"},
      {"mapped peer address", "::ffff:127.0.0.1", proxy, "X-Forwarded-For: 203.0.113.5\r\n",
       "203.0.113.5"},
      {"a forged entry in front is skipped", "127.0.0.1", proxy,
       "X-Forwarded-For: 198.51.100.1, 203.0.113.5\r\n", "203.0.113.5"},
      {"header lines in order", "127.0.0.1", proxy,
       "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.5\r\n", "203.0.113.5"},
      {"trusted proxies in the chain", "127.0.0.1", chain,
       "X-Forwarded-For: 198.51.100.1, 203.0.113.5, 10.9.9.9\r\n", "203.0.113.5"},
      {"entry with a port", "127.0.0.1", proxy, "X-Forwarded-For: 203.0.113.5:4711\r\n",
       "203.0.113.5"},
      {"IPv6 entry", "127.0.0.1", proxy, "X-Forwarded-For: 2001:db8::17\r\n", "2001:db8::17"},
      {"bracketed IPv6 with a port", "127.0.0.1", proxy, "X-Forwarded-For: [2001:db8::17]:4711\r\n",
       "2001:db8::17"},
      {"nearest entry no address", "127.0.0.1", proxy,
       "X-Forwarded-For: 203.0.113.5, unknown\r\n", "127.0.0.1"},
      {"only trusted entries", "127.0.0.1", chain, "X-Forwarded-For: 10.9.9.9\r\n", "127.0.0.1"},
      {"no header from the proxy", "127.0.0.1", proxy, "", "127.0.0.1"},
      {"Forwarded", "127.0.0.1", proxy, "Forwarded: for=203.0.113.5;proto=https;by=127.0.0.1\r\n",
       "203.0.113.5"},
      {"Forwarded, quoted IPv6 with port", "127.0.0.1", proxy,
       "Forwarded: for=198.51.100.1, for=\"[2001:db8:cafe::17]:4711\"\r\n", "2001:db8:cafe::17"},
      {"Forwarded, obfuscated", "127.0.0.1", proxy, "Forwarded: for=_hidden\r\n", "127.0.0.1"},
      {"Forwarded, element without for", "127.0.0.1", proxy,
       "Forwarded: for=203.0.113.5, proto=http\r\n", "127.0.0.1"},
      {"both headers agree", "127.0.0.1", proxy,
       "X-Forwarded-For: 203.0.113.5\r\nForwarded: for=203.0.113.5\r\n", "203.0.113.5"},
      {"both headers disagree: one may be the browser's own", "127.0.0.1", proxy,
       "X-Forwarded-For: 203.0.113.5\r\nForwarded: for=198.51.100.1\r\n", "127.0.0.1"},
  };
  // A failing row is reported by its name and the loop goes on, so one run shows every row that
  // differs.
  for (const Case& c : cases) {
    const HTTPRequest rq = parse("POST", "Host: x\r\n" + c.headers);
    EXPECT_EQ(clientAddress(rq, c.peer, c.trusted), c.client) << c.name;
  }
}

}  // namespace
}  // namespace vd::api
