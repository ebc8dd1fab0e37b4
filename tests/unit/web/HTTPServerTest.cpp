// The page server against a web directory in a temporary folder: request
// edge cases, page resolution, templates, translations, the Web Start
// mailbox, HEAD, the editor's posts and the ZKTP hand-over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "web/ByteIO.h"
#include "web/HTTPServer.h"
#include "web/Product.h"
#include "web/WebHooks.h"
#include "TestSupport.h"

using namespace vd;

namespace {

// Sets all four copies of an item at once, so a test sees the same value whether the code reads
// the active, the configured, the editor's or the default one. The key must already be registered,
// which SetUp does through addDefaultItems.
void setValue(const char* key, Value v) {
  ConfigItem& it = config.item(config.getItemIndex(key));
  it.defaultValue = it.activeValue = it.configuredValue = it.editorValue = v;
}

using vdtest::readFile;

// Gives each test its own temporary tree, with the pages under http and the configuration under
// etc, and runs requests through a server that reads from a string and writes to a string. The
// configuration, the web hooks and the Web Start mailbox outlive a single test, so SetUp puts them
// back to a known state.
class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/h8webXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    http = dir + "/http";
    // The directories have to exist before the first write(), because an ofstream creates files
    // but no directories.
    mkdir(http.c_str(), 0755);
    mkdir((http + "/config").c_str(), 0755);
    mkdir((dir + "/etc").c_str(), 0755);
    // The items must be registered before setValue looks them up by key. The error is cleared
    // because a pending one would be shown inside the pages that the tests compare.
    config.addDefaultItems();
    config.clearError();
    config.configDir = dir + "/etc";
    config.configFile = dir + "/etc/config";
    config.writerCount = 0;
    config.mkisofsWithUTF8 = false;
    setValue("httpDir", http);
    setValue("logoURL", std::string());
    // These three files are includes: the server puts their text in place of the head and body
    // tags of a page. The comments inside them let a test see where each one landed.
    write("head", "<head><!--head-->");
    write("header", "<body><!--header-->");
    write("footer", "<!--footer--></body>");
    write("config/menu", "MENU");
    write("config/writeBox", "BOX");
    // Served for "/" as long as the web directory has no index.html. @STATUSNO@ becomes the
    // running number of the status page.
    write("status.html",
          "<html><head><title>S</title></head><body>STATUS #@STATUSNO@ "
          "<table><!-- sessions --></table></body></html>");
    jnlp::clear();
    webHooks() = WebHooks();
  }
  void TearDown() override {
    // Tests install hooks that capture their local variables by reference. Dropping the hooks here
    // keeps them from being called after those variables are gone.
    webHooks() = WebHooks();
    ASSERT_TRUE(vdtest::removeTree(dir));
  }
  void write(const std::string& name, const std::string& text) {
    // The name is relative to the web directory, and an existing file is replaced. The temporary
    // stream closes at the end of the statement, so the next request reads the complete text.
    std::ofstream(http + "/" + name) << text;
  }
  // The whole answer to one request.
  std::string ask(const std::string& request, const std::string& peer = "10.0.0.1") {
    StringByteSource in(request);
    StringSink out;
    // The descriptor is -1 because no socket is involved, and no protocol handler is passed, which
    // is why a ZKTP opening sent through ask() is answered with 501.
    HTTPServer server(config, in, out, -1, peer);
    server.run();
    return out.text;
  }
  static std::string bodyOf(const std::string& answer) {
    // The first blank line ends the headers, and the 4 skips its two CRLF pairs. An answer without
    // a blank line yields an empty body.
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  static std::string statusOf(const std::string& answer) {
    // Without a CRLF, find returns npos and substr hands back the whole text, so an empty answer
    // gives an empty status.
    return answer.substr(0, answer.find("\r\n"));
  }

  std::string dir, http;
};

}  // namespace

