// Program entry: the choice of the account tools, the daemon's options and
// usage text, and the account tools themselves on a temporary file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "daemon/AccountTools.h"
#include "daemon/Options.h"
#include "protocol/Accounts.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

// The tool is picked from what follows the last slash, so a full path and a bare name both work.
// That part must match whole: a suffix such as ".bak" gives None, just as the daemon's own name
// does.
TEST(Entry, ProgramNameChoosesTheTool) {
  EXPECT_EQ(accountToolFor("/usr/local/sbin/VUDavazar"), AccountTool::ChangePassword);
  EXPECT_EQ(accountToolFor("ZIZaroruvo"), AccountTool::AddAccount);
  EXPECT_EQ(accountToolFor("/x/VIDivovad"), AccountTool::None);
  EXPECT_EQ(accountToolFor("/x/vudavazar"), AccountTool::None);  // case-sensitive
  EXPECT_EQ(accountToolFor("/x/VUDavazar.bak"), AccountTool::None);
}

// The order of the options does not matter, and of two --config options the last one wins. One
// unknown argument makes the whole result invalid, even when it stands between two good options.
TEST(Entry, Options) {
  DaemonOptions a = parseDaemonOptions({"--fg", "--config=/tmp/x.conf"});
  DaemonOptions b = parseDaemonOptions({"--config=/tmp/x.conf", "--fg"});
  EXPECT_TRUE(a.valid && b.valid);
  EXPECT_EQ(a.configOverride, "/tmp/x.conf");
  EXPECT_EQ(b.configOverride, a.configOverride);
  EXPECT_TRUE(a.foreground && b.foreground);
  EXPECT_FALSE(a.toStdout);
  EXPECT_EQ(parseDaemonOptions({"--config=/a", "--config=/b"}).configOverride, "/b");
  EXPECT_EQ(parseDaemonOptions({"--config="}).configOverride, "");
  EXPECT_TRUE(parseDaemonOptions({"--stdout"}).toStdout);
  EXPECT_FALSE(parseDaemonOptions({"-h"}).valid);
  EXPECT_FALSE(parseDaemonOptions({"--FG"}).valid);
  EXPECT_FALSE(parseDaemonOptions({"--fg", "extra", "--stdout"}).valid);
}

TEST(Entry, UsageText) {
  const std::string u = usageText("/usr/sbin/VIDivovad");
  // getline yields nothing after a final newline, so the empty seventh entry is there only because
  // the text ends in two newlines.
  std::istringstream in(u);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 7u) << u;
  // rfind with position 0 is a prefix test, which leaves the rest of the title line open.
  EXPECT_EQ(lines[0].rfind("VIDivovad Pro ", 0), 0u);
  EXPECT_FALSE(lines[1].empty());
  EXPECT_EQ(lines[2], "Usage: /usr/sbin/VIDivovad [options]");
  EXPECT_EQ(lines[3], "\t--config=FILE\tthe configuration file to use");
  EXPECT_EQ(lines[4], "\t--fg\t\tdo not go to the background");
  EXPECT_EQ(lines[5], "\t--stdout\twrite the log to stdout");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(u.substr(u.size() - 2), "\n\n");
}

// The whole line counts: nothing is cut, only the line end goes.
TEST(Entry, PasswordLineIsReadWhole) {
  // Exactly at the limit, so still accepted; the case further down adds one "q" and must be
  // refused.
  const std::string longest(kMaxPasswordLine, 'p');
  struct Case {
    // `left` is what the stream still holds after the call. It shows that one line and its end are
    // consumed and the next line is untouched.
    std::string input, password, left;
  } cases[] = {
      {"secret\nnext", "secret", "next"},
      {"1234567890123456789012345\n", "1234567890123456789012345", ""},  // 25 characters
      {"abc", "abc", ""},  // no line end: every character stays
      {"pass word\r\n", "pass word", ""},
      {"\n", "", ""},
      {longest + "\nnext", longest, "next"},
  };
  for (const Case& c : cases) {
    // fmemopen wants a non-const pointer; mode "r" never writes through it, so the cast leaves the
    // table unchanged.
    FILE* f = fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    ASSERT_NE(f, nullptr);
    std::string pw;
    EXPECT_TRUE(readPasswordLine(f, &pw));
    EXPECT_EQ(pw, c.password) << c.input;
    std::string left;
    for (int ch; (ch = std::fgetc(f)) != EOF;) left += static_cast<char>(ch);
    EXPECT_EQ(left, c.left) << c.input;
    std::fclose(f);
  }
  // A stream of size zero is at its end at once. The false result tells "no input" from an empty
  // line, which returns true with an empty password.
  FILE* empty = fmemopen(const_cast<char*>("x"), 0, "r");
  std::string pw;
  EXPECT_FALSE(readPasswordLine(empty, &pw));
  std::fclose(empty);
  // Longer than the limit: refused, not cut, and the line is used up.
  std::string tooLong = longest + "q\nnext";
  FILE* f = fmemopen(tooLong.data(), tooLong.size(), "r");
  try {
    readPasswordLine(f, &pw);
    ADD_FAILURE() << "a line over the limit was taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "The password is longer than 1024 characters.");
  }
  std::string left;
  for (int ch; (ch = std::fgetc(f)) != EOF;) left += static_cast<char>(ch);
  EXPECT_EQ(left, "next");
  std::fclose(f);
}

