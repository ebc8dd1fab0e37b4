// The session history ring, the statistics, the writers and store tables
// and the redirecting status port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "config/Config.h"
#include "status/History.h"
#include "status/WriterStatus.h"
#include "web/StatusPages.h"
#include "web/WebHooks.h"

using namespace vd;

namespace {

// Project texts for the rows whose project columns are not looked at. The first is the initiator
// and the last the contents.
const std::array<std::string, 4> kNoProject{"i", "a", "p", "c"};

// Writes the value straight into all four slots of the item, the default included, so it counts at
// once without setConfiguredText() and activate().
void setValue(const char* key, Value v) {
  ConfigItem& it = config.item(config.getItemIndex(key));
  it.defaultValue = it.activeValue = it.configuredValue = it.editorValue = v;
}

// Counts occurrences that do not overlap, because the search goes on behind each hit: "aa" is
// found twice in "aaaa". The searched text must not be empty, or the position would never advance
// and the loop would not end.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// For tests that use the process-wide config and hooks. Both are reset before and after each test,
// so a hook set by one test cannot answer in the next. The writerStatus() records are not reset
// here; a test that changes them has to put them back itself. The History tests work on objects of
// their own and do without this fixture.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.addDefaultItems();
    // No writer is listed until a test raises the count and fills in the entries below it.
    config.writerCount = 0;
    webHooks() = WebHooks();
  }
  void TearDown() override {
    config.writerCount = 0;
    // Drops the lambdas a test installed and leaves hooks as they are when newly constructed.
    webHooks() = WebHooks();
  }
};

}  // namespace

// Pins the border between the units: 1024 KB is still printed in KB, 1025 KB already in MB,
// rounded down to 1.
TEST(History, SizesInKilobytesAndMegabytes) {
  History h;
  h.add("20261220", "10:00:00", "anna", 1024, "OK", kNoProject, true, false);
  h.add("20261220", "10:01:00", "bert", 1025, "OK", kNoProject, true, false);
  std::string t = h.table(10, false);
  EXPECT_NE(t.find(" nowrap=\"nowrap\">1024 KB</td>"), std::string::npos) << t;
  EXPECT_NE(t.find(" nowrap=\"nowrap\">1 MB</td>"), std::string::npos);
  // newest first
  EXPECT_LT(t.find("bert"), t.find("anna"));
  // The second argument of table() was false, so the project columns are left out, headings
  // included.
  EXPECT_EQ(t.find("<th><i18n>Initiator</i18n></th>"), std::string::npos);
}

TEST(History, RowForm) {
  History h;
  h.add("20261220", "10:00:00", "anna", 10, "cdrecord success", {"I", "A", "P", "C"}, true, true);
  // The background colour is itself a translation tag, filled in when the page is translated, so
  // the raw table still contains the tag.
  std::string cs = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  std::string row = "<tr>" + cs + "1</td>" + cs + "20261220</td>" + cs + "10:00:00</td>" +
                    "<td align=\"center\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">anna"
                    "</td><td align=\"right\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\" "
                    "nowrap=\"nowrap\">10 KB</td>" +
                    cs + "cdrecord success</td>" + cs + "I</td>" + cs + "A</td>" + cs + "P</td>" +
                    cs + "C</td></tr>\n";
  std::string t = h.table(10, true);
  // The row is searched together with the end of the heading, which pins that the first session
  // follows directly on the heading row.
  EXPECT_NE(t.find("<th><i18n>Contents</i18n></th>\n</tr>\n" + row), std::string::npos) << t;
}

