// Every page of the project's web directory, served in English and German:
// each one answers 200 and leaves no template marker, translation tag or
// unknown page variable behind; the help paths the reload names exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "config/Config.h"
#include "web/ByteIO.h"
#include "web/HTTPServer.h"
#include "web/WebHooks.h"

using namespace vd;
namespace fs = std::filesystem;

namespace {

// VD_SOURCE_DIR has to be defined as a string by the build; the pages tested are those of the
// source tree, not an installed copy.
const std::string kHttp = std::string(VD_SOURCE_DIR) + "/http";

// Sets the active, configured and editor values but leaves the default alone.
void setValue(const char* key, Value v) {
  ConfigItem& it = config.item(config.getItemIndex(key));
  it.activeValue = it.configuredValue = it.editorValue = v;
}

// Runs one complete request in memory: the server reads from a string and writes into another, so
// no socket or port is needed. The result is the whole answer, status line and headers included.
std::string ask(const std::string& uri, const std::string& language) {
  std::string request = "GET " + uri + " HTTP/1.0\r\nHost: srv\r\nAccept-Language: " + language +
                        "\r\n\r\n";
  StringByteSource in(request);
  StringSink out;
  HTTPServer server(config, in, out, -1, "127.0.0.1");
  server.run();
  return out.text;
}

class WebDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    config.addDefaultItems();
    config.clearError();
    config.writerCount = 1;
    // The prefix is part of the form field names: the writers page builds device.Drive-1.DVD+RW
    // from it.
    config.writers[0].keyPrefix = "device.Drive-1";
    config.writers[0].description = "Vendor Drive";
    config.writers[0].writerType = "CD-R, CD-RW";
    setValue("httpDir", kHttp);
    // Without hooks the pages must still render, with nothing known about jobs or the store.
    webHooks() = WebHooks();
  }
  void TearDown() override { config.writerCount = 0; }
};

}  // namespace

TEST_F(WebDirectory, EveryPageRendersCompletely) {
  ASSERT_TRUE(fs::is_directory(kHttp));
  std::vector<std::string> pages;
  for (const auto& e : fs::recursive_directory_iterator(kHttp))
    if (e.is_regular_file() && e.path().extension() == ".html")
      pages.push_back("/" + fs::relative(e.path(), kHttp).string());
  // With a wrong or nearly empty directory the loops below would check nothing and still pass.
  ASSERT_GT(pages.size(), 20u);
  // Matches a name between two @ signs, such as @some-name@. A single @, as in a mail address, is
  // no match.
  std::regex variable("@[A-Za-z][A-Za-z0-9+-]*@");
  // markers that stay when they have nothing to show are comments
  std::regex marker("<!-- (?!firstErrorHelp|log |passwordError)[A-Za-z]+ -->");
  // The second entry is a list with a quality value, as browsers send it, so the parsing of the
  // header is covered too.
  for (const char* language : {"en", "de-DE, de;q=0.8"}) {
    for (const auto& uri : pages) {
      std::string a = ask(uri, language);
      // This one stops the test, because the body of an error answer would only fail the remaining
      // checks for the wrong reason.
      ASSERT_EQ(a.substr(0, 15), "HTTP/1.0 200 OK") << uri << " " << language;
      // The headers end at the first empty line; 4 is the length of the two line ends.
      std::string body = a.substr(a.find("\r\n\r\n") + 4);
      EXPECT_EQ(body.find("<i18n>"), std::string::npos) << uri;
      EXPECT_EQ(body.find("</i18n>"), std::string::npos) << uri;
      EXPECT_FALSE(std::regex_search(body, variable)) << uri << "\n" << body;
      EXPECT_FALSE(std::regex_search(body, marker)) << uri << "\n" << body;
      EXPECT_NE(body.find("charset=utf-8"), std::string::npos) << uri;
      EXPECT_NE(body.find("</html>"), std::string::npos) << uri;
      // The first and the last hit are the same, so no page has a second body, for instance from
      // an included part that brings its own.
      EXPECT_EQ(body.find("<body>"), body.rfind("<body>")) << uri;
      EXPECT_NE(body.find("href=\"/default.css\""), std::string::npos) << uri;
    }
  }
}

TEST_F(WebDirectory, GermanPages) {
  std::string status = ask("/status.html", "de");
  EXPECT_NE(status.find("Letzte Aufträge"), std::string::npos);
  // The colour comes from the translation table like any text, so a missing entry would leave the
  // cells without a usable colour.
  EXPECT_NE(status.find("bgcolor=\"#D5DDEE\""), std::string::npos);
  std::string en = ask("/status.html", "en-US, en");
  EXPECT_NE(en.find("Last sessions"), std::string::npos);
  std::string writers = ask("/config/writers.html", "de");
  EXPECT_NE(writers.find("<select name=\"device.Drive-1.DVD+RW\""), std::string::npos);
  EXPECT_NE(writers.find("Vendor Drive"), std::string::npos);
}

TEST_F(WebDirectory, EveryHelpPathOfTheReloadExists) {
  for (const char* path :
       {"/config/error/help.html", "/config/error/cdrdao.html", "/config/error/cdrecord.html",
        "/config/error/mkisofs.html", "/config/error/noOriginalCdrecord.html",
        "/config/error/resmgrPatch.html", "/config/error/dvd+rw-tools.html",
        "/config/error/mpg123.html", "/config/error/ogg123.html", "/config/error/sox.html",
        "/config/directories.html", "/config/general.html", "/config/tools.html"})
    EXPECT_TRUE(fs::is_regular_file(kHttp + path)) << path;
  // Every tool needs its own id on this page, or a link to that entry would only open the top.
  std::string tools = ask("/config/tools.html", "en");
  for (const char* tool : {"cdrdao", "cdrecord", "dvd+rw-format", "dvd+rw-mediainfo",
                           "growisofs", "mkisofs", "readcd", "verify", "mpg123", "ogg123", "sox",
                           "setScheduler"})
    EXPECT_NE(tools.find(std::string("id=\"") + tool + "\""), std::string::npos) << tool;
}

TEST_F(WebDirectory, ErrorHelpPageShowsTheHelpText) {
  // The part in square brackets is the commands to type. The page takes the brackets and the line
  // break before them away and puts the commands into a table of their own.
  config.setError(100, "Cannot run /x as root",
                  "Try\n<ul>\n<li>run<br>[chown root.g /x<br>\nchmod 4750 /x]</li></ul>");
  std::string a = ask("/config/error/help.html", "en");
  EXPECT_NE(a.find("<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\nchown root.g"),
            std::string::npos)
      << a;
  // no "Solve" link on the help pages themselves
  EXPECT_EQ(a.find(">Solve...</a>"), std::string::npos);
  // With the same error set, an ordinary page does carry the link, so its absence above is due to
  // the help page.
  EXPECT_NE(ask("/status.html", "en").find("href=\"/config/error/help.html\">Solve...</a>"),
            std::string::npos);
  // The error sits in the process-wide configuration and would otherwise appear on pages other
  // tests ask for.
  config.clearError();
}
