// The request tokenizer and parser: field tables, errors, language
// preferences, and the same requests read through small buffers and split
// across separate writes at every byte.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "runtime/Exception.h"
#include "web/ByteIO.h"
#include "web/HTTPRequest.h"

using namespace vd;

namespace {

// Gives the message of a failed parse, or "" when the request was accepted. The request is built
// just for its side effect of reading the text.
std::string parseError(const std::string& text) {
  StringByteSource in(text);
  try {
    HTTPRequest r(in);
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

// Writes the preferences in their stored order, with the quality in percent. A language without a
// country has two blanks there, so "en;q=0.8" appears as "en/  /80".
std::string languagesOf(const HTTPRequest& r) {
  std::string s;
  for (const auto& p : r.acceptLanguage.languages)
    s += p.language + "/" + p.country + "/" + std::to_string(p.quality) + " ";
  return s;
}

// Everything the parser produces, as one comparable text.
std::string fieldsOf(const HTTPRequest& r) {
  return r.method + "|" + r.uri + "|" + r.protocol + "|" + r.host + "|" +
         std::to_string(r.contentLength) + "|" + languagesOf(r);
}

// Brings together what makes reading hard: a full URI, a port in the host, several language tags,
// a header with both ',' and ':' in its value, and one line ending in a bare LF. The announced
// length is 12 but four bytes follow, which is harmless because parsing stops after the empty
// line.
const char* const kFullRequest =
    "GET http://example.org:8080/a/b.html HTTP/1.1\r\n"
    "Host: example.org:8080\r\n"
    "Accept-Language: de-DE,de;q=0.9,en;q=0.8,*;q=0.1\r\n"
    "Content-Length: 12\r\n"
    "X-Long: " "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, b:c\n"
    "\r\n"
    "body";

}  // namespace

TEST(HTTPTokenizer, TokenKindsAndPutBack) {
  // ':' and ',' are tokens of their own, and blanks and tabs just separate. CR LF counts as one
  // line end, while a lone CR or LF also counts as one. The control character before "h" gives no
  // token.
  StringByteSource in("ab:c,d \t e\r\nf\rg\n\x01h");
  HTTPTokenizer t(in);
  std::vector<std::string> got;
  for (;;) {
    auto k = t.next();
    if (k == HTTPTokenizer::END) break;
    got.push_back(k == HTTPTokenizer::EOL ? "<EOL>" : t.text());
  }
  std::vector<std::string> want = {"ab", ":", "c", ",", "d", "e", "<EOL>", "f", "<EOL>", "g",
                                   "<EOL>"};
  // "h" runs into the end of input and is reported as END, not as a word
  EXPECT_EQ(got, want);
}

// A byte outside ASCII acts like the end of the input. The "abc" in front of it runs into that end
// and is not reported as a word either.
TEST(HTTPTokenizer, HighBytesEndTheInputAndWordsAreCut) {
  StringByteSource in("abc\xC3\xA4 def");
  HTTPTokenizer t(in);
  EXPECT_EQ(t.next(), HTTPTokenizer::END);

  // A word longer than 1024 characters is delivered in pieces, so the 1500 come as 1024 and then
  // 476, with nothing dropped.
  std::string longWord(1500, 'x');
  StringByteSource in2(longWord + " ");
  HTTPTokenizer t2(in2);
  ASSERT_EQ(t2.next(), HTTPTokenizer::WORD);
  EXPECT_EQ(t2.text().size(), 1024u);
  ASSERT_EQ(t2.next(), HTTPTokenizer::WORD);
  EXPECT_EQ(t2.text().size(), 476u);
}

// Method and protocol keep the case they were sent in, and "get" is still recognised. For a method
// the parser does not know, the other fields stay empty. The host loses its port, an empty host is
// allowed, and a missing length is 0.
TEST(HTTPRequest, FieldsAsSent) {
  struct Case {
    const char* text;
    const char* fields;
  } cases[] = {
      {"get /x.html http/1.0\r\n\r\n", "get|/x.html|http/1.0||0|"},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS||||0|"},
      {"ZKTP\n", "ZKTP||||0|"},
      {"GET http://h:81/p HTTP/1.0\n\n", "GET|http://h:81/p|HTTP/1.0||0|"},
      {"POST /config/a.html HTTP/1.0\nContent-Length: 7\n\n", "POST|/config/a.html|HTTP/1.0||7|"},
      {"HEAD / HTTP/1.0\nHost: name:8080\n\n", "HEAD|/|HTTP/1.0|name|0|"},
      {"GET / HTTP/1.0\nHost:\n\n", "GET|/|HTTP/1.0||0|"},
      {"GET / HTTP/1.0\nAccept-Language: fr;q=0.5, en\n\n",
       "GET|/|HTTP/1.0||0|en/  /100 fr/  /50 "},
  };
  for (const auto& c : cases) {
    StringByteSource in(c.text);
    HTTPRequest r(in);
    EXPECT_EQ(fieldsOf(r), c.fields) << c.text;
  }
}

TEST(HTTPRequest, UnknownMethodLeavesTheRestUnread) {
  StringByteSource in("ZKTP\r\nlogin x\n");
  HTTPRequest r(in);
  EXPECT_EQ(r.method, "ZKTP");
  // Not even the line end has been consumed. The character that ended the word was put back, so
  // another reader can take over the stream right behind the method.
  EXPECT_EQ(in.takeBuffered(), "\r\nlogin x\n");
}

// The protocol is required, so a bare "GET /x" fails. Input that stops before the empty line fails
// with ": expected", because the parser is still looking for a header, even when the last line was
// complete.
TEST(HTTPRequest, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "method expected"},
      {"\r\n", "method expected"},
      {"GET\r\n", "URI expected"},
      {"GET /x\r\n\r\n", "protocol expected"},
      {"GET http: \r\n", "protocol expected"},
      {"GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
      {"GET / HTTP/1.0\r\nHost example\r\n\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost: example\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost: exam", ": expected"},
      {"GET / HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", "invalid integer <12x>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.message) << c.text;
}

TEST(HTTPRequest, HostValueAndBodyLeftInStream) {
  StringByteSource in(kFullRequest);
  HTTPRequest r(in);
  EXPECT_EQ(r.uri, "http://example.org:8080/a/b.html");
  EXPECT_EQ(r.host, "example.org");
  EXPECT_EQ(r.contentLength, 12);
  // The '*' entry names no language and is left out.
  EXPECT_EQ(languagesOf(r), "de/DE/100 de/  /90 en/  /80 ");
  EXPECT_EQ(in.takeBuffered(), "body");
}

// Qualities become percentages, with 0.85 giving 85 and 0.05 giving 5. '_' works like '-', and
// case is normalised, so "pt_br" gives pt and BR. A country of one letter is dropped but its
// language stays, whereas a digit in either part discards the whole tag.
TEST(AcceptLanguage, Qualities) {
  struct Case {
    const char* tag;
    const char* want;  // "" when ignored
  } cases[] = {
      {"de-DE;q=0.8", "de/DE/80"}, {"en;q=0.85", "en/  /85"}, {"fr;q=0.05", "fr/  /5"},
      {"it;q=1.0", "it/  /100"},   {"nl;q=0", "nl/  /100"},   {"pt_br", "pt/BR/100"},
      {"EN-us", "en/US/100"},      {"*;q=0.1", ""},           {"d", ""},
      {"de-1x", ""},               {"1e", ""},                {"de-A", "de/  /100"},
  };
  for (const auto& c : cases) {
    AcceptLanguage a;
    a.addLanguage(c.tag);
    std::string got;
    for (const auto& p : a.languages) got = p.language + "/" + p.country + "/" + std::to_string(p.quality);
    EXPECT_EQ(got, c.want) << c.tag;
  }
}

TEST(AcceptLanguage, OrderAndLimit) {
  AcceptLanguage a;
  a.addLanguage("aa;q=0.5");
  a.addLanguage("bb;q=0.9");
  a.addLanguage("cc;q=0.5");
  a.addLanguage("dd");
  std::string order;
  for (const auto& p : a.languages) order += p.language;
  // higher quality first; equal qualities keep their order
  EXPECT_EQ(order, "ddbbaacc");

  // The 21 tags run from "aa" to "au" with equal quality. The list holds 20, so the last one is
  // refused and "at" ends it.
  AcceptLanguage full;
  for (int i = 0; i < 21; ++i) full.addLanguage(std::string{'a', static_cast<char>('a' + i)});
  ASSERT_EQ(full.languages.size(), 20u);
  EXPECT_EQ(full.languages.back().language, "at");
}

// The same request through descriptor buffers of every small size: the one
// character of look-back must survive every refill.
TEST(HTTPRequest, SmallBuffers) {
  StringByteSource ref(kFullRequest);
  std::string want = fieldsOf(HTTPRequest(ref));
  for (size_t capacity = 1; capacity <= 17; ++capacity) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string text = kFullRequest;
    // The request is small enough for the pipe to hold, so writing it before anyone reads does not
    // block. Closing the write end then gives the reader its end of input.
    ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(p[1]);
    FdByteSource in(p[0], capacity);
    HTTPRequest r(in);
    EXPECT_EQ(fieldsOf(r), want) << "capacity " << capacity;
    std::string rest;
    // Reads what is left in the buffer and in the pipe alike. Anything but "body" would mean that
    // a refill lost or repeated a character.
    for (int c; (c = in.read()) >= 0;) rest += static_cast<char>(c);
    EXPECT_EQ(rest, "body") << "capacity " << capacity;
    close(p[0]);
  }
}

// The request arriving in two writes, split at every byte.
TEST(HTTPRequest, SplitAtEveryByte) {
  std::string text = kFullRequest;
  StringByteSource ref(text);
  std::string want = fieldsOf(HTTPRequest(ref));
  // Both ends are included, so in the first and last rounds one of the two writes is empty.
  for (size_t split = 0; split <= text.size(); ++split) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
      ssize_t a = write(p[1], text.data(), split);
      // The pause makes it likely that the reader gets the first part alone and has to wait in the
      // middle of a token.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      ssize_t b = write(p[1], text.data() + split, text.size() - split);
      (void)a;
      (void)b;
      close(p[1]);
    });
    FdByteSource in(p[0]);
    std::string got;
    // An error must not leave the loop, because destroying a thread that has not been joined ends
    // the program. The message takes the place of the fields and shows up in the comparison.
    try {
      got = fieldsOf(HTTPRequest(in));
    } catch (const Exception& e) {
      got = e.message();
    }
    writer.join();
    close(p[0]);
    EXPECT_EQ(got, want) << "split at " << split;
  }
}

