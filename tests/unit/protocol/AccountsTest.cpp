// The accounts file, byte for byte: add, setPassword, check, remove, the
// line reader and the name rules of newAccount.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../config/FullDisk.h"
#include "protocol/Accounts.h"
#include "protocol/Commands.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"

namespace vd {
namespace {

// Every test gets a directory of its own, and path_ names a file in it that does not exist yet. A
// test that needs existing accounts must call write first; the others see the missing-file case.
class AccountsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X in place
    // with the name it made.
    char tmpl[] = "/tmp/vd-accounts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/accounts";
  }
  // rmdir removes only an empty directory, so a test that makes files other than path_ has to
  // unlink them itself. Otherwise the directory stays behind in /tmp.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
  // are there before the next line runs.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // Returns "" for a missing file as well as for an empty one, so a test that must tell them apart
  // needs another check.
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // "" means that f returned normally, so comparing with "" is how these tests assert success. An
  // exception of another type is not caught here and fails the test.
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
  // An empty e-mail still leaves its colon: eve's line ends in "HASH2:". The line reader needs
  // that second colon to see three fields.
  EXPECT_EQ(read(), "bob:HASH1:bob@example.org\neve:HASH2:\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // 0077 masks the group and other bits; a single one of them set, such as 0040 in mode 0640,
  // fails the test.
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
  // A colon separates fields and a line end separates accounts. Written as it stands, this e-mail
  // would end a:b's line and add a second account "evil" with the hash HASH.
  a.add("a:b", "h:h", "m:x\nevil:HASH:");
  EXPECT_EQ(read(), "a_b:h_h:m_x_evil_HASH_\n");
  // The ID is compared after its replacement: "a:b" turns into "a_b", which the first add has
  // stored, so it counts as taken.
  EXPECT_EQ(message([&] { a.add("a:b", "z", ""); }), "ID already in use.");
  std::string hash, email;
  EXPECT_TRUE(a.lookup("a_b", &hash, &email));
  EXPECT_EQ(hash, "h_h");
}

TEST_F(AccountsFile, CheckTellsUnknownUserFromWrongPassword) {
  // One entry in each form, and one ID that begins with the other, so a comparison of only the
  // first characters would mix up bob and bobby.
  write("bob:" + Accounts::legacyHash("pw1") + ":m\nbobby:" + Accounts::hashPassword("pw2") +
        ":\n");
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.check("bob", "pw1"); }), "");
  EXPECT_EQ(message([&] { a.check("bobby", "pw2"); }), "") << "empty e-mail field must be readable";
  EXPECT_EQ(message([&] { a.check("bob", "pw2"); }), "Invalid password.");
  EXPECT_EQ(message([&] { a.check("bobby", "pw1"); }), "Invalid password.");
  EXPECT_EQ(message([&] { a.check("Bob", "pw1"); }), "Unknown user.");  // case counts
  EXPECT_EQ(message([&] { a.check("bo", "pw1"); }), "Unknown user.");
}

// Only the whole hash opens an account: a stored entry that is a piece of
// the right hash, or the right hash with more behind it, is refused in
// either form; an entry without a hash is no account.
TEST_F(AccountsFile, CheckRefusesHashesThatOnlyShareAPrefix) {
  const std::string oldForm = Accounts::legacyHash("secret"), newForm = Accounts::hashPassword("secret");
  for (const std::string& right : {oldForm, newForm}) {
    write("bob:" + right + ":m\n");
    EXPECT_EQ(message([&] { Accounts(path_).check("bob", "secret"); }), "") << right;
    // Cuts and extensions of the right hash. For the 11 characters of the old form the stored
    // pieces are 1, 5 and 10 long, then 12 and 22 with text added behind.
    for (const std::string& stored :
         {right.substr(0, 1), right.substr(0, right.size() / 2), right.substr(0, right.size() - 1),
          right + "A", right + right}) {
      write("bob:" + stored + ":m\n");
      EXPECT_EQ(message([&] { Accounts(path_).check("bob", "secret"); }), "Invalid password.")
          << stored;
    }
  }
  // With an empty hash field the answer is "Unknown user." and not "Invalid password.", and the
  // empty password must not match the empty hash.
  write("bob::m\n");
  EXPECT_EQ(message([&] { Accounts(path_).check("bob", "secret"); }), "Unknown user.");
  EXPECT_EQ(message([&] { Accounts(path_).check("bob", ""); }), "Unknown user.");
}