// 150 sessions go into a ring of 100: the first 50 are overwritten and counted as overflow, and
// sessions 51 to 150 remain.
TEST(History, RingKeepsTheLastHundred) {
  History h;
  // The x behind the number ends the name, so a search for one user cannot hit a longer number.
  // Odd numbers are the OK ones, which makes 75 of 150.
  for (int i = 1; i <= 150; ++i)
    h.add("d", "t", "user" + std::to_string(i) + "x", 2048, i % 2 ? "OK" : "failed", kNoProject,
          true, false);
  EXPECT_EQ(h.count(), 100);
  EXPECT_EQ(h.overflow(), 50);
  EXPECT_EQ(h.historyNo(), 150);
  std::string t = h.table(10, false);
  // Ten rows were asked for. The heading row does not open with a bare <tr>, so it is not counted.
  EXPECT_EQ(countOf(t, "<tr>"), 10u);
  EXPECT_LT(t.find("user150x"), t.find("user149x"));
  EXPECT_EQ(t.find("user140x"), std::string::npos);
  // The first column shows the running number of the session, not its place in the ring.
  EXPECT_NE(t.find(">150</td>"), std::string::npos);
  // A limit above the ring's size is no error; the table ends with the oldest session kept.
  std::string all = h.table(1000, false);
  EXPECT_EQ(countOf(all, "<tr>"), 100u);
  EXPECT_NE(all.find("user51x"), std::string::npos);
  EXPECT_EQ(all.find("user50x"), std::string::npos);
  // only the 75 OK results count: 75 sessions of 2 MB
  EXPECT_EQ(h.sessionsSinceStart(), 75);
  // 2048 KB are 2 MB, times 75 sessions.
  EXPECT_EQ(h.megabytesSinceStart(), 150);
}

TEST(History, ShowUsersAppliesWhenTheRowIsAdded) {
  History h;
  h.add("d", "t", "anna", 1, "OK", kNoProject, true, false);
  // The false before the last argument hides the user. table() gets no such flag, so the choice
  // stays with the row for good.
  h.add("d", "t", "bert", 1, "OK", kNoProject, false, false);
  std::string t = h.table(10, false);
  EXPECT_NE(t.find(">anna</td>"), std::string::npos);
  EXPECT_EQ(t.find("bert"), std::string::npos);
  EXPECT_NE(t.find("<i18n>anonymous</i18n>"), std::string::npos);
}