// Runs the account tools in-process against an accounts file in a fresh temporary directory. The
// file does not exist at the start, so a test that changes a password must first add the account.
// Tests may redirect path_, which run(), file() and TearDown() all use.
class AccountToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vd-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/accounts";
  }
  // rmdir removes only an empty directory, so the file has to go first.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Returns the tool's exit code and replaces *output with what this one call printed. The tool is
  // chosen from `program`, as at a real start. `input` is taken by value because fmemopen reads
  // straight from its buffer until the stream is closed.
  int run(const char* program, std::vector<const char*> args, std::string input,
          std::string* output) {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    FILE* in = fmemopen(input.data(), input.size(), "r");
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    // argv ends with a null pointer that argc must not count: {"bob"} gives three entries and an
    // argc of 2.
    int rc = runAccountTool(accountToolFor(program), static_cast<int>(argv.size()) - 1,
                            argv.data(), in, out, path_);
    std::fclose(in);
    // open_memstream sets buf and size reliably only on a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller and is freed here.
    std::fclose(out);
    *output = std::string(buf, size);
    std::free(buf);
    return rc;
  }
  // A missing file reads as an empty string, which holdsOnly() turns into false.
  std::string file() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // True when the file is exactly one line "ID:hash:" whose salted hash
  // of the new form accepts `password`.
  bool holdsOnly(const std::string& id, const std::string& password) {
    const std::string text = file();
    std::string i, hash, email;
    // The order matters: back() needs a non-empty text, and parseLine has to fill the fields
    // before they are compared. The first newline being the last character proves there is a
    // single line, and rebuilding that line from its parts rules out anything extra in it.
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1 &&
           Accounts::parseLine(text, &i, &hash, &email) && i == id && email.empty() &&
           text == id + ":" + hash + ":\n" && !Accounts::isLegacyHash(hash) &&
           Accounts::passwordMatches(password, hash);
  }
  std::string dir_, path_;
};

TEST_F(AccountToolRun, AddThenChangeThenLogInWithTheNewPassword) {
  std::string out;
  EXPECT_EQ(run("/sbin/ZIZaroruvo", {"bob"}, "first\n", &out), 0);
  EXPECT_EQ(out, "Enter password for bob: ");
  EXPECT_TRUE(holdsOnly("bob", "first")) << file();

  Accounts accounts(path_);
  EXPECT_NO_THROW(accounts.check("bob", "first"))
      << "an account made by the tool must be able to log in";

  // A taken ID gives exit code 1, and the message follows the prompt on the same line because the
  // prompt prints no newline.
  EXPECT_EQ(run("/sbin/ZIZaroruvo", {"bob"}, "again\n", &out), 1);
  EXPECT_EQ(out, "Enter password for bob: ID already in use.\n");

  EXPECT_EQ(run("/sbin/VUDavazar", {"bob", "ignored"}, "second\n", &out), 0);
  EXPECT_EQ(out, "Enter new password for bob: ");
  EXPECT_TRUE(holdsOnly("bob", "second")) << file();
  // The bytes are kept, not just the password, so that any rewrite of the file would show in the
  // comparison below.
  const std::string changed = file();

  EXPECT_EQ(run("/sbin/VUDavazar", {"nobody"}, "x\n", &out), 0);  // no account: nothing changes
  EXPECT_EQ(file(), changed);
}