TEST_F(AccountsFile, MalformedLinesAreSkipped) {
  const std::string good = Accounts::legacyHash("good");
  // In order: no colon, an empty ID, an empty hash, no second colon, and a complete entry. The
  // search must go on past "bob::m" although its ID fits, or the good line would never be reached.
  write("nocolon\n:" + good + ":m\nbob::m\nbob:" + good + "\nbob:" + good + ":m\n");
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.check("bob", "good"); }), "");
}

TEST_F(AccountsFile, FirstMatchingLineWins) {
  write("bob:" + Accounts::legacyHash("first") + ":m\nbob:" + Accounts::legacyHash("second") +
        ":m\n");
  Accounts a(path_);
  // "second" is the right password of the later bob line, yet it is refused: the search stops at
  // the first usable line with that ID.
  EXPECT_EQ(message([&] { a.check("bob", "second"); }), "Invalid password.");
  EXPECT_EQ(message([&] { a.check("bob", "first"); }), "");
}

TEST_F(AccountsFile, SetPasswordKeepsEMailAndOtherLines) {
  write("al:A:a@x\nbob:OLD:b@x\ncarl:C:\n");
  Accounts a(path_);
  a.setPassword("bob", "NEW");
  EXPECT_EQ(read(), "al:A:a@x\nbob:NEW:b@x\ncarl:C:\n");
  // carl has no e-mail and stands on the last line; the rewrite must keep both the empty field and
  // the line end.
  a.setPassword("carl", "C2");
  EXPECT_EQ(read(), "al:A:a@x\nbob:NEW:b@x\ncarl:C2:\n");
}

