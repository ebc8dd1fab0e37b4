// What the browser gets when the server's own files fail it: an editor
// save that could not be written (a full disk), and a web directory that
// cannot be read at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "../config/FullDisk.h"
#include "config/Config.h"
#include "web/ByteIO.h"
#include "web/HTTPServer.h"
#include "web/WebHooks.h"
#include "TestSupport.h"

using namespace vd;

namespace {

// Sets all four values of an item, the default included, so the server finds the test's value
// whichever of them it reads. The item must exist already, so addDefaultItems() has to run first.
void setValue(const char* key, Value v) {
  ConfigItem& it = config.item(config.getItemIndex(key));
  it.defaultValue = it.activeValue = it.configuredValue = it.editorValue = v;
}

using vdtest::readFile;

// The configuration and the web hooks are global, so each test points them at its own temporary
// directory and undoes its changes afterwards.
class ConfigFailurePages : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be an array that can be changed,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vd-failpages-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    http = dir + "/http";
    mkdir(http.c_str(), 0755);
    mkdir((http + "/config").c_str(), 0755);
    mkdir((dir + "/etc").c_str(), 0755);
    config.addDefaultItems();
    config.clearError();
    config.configDir = dir + "/etc";
    config.configFile = dir + "/etc/config";
    config.writerCount = 0;
    setValue("httpDir", http);
    setValue("logoURL", std::string());
    webHooks() = WebHooks();
  }
  void TearDown() override {
    // The full disk installed by a test would otherwise stay in the global configuration and make
    // later saves fail.
    config.fileEnv = FileEnv::system();
    config.clearError();
    webHooks() = WebHooks();
    ASSERT_TRUE(vdtest::removeTree(dir));
  }
  // Runs one request through a real page server with memory in place of a socket, hence the
  // descriptor of -1.
  std::string ask(const std::string& request) {
    StringByteSource in(request);
    StringSink out;
    HTTPServer server(config, in, out, -1, "10.0.0.1");
    server.run();
    return out.text;
  }
  // Everything after the first empty line. An answer without one gives "", so a comparison with an
  // expected page fails plainly.
  static std::string bodyOf(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  static std::string statusOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
  }

  std::string dir, http;
};

}  // namespace

TEST_F(ConfigFailurePages, AnEditorSaveOnAFullDiskAnswersWithTheFailure) {
  std::ofstream(config.configDir + "/password") << "RIGHTPASS";
  const std::string before = "# mine\nejectOnDone = on\nhistoryLength=10\n";
  std::ofstream(config.configFile) << before;
  // A minimal page with one value and the error marker, so the complete body can be compared.
  std::ofstream(http + "/config/f.html") << "<html>[@historyLength@][<!-- passwordError -->]</html>";
  int reloads = 0;
  webHooks().requestReload = [&] { ++reloads; };
  // Only files opened through fileEnv meet the full disk. The setup above uses std::ofstream and
  // is not affected.
  config.fileEnv = std::make_shared<vdtest::FullDisk>(0);

  std::string body = "password=RIGHTPASS&ejectOnDone=off&historyLength=20";
  std::string a = ask("POST /config/f.html HTTP/1.0\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);

  EXPECT_EQ(statusOf(a), "HTTP/1.0 500 Internal Server Error");
  const std::string path = config.configFile;
  // The page shows the 20 that was posted, so the user's input is not lost, although the file
  // still says 10.
  EXPECT_EQ(bodyOf(a), "<html>[20][<font color=\"#FF0000\">Cannot write " + path + "<br>" + path +
                           ": No space left on device</font>]</html>");
  EXPECT_EQ(readFile(path), before);
  // A reload after a failed save would be pointless, so none may be requested. The error is
  // cleared once it has been shown and cannot turn up on another visitor's page.
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(config.errorMessage(), "");
  // The next page shows what is really configured.
  std::string again = bodyOf(ask("GET /config/f.html HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(again, "<html>[10][]</html>");
}

TEST_F(ConfigFailurePages, AWebDirectoryThatCannotBeReadIsNamedWithItsReason) {
  std::ofstream(dir + "/plain") << "x";
  struct Case {
    std::string httpDir;
    const char* reason;
  } cases[] = {
      {dir + "/plain/http", "Not a directory"},
      {dir + "/gone", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.httpDir);
    setValue("httpDir", c.httpDir);
    // The start page, a status page and an editor page all have to report the unreadable
    // directory.
    for (const char* target : {"/", "/status.html", "/config/index.html"}) {
      std::string a = ask(std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(statusOf(a), "HTTP/1.0 500 Internal Server Error") << target;
      EXPECT_NE(bodyOf(a).find("The web directory " + c.httpDir + " cannot be read: " + c.reason),
                std::string::npos)
          << bodyOf(a);
    }
  }
  // A page that is only missing from a readable directory stays a 404.
  setValue("httpDir", http);
  EXPECT_EQ(statusOf(ask("GET /missing.html HTTP/1.0\r\n\r\n")), "HTTP/1.0 404 Not Found");
}
