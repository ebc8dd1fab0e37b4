// Whole-file writes of the configuration directory: the new text or the
// old file, never a cut one, on a full disk and in a directory the daemon
// cannot write; links refused while root; what "missing" means.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "FullDisk.h"
#include "config/SafeFile.h"
#include "TestSupport.h"

using namespace vd;
using vdtest::FullDisk;

namespace {

using vdtest::readFile;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives the names without "." and "..", so an empty directory is an empty set. A directory that
// cannot be opened gives an empty set too.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  if (d) closedir(d);
  return names;
}

// A configuration file of the size the editor once cut: many settings.
std::string settings(int count, const char* value) {
  std::string text = "# Configuration of VIDivovad\n";
  // count is a least size in bytes, not a number of settings: whole lines are added until it is
  // reached. With the 12-character values used below, 8124 gives 8127 bytes and 8200 gives 8223,
  // so the new text is 96 bytes longer than the old one.
  for (int i = 0; text.size() < static_cast<size_t>(count); ++i)
    text += "setting" + std::to_string(i) + "=" + value + "\n";
  return text;
}

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vd-safefile-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    path = dir + "/config";
  }
  void TearDown() override {
    ASSERT_TRUE(vdtest::removeTree(dir));
  }
  std::string dir, path;
};

}  // namespace

TEST_F(SafeFileTest, TheNewTextOrTheOldFile) {
  const std::string before = settings(8124, "an old value");
  const std::string after = settings(8200, "a new value!");
  const long long plenty = 1 << 20;
  struct Case {
    const char* name;
    const std::string* old;  // null: no file before
    std::string text;
    // The 100 free bytes of the first two full-disk cases cannot hold a whole new file, but they
    // would cover the 96 bytes by which the text grows in place; the in-place case therefore has
    // only 20.
    long long freeBytes;
    bool directoryWritable;
    bool fsyncFails;
    const char* reason;  // null: success
  } cases[] = {
      {"replaced", &before, after, plenty, true, false, nullptr},
      {"made", nullptr, after, plenty, true, false, nullptr},
      {"full disk keeps the old file", &before, after, 100, true, false, "No space left on device"},
      {"full disk makes nothing", nullptr, after, 100, true, false, "No space left on device"},
      {"failed sync keeps the old file", &before, after, plenty, true, true, "Input/output error"},
      {"in place, longer", &before, after, plenty, false, false, nullptr},
      {"in place, shorter", &after, before, plenty, false, false, nullptr},
      {"in place, full disk keeps the old file", &before, after, 20, false, false,
       "No space left on device"},
      {"in place, nothing to rewrite", nullptr, after, plenty, false, false, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left its file; when there is none, the failed unlink does not
    // matter.
    unlink(path.c_str());
    // The old file is made through an ordinary stream, not through disk, so it takes nothing from
    // freeBytes.
    if (c.old) writeFile(path, *c.old);
    FullDisk disk(c.freeBytes);
    disk.directoryWritable = c.directoryWritable;
    disk.fsyncFails = c.fsyncFails;

    std::string reason = writeFileSafely(disk, path, c.text, WriteFileOptions());

    if (c.reason) {
      EXPECT_EQ(reason, c.reason);
      if (c.old)
        EXPECT_EQ(readFile(path), *c.old);
      else
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "a partial new file was left";
    } else {
      EXPECT_EQ(reason, "");
      EXPECT_EQ(readFile(path), c.text);
    }
    // No half-written file stays beside it.
    std::set<std::string> expected;
    // The file is there if it was there before or if the write succeeded. A failure with no old
    // file must leave the directory empty, and a leftover temporary file of any name shows up as
    // an extra entry.
    if (c.old || !c.reason) expected.insert("config");
    EXPECT_EQ(entries(dir), expected);
  }
}

TEST_F(SafeFileTest, ModeOfTheWrittenFile) {
  struct Case {
    const char* name;
    bool directoryWritable;
    bool keepMode;
    mode_t expected;
  } cases[] = {
      {"new file beside, mode kept", true, true, 0640},
      {"new file beside, mode given", true, false, 0600},
      {"in place, mode kept", false, true, 0640},
      {"in place, mode given", false, false, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, "old\n");
    // The mode is set again for each case because truncating an existing file keeps its mode, and
    // the case before may have left 0600.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    FullDisk disk(1 << 20);
    disk.directoryWritable = c.directoryWritable;
    WriteFileOptions options;
    // Different from the file's 0640, so the result tells whether the given mode or the kept one
    // was used.
    options.mode = 0600;
    options.keepMode = c.keepMode;
    ASSERT_EQ(writeFileSafely(disk, path, "new\n", options), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(readFile(path), "new\n");
  }
}

TEST_F(SafeFileTest, LinksAreRefusedWhileRootAndFollowedOtherwise) {
  const std::string target = dir + "/elsewhere";
  const std::string missing = dir + "/not-there";
  FullDisk disk(1 << 20);
  WriteFileOptions asRoot;
  asRoot.refuseLinks = true;

  // A link to an existing file, and a dangling one.
  writeFile(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(writeFileSafely(disk, path, "planted\n", asRoot), "is a symbolic link");
  EXPECT_EQ(readFile(target), "precious\n");
  unlink(path.c_str());
  // The target does not exist here, so a check that followed the link would find nothing to
  // refuse; the refusal has to look at the link itself.
  ASSERT_EQ(symlink(missing.c_str(), path.c_str()), 0);
  EXPECT_EQ(writeFileSafely(disk, path, "planted\n", asRoot), "is a symbolic link");
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
  unlink(path.c_str());

  // In place, a file with a second name is not written either.
  ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
  // Both names share one inode, so writing in place through path would change the target's text as
  // well.
  disk.directoryWritable = false;
  EXPECT_EQ(writeFileSafely(disk, path, "planted\n", asRoot), "has other hard links");
  EXPECT_EQ(readFile(target), "precious\n");
  unlink(path.c_str());

  // Without the refusal an administrator's link stays a link to its file.
  disk.directoryWritable = true;
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(writeFileSafely(disk, path, "through the link\n", WriteFileOptions()), "");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file even when the
  // link was kept.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(target), "through the link\n");
}

TEST_F(SafeFileTest, MissingOnlyWhenTheSystemSaysSo) {
  const std::string plain = dir + "/plain";
  writeFile(plain, "x");
  struct Case {
    std::string path;
    bool missing;
    const char* reason;
  } cases[] = {
      {plain, false, ""},
      {dir + "/absent", true, ""},
      // The path runs through a file: its existence cannot be told, so it
      // must not be made again.
      {plain + "/config", false, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A start value that no case expects, so an empty reason proves that isMissing cleared it.
    std::string reason = "unset";
    EXPECT_EQ(isMissing(c.path, &reason), c.missing);
    EXPECT_EQ(reason, c.reason);
  }
}