TEST_F(AccountsFile, AFailedRewriteLeavesTheOldFileWhole) {
  // The new text cannot be written: beside the old file, or (where the
  // directory takes no new file) in place over it, growing.
  struct Case {
    const char* what;
    bool directoryWritable;
    // The old text has 21 bytes. "NEW" is as long as "OLD", so a copy beside it needs 21 bytes;
    // "NEW-AND-LONGER" makes 32, which is 11 more than the file already holds. Neither fits into
    // 5.
    const char* hash;
  } cases[] = {
      {"beside the old file", true, "NEW"},
      {"in place", false, "NEW-AND-LONGER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old = "al:A:a@x\nbob:OLD:b@x\n";
    write(old);
    ::chmod(path_.c_str(), 0640);
    // The test keeps its own pointer to the disk that Accounts uses, so raising freeBytes further
    // down lets the same Accounts object succeed after its failure.
    auto disk = std::make_shared<vdtest::FullDisk>(5);
    disk->directoryWritable = c.directoryWritable;
    Accounts a(path_, disk);
    EXPECT_EQ(message([&] { a.setPassword("bob", c.hash); }), "Cannot write " + path_);
    EXPECT_EQ(read(), old);
    // The listing must hold the accounts file and nothing else, so a leftover temporary file shows
    // up whatever its name is.
    EXPECT_EQ(vd::listDirectory(dir_), std::vector<std::string>{"accounts"}) << "a partial file stayed";
    // Once it can, the file is replaced whole and keeps its mode.
    disk->freeBytes = 1 << 20;
    a.setPassword("bob", c.hash);
    EXPECT_EQ(read(), "al:A:a@x\nbob:" + std::string(c.hash) + ":b@x\n");
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // 0640 has the group read bit that a newly created accounts file lacks, so a replacement that
    // did not take over the old mode would be noticed.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

TEST_F(AccountsFile, SetPasswordOfUnknownIDChangesNothing) {
  write("al:A:a@x\n");
  Accounts a(path_);
  // Called without message(), so an exception would fail the test: an unknown ID is passed over
  // silently, unlike in check.
  a.setPassword("zed", "NEW");
  EXPECT_EQ(read(), "al:A:a@x\n");
}

TEST_F(AccountsFile, RemoveKeepsEveryOtherByte) {
  // "bob" must not match "bobby" nor an ID that merely ends in bob.
  write("bobby:B1:x\nbob:B2:y\nalbob:B3:z\nbob:B4:w");
  Accounts a(path_);
  a.remove("bob");
  // Both bob lines go, including the last one, which has no line end.
  EXPECT_EQ(read(), "bobby:B1:x\nalbob:B3:z\n");
}

TEST_F(AccountsFile, MissingFileMessages) {
  Accounts a(path_);
  // The texts are compared exactly: check and setPassword end theirs with a full stop, remove does
  // not. add makes a missing file but not a missing directory, hence its separate message.
  EXPECT_EQ(message([&] { a.check("bob", "x"); }), "Cannot open " + path_ + ".");
  EXPECT_EQ(message([&] { a.setPassword("bob", "x"); }), "Cannot open " + path_ + ".");
  EXPECT_EQ(message([&] { a.remove("bob"); }), "Cannot open " + path_);
  Accounts nowhere(dir_ + "/missing/accounts");
  EXPECT_EQ(message([&] { nowhere.add("bob", "x", ""); }), "Cannot write to the accounts file.");
}

TEST(PasswordHash, OldFormIsCryptWithSaltQ7WithoutTheSalt) {
  const std::string h = Accounts::legacyHash("secret");
  // Traditional crypt gives 13 characters, the first 2 being the salt; without them 11 remain.
  EXPECT_EQ(h.size(), 11u);
  EXPECT_EQ(Accounts::legacyHash("secret"), h);
  EXPECT_NE(Accounts::legacyHash("secreT"), h);
  EXPECT_EQ(h.find(':'), std::string::npos);
  EXPECT_TRUE(Accounts::isLegacyHash(h));
}

TEST(PasswordHash, NewFormIsSaltedAndTaggedWithItsMethod) {
  // The same password is hashed twice, so the two results can differ only through their salts.
  const std::string a = Accounts::hashPassword("secret"), b = Accounts::hashPassword("secret");
  EXPECT_NE(a, b) << "equal passwords must not give equal hashes";
  for (const std::string& h : {a, b}) {
    // rfind with position 0 looks only at the start of the text, so this asks whether the hash
    // begins with one of the two method tags.
    EXPECT_TRUE(h.rfind("$y$", 0) == 0 || h.rfind("$6$", 0) == 0) << h;
    EXPECT_FALSE(Accounts::isLegacyHash(h)) << h;
    // A colon or line end inside the hash would break the entry apart when it is stored in the
    // accounts file.
    EXPECT_EQ(h.find_first_of(":\n"), std::string::npos) << h;
    EXPECT_TRUE(Accounts::passwordMatches("secret", h)) << h;
  }
}

// Which passwords an entry of either form accepts. Only the old form stops
// at 8 characters.
TEST(PasswordHash, WhatEachFormAccepts) {
  // The old form keeps only "secret12" of this password. So "secret12-anything" fits as well,
  // while "secret1" is one character short and fails.
  const std::string oldForm = Accounts::legacyHash("secret12XYZ");
  const std::string newForm = Accounts::hashPassword("secret12XYZ");
  const std::string shortNew = Accounts::hashPassword("abc");
  struct Case {
    // A reference, so the hashes above must outlive the table; a temporary string in a row would
    // not be a safe replacement.
    const std::string& stored;
    const char* password;
    bool accepted;
  } cases[] = {
      {oldForm, "secret12XYZ", true},
      {oldForm, "secret12-anything", true},  // the old form's known weakness
      {oldForm, "secret12", true},
      {oldForm, "secret1", false},
      {oldForm, "Secret12XYZ", false},
      {oldForm, "", false},
      {newForm, "secret12XYZ", true},
      {newForm, "secret12-anything", false},
      {newForm, "secret12", false},
      {newForm, "secret12XYZ ", false},
      {newForm, "", false},
      {shortNew, "abc", true},
      {shortNew, "abcd", false},
      {shortNew, "ab", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Accounts::passwordMatches(c.password, c.stored), c.accepted)
        << c.stored << " with " << c.password;
  // Texts that are no hash of anything accept nothing.
  for (const char* stored : {"", "$", "$y$", "$6$broken", "*0", "x"})
    EXPECT_FALSE(Accounts::passwordMatches("", stored)) << stored;
}

TEST_F(AccountsFile, OldEntryIsStoredInTheNewFormAtItsNextLogin) {
  const std::string before = "al:" + Accounts::legacyHash("alpha") + ":a@x\n";
  const std::string after = "carl:" + Accounts::legacyHash("gamma") + ":\n";
  // bob stands between two other entries because his line changes its length in the upgrade; text
  // lost or shifted on either side would show. His password has exactly 8 characters, the most the
  // old form can hold in full.
  const std::string old = before + "bob:" + Accounts::legacyHash("secret12") + ":b@x\n" + after;
  write(old);
  Accounts a(path_);
  EXPECT_EQ(a.verify("bob", "wrong"), Accounts::Verdict::InvalidPassword);
  EXPECT_EQ(read(), old) << "a refused login changes nothing";

  std::string key;
  EXPECT_EQ(a.verify("bob", "secret12", &key), Accounts::Verdict::Accepted);
  const std::string text = read();
  ASSERT_EQ(text.rfind(before, 0), 0u) << text;
  // Guards the unsigned subtractions below, which would wrap to a huge value if the file had
  // become shorter than the two neighbouring lines.
  ASSERT_GE(text.size(), before.size() + after.size());
  EXPECT_EQ(text.substr(text.size() - after.size()), after) << "other lines stay byte for byte";
  std::string id, hash, email;
  // Cuts out what lies between the neighbours, which is bob's new line. It can't be compared with
  // a fixed text because the new hash has a random salt.
  ASSERT_TRUE(Accounts::parseLine(text.substr(before.size(), text.size() - before.size() -
                                                                 after.size()),
                                  &id, &hash, &email));
  EXPECT_EQ(id, "bob");
  EXPECT_EQ(email, "b@x");
  EXPECT_FALSE(Accounts::isLegacyHash(hash)) << hash;
  // The caller gets the hash as it is after the upgrade, not the old one the password was checked
  // against.
  EXPECT_EQ(key, hash) << "the login key is the stored hash";

  // From now on every character counts, and the next login changes nothing.
  EXPECT_EQ(a.verify("bob", "secret12-anything"), Accounts::Verdict::InvalidPassword);
  EXPECT_EQ(a.verify("bob", "secret12"), Accounts::Verdict::Accepted);
  EXPECT_EQ(read(), text);
}

// The old form sees 8 characters: a longer password that matches them is
// neither taken nor stored, only a reset helps.
TEST_F(AccountsFile, OldEntryTakesNoPasswordLongerThanEight) {
  const std::string old = "bob:" + Accounts::legacyHash("secret12XYZ") + ":b@x\n";
  struct Case {
    const char* password;
    // ResetNeeded is for passwords over 8 characters whose first 8 fit. "secret1X-anything" is
    // long too, but differs at the eighth character, so it is simply wrong.
    Accounts::Verdict verdict;
  } cases[] = {
      {"secret12XYZ", Accounts::Verdict::ResetNeeded},  // the password once given
      {"secret12-anything", Accounts::Verdict::ResetNeeded},
      {"secret1X-anything", Accounts::Verdict::InvalidPassword},
      {"secret1", Accounts::Verdict::InvalidPassword},
  };
  for (const Case& c : cases) {
    write(old);
    Accounts a(path_);
    // A marker value: a refused login must leave the caller's key as it was, not even empty it.
    std::string key = "untouched";
    EXPECT_EQ(a.verify("bob", c.password, &key), c.verdict) << c.password;
    EXPECT_EQ(key, "untouched") << c.password;
    EXPECT_EQ(read(), old) << c.password << ": the entry changed";
  }
  write(old);
  Accounts a(path_);
  EXPECT_EQ(message([&] { a.check("bob", "secret12XYZ"); }),
            "The stored password has an old form; ask the administrator to reset it.");
  // The 8 characters the old form kept are the password it stands for.
  EXPECT_EQ(a.verify("bob", "secret12"), Accounts::Verdict::Accepted);
  EXPECT_NE(read(), old);
}

// Between the check of an old entry and the rewrite of its upgrade (the
// slow hash runs outside the lock), the entry may change: the change wins,
// and the password is judged by the entry as it is then.
TEST_F(AccountsFile, AnUpgradeNeverOverwritesAChangeMadeMeanwhile) {
  const std::string other = "al:" + Accounts::legacyHash("alpha") + ":a@x\n";
  const std::string newHash = Accounts::hashPassword("fresh-password");
  // The same password as bob's but with another salt, so the entry of the other login can be told
  // from the one this upgrade would write.
  const std::string againHash = Accounts::hashPassword("secret");
  struct Case {
    const char* name;
    std::function<void(Accounts&)> meanwhile;
    Accounts::Verdict verdict;
    std::string bobAfter;  // "" : none
  } cases[] = {
      {"the administrator set a new password",
       [&](Accounts& a) { a.setPassword("bob", newHash); }, Accounts::Verdict::InvalidPassword,
       newHash},
      {"another login upgraded the entry first",
       [&](Accounts& a) { a.setPassword("bob", againHash); }, Accounts::Verdict::Accepted, againHash},
      {"the account was removed", [&](Accounts& a) { a.remove("bob"); },
       Accounts::Verdict::UnknownUser, ""},
  };
  for (const Case& c : cases) {
    write("bob:" + Accounts::legacyHash("secret") + ":b@x\n" + other);
    Accounts a(path_);
    int hashed = 0;
    // verify calls this after the old entry has accepted the password and before the rewrite,
    // which puts the change exactly into that gap. The change uses the same Accounts object, so it
    // depends on no lock being held here.
    a.setUpgradeHasher([&](const std::string& password) {
      // Only the first call makes the change. The count must still be 1 at the end: verify judges
      // the changed entry without hashing for an upgrade again.
      if (hashed++ == 0) c.meanwhile(a);
      return Accounts::hashPassword(password);
    });
    std::string key;
    EXPECT_EQ(a.verify("bob", "secret", &key), c.verdict) << c.name;
    EXPECT_EQ(hashed, 1) << c.name;
    std::string hash, email;
    // After a removal lookup returns false and hash stays empty, which is also what bobAfter holds
    // for that case.
    EXPECT_EQ(a.lookup("bob", &hash, &email), !c.bobAfter.empty()) << c.name;
    EXPECT_EQ(hash, c.bobAfter) << c.name << ": the upgrade overwrote the change";
    if (c.verdict == Accounts::Verdict::Accepted) {
      EXPECT_EQ(key, c.bobAfter) << c.name;
    }
    EXPECT_NE(read().find(other), std::string::npos) << c.name;
  }
}

TEST_F(AccountsFile, LoginSucceedsWhenTheUpgradeCannotBeWritten) {
  const std::string text = "bob:" + Accounts::legacyHash("secret") + ":b@x\n";
  write(text);
  auto disk = std::make_shared<vdtest::FullDisk>(0);
  Accounts a(path_, disk);
  std::string key;
  EXPECT_EQ(message([&] { a.check("bob", "secret", &key); }), "");
  // The upgrade failed, so the key is still the old hash, in line with what the file holds.
  EXPECT_EQ(key, Accounts::legacyHash("secret"));
  EXPECT_EQ(read(), text);
  // With room the upgrade is written at the next login.
  disk->freeBytes = 1 << 20;
  EXPECT_EQ(message([&] { a.check("bob", "secret", &key); }), "");
  EXPECT_FALSE(Accounts::isLegacyHash(key));
  EXPECT_NE(read(), text);
}

TEST_F(AccountsFile, AddNamesTheFileInItsHelp) {
  Accounts nowhere(dir_ + "/missing/accounts");
  try {
    nowhere.add("bob", "x", "");
    FAIL() << "add into a missing directory succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "Cannot write to the accounts file.");
    // The message stays general; the help carries the path and the system's error text, so the
    // administrator can see which file and why.
    EXPECT_EQ(e.help(), dir_ + "/missing/accounts: No such file or directory");
  }
}

// Run as root (the account tool), add never appends where a link planted
// in the daemon user's configuration directory points.
TEST_F(AccountsFile, AddAsRootRefusesLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "links are refused only while root";
  const std::string target = dir_ + "/target";
  const std::string targetText = "root:x:0:0::/root:/bin/sh\n";
  struct Case {
    const char* name;
    // Each plant puts a different link at path_. The asserts inside leave only the lambda, not the
    // test.
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"a link to a file", [&] { ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0); },
       "is a symbolic link"},
      {"a dangling link", [&] { ASSERT_EQ(::symlink((dir_ + "/made").c_str(), path_.c_str()), 0); },
       "is a symbolic link"},
      {"a hard link", [&] { ASSERT_EQ(::link(target.c_str(), path_.c_str()), 0); },
       "has other hard links"},
  };
  for (const Case& c : cases) {
    // Written anew in each round, because the end of the round removes it. The dangling link does
    // not point here but to "made", which must not come into being.
    std::ofstream(target, std::ios::binary) << targetText;
    c.plant();
    Accounts a(path_);
    try {
      a.add("eve", "HASH", "");
      ADD_FAILURE() << c.name << ": add went through";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), "Cannot write to the accounts file.") << c.name;
      EXPECT_EQ(e.help(), path_ + ": " + c.reason) << c.name;
    }
    std::ifstream in(target, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), targetText) << c.name << ": the file behind the link changed";
    // Opening a dangling link for appending with creation allowed would make the file it names,
    // here "made".
    EXPECT_NE(::access((dir_ + "/made").c_str(), F_OK), 0) << c.name << ": a file was made";
    ::unlink(path_.c_str());
    ::unlink(target.c_str());
  }
  // A plain file is appended to as before.
  write("bob:H:m\n");
  Accounts(path_).add("eve", "HASH", "");
  EXPECT_EQ(read(), "bob:H:m\neve:HASH:\n");
}