TEST_F(HTTPServerTest, RootServesIndexElseTheStatusPage) {
  std::string a = ask("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(statusOf(a), "HTTP/1.0 200 OK");
  EXPECT_NE(bodyOf(a).find("STATUS #"), std::string::npos);
  // The file appears between two requests, so the second answer also shows that the choice between
  // index and status page is made anew for each request.
  write("index.html", "<html><body>START</body></html>");
  a = ask("GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(bodyOf(a).find("START"), std::string::npos);
  // the includes replaced the body tags
  EXPECT_NE(bodyOf(a).find("<body><!--header-->START<!--footer--></body>"), std::string::npos);
}

TEST_F(HTTPServerTest, RefusedAndUnknownRequests) {
  write("x.html", "<html>X</html>");
  struct Case {
    const char* request;
    const char* status;
    const char* logged;  // the request as the access log quotes it
  } cases[] = {
      {"GET /x.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "GET /x.html HTTP/1.0"},
      {"GET /../x.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "GET /../x.html HTTP/1.0"},
      {"GET /config/..%2f/x.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found",
       "GET /config/..%2f/x.html HTTP/1.0"},
      {"GET x.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "GET x.html HTTP/1.0"},
      {"GET http://h:1/x.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found",
       "GET http://h:1/x.html HTTP/1.0"},
      {"HEAD /../x.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "HEAD /../x.html HTTP/1.0"},
      {"GET /missing.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "GET /missing.html HTTP/1.0"},
      // a PUT is read whole (the browser API takes it) but only /api/ has one
      {"PUT /x.html HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "PUT /x.html HTTP/1.0"},
      // other methods are not read beyond their word
      {"OPTIONS * HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "OPTIONS  "},
      {"POST /x.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b", "HTTP/1.0 501 Not Implemented",
       "POST /x.html HTTP/1.0"},
      {"POST /../config/x.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found",
       "POST /../config/x.html HTTP/1.0"},
      // a ZKTP opening without a protocol handler installed
      {"ZKTP\r\n", "HTTP/1.0 501 Not Implemented", "ZKTP  "},
  };
  // Each answer leaves one access-log line: the request line, the status
  // and the body's size.
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  // The access line is written at level 1, which the " L1 " checked below shows.
  log.setLevel(1);
  log.startToStream(sink);
  for (const auto& c : cases) {
    // Empties the file so that the count below covers this request alone. Truncating does not move
    // the stream's position, hence the rewind that follows.
    ASSERT_EQ(0, ftruncate(fileno(sink), 0));
    rewind(sink);
    const std::string answer = ask(c.request);
    EXPECT_EQ(statusOf(answer), c.status) << c.request;
    // Back to the start, and also the step that stdio requires between writing to a stream and
    // reading from it.
    rewind(sink);
    std::vector<std::string> accessLines;
    char line[4096];
    while (fgets(line, sizeof line, sink))
      if (strstr(line, " - - [")) accessLines.push_back(line);
    // "HTTP/1.0 " has 9 characters, so the three digits of the code start at index 9.
    const std::string code = std::string(c.status).substr(9, 3);
    ASSERT_EQ(accessLines.size(), 1u) << c.request;
    const std::string& l = accessLines[0];
    EXPECT_NE(l.find(" L1 10.0.0.1 - - ["), std::string::npos) << l;
    // The logged size must equal the length of the body actually received, for error pages as
    // well.
    EXPECT_NE(l.find("] \"" + std::string(c.logged) + "\" " + code + " " +
                     std::to_string(bodyOf(answer).size()) + "\n"),
              std::string::npos)
        << l;
  }
  // The log has to let go of the stream before fclose, or a later log line would be written to a
  // closed file.
  log.startToStream(nullptr);
  fclose(sink);
}

TEST_F(HTTPServerTest, UnparsableRequestSendsNothing) {
  // The input ends before any method word. run() passes the parse error to its caller as an
  // exception, and the output stays empty instead of carrying an error page.
  StringByteSource in("");
  StringSink out;
  HTTPServer server(config, in, out, -1, "p");
  try {
    server.run();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "method expected");
  }
  EXPECT_EQ(out.text, "");
}

TEST_F(HTTPServerTest, PostBodyEndingEarlyOrTooLargeIs501AndChangesNothing) {
  write("config/a.html", "<html>@historyLength@</html>");
  // The posted password is the right one, so a wrong password cannot be the reason why nothing
  // changes in the two cases below.
  std::ofstream(config.configDir + "/password") << "SECRET";
  std::string body = "password=SECRET&historyLength=33";
  // Announces 10 bytes more than the body holds, so the input ends while the server is still
  // reading it.
  std::string early = "POST /config/a.html HTTP/1.0\r\nContent-Length: " +
                      std::to_string(body.size() + 10) + "\r\n\r\n" + body;
  EXPECT_EQ(statusOf(ask(early)), "HTTP/1.0 501 Not Implemented");
  std::string huge = "POST /config/a.html HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n" + body;
  EXPECT_EQ(statusOf(ask(huge)), "HTTP/1.0 501 Not Implemented");
  // Neither the active nor the editor's value may have taken the posted 33, and no reload notice
  // may be pending.
  EXPECT_EQ(config.getActiveInt("historyLength"), 10);
  EXPECT_EQ(std::get<int>(config.item(config.getItemIndex("historyLength")).editorValue), 10);
  EXPECT_EQ(config.errorMessage(), "");
}

TEST_F(HTTPServerTest, HostNamesASubdirectory) {
  mkdir((http + "/vhost").c_str(), 0755);
  write("vhost/index.html", "<html>VHOST</html>");
  write("index.html", "<html>MAIN</html>");
  EXPECT_NE(ask("GET / HTTP/1.0\r\nHost: vhost\r\n\r\n").find("VHOST"), std::string::npos);
  EXPECT_NE(ask("GET / HTTP/1.0\r\nHost: vhost:8080\r\n\r\n").find("VHOST"), std::string::npos);
  // The first three would name existing directories if they were simply appended to the web
  // directory, yet they must not select one. "other" is a plain name without a directory. All four
  // fall back to the main pages.
  for (const char* host : {".", "..", "vhost/", "other"})
    EXPECT_NE(ask(std::string("GET / HTTP/1.0\r\nHost: ") + host + "\r\n\r\n").find("MAIN"),
              std::string::npos)
        << host;
  // The same rule tested directly: a usable name is appended to the root, and any other returns
  // the root unchanged.
  EXPECT_EQ(pageRoot(http, "vhost"), http + "/vhost");
  EXPECT_EQ(pageRoot(http, ".."), http);
}

TEST_F(HTTPServerTest, StatusPageWithRefreshInterval) {
  std::string a = ask("GET /status.html?interval=30 HTTP/1.0\r\nHost: h\r\n\r\n");
  // The Refresh element goes directly after the head tag and ahead of the included head text. Its
  // url repeats the query, so the page keeps refreshing after the first reload.
  EXPECT_NE(a.find("<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
                   "url=http://h:12411/status.html?interval=30\"><!--head-->"),
            std::string::npos)
      << a;
  // The counter is shared by the whole process, so the expected number is taken relative to its
  // present value.
  int before = statusPageCount();
  a = ask("GET /status.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(a.find("Refresh"), std::string::npos);
  EXPECT_NE(a.find("STATUS #" + std::to_string(before + 1) + " "), std::string::npos);
}

// Each character c turns the value v into v * 10 + (c - '0'), and the result is clamped to
// 0..86400 at every step, which also keeps long inputs from overflowing. For "1!5" this gives 1,
// then 10 - 15 = -5 clamped to 0, then 5. For "3:" it gives 3, then 30 + 10 = 40. Clamping only at
// the end would turn "1!5" into 0.
TEST(RefreshInterval, EachCharacterIsADigitWithinBounds) {
  struct Case {
    std::string digits;
    int interval;
  } cases[] = {
      {"", 0},
      {"30", 30},
      {"007", 7},
      {"86400", 86400},
      {"86401", 86400},
      {"99999999999999999999", 86400},
      {std::string(40, '!'), 0},  // '!' - '0' is negative: never below 0
      {"1!5", 5},
      {"3:", 40},                 // ':' counts as 10
      {std::string(200, '9') + "!", 86400},
  };
  for (const Case& c : cases) EXPECT_EQ(refreshInterval(c.digits), c.interval) << c.digits;
}

TEST_F(HTTPServerTest, HostileRefreshIntervalsGiveNoOrABoundedRefresh) {
  struct Case {
    std::string query;
    std::string refresh;  // empty: no Refresh element
  } cases[] = {
      {std::string(12, '!'), ""},
      {std::string(30, '9'), "86400"},
      {"-5", "5"},  // the "-" counts as a negative digit, clamped to 0
  };
  // An interval of 0 means that no Refresh element is written at all. Twelve "!" stay at 0
  // throughout, whereas "-5" drops to 0 at the dash and then reaches 5. In each case the status
  // page itself must still be served.
  for (const Case& c : cases) {
    std::string a = ask("GET /status.html?interval=" + c.query + " HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_NE(a.find("STATUS #"), std::string::npos) << a;
    if (c.refresh.empty())
      EXPECT_EQ(a.find("Refresh"), std::string::npos) << c.query << "\n" << a;
    else
      EXPECT_NE(a.find("content=\"" + c.refresh + "; "), std::string::npos) << c.query << "\n" << a;
  }
}

TEST_F(HTTPServerTest, TranslationFromTheLanguageTheBrowserPrefers) {
  write("t.html", "<html><i18n>Size</i18n>|<i18n>Date</i18n>|<i18n>Other</i18n></html>");
  // "SizeMB" comes first to show that a key has to match as a whole, and the spaces around "=" are
  // not part of the value. The literal is split before the "e" because \x9F would otherwise take
  // it in as another hex digit.
  write("messages_de", "SizeMB=x\nSize = Gr\xC3\xB6\xC3\x9F" "e\n");
  write("messages", "Size=Size\nDate=Date\n");
  std::string de = bodyOf(ask("GET /t.html HTTP/1.0\r\nAccept-Language: de\r\n\r\n"));
  // "Date" is missing from the German table and "Other" from both tables. A text without a
  // translation is shown as it stands between the tags.
  EXPECT_EQ(de, "<html>Gr\xC3\xB6\xC3\x9F" "e|Date|Other</html>");
  write("messages_de", "SizeMB=x\n");
  de = bodyOf(ask("GET /t.html HTTP/1.0\r\nAccept-Language: de\r\n\r\n"));
  EXPECT_EQ(de, "<html>Size|Date|Other</html>");
  // English first: the German table is not used
  write("messages_de", "Date=Datum\n");
  write("messages_en", "Other=other\n");
  std::string en =
      bodyOf(ask("GET /t.html HTTP/1.0\r\nAccept-Language: en, de;q=0.5\r\n\r\n"));
  // "Other" comes from messages_en. "Date" does not become "Datum", although the browser accepts
  // German as its second choice.
  EXPECT_EQ(en, "<html>Size|Date|other</html>");
}

TEST(Translate, LookupWithContinuationLines) {
  // A backslash at the end of a line joins the next line to the value, so C reads "three and
  // four". For D the joined line is empty, so the value ends at "five" and "six" is a line of its
  // own. E is not found because of the space before it, and F because it has no "=".
  const std::string table =
      "A=one\n"
      "AB = two\n"
      "C=three \\\n"
      "and four\n"
      "D=five\\\n"
      "\n"
      "six\n"
      " E=not at line start\n"
      "F";
  struct Case {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"A", true, "one"},   {"AB", true, "two"},      {"C", true, "three and four"},
      {"D", true, "five"},  {"E", false, ""},         {"F", false, ""},
      {"B", false, ""},     {"six", false, ""},
  };
  for (const auto& c : cases) {
    std::string v;
    EXPECT_EQ(lookupMessage(table, c.key, &v), c.found) << c.key;
    // The value is compared only for keys that were found.
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.key;
    }
  }
}

TEST(Translate, UnclosedTagAndKeyLimit) {
  AcceptLanguage none;
  // Without a closing tag the rest of the page is taken as the key. There is no table to find it
  // in, so the "b" stays and only the tag disappears.
  EXPECT_EQ(translate("a<i18n>b", none, "/nonexistent"), "ab");
  std::string many;
  // One call handles at most 1000 tags. Of these 1005, the first 1000 shrink to a single "k" each,
  // and the last five remain in the page with their markup.
  for (int i = 0; i < 1005; ++i) many += "<i18n>k</i18n>";
  std::string out = translate(many, none, "/nonexistent");
  EXPECT_EQ(out.substr(0, 1000), std::string(1000, 'k'));
  std::string rest;
  for (int i = 0; i < 5; ++i) rest += "<i18n>k</i18n>";
  EXPECT_EQ(out.substr(1000), rest);
}

TEST(Replace, AllOccurrencesWithoutRescanningTheInsertedText) {
  std::string page = "aXa";
  // Returns the number of replacements, here 2. Since the new text contains the search text,
  // scanning it again would never come to an end.
  EXPECT_EQ(replace(page, "a", "aa"), 2);
  EXPECT_EQ(page, "aaXaa");
  // An empty search text matches nothing; the call returns 0.
  EXPECT_EQ(replace(page, "", "z"), 0);
}

// "&" becomes a line end and "+" a space, so the result holds one key=value pair per line. "%26"
// gives a literal "&" that does not split the pair. Escapes with bad hex digits or for bytes
// outside ASCII become "_", one for each escape, and an escape cut off by the end of the input is
// copied as it is. CR and CRLF both become one line feed, and a "+" directly after a CR stays a
// plus.
TEST(FormDecoding, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a=1&b=x+y", "a=1\nb=x y"},
      {"v=%41%4a%4A", "v=AJJ"},
      {"v=%zz", "v=_"},
      {"v=%C3%A4", "v=__"},
      {"v=%4", "v=%4"},
      {"v=%", "v=%"},
      {"a\r\nb", "a\nb"},
      {"a\r+b", "a\n+b"},
      {"a\r", "a\n"},
      {"p=a%26b", "p=a&b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeForm(c.in), c.out) << c.in;
}

TEST_F(HTTPServerTest, WebStartArgumentsGoToTheSamePeerOnly) {
  write("p.jnlp", "<jnlp><application-desc><argument>orig</argument></application-desc></jnlp>");
  // Only the side effect matters here: the query "a&b" is left in the mailbox under the peer's
  // address.
  ask("GET /p.jnlp?a&b HTTP/1.0\r\n\r\n", "1.2.3.4");
  std::string other = bodyOf(ask("GET /p.jnlp HTTP/1.0\r\n\r\n", "5.6.7.8"));
  EXPECT_EQ(other.find("<argument>a</argument>"), std::string::npos);
  // The same peer asks again without a query and receives the stored arguments in front of the
  // page's own. The request from the other address in between has not used them up.
  std::string same = ask("GET /p.jnlp HTTP/1.0\r\n\r\n", "1.2.3.4");
  EXPECT_NE(same.find("Content-Type: application/x-java-jnlp-file"), std::string::npos);
  EXPECT_NE(bodyOf(same).find(
                "<argument>a</argument>\n\t\t<argument>b</argument>\n\t\t<argument>orig"),
            std::string::npos)
      << same;
}

TEST(WebStartMailbox, AgesOut) {
  jnlp::clear();
  time_t now = 1000;
  // The clock reads "now" by reference, so assigning to the variable moves the time without any
  // waiting.
  auto clock = [&] { return now; };
  std::string uri = "/x.jnlp?q";
  // store cuts the query off the uri it is given, which is why the caller passes a variable and
  // checks it afterwards.
  jnlp::store("p", uri, clock);
  EXPECT_EQ(uri, "/x.jnlp");
  std::string page = "<argument>z";
  // Stored at 1000, the arguments are still delivered at an age of 19 seconds and are gone at 20.
  now = 1019;
  jnlp::insert("p", page, clock);
  EXPECT_EQ(page, "<argument>q</argument>\n\t\t<argument>z");
  page = "<argument>z";
  now = 1020;
  jnlp::insert("p", page, clock);
  EXPECT_EQ(page, "<argument>z");
  // an old mailbox is emptied by the next store without waiting
  uri = "/x.jnlp?r";
  jnlp::store("p2", uri, clock);
  page = "<argument>z";
  jnlp::insert("p2", page, clock);
  EXPECT_EQ(page, "<argument>r</argument>\n\t\t<argument>z");
  jnlp::clear();
}

TEST(WebStartMailbox, MarkupInAnArgumentStaysText) {
  jnlp::clear();
  time_t now = 1000;
  auto clock = [&] { return now; };
  // The query is split at "&" before the markup is escaped. The other way round, the "&" of each
  // "&lt;" would split the argument again.
  std::string uri = "/x.jnlp?a</argument><property name=\"x\"/>&b";
  jnlp::store("p", uri, clock);
  std::string page = "<argument>z";
  jnlp::insert("p", page, clock);
  EXPECT_EQ(page,
            "<argument>a&lt;/argument&gt;&lt;property name=&quot;x&quot;/&gt;</argument>\n\t\t"
            "<argument>b</argument>\n\t\t<argument>z");
  jnlp::clear();
}

TEST_F(HTTPServerTest, HeadSendsTheHeadersOfThePage) {
  write("x.html", "<html>0123456789</html>");
  std::string get = ask("GET /x.html HTTP/1.0\r\n\r\n");
  std::string head = ask("HEAD /x.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(head), "");
  // The HEAD answer must equal the GET answer with its body cut off, so every header has to agree,
  // Content-Length included.
  EXPECT_EQ(head, get.substr(0, get.size() - bodyOf(get).size()));
  // 6 characters for the opening tag, 10 digits and 7 for the closing tag make 23.
  EXPECT_NE(head.find("Content-Length: 23\r\n"), std::string::npos);
  // other files too
  write("data.bin", "12345");
  EXPECT_EQ(bodyOf(ask("HEAD /data.bin HTTP/1.0\r\n\r\n")), "");
  EXPECT_NE(ask("HEAD /data.bin HTTP/1.0\r\n\r\n").find("Content-Length: 5\r\n"),
            std::string::npos);
}

TEST_F(HTTPServerTest, EditorPageMarkers) {
  setValue("verify", true);
  setValue("ejectOnDone", false);
  setValue("useUTF8", false);
  setValue("cdrecordArgs", std::string("-v \"x\" <y>"));
  setValue("logoURL", std::string("http://@SERVER@:@PORT@/l.png"));
  config.mkisofsWithUTF8 = true;
  // The bars separate the markers, so each result can be matched together with its neighbours. The
  // page lies under /config/ because the editor's markers are resolved only there.
  write("config/f.html",
        "<html><body><!-- menu -->[@historyLength@][@NoSuchKey@][@password@][@spoolDir@]"
        "<!-- verify -->|<!-- ejectOnDone -->|<!-- useUTF8 -->|<!-- passwordError -->|"
        "<!-- other comment -->|<!-- writeBox -->|@USER@|@cdrecordArgs@|@logoURL@</body></html>");
  std::string page = bodyOf(ask("GET /config/f.html HTTP/1.0\r\n\r\n"));
  // The unknown key keeps its marker, while the password is always shown as an empty field.
  EXPECT_NE(page.find("MENU[10][@NoSuchKey@][]["), std::string::npos) << page;
  // A browser sends nothing for an unchecked box. The hidden "off" field ahead of the checkbox
  // makes sure that the post names the key in either state.
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"verify\" value=\"off\"><input "
                      "type=\"checkbox\" name=\"verify\" value=\"on\" checked=\"checked\"> verify|"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<input type=\"checkbox\" name=\"ejectOnDone\" value=\"on\"> ejectOnDone|"),
            std::string::npos);
  // the checkbox of useUTF8 shows what mkisofs can do
  EXPECT_NE(page.find("name=\"useUTF8\" value=\"on\" checked=\"checked\"> useUTF8|"),
            std::string::npos);
  // No password was refused, so the passwordError marker leaves nothing between its bars. A
  // comment that is no marker stays in the page.
  EXPECT_NE(page.find("||<!-- other comment -->|BOX|" + config.userName), std::string::npos)
      << page;
  // values are HTML text; placeholders in them reach the form unresolved
  EXPECT_NE(page.find("|-v &quot;x&quot; &lt;y&gt;|http://&#64;SERVER&#64;:&#64;PORT&#64;/l.png<"),
            std::string::npos)
      << page;
  // outside /config/ the editor markers stay
  write("g.html", "<html>[@historyLength@]<!-- verify --></html>");
  EXPECT_EQ(bodyOf(ask("GET /g.html HTTP/1.0\r\n\r\n")),
            "<html>[@historyLength@]<!-- verify --></html>");
}

TEST_F(HTTPServerTest, GeneralMarkers) {
  write("d/x.txt", "");
  mkdir((http + "/d").c_str(), 0755);
  write("d/x.txt", "12345");
  write("d/list.html",
        "<html><!-- directory -->|@CONFIGDIR@/f|@PORT@|@SERVER@|<yyyy/>-<mm/>-<dd/> "
        "<time/>|@LOCALES@|<link href=\"/default.css\"></html>");
  std::string page = bodyOf(ask(
      "GET /d/list.html HTTP/1.0\r\nHost: srv\r\nAccept-Language: de-AT, en;q=0.5\r\n\r\n"));
  EXPECT_NE(page.find("<h1>Directory /d/</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<tr><td><a href=\"x.txt\">x.txt</a></td><td align=\"right\">"),
            std::string::npos);
  EXPECT_NE(page.find("</td><td align=\"right\">5</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"../\">../</a>"), std::string::npos);
  // The server name comes from the Host header of the request.
  EXPECT_NE(page.find("|" + config.configDir + "/f|12411|srv|"), std::string::npos) << page;
  EXPECT_NE(page.find("|de_AT, en|<link href=\"/default.css\">"), std::string::npos);
  // Skips the 5 characters of "|srv|". The date takes 10 characters, the space 1 and the time 8,
  // which makes the 19 cut out below. The present time is unknown to the test, so only the
  // separators are checked.
  size_t bar = page.find("|srv|") + 5;
  std::string date = page.substr(bar, 19);
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[7], '-');
  EXPECT_EQ(date[13], ':');
  EXPECT_EQ(date.size(), 19u);
  // dateText uses a shorter form, with 8 characters for the date, a space at index 8 and 8 for the
  // time.
  EXPECT_EQ(dateText(0).size(), 17u);
  EXPECT_EQ(dateText(0)[8], ' ');
}

TEST_F(HTTPServerTest, ErrorReportOnEveryPageWithAHeader) {
  write("x.html", "<html><body>X</body></html>");
  // Level 100 is shown as an error on red, and the third argument, a path, becomes the target of
  // the "Solve..." link.
  config.setError(100, "The tool sox (/x/sox) does not exist", "/config/tools.html#sox");
  std::string page = bodyOf(ask("GET /x.html HTTP/1.0\r\n\r\n"));
  EXPECT_NE(page.find("<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n<tr><td><b>"
                      "Server Configuration Error</b></td></tr>\n<tr><td>The tool sox (/x/sox) "
                      "does not exist&nbsp;&nbsp;<a href=\"/config/tools.html#sox\">Solve...</a>"),
            std::string::npos)
      << page;
  config.clearError();
  // Level 95 is shown as a warning on yellow. The third argument is a sentence here and not a
  // path, so the link leads to the general help page.
  config.setError(95, "Reload config pending", "Close all connections to VIDivovad!");
  page = bodyOf(ask("GET /x.html HTTP/1.0\r\n\r\n"));
  EXPECT_NE(page.find("\"#FFFF80\""), std::string::npos);
  EXPECT_NE(page.find("Warning"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/config/error/help.html\">"), std::string::npos);
  config.clearError();
}

TEST_F(HTTPServerTest, EditorPostWithAWrongPassword) {
  std::ofstream(config.configDir + "/password") << "RIGHTPASS";
  std::ofstream(config.configFile) << "historyLength=10\n";
  write("config/h.html", "<html>[@historyLength@][<!-- passwordError -->][@password@]</html>");
  // The password is wrong, so the posted 55 may appear in the form that comes back but must not
  // reach the file or stay in the editor.
  std::string body = "password=wrong&historyLength=55";
  std::string a = ask("POST /config/h.html HTTP/1.0\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statusOf(a), "HTTP/1.0 200 OK");
  // The answer is still 200 and keeps what the user typed, next to the error text. The password
  // field comes back empty.
  EXPECT_EQ(bodyOf(a),
            "<html>[55][<font color=\"#FF0000\">Invalid password</font>][]</html>");
  // afterwards the editor shows the configured values again
  EXPECT_EQ(std::get<int>(config.item(config.getItemIndex("historyLength")).editorValue), 10);
  EXPECT_EQ(config.item(config.getItemIndex("password")).note, "");
  EXPECT_EQ(readFile(config.configFile), "historyLength=10\n");
  // A new request shows 10 and no error text, so nothing of the refused post is left over.
  EXPECT_EQ(bodyOf(ask("GET /config/h.html HTTP/1.0\r\n\r\n")), "<html>[10][][]</html>");
}

TEST_F(HTTPServerTest, EditorPostSavesAndAsksForAReload) {
  std::ofstream(config.configDir + "/password") << "RIGHTPASS";
  std::ofstream(config.configFile) << "# mine\nejectOnDone = on\n";
  write("config/f.html", "<html><body>[@password@]<!-- log --></body></html>");
  int reloads = 0;
  // Counts the calls instead of reloading, which lets the test look at the state between saving
  // and reloading.
  webHooks().requestReload = [&] { ++reloads; };
  std::string body = "password=RIGHTPASS&ejectOnDone=off";
  std::string a = ask("POST /config/f.html HTTP/1.0\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statusOf(a), "HTTP/1.0 200 OK");
  EXPECT_EQ(reloads, 1);
  // The existing line is replaced where it stands, and the comment above it survives. Only the
  // spaces around "=" are lost.
  EXPECT_EQ(readFile(config.configFile), "# mine\nejectOnDone=off\n");
  // The new value is in the file, but the active one stays on until a reload takes place; the
  // pending notice tells the user so.
  EXPECT_TRUE(config.getActiveBoolean("ejectOnDone"));
  EXPECT_EQ(config.errorMessage(), "Reload config pending");
  // the password never travels back to the browser
  EXPECT_EQ(a.find("RIGHTPASS"), std::string::npos);
  config.clearError();
}

TEST_F(HTTPServerTest, SupportPostClearsTheNoticeInsteadOfReloading) {
  std::ofstream(config.configDir + "/password") << "RIGHTPASS";
  std::ofstream(config.configFile) << "";
  write("config/support.html", "<html>SUPPORT</html>");
  write("support.html", "<html>PUBLIC SUPPORT</html>");
  int reloads = 0;
  webHooks().requestReload = [&] { ++reloads; };
  std::string body = "password=RIGHTPASS";
  std::string post = "POST /config/support.html HTTP/1.0\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_NE(ask(post).find("SUPPORT"), std::string::npos);
  // The password is accepted, yet this page neither asks for a reload nor leaves a notice behind,
  // unlike the other editor posts.
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(config.errorLevel(), 0);
  // a failed support post shows the public support page
  body = "password=nope";
  // The header must be built again because the new body has a different length.
  post = "POST /config/support.html HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
  EXPECT_NE(ask(post).find("PUBLIC SUPPORT"), std::string::npos);
}

TEST_F(HTTPServerTest, ZKTPHandsTheConnectionOver) {
  int gotFd = 0;
  std::string gotPeer, gotPending;
  // The login line arrives together with the opening, so the server may already have read it from
  // its source. It has to be passed on as pending text, or the protocol handler would miss it.
  StringByteSource in("ZKTP\r\nlogin x y\n");
  StringSink out;
  HTTPServer server(config, in, out, 42, "9.9.9.9",
                    [&](int fd, const std::string& peer, const std::string& pending) {
                      gotFd = fd;
                      gotPeer = peer;
                      gotPending = pending;
                    });
  server.run();
  // 42 is never used as a real descriptor; the test checks only that it is handed through
  // unchanged.
  EXPECT_EQ(gotFd, 42);
  EXPECT_EQ(gotPeer, "9.9.9.9");
  EXPECT_EQ(gotPending, "login x y\n");
  // The server writes nothing of its own once the handler has taken the connection.
  EXPECT_EQ(out.text, "");
}

TEST_F(HTTPServerTest, ClientDownloadPagesNeedTheInstalledClient) {
  mkdir((http + "/Pelorin").c_str(), 0755);
  mkdir((http + "/Pelorin/4pluginRSA").c_str(), 0755);
  write("Pelorin/4pluginRSA/info.html", "<html>INSTALL SEPARATELY</html>");
  write("Pelorin/4pluginIE.html", "<html>CLIENT</html>");
  EXPECT_NE(ask("GET /Pelorin/4pluginIE.html HTTP/1.0\r\n\r\n").find("INSTALL SEPARATELY"),
            std::string::npos);
  // The jar alone is not enough: without the version file the page is still replaced by the
  // installation notes.
  write("Pelorin/4pluginRSA/Pelorin.jar", "jar");
  EXPECT_NE(ask("GET /Pelorin/4pluginIE.html HTTP/1.0\r\n\r\n").find("INSTALL SEPARATELY"),
            std::string::npos);
  // The file name carries the product version, so a client installed for another version does not
  // count. Its content does not matter; an empty file will do.
  write(std::string("Pelorin/4pluginRSA/version-") + kProductVersion + "b", "");
  EXPECT_NE(ask("GET /Pelorin/4pluginIE.html HTTP/1.0\r\n\r\n").find("CLIENT"),
            std::string::npos);
}