// Without a user ID the tool prints its usage, with the path as it was called, and never prompts.
// With an ID but no accounts file, changing a password fails after the prompt, whereas adding an
// account creates the file.
TEST_F(AccountToolRun, UsageAndMissingFile) {
  std::string out;
  EXPECT_EQ(run("/usr/local/sbin/VUDavazar", {}, "", &out), 1);
  EXPECT_EQ(out, "Usage: /usr/local/sbin/VUDavazar <userid>\n");
  EXPECT_EQ(run("/sbin/VUDavazar", {"bob"}, "pw\n", &out), 1);
  EXPECT_EQ(out, "Enter new password for bob: Cannot open " + path_ + ".\n");
}

TEST_F(AccountToolRun, EveryCharacterOfALongPasswordCounts) {
  std::string out;
  const std::string password = "1234567890123456789012345";
  EXPECT_EQ(run("/sbin/ZIZaroruvo", {"al"}, password + "\n", &out), 0);
  EXPECT_EQ(out, "Enter password for al: ");
  EXPECT_TRUE(holdsOnly("al", password)) << file();
  // The first 8, 18 and 24 of the 25 characters. A hash that ignored everything past one of these
  // lengths would accept that prefix.
  for (const char* prefix : {"12345678", "123456789012345678", "123456789012345678901234"})
    EXPECT_FALSE(holdsOnly("al", prefix)) << prefix << " " << file();
  EXPECT_EQ(run("/sbin/VUDavazar", {"al"}, password + "-and-more\n", &out), 0);
  EXPECT_TRUE(holdsOnly("al", password + "-and-more")) << file();
  // Too long: refused, and the entry stays as it was.
  const std::string before = file();
  // The refusal raised by readPasswordLine comes out here as a message after the prompt and exit
  // code 1.
  EXPECT_EQ(run("/sbin/VUDavazar", {"al"}, std::string(2000, 'x') + "\n", &out), 1);
  EXPECT_EQ(out, "Enter new password for al: The password is longer than 1024 characters.\n");
  EXPECT_EQ(file(), before);
}

// A help flag stands where the user ID would, so it must be caught before the prompt. The exit
// code is 0, unlike the 1 for a missing ID.
TEST_F(AccountToolRun, HelpPrintsTheUsage) {
  for (const char* program : {"/sbin/VUDavazar", "/sbin/ZIZaroruvo"}) {
    for (const char* flag : {"-h", "--help"}) {
      std::string out;
      EXPECT_EQ(run(program, {flag}, "pw\n", &out), 0) << program << " " << flag;
      EXPECT_EQ(out, std::string("Usage: ") + program + " <userid>\n");
      // Were the flag taken as an ID, the adding tool would have created the file with the "pw"
      // given as input.
      EXPECT_EQ(::access(path_.c_str(), F_OK), -1) << "no account made for " << flag;
    }
  }
}

TEST_F(AccountToolRun, AFailureToWriteNamesTheFile) {
  // The parent directory does not exist, so the file cannot be created, and the system's reason
  // appears after the path on a second line.
  path_ = dir_ + "/missing/accounts";
  std::string out;
  EXPECT_EQ(run("/sbin/ZIZaroruvo", {"bob"}, "pw\n", &out), 1);
  EXPECT_EQ(out, "Enter password for bob: Cannot write to the accounts file.\n" + path_ +
                     ": No such file or directory\n");
  // Set back so that TearDown() unlinks the usual file inside dir_.
  path_ = dir_ + "/accounts";
}

// The tools write the file the daemon reads: "accounts" beside the
// configuration file named by VIDivovadConfig.
TEST(AccountToolFile, FollowsTheDaemonsConfigurationDirectory) {
  // A null `variable` stands for an unset one and gives the default directory. Otherwise the last
  // path component is replaced by "accounts". A trailing slash does not count as a separator:
  // "/srv/vd/conf.d/" loses "conf.d/" and gives "/srv/vd/accounts".
  struct Case {
    const char* variable;
    const char* file;
  } cases[] = {
      {nullptr, "/etc/VIDivovad/accounts"},
      {"/srv/vd/config", "/srv/vd/accounts"},
      {"/srv/vd/conf.d/", "/srv/vd/accounts"},
      {"/config", "//accounts"},  // the directory "/", joined as the daemon joins it
      {"config", "//accounts"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accountsFileForTools(c.variable), c.file) << (c.variable ? c.variable : "unset");
}

}  // namespace
}  // namespace vd
