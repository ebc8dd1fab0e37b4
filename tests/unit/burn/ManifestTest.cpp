/*
 * Checks that manifest lines survive a round trip between writing and parsing, that the SHA-256
 * helper gives known digests, and that a manifest built over real directories has the expected
 * text, counts and errors. The line tests work on strings alone. The tree tests share a fixture
 * that gives each test a fresh temporary root, fill it, then pass it to buildManifest, in one case
 * handing the result to the system's sha256sum as an independent check.
 */
#include "burn/Manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TestSupport.h"

namespace vd {
namespace {

const std::string kDigest(64, 'a');

TEST(ManifestLine, EscapesAsSha256sumDoes) {
  // A name holding a backslash, newline or carriage return is escaped, and the whole line then
  // gets a leading backslash. The last case is a backslash followed by the letter n: it must come
  // back as those two characters, not as a newline.
  struct Case {
    std::string name, line;
  } cases[] = {
      {"plain.txt", kDigest + "  plain.txt\n"},
      {"dir/with blanks/a b", kDigest + "  dir/with blanks/a b\n"},
      {"Grüße/ÄÖÜ.txt", kDigest + "  Grüße/ÄÖÜ.txt\n"},
      {"back\\slash", "\\" + kDigest + "  back\\\\slash\n"},
      {"new\nline", "\\" + kDigest + "  new\\nline\n"},
      {"car\rriage", "\\" + kDigest + "  car\\rriage\n"},
      {"a\\n", "\\" + kDigest + "  a\\\\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, manifestLine(kDigest, c.name)) << c.name;
    // and back
    std::string line = c.line.substr(0, c.line.size() - 1);
    // The parser gets the line without its newline, which is why the last character was cut off.
    auto e = parseManifestLine(line);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(c.name, e->name);
    EXPECT_EQ(kDigest, e->digest);
  }
}

TEST(ManifestLine, ParsesOtherFormsAndRefusesNonLines) {
  std::string upper(64, 'A');
  // An upper-case digest comes back in lower case, and both the " *" separator and a leading "./"
  // are dropped from the name.
  auto e = parseManifestLine(upper + " *./dir/f");
  ASSERT_TRUE(e);
  EXPECT_EQ("dir/f", e->name);
  EXPECT_EQ(std::string(64, 'a'), e->digest);
  // In turn: no digest, a digest alone, one space, an empty name, 63 digits, a non-hex digit, an
  // unknown escape and a dangling backslash.
  for (const std::string& bad :
       {std::string(""), std::string("# comment"), kDigest, kDigest + " x", kDigest + "  ",
        std::string(63, 'a') + "  f", std::string(63, 'a') + "g  f", "\\" + kDigest + "  bad\\q",
        "\\" + kDigest + "  end\\"})
    EXPECT_FALSE(parseManifestLine(bad)) << bad;
}

TEST(Sha256, KnownValues) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", sha256Hex(""));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", sha256Hex("abc"));
}

class ManifestTree : public ::testing::Test {
 protected:
  void SetUp() override { root = vdtest::makeTempDir("vd-manifest"); }
  void TearDown() override { vdtest::removeTree(root); }
  void file(const std::string& rel, const std::string& data) { vdtest::writeFile(root + "/" + rel, data); }
  // Creates one level only, so parents must be made first. A failed ASSERT here leaves just this
  // helper, and the test goes on.
  void dir(const std::string& rel) { ASSERT_EQ(0, ::mkdir((root + "/" + rel).c_str(), 0755)); }
  std::string root;
};

TEST_F(ManifestTree, ListsEveryFileOnceSortedAndSha256sumAcceptsIt) {
  dir("Ordner mit Leerzeichen");
  dir("sub");
  dir("sub/deeper");
  file("Ordner mit Leerzeichen/Grüße.txt", "Grüße\n");
  file("sub/deeper/x", std::string(3 * 1024 * 1024 + 7, 'x'));  // more than one read
  file("a\\b", "backslash");
  file("top", "");
  ASSERT_EQ(0, ::symlink("top", (root + "/link").c_str()));
  ASSERT_EQ(0, ::symlink(".", (root + "/sub/loop").c_str()));  // a cycle is not followed
  ManifestResult m = buildManifest({root});
  EXPECT_EQ(5, m.files);
  // Sizes are in bytes: 8 for the UTF-8 text, 3145735 for x, 9 for "backslash", and 0 each for top
  // and the link to it.
  EXPECT_EQ(static_cast<long long>(std::string("Grüße\n").size()) + 3 * 1024 * 1024 + 7 + 9, m.bytes);
  EXPECT_EQ(sha256Hex(m.text), m.digest);
  // byte order of the names; a link is listed under its own name
  EXPECT_EQ(sha256Hex("Grüße\n") + "  Ordner mit Leerzeichen/Grüße.txt\n" +
                "\\" + sha256Hex("backslash") + "  a\\\\b\n" +
                sha256Hex("") + "  link\n" +
                sha256Hex(std::string(3 * 1024 * 1024 + 7, 'x')) + "  sub/deeper/x\n" +
                sha256Hex("") + "  top\n",
            m.text);
  EXPECT_EQ(std::string::npos, m.text.find("loop"));

  // the real sha256sum checks the tree with it
  vdtest::writeFile(root + "/../" + std::string("vd-manifest-check"), m.text);
  const std::string list = root + "/../vd-manifest-check";
  // The names are relative to the root, hence the cd. popen captures only stdout, so stderr is
  // merged in to show up in the failure message.
  const std::string cmd = "cd '" + root + "' && sha256sum --quiet -c '" + list + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(0, ::pclose(p)) << out;
  ::unlink(list.c_str());
}

TEST_F(ManifestTree, RefusesAUsersFileOfTheManifestsNameInTheRoot) {
  file("SHA256SUMS", "mine");
  EXPECT_EQ("the disc's root already holds a file SHA256SUMS: rename it, or burn without a manifest",
            vdtest::errorOf([&] { buildManifest({root}); }));
  // deeper down the name is the user's own
  ::unlink((root + "/SHA256SUMS").c_str());
  dir("d");
  file("d/SHA256SUMS", "mine");
  EXPECT_EQ(1, buildManifest({root}).files);
}

TEST_F(ManifestTree, MergesTheDefaultFilesAfterTheSession) {
  const std::string defaults = vdtest::makeTempDir("vd-manifest-defaults");
  vdtest::writeFile(defaults + "/README", "defaults");
  file("mine", "m");
  // The missing directory adds nothing and raises no error. README precedes mine, although its
  // directory comes second, because the merged names are sorted by byte.
  ManifestResult m = buildManifest({root, defaults, root + "/missing"});
  vdtest::removeTree(defaults);
  EXPECT_EQ(sha256Hex("defaults") + "  README\n" + sha256Hex("m") + "  mine\n", m.text);
}

TEST_F(ManifestTree, AnUnreadableFileFailsTheManifest) {
  // Permission bits do not stop root from reading, so the expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  file("secret", "s");
  ::chmod((root + "/secret").c_str(), 0);
  EXPECT_NE(std::string::npos, vdtest::errorOf([&] { buildManifest({root}); }).find("cannot read"));
}

}  // namespace
}  // namespace vd