// Every prefix of a request either parses to the same head (when it holds
// the empty line) or fails with the error of where it stops.
TEST(HTTPRequest, EveryPrefix) {
  std::string text = "GET / HTTP/1.0\r\nHost: h\r\n\r\n";
  // Stops before the prefix that lacks just the final LF, since that one is accepted and is
  // checked separately below.
  for (size_t n = 0; n + 1 < text.size(); ++n) {
    std::string msg = parseError(text.substr(0, n));
    EXPECT_FALSE(msg.empty()) << "prefix " << n;
  }
  // a lone CR already ends the empty line
  EXPECT_EQ(parseError(text.substr(0, text.size() - 1)), "");
  EXPECT_EQ(parseError(text), "");
}

TEST(FdByteSource, MarkAndReset) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  close(p[1]);
  FdByteSource in(p[0]);
  // The mark allows one byte to be read and taken back, so 'a' comes twice.
  in.mark(1);
  EXPECT_EQ(in.read(), 'a');
  EXPECT_EQ(in.reset(), 1);
  EXPECT_EQ(in.read(), 'a');
  in.mark(1);
  in.read();
  in.read();
  EXPECT_EQ(in.reset(), 2);  // past the limit: mark dropped, position kept
  // Two bytes were read after a mark for one, so "b" and "c" do not come back. Reading on at the
  // end keeps giving -1.
  EXPECT_EQ(in.read(), -1);
  EXPECT_EQ(in.read(), -1);
  close(p[0]);
}