TEST(AccountNames, ReservedAndInvalid) {
  for (const char* id : {"CDinfos", "archive", "bin", "config", "connects", "lineStr", "log",
                         "projects", "root", "sessions", "vlog", "x.log", "a.vlogb"})
    EXPECT_TRUE(isReservedUserName(id)) << id;
  // Reserved names count by case and as a whole: "Bin" is not "bin", and "logger" and "rooter"
  // merely begin with a reserved name.
  for (const char* id : {"Bin", "bob", "logger", "rooter"}) EXPECT_FALSE(isReservedUserName(id)) << id;
  // A single dot as in "a.b" is fine, while "a.b..c" and ".." are refused. Path separators, colons
  // and line ends are refused too, here instead of being replaced as add does.
  for (const char* id : {"my-name", "a.b..c", "a:b", "a/b", "a\\b", "..", "a\nb"})
    EXPECT_TRUE(isInvalidUserName(id)) << id;
  for (const char* id : {"bob", "a.b", "Bob_1"}) EXPECT_FALSE(isInvalidUserName(id)) << id;
}

TEST(AccountNames, RandomPasswordIsEightCapitals) {
  const std::string a = randomPassword(), b = randomPassword();
  ASSERT_EQ(a.size(), 8u);
  for (char c : a) EXPECT_TRUE(c >= 'A' && c <= 'Z');
  // Comparing a with b alone would fail by chance once in 26^8, about 209 billion, runs; a second
  // password behind each makes it 26^16.
  EXPECT_NE(a + randomPassword(), b + randomPassword());  // 16 letters alike: practically never
}

}  // namespace
}  // namespace vd
