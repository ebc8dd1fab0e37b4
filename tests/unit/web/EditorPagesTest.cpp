// The editor pages of the project's web directory through the page
// server: the plain settings shown with their saved values, a refused
// value named on the answer page with the file untouched, the
// confirmation of a good save, and the tools named on the About page.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/Config.h"
#include "config/Reload.h"
#include "web/ByteIO.h"
#include "web/HTTPServer.h"
#include "web/WebHooks.h"
#include "TestSupport.h"

using namespace vd;

namespace {

// The tests use the project's own pages, found through the source directory set at build time, so
// a changed page can break an expectation here.
const std::string kHttp = std::string(VD_SOURCE_DIR) + "/http";

using vdtest::readFile;

// Changes the three current values and leaves the item's default as it was.
void setValue(const char* key, Value v) {
  ConfigItem& it = config.item(config.getItemIndex(key));
  it.activeValue = it.configuredValue = it.editorValue = v;
}

// Sends one complete request through a page server that reads from and writes to memory. get() and
// post() build their text for it.
std::string answer(const std::string& request) {
  StringByteSource in(request);
  StringSink out;
  HTTPServer server(config, in, out, -1, "127.0.0.1");
  server.run();
  return out.text;
}

std::string get(const std::string& uri, const std::string& language = "en") {
  return answer("GET " + uri + " HTTP/1.0\r\nHost: srv:12411\r\nAccept-Language: " + language +
                "\r\n\r\n");
}

std::string post(const std::string& uri, const std::string& body,
                 const std::string& language = "en") {
  // The length is computed from the body, because the server learns from this header how much form
  // data follows the empty line.
  return answer("POST " + uri + " HTTP/1.0\r\nHost: srv:12411\r\nAccept-Language: " + language +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Each test gets an empty directory for the configuration, the password that the posts send, and a
// small script standing in for sox. The script is executable and prints a version line, so the
// tests do not depend on an installed sox.
class EditorPages : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vd-edpagesXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    config.addDefaultItems();
    config.clearError();
    config.configDir = dir;
    config.configFile = dir + "/config";
    config.writerCount = 0;
    setValue("httpDir", kHttp);
    webHooks() = WebHooks();
    std::ofstream(dir + "/password") << "ABCDEFGH";
    std::ofstream(dir + "/sox") << "#!/bin/sh\necho 'sox:      SoX v14.4.2'\n";
    ::chmod((dir + "/sox").c_str(), 0755);
  }
  void TearDown() override {
    webHooks() = WebHooks();
    config.clearError();
    ASSERT_TRUE(vdtest::removeTree(dir));
  }
  std::string dir;
};

}  // namespace

TEST_F(EditorPages, PlainSettingsShowTheirSavedValues) {
  // The entries are written with '=' and with a space, and both forms must be read.
  std::ofstream(dir + "/config") << "waitForCD=25\nmaxCopies 3\nremoveSessions=on\n";
  std::string writers = get("/config/writers.html");
  EXPECT_NE(writers.find("name=\"waitForCD\" value=\"25\""), std::string::npos);
  EXPECT_NE(writers.find("name=\"maxCopies\" value=\"3\""), std::string::npos);
  std::string cache = get("/config/cache.html");
  // An "on" setting appears as a ticked checkbox, not as text in its value.
  EXPECT_NE(cache.find("<input type=\"checkbox\" name=\"removeSessions\" value=\"on\" "
                       "checked=\"checked\">"),
            std::string::npos);
  std::string server = get("/config/server.html");
  // Neither this setting nor the organization is in the file, so the page shows their defaults.
  EXPECT_NE(server.find("name=\"statusPortNo\" value=\"0\""), std::string::npos);
  EXPECT_NE(server.find("name=\"organization\" value=\"unknown\""), std::string::npos);
  // the simulation paths whose names are too long for the "@" pair scan
  std::string tools = get("/config/tools.html");
  // The expected path comes from the configuration instead of being spelled out, so a changed
  // default does not break the test.
  EXPECT_NE(tools.find("name=\"growisofsSimulationPath\" value=\"" +
                       config.getActiveValue("growisofsSimulationPath") + "\""),
            std::string::npos);
  EXPECT_NE(tools.find("name=\"dvd+rw-formatSimulationPath\" value=\"" +
                       config.getActiveValue("dvd+rw-formatSimulationPath") + "\""),
            std::string::npos);
  // A placeholder that was not replaced would still be in the page as text.
  EXPECT_EQ(tools.find("@growisofsSimulationPath@"), std::string::npos);
}

