// Responses on the wire, content types, the access-log line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "runtime/Exception.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Product.h"

using namespace vd;

// The number and the reason are stored apart: setStatus(302) changes the number while the text
// stays "Not Found" from the 404 before it. The 301 and 501 steps show that a known code replaces
// a text left over in this way.
TEST(HTTPResponse, StatusAndReason) {
  HTTPResponse r;
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.reason(), "OK");
  r.setStatus(404);
  EXPECT_EQ(r.reason(), "Not Found");
  r.setStatus(302);  // unknown code: the reason stays
  EXPECT_EQ(r.status(), 302);
  EXPECT_EQ(r.reason(), "Not Found");
  r.setStatus(301);
  EXPECT_EQ(r.reason(), "Moved Permanently");
  r.setStatus(501);
  EXPECT_EQ(r.reason(), "Not Implemented");
}

TEST(HTTPResponse, ReadyMadeResponsesOnTheWire) {
  StringSink out;
  auto r = redirectResponse("http://h:12411");
  r->send(out);
  std::string page =
      "<html>\n<head><title>Moved Permanently</title></head>\n"
      "<body><h1>Error 301: Moved Permanently</h1></body>\n</html>\n";
  // Comparing the whole answer pins the order of the headers as well as their values.
  // Content-Length is computed from the page text above, so a change to the error page's markup
  // has to be repeated there.
  EXPECT_EQ(out.text, std::string("HTTP/1.0 301 Moved Permanently\r\n"
                                  "Location: http://h:12411\r\n"
                                  "Server: ") +
                          kProductName + "/" + kProductVersion +
                          "\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(page.size()) +
                          "\r\nContent-Type: text/html\r\n"
                          "X-Content-Type-Options: nosniff\r\n"
                          "Content-Security-Policy: default-src 'self'; object-src 'none'; "
                          "base-uri 'self'; form-action 'self'; frame-ancestors 'self'\r\n\r\n" +
                          page);
  // bytesSent counts the body alone, without the status line and the headers.
  EXPECT_EQ(r->bytesSent(), static_cast<long long>(page.size()));

  StringSink out2;
  notImplementedResponse()->send(out2);
  // The status line has 28 characters and its CRLF makes 30, so this compares exactly the first
  // line.
  EXPECT_EQ(out2.text.substr(0, 30), "HTTP/1.0 501 Not Implemented\r\n");
  EXPECT_NE(out2.text.find("<h1>Error 501: Not Implemented</h1>"), std::string::npos);
  EXPECT_EQ(out2.text.find("Location:"), std::string::npos);
  EXPECT_NE(notFoundResponse()->errorPage().find("Error 404: Not Found"), std::string::npos);
}

TEST(HTTPResponse, FileIsStreamedAfterTheBody) {
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/h8respXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/data";
  std::string content(10000, 'z');
  // The temporary stream is closed at the end of this statement, so all 10000 bytes are in the
  // file before setFile opens it.
  std::ofstream(path) << content;
  HTTPResponse r;
  r.setFile(path, "");
  StringSink out;
  r.send(out);
  EXPECT_NE(out.text.find("Content-Length: 10000\r\nContent-Type: text/plain\r\n"
                          "X-Content-Type-Options: nosniff\r\n"),
            std::string::npos);
  EXPECT_EQ(out.text.substr(out.text.size() - 10000), content);
  EXPECT_EQ(r.bytesSent(), 10000);
  try {
    // A path that cannot be opened is reported by setFile itself, before anything is sent.
    r.setFile(std::string(dir) + "/missing", "");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), std::string("Cannot open ") + dir + "/missing");
  }
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(MimeType, ByEnding) {
  // The table mixes the forms a types file can have: a comment line, tabs or a space after the
  // type, several endings on one line, a CRLF line end, and a last line without a newline.
  const std::string types =
      "# types of this host\n"
      "audio/mpeg\t\tmpga mp2 mp3\n"
      "image/png png\r\n"
      "application/ogg ogg\n"
      "text/x-foo foo";
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a/index.html", "text/html"},
      {"/x.css", "text/css"},
      {"/burn/app.js", "text/javascript"},  // without a mime.types entry
      {"/Pelorin/Pelorin.jar", "application/x-jar"},
      {"/p.jnlp", "application/x-java-jnlp-file"},
      {"/i18n/Messages_de.properties", "text/plain"},
      {"/README", "text/plain"},
      {"/song.mp3", "audio/mpeg"},
      {"/logo.png", "image/png"},
      {"/a.ogg", "application/ogg"},
      {"/x.foo", "text/x-foo"},          // at the very end of the text
      {"/x.mp", "application/octet-stream"},  // part of a word is no match
      {"/x.PNG", "application/octet-stream"}, // case matters
      {"/x.zip", "application/octet-stream"},
      {"/x.htm", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeTypeOf(c.path, types), c.type) << c.path;
  // With an empty table the ending mp3 is unknown, while js still resolves because its type does
  // not come from the table.
  EXPECT_EQ(mimeTypeOf("/song.mp3", ""), "application/octet-stream");
  EXPECT_EQ(mimeTypeOf("/burn/app.js", ""), "text/javascript");
}

TEST(AccessLog, LineForm) {
  StringByteSource in("GET /x.html HTTP/1.0\r\n\r\n");
  HTTPRequest req(in);
  HTTPResponse r;
  r.setBody("12345", "text/html");
  StringSink out;
  r.send(out);
  std::string line = accessLogText("127.0.0.1", req, r);
  // Guards the fixed positions below; substr(34) would throw on a shorter line.
  ASSERT_GT(line.size(), 40u);
  EXPECT_EQ(line.substr(0, 15), "127.0.0.1 - - [");
  // [yyyy-mm-dd hh:mm:ss]
  EXPECT_EQ(line[19], '-');
  // The prefix takes 15 characters, so the year starts at 15, the dashes stand at 19 and 22, the
  // space at 25 and the first colon at 28. The 19 characters of the time end at 33, which puts the
  // closing bracket at 34.
  EXPECT_EQ(line[22], '-');
  EXPECT_EQ(line[25], ' ');
  EXPECT_EQ(line[28], ':');
  EXPECT_EQ(line.substr(34), "] \"GET /x.html HTTP/1.0\" 200 5");
}