// User, result and project texts all go through the escaping, not only the user name.
TEST(History, ClientTextIsEscaped) {
  History h;
  h.add("d", "t", "<script>x</script>", 1, "a&b", {"<i>", "", "", ""}, true, true);
  std::string t = h.table(10, true);
  EXPECT_EQ(t.find("<script>"), std::string::npos);
  EXPECT_NE(t.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(t.find("a&amp;b"), std::string::npos);
  EXPECT_NE(t.find("&lt;i&gt;"), std::string::npos);
}

TEST(History, LoadFromTheStatisticsFile) {
  // mkdtemp() writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/h8histXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/sessions";
  {
    // The stream is closed at the end of the inner block, which puts the lines on disk before
    // load() reads them.
    std::ofstream f(path);
    // Fields are split at blanks, so underscores stand for blanks inside the result and project
    // texts. The sixth field is the size in bytes: 3145728 becomes 3 MB.
    f << "20261201 10:00:00 anna x y 3145728 z cdrecord_OK Ini Addr My_Project Stuff\n"
      << "20261202 11:00:00 bert x y notanumber z OK a b c d\n"
      << "20261203 12:00:00 carl x y 1048576 z failed_badly\n"
      << "short line\n"
      << "20261204 13:00:00 dora x y 2147483648 z OK a b c d\n";
  }
  History h;
  h.add("before", "t", "u", 5 * 1024, "OK", kNoProject, true, false);
  h.load(path, true, true);
  // The row added before plus anna, carl and dora. The line without a numeric size and the short
  // line are dropped; carl's line is kept although it has no project fields.
  EXPECT_EQ(h.count(), 4);
  EXPECT_EQ(h.sessionsSinceStart(), 0);
  EXPECT_EQ(h.megabytesSinceStart(), 0);
  // load() moves what was counted so far to the file's side: the earlier session, anna and dora.
  // carl's session failed, so it has a row but does not count.
  EXPECT_EQ(h.sessionsFromFile(), 3);
  EXPECT_EQ(h.megabytesFromFile(), 5 + 3 + 2048);
  std::string t = h.table(10, true);
  EXPECT_NE(t.find(">cdrecord OK</td>"), std::string::npos) << t;
  EXPECT_NE(t.find(">My Project</td>"), std::string::npos);
  EXPECT_NE(t.find(">3 MB</td>"), std::string::npos);
  EXPECT_NE(t.find(">failed badly</td>"), std::string::npos);
  EXPECT_EQ(t.find("bert"), std::string::npos);
  std::string s = h.statisticsTable();
  // The first figure is since the start, the second from the file.
  EXPECT_NE(s.find("Sessions</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">0"
                   "</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">3</td>"),
            std::string::npos)
      << s;
  // 2056 MB are shown as 2 GB, rounded down.
  EXPECT_NE(s.find("GB written</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">0"
                   "</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">2</td>"),
            std::string::npos)
      << s;
  // a missing file leaves everything as it was
  History empty;
  empty.load(std::string(dir) + "/none", true, false);
  EXPECT_EQ(empty.count(), 0);
  // The file has to go first, since rmdir() removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST_F(StatusTest, WritersTable) {
  config.writerCount = 3;
  config.writers[0].description = "HL-DT-ST DVDRAM";
  config.writers[0].writerType = "CD-R, CD-RW";
  config.writers[1].description = "Writer Two";
  config.writers[2].description = "Writer Three";
  writerStatus(0).activity = kFree;
  writerStatus(1).activity = kReserved;
  // A reservation that ran out 100 seconds ago has to show 00:00:00 and no negative time.
  writerStatus(1).reservedUntil = static_cast<long>(time(nullptr)) - 100;
  writerStatus(2).activity = kWriting;
  writerStatus(2).percentDone = 42;
  // The hook gets the writer's index counted from 0, so the second row asks for holder 1.
  webHooks().holderText = [](int i) { return "anna@10.0.0." + std::to_string(i); };
  std::string t = writersTable(config);
  std::string cs = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  // A free writer still gets its last cell, filled with &nbsp;.
  EXPECT_NE(t.find("<tr>" + cs + "1</td>" + cs + "HL-DT-ST DVDRAM</td>" + cs + "CD-R, CD-RW</td>" +
                   cs + "<i18n>free</i18n></td>" + cs + "&nbsp;</td></tr>"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("<i18n>reserved</i18n> <i18n>by</i18n> anna@10.0.0.1</td>" + cs +
                   "00:00:00</td></tr>"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("<i18n>writing</i18n> (cdrecord)</td>" + cs + "&nbsp;42%</td></tr>"),
            std::string::npos);
  setValue("showUsers", false);
  // 3725 seconds are 1 h 2 min 5 s. The clock may tick between this line and the table, so one
  // second less is accepted too.
  writerStatus(1).reservedUntil = static_cast<long>(time(nullptr)) + 3725;
  t = writersTable(config);
  EXPECT_EQ(t.find("anna"), std::string::npos);
  EXPECT_TRUE(t.find("01:02:05") != std::string::npos || t.find("01:02:04") != std::string::npos)
      << t;
  // The writer records belong to the whole process, and the fixture does not clear them.
  for (int i = 0; i < 3; ++i) {
    writerStatus(i).activity = kFree;
    writerStatus(i).reservedUntil = 0;
    writerStatus(i).percentDone = 0;
  }
}

TEST_F(StatusTest, StoreAndConnectionsWithAndWithoutAStore) {
  std::string t = storeTable(config) + connectionsTable(config);
  // Without hooks the figures are unknown and appear as question marks, four in the two tables
  // together.
  EXPECT_EQ(countOf(t, ">?"), 4u) << t;
  // The hook gives kilobytes and the table shows megabytes: 5 * 1024 becomes 5. The second figure
  // is the number of projects.
  webHooks().storeFigures = [] { return std::optional<StoreFigures>({2, 7, 5 * 1024, 4000 * 1024}); };
  webHooks().handlerCount = [] { return 3; };
  t = storeTable(config);
  EXPECT_NE(t.find(">7 <i18n>projects</i18n></td>"), std::string::npos) << t;
  EXPECT_NE(t.find(">5 <i18n>MB</i18n></td>"), std::string::npos);
  EXPECT_NE(t.find(">4000 <i18n>MB</i18n></td>"), std::string::npos);
  t = connectionsTable(config);
  // The 3 comes from the handlerCount hook, the 10 beside it from the configuration.
  EXPECT_NE(t.find("<i18n>Connections</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground"
                   "</i18n>\">3</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">10</td>"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find(">2</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">3</td></tr>\n"),
            std::string::npos);
}

// The tables read the configuration they are given, not the process-wide
// one.
TEST_F(StatusTest, TablesFollowTheGivenConfiguration) {
  Config own;
  own.addDefaultItems();
  ConfigItem& it = own.item(own.getItemIndex("maxOpenConnections"));
  it.setConfiguredText("7");
  // Setting the text changes only the configured value; the table reads the active one, so the
  // item must be activated.
  it.activate();
  own.maxMBytesPerSession = 123;
  // If the process-wide configuration had the same values, the checks below would pass whichever
  // one the tables read.
  ASSERT_NE(config.getActiveInt("maxOpenConnections"), 7);
  ASSERT_NE(config.maxMBytesPerSession.load(), 123);
  std::string t = connectionsTable(own);
  EXPECT_NE(t.find("\">7</td></tr><tr>\n"), std::string::npos) << t;
  t = storeTable(own);
  EXPECT_NE(t.find(">123 <i18n>MB</i18n> <i18n>per project</i18n>"), std::string::npos) << t;
  own.cdrecordVersion = "Own-cdrecord 9.9";
  EXPECT_NE(aboutPage(own).find("Own-cdrecord 9.9</a>"), std::string::npos);
  EXPECT_EQ(aboutPage(config).find("Own-cdrecord 9.9"), std::string::npos);
}

TEST_F(StatusTest, AboutPageListsTheKnownTools) {
  config.cdrecordVersion = "Cdrecord-Clone 3.02a09";
  // A tool with an empty version is left out of the page, which is why DVD+RW must not appear
  // further down.
  config.growisofsVersion = "";
  config.soxVersion = "SoX v14.4.2";
  std::string p = aboutPage(config);
  EXPECT_EQ(p.substr(0, 21), "<html>\n<head>\n<title>");
  EXPECT_NE(p.find("Cdrecord-Clone 3.02a09</a>"), std::string::npos);
  EXPECT_NE(p.find("SoX v14.4.2</a>"), std::string::npos);
  EXPECT_EQ(p.find("DVD+RW"), std::string::npos);
  EXPECT_NE(p.find("<i18n>The local</i18n> VIDivovad <i18n>uses</i18n>"), std::string::npos);
  // The fixture does not restore the version strings, so the test does it for those after it.
  config.cdrecordVersion = "cdrecord";
  config.soxVersion = "";
}

// The host is taken from the request, its port is replaced by the main port and the path is
// dropped. A request without a Host line still gets a redirect, with an empty host.
TEST_F(StatusTest, StatusPortRedirectsToTheMainPort) {
  struct Case {
    const char* request;
    const char* location;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", "Location: http://h:12411\r\n"},
      {"GET /status.html HTTP/1.0\r\nHost: srv:8080\r\n\r\n", "Location: http://srv:12411\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "Location: http://:12411\r\n"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The whole request is put into the socket's buffer before the server runs, so one thread can
    // play both sides.
    ASSERT_EQ(write(sv[1], c.request, strlen(c.request)), static_cast<ssize_t>(strlen(c.request)));
    serveStatusRequest(sv[0], config);
    // The loop below reads until end of file, which comes only when this end is closed.
    close(sv[0]);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) answer.append(buf, n);
    close(sv[1]);
    EXPECT_EQ(answer.substr(0, 32), "HTTP/1.0 301 Moved Permanently\r\n");
    EXPECT_NE(answer.find(c.location), std::string::npos) << answer;
  }
}