TEST_F(EditorPages, ARefusedPathIsNamedAndTheFileStays) {
  const std::string file = "soxPath=/usr/bin/sox\n";
  std::ofstream(dir + "/config") << file;
  // The message about the tool is the same for both languages, so one expected text serves for
  // both.
  for (const char* language : {"en", "de"}) {
    SCOPED_TRACE(language);
    // %2F is the form encoding of '/', so the posted path is /usr/bin/sxo, a misspelling that is
    // not expected to exist.
    std::string a = post("/config/tools.html", "password=ABCDEFGH&soxPath=%2Fusr%2Fbin%2Fsxo",
                         language);
    // A refused value is a normal answer with the reason on the page, not an HTTP error.
    EXPECT_EQ(a.substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_NE(a.find("The tool sox (/usr/bin/sxo) does not exist"), std::string::npos);
    EXPECT_EQ(readFile(dir + "/config"), file);
    // The error must be used up by this answer. Left in the global configuration, it would show up
    // on the next page.
    EXPECT_EQ(config.errorLevel(), 0);
    EXPECT_EQ(a.find("class=\"saved\""), std::string::npos);
  }
}

TEST_F(EditorPages, AGoodSaveIsConfirmedWithWhenItTakesEffect) {
  // httpDir is in the file but not in the form, which shows that a save leaves settings it was not
  // sent as they are.
  std::ofstream(dir + "/config") << "httpDir=" + kHttp + "\nsoxPath=/usr/bin/sox\nwaitForCD=10\n";
  std::string a = post("/config/tools.html",
                       "password=ABCDEFGH&soxPath=" + dir + "/sox&waitForCD=20");
  // Changed values are replaced on their own lines, so the order of the file is kept.
  EXPECT_EQ(readFile(dir + "/config"),
            "httpDir=" + kHttp + "\nsoxPath=" + dir + "/sox\nwaitForCD=20\n");
  EXPECT_NE(a.find("Saved to the configuration file:"), std::string::npos);
  // Each changed setting is listed with its old and its new value.
  EXPECT_NE(a.find("<code>soxPath</code>: <code>/usr/bin/sox</code> &rarr; <code>" + dir +
                   "/sox</code>"),
            std::string::npos);
  EXPECT_NE(a.find("<code>waitForCD</code>: <code>10</code> &rarr; <code>20</code>"),
            std::string::npos);
  // No clients are reported at this point, so nothing delays the change and the page can say that
  // it already applies.
  EXPECT_NE(a.find("in effect now"), std::string::npos);

  // Two clients still connected hold the reload.
  int reloads = 0;
  // Counts the requests instead of reloading, so the answer describes a reload that is still
  // waiting.
  webHooks().requestReload = [&] { ++reloads; };
  webHooks().handlerCount = [] { return 2; };
  webHooks().connectionTexts = [] {
    return std::vector<std::string>{"anna@127.0.0.1", "bob@127.0.0.2"};
  };
  a = post("/config/tools.html", "password=ABCDEFGH&waitForCD=30", "de");
  EXPECT_EQ(reloads, 1);
  EXPECT_NE(a.find("In die Konfigurationsdatei gespeichert:"), std::string::npos);
  // The '@' of each client is written as &#64; because a pair of '@' signs marks a placeholder in
  // these pages.
  EXPECT_NE(a.find("Neuladen; es wartet auf 2 offene Client-Verbindung(en): anna&#64;127.0.0.1, "
                   "bob&#64;127.0.0.2"),
            std::string::npos);
  // This is the German wording for "in effect now", which would be untrue while clients hold the
  // reload.
  EXPECT_EQ(a.find("gelten jetzt"), std::string::npos);
  // A page shown without a post carries no confirmation.
  EXPECT_EQ(get("/config/tools.html").find("class=\"saved\""), std::string::npos);
}

TEST_F(EditorPages, AboutNamesEveryToolItRecognised) {
  setValue("soxPath", dir + "/sox");
  // The version has to be found before the page is asked for. The script prints "SoX v14.4.2", and
  // the page shows it as "sox 14.4.2".
  checkSox(config);
  std::string about = get("/about.html");
  EXPECT_NE(about.find(">sox 14.4.2</a>"), std::string::npos) << about;
  EXPECT_NE(about.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(get("/about.html", "de").find("<html lang=\"de\">"), std::string::npos);
}
