// The accounts file, byte for byte: add, setPassword, check, remove, the
// line reader and the name rules of newAccount.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/Accounts.h"
#include "protocol/Commands.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

class AccountsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vd-accounts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/accounts";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string message(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }
  std::string dir_, path_;
};

TEST_F(AccountsFile, FirstAddCreatesTheFile) {
  Accounts a(path_);
  a.add("bob", "HASH1", "bob@example.org");
  a.add("eve", "HASH2", "");
  EXPECT_EQ(read(), "bob:HASH1:bob@example.org\neve:HASH2:\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "accounts file readable by others";
}

TEST_F(AccountsFile, AddRefusesATakenID) {
  write("bob:H:m\n");
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.add("bob", "X", "y"); }), "ID already in use.");
  EXPECT_EQ(read(), "bob:H:m\n");
}

TEST_F(AccountsFile, ColonsAndLineEndsBecomeUnderscores) {
  Accounts a(path_);
  a.add("a:b", "h:h", "m:x\nevil:HASH:");
  EXPECT_EQ(read(), "a_b:h_h:m_x_evil_HASH_\n");
  EXPECT_EQ(message([&] { a.add("a:b", "z", ""); }), "ID already in use.");
  EXPECT_EQ(message([&] { a.check("a_b", "h_h"); }), "");
}

TEST_F(AccountsFile, CheckTellsUnknownUserFromWrongPassword) {
  write("bob:H1:m\nbobby:H2:\n");
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.check("bob", "H1"); }), "");
  EXPECT_EQ(message([&] { a.check("bobby", "H2"); }), "") << "empty e-mail field must be readable";
  EXPECT_EQ(message([&] { a.check("bob", "H2"); }), "Invalid password.");
  EXPECT_EQ(message([&] { a.check("Bob", "H1"); }), "Unknown user.");  // case counts
  EXPECT_EQ(message([&] { a.check("bo", "H1"); }), "Unknown user.");
}

TEST_F(AccountsFile, MalformedLinesAreSkipped) {
  write("nocolon\n:H:m\nbob::m\nbob:H\nbob:GOOD:m\n");
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.check("bob", "GOOD"); }), "");
}

TEST_F(AccountsFile, FirstMatchingLineWins) {
  write("bob:FIRST:m\nbob:SECOND:m\n");
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.check("bob", "SECOND"); }), "Invalid password.");
}

TEST_F(AccountsFile, SetPasswordKeepsEMailAndOtherLines) {
  write("al:A:a@x\nbob:OLD:b@x\ncarl:C:\n");
  Accounts a(path_);
  a.setPassword("bob", "NEW");
  EXPECT_EQ(read(), "al:A:a@x\nbob:NEW:b@x\ncarl:C:\n");
  a.setPassword("carl", "C2");
  EXPECT_EQ(read(), "al:A:a@x\nbob:NEW:b@x\ncarl:C2:\n");
}

TEST_F(AccountsFile, AFailedRewriteLeavesTheOldFileWhole) {
  write("al:A:a@x\nbob:OLD:b@x\n");
  ::chmod(path_.c_str(), 0640);
  // The new text cannot be written beside the old file.
  ASSERT_EQ(::mkdir((path_ + ".new").c_str(), 0700), 0);
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.setPassword("bob", "NEW"); }), "Cannot write " + path_);
  EXPECT_EQ(read(), "al:A:a@x\nbob:OLD:b@x\n");
  ::rmdir((path_ + ".new").c_str());
  // Once it can, the file is replaced whole and keeps its mode.
  a.setPassword("bob", "NEW");
  EXPECT_EQ(read(), "al:A:a@x\nbob:NEW:b@x\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AccountsFile, SetPasswordOfUnknownIDChangesNothing) {
  write("al:A:a@x\n");
  Accounts a(path_);
  a.setPassword("zed", "NEW");
  EXPECT_EQ(read(), "al:A:a@x\n");
}

TEST_F(AccountsFile, RemoveKeepsEveryOtherByte) {
  // "bob" must not match "bobby" nor an ID that merely ends in bob.
  write("bobby:B1:x\nbob:B2:y\nalbob:B3:z\nbob:B4:w");
  Accounts a(path_);
  a.remove("bob");
  EXPECT_EQ(read(), "bobby:B1:x\nalbob:B3:z\n");
}

TEST_F(AccountsFile, MissingFileMessages) {
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.check("bob", "x"); }), "Cannot open " + path_ + ".");
  EXPECT_EQ(message([&] { a.setPassword("bob", "x"); }), "Cannot open " + path_ + ".");
  EXPECT_EQ(message([&] { a.remove("bob"); }), "Cannot open " + path_);
  Accounts nowhere(dir_ + "/missing/accounts");
  EXPECT_EQ(message([&] { nowhere.add("bob", "x", ""); }), "Cannot write to the accounts file.");
}

TEST(PasswordHash, CryptWithSaltQ7WithoutTheSalt) {
  const std::string h = Accounts::hashPassword("secret");
  EXPECT_EQ(h.size(), 11u);
  EXPECT_EQ(Accounts::hashPassword("secret"), h);
  EXPECT_NE(Accounts::hashPassword("secreT"), h);
  EXPECT_EQ(h.find(':'), std::string::npos);
}

TEST(AccountNames, ReservedAndInvalid) {
  for (const char* id : {"CDinfos", "archive", "bin", "config", "connects", "lineStr", "log",
                         "projects", "root", "sessions", "vlog", "x.log", "a.vlogb"})
    EXPECT_TRUE(isReservedUserName(id)) << id;
  for (const char* id : {"Bin", "bob", "logger", "rooter"}) EXPECT_FALSE(isReservedUserName(id)) << id;
  for (const char* id : {"my-name", "a.b..c", "a:b", "a/b", "a\\b", "..", "a\nb"})
    EXPECT_TRUE(isInvalidUserName(id)) << id;
  for (const char* id : {"bob", "a.b", "Bob_1"}) EXPECT_FALSE(isInvalidUserName(id)) << id;
}

TEST(AccountNames, RandomPasswordIsEightCapitals) {
  const std::string a = randomPassword(), b = randomPassword();
  ASSERT_EQ(a.size(), 8u);
  for (char c : a) EXPECT_TRUE(c >= 'A' && c <= 'Z');
  EXPECT_NE(a + randomPassword(), b + randomPassword());  // 16 letters alike: practically never
}

}  // namespace
}  // namespace vd
