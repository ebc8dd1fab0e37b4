#include "config/Reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <shared_mutex>
#include <string>
#include <vector>

#include "DetectionTestSupport.h"
#include "config/Config.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

using test::FakeTools;
using test::sample;
using test::set;
using test::TempDir;
using test::thrown;
using test::writeFile;

// Root can give files away and is not held back by permission bits, so several tests skip or
// expect something else depending on this.
const bool kRoot = ::geteuid() == 0;

// ---------------------------------------------------------------- version lines

TEST(VersionLines, Mkisofs) {
  // The version is the first two words of the line; whatever follows is dropped, even if it reads
  // like a sentence.
  MkisofsVersion v = parseMkisofsVersion(
      "mkisofs 2.01 is not what you see here. This line is only a fake for too clever");
  EXPECT_EQ(v.version, "mkisofs 2.01");
  EXPECT_FALSE(v.utf8);
  // The tab between the words comes out as a single space, and the "-UTF-8" inside the version
  // sets the flag.
  v = parseMkisofsVersion("mkisofs\t2.01.01a01-UTF-8 (i686-pc-linux-gnu)");
  EXPECT_EQ(v.version, "mkisofs 2.01.01a01-UTF-8");
  EXPECT_TRUE(v.utf8);
  EXPECT_EQ(thrown([] { parseMkisofsVersion("mkisofs"); }).message(),
            "Cannot get the version of mkisofs");
}

TEST(VersionLines, Cdrecord) {
  // The parser gets its result from the first two words, so the blank at the end is not part of
  // it. isPatchedCdrecord is given the whole line.
  const std::string wodim = "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ";
  EXPECT_EQ(parseCdrecordVersion(wodim),
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
  EXPECT_TRUE(isPatchedCdrecord(wodim));
  EXPECT_TRUE(isPatchedCdrecord("Cdrecord-ProDVD-ProBD-Clone 3.02a09 (x86_64-unknown-linux-gnu)"));
  EXPECT_TRUE(isPatchedCdrecord("cdrecord-dvd 2.01"));
  // "Clone" alone does not make a cdrecord patched: the line accepted above also carries "ProDVD".
  EXPECT_FALSE(isPatchedCdrecord("Cdrecord-Clone 2.01.01a34 (x86_64-unknown-linux-gnu) Copyright"));
  EXPECT_FALSE(isPatchedCdrecord("Cdrecord 2.0 (i686-pc-linux-gnu) Copyright (C) 1995-2002"));
  EXPECT_EQ(thrown([] { parseCdrecordVersion("Cdrecord"); }).message(),
            "Cannot get version of cdrecord");
}

TEST(VersionLines, Growisofs) {
  // The oldest version accepted here is 5.10, and the parts are compared as whole numbers: 5.9 is
  // refused because 9 is less than 10, though as a decimal fraction it would be larger. A number
  // without a minor part, such as "7", counts as unexpected output. In the longer form the version
  // ends at the comma.
  struct Case {
    std::string line;
    std::string version;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"growisofs 5.21", "5.21", ""},
      {"growisofs 6.1", "6.1", ""},
      {"growisofs 5.10", "5.10", ""},
      {"* growisofs by <appro@fy.chalmers.se>, version 7.1,", "7.1", ""},
      {"* growisofs by <appro@fy.chalmers.se>, version 5.12,whatever", "5.12", ""},
      {"growisofs 5.9", "", "growisofs 5.9 is to old"},
      {"growisofs 4.20", "", "growisofs 4.20 is to old"},
      {"growisofs 7", "", "Unexpected output of \"growisofs -version\""},
      {"usage: growisofs", "", "Unexpected output of \"growisofs -version\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (!c.version.empty()) {
      EXPECT_EQ(acceptGrowisofsVersion(c.line), c.version);
      continue;
    }
    Exception e = thrown([&] { acceptGrowisofsVersion(c.line); });
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(e.help(), "/config/error/dvd+rw-tools.html");
  }
}

TEST(VersionLines, AudioTools) {
  EXPECT_EQ(mpg123VersionOf("Version 0.59r (1999/Jun/15)"), "0.59r");
  // No value comes back for this form: the word has a small "v" and stands behind a tab.
  // checkMpg123 still finds such a number, as the test of the audio tools shows.
  EXPECT_FALSE(mpg123VersionOf("\tversion 1.31.2; written and copyright by Michael Hipp"));
  EXPECT_FALSE(mpg123VersionOf("Version "));

  EXPECT_EQ(ogg123VersionOf("ogg123 from vorbis-tools 1.4.2"), "from vorbis-tools 1.4.2");
  // The result is everything after the first word up to a colon, so "extra" is cut off. With
  // nothing but blanks after the name there is no version.
  EXPECT_EQ(ogg123VersionOf("ogg123 from vorbis-tools 1.0rc3: extra"), "from vorbis-tools 1.0rc3");
  EXPECT_FALSE(ogg123VersionOf(""));
  EXPECT_FALSE(ogg123VersionOf("ogg123"));
  EXPECT_FALSE(ogg123VersionOf("ogg123   "));

  EXPECT_EQ(soxVersionOf("sox: Version 12.17.9"), "12.17.9");
  EXPECT_FALSE(soxVersionOf("sox:      SoX v14.4.2"));
  EXPECT_FALSE(soxVersionOf(": Version 1"));

  Exception e = thrown([] { checkOgg123Version("from vorbis-tools 1.0rc3"); });
  EXPECT_EQ(e.message(), "ogg123 from vorbis-tools 1.0rc3 does not work with Zentoria. Get 1.0!");
  EXPECT_EQ(e.help(), "/config/error/ogg123.html");
  // Passing means returning without an exception; a throw here would fail the test.
  checkOgg123Version("from vorbis-tools 1.4.2");
}

// ---------------------------------------------------------------- file checks

TEST(FileChecks, TreeAccess) {
  TempDir dir;
  const std::string top = dir.mkdir("top");
  dir.mkdir("top/sub");
  writeFile(dir / "top/a", "", 0666);
  writeFile(dir / "top/sub/b", "", 0644);
  ::chmod(top.c_str(), 0777);
  ::chmod((dir / "top/sub").c_str(), 0777);
  ::symlink("..", (dir / "top/sub/loop").c_str());
  // Someone who is neither owner nor group: the "others" bits count.
  const int uid = static_cast<int>(::geteuid()) + 4711, gid = static_cast<int>(::getegid()) + 4711;
  EXPECT_FALSE(checkTreeAccess(top, uid, gid, 1024));  // b is not writable for others
  // The last argument limits the depth: top/a is at level 1 and top/sub/b at level 2, so with a
  // limit of 1 the unwritable b is not looked at.
  EXPECT_TRUE(checkTreeAccess(top, uid, gid, 1));      // b lies too deep
  ::chmod((dir / "top/sub/b").c_str(), 0666);
  EXPECT_TRUE(checkTreeAccess(top, uid, gid, 1024));   // and the link loop ends
  EXPECT_FALSE(checkTreeAccess(dir / "missing", uid, gid, 1024));
  // The owner's bits for the owner, the group's for the group.
  ::chmod((dir / "top/a").c_str(), 0600);
  // With depth 0 the file alone is judged. Mode 0600 lets the owner in but gives a member of the
  // group nothing; the 0060 below turns to the group's bits.
  EXPECT_TRUE(checkTreeAccess(dir / "top/a", static_cast<int>(::geteuid()), gid, 0));
  EXPECT_FALSE(checkTreeAccess(dir / "top/a", uid, static_cast<int>(::getegid()), 0));
  ::chmod((dir / "top/a").c_str(), 0060);
  EXPECT_TRUE(checkTreeAccess(dir / "top/a", uid, static_cast<int>(::getegid()), 0));
}

TEST(FileChecks, LogFilesAreGivenAwayWithoutFollowingLinks) {
  if (!kRoot) GTEST_SKIP() << "needs root: only root can give files away";
  // The log directory belongs to the daemon's user, who could plant links
  // and hard links there to files of root before the daemon starts as root.
  struct Case {
    const char* name;
    const char* plant;  // "symlink", "dangling", "hardlink" or "file"
    bool given;         // the daemon's user owns the file afterwards
  } cases[] = {
      {"link to a file of root", "symlink", false},
      {"dangling link", "dangling", false},
      {"second name of a file of root", "hardlink", false},
      {"the daemon's own file", "file", true},
  };
  const int user = 65534, group = 65534;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string logDir = dir.mkdir("log");
    const std::string victim = dir.mkdir("rootonly") + "/victim";
    writeFile(victim, "root's own\n", 0600);
    const std::string planted = logDir + "/connects";
    const std::string plant = c.plant;
    // Stays 0 for the "file" row, which makes no link, so the assertion below covers all four
    // rows.
    int made = 0;
    if (plant == "symlink") made = ::symlink(victim.c_str(), planted.c_str());
    if (plant == "dangling") made = ::symlink((dir / "rootonly/made").c_str(), planted.c_str());
    if (plant == "hardlink") made = ::link(victim.c_str(), planted.c_str());
    if (plant == "file") writeFile(planted, "", 0644);
    ASSERT_EQ(made, 0);
    Config cfg;
    cfg.addDefaultItems();
    set(cfg, "logDir", logDir);
    cfg.uid = user;
    cfg.gid = group;

    chownLogFiles(cfg);

    struct stat st;
    // The victim must still belong to root in every row. In the hard link row it is the same inode
    // as the planted name, so giving away one would give away both.
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // Opening the dangling link with a plain create would have made this file in root's directory;
    // it must still be missing.
    EXPECT_NE(::lstat((dir / "rootonly/made").c_str(), &st), 0);
    // lstat looks at the planted name itself, so for the two symbolic links this also shows that
    // the link was not given away.
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_uid) == user && static_cast<int>(st.st_gid) == group,
              c.given);
  }
}

TEST(FileChecks, TreeOwnerFollowsLinksOnlyNearTheTop) {
  TempDir dir;
  const std::string spool = dir.mkdir("spool");
  dir.mkdir("spool/session");
  writeFile(dir / "spool/session/file", "");
  // Only root can hand files to a foreign id; anyone else has to test with their own.
  const int owner = kRoot ? 4711 : static_cast<int>(::geteuid());
  // It must be lchown: the links below point to /etc/passwd, and as root a plain chown would
  // change the owner of the system's file.
  auto own = [&](const std::string& p) {
    if (kRoot) {
      ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
    }
  };
  own(spool);
  own(dir / "spool/session");
  own(dir / "spool/session/file");
  EXPECT_TRUE(checkTreeOwner(spool, owner));
  EXPECT_FALSE(checkTreeOwner(spool, owner + 1));

  // A link deep down is judged as itself, one at level 1 by its target.
  ::symlink("/etc/passwd", (dir / "spool/session/link").c_str());
  own(dir / "spool/session/link");
  // The link sits at level 2 and has the right owner itself, so the tree passes although
  // /etc/passwd belongs to someone else.
  EXPECT_TRUE(checkTreeOwner(spool, owner));
  ::symlink("/etc/passwd", (dir / "spool/link").c_str());
  own(dir / "spool/link");
  // The same link at level 1 is followed to /etc/passwd, whose owner is not `owner`, and the tree
  // fails.
  EXPECT_FALSE(checkTreeOwner(spool, owner));
}

// Starts from the default items with simulation on, so tests that need the real tool paths switch
// it off themselves. The user and group names have no effect on the permission checks here; they
// turn up in the messages and the suggested commands.
class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.addDefaultItems();
    cfg.userName = "burner";
    cfg.groupName = "burners";
    set(cfg, "simulation", "on");
  }
  Config cfg;
  FakeTools tools;
};

TEST_F(Checks, FileAccess) {
  const std::string path = tools.dir() / "accounts";
  // Ids that are neither the file's owner nor its group, so that only the bits for others decide.
  cfg.uid = static_cast<int>(::geteuid()) + 4711;
  cfg.gid = static_cast<int>(::getegid()) + 4711;
  Exception e = thrown([&] { checkFileAccess(cfg, "accounts", path); });  // missing
  EXPECT_EQ(e.message(), "The user \"burner\" cannot read and/or write the accounts \"" + path + "\"");
  EXPECT_EQ(e.help(), "Try\n<ul>\n<li>run<br>[chown burner " + path + "]</li></ul>");
  writeFile(path, "", 0644);
  // Mode 0644 lets others read but not write, and both are needed.
  thrown([&] { checkFileAccess(cfg, "accounts", path); });
  ::chmod(path.c_str(), 0666);
  checkFileAccess(cfg, "accounts", path);
  cfg.uid = 0;  // root needs no check
  // The file does not exist, yet nothing is thrown: for uid 0 the check ends without judging the
  // path.
  checkFileAccess(cfg, "accounts", tools.dir() / "missing");
}

TEST_F(Checks, RunAsRoot) {
  const std::string path = tools.tool("setScheduler");
  cfg.uid = 4711;
  cfg.gid = 4712;
  // A missing file is reported before ownership matters, so this part can run without root.
  EXPECT_EQ(thrown([&] { checkRunAsRoot(cfg, path + "x"); }).message(), "Cannot find " + path + "x");
  if (!kRoot) GTEST_SKIP() << "making root-owned set-user-id files needs root";
  ASSERT_EQ(::chown(path.c_str(), 0, 4712), 0);
  // A row passes when the set-user-id bit is set and the daemon can execute the file through its
  // group or as others. In the last row group 4713 gets only the bits for others, and the 4 in
  // 04754 allows reading but not running.
  struct Case {
    mode_t mode;
    int gid;
    bool ok;
  } cases[] = {
      {04755, 4712, true},   // others may run it
      {04750, 4712, true},   // the daemon's group may run it
      {04750, 4713, false},  // another group
      {0755, 4712, false},   // no set-user-id bit
      {04754, 4713, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    cfg.gid = c.gid;
    if (c.ok) {
      checkRunAsRoot(cfg, path);
      continue;
    }
    Exception e = thrown([&] { checkRunAsRoot(cfg, path); });
    EXPECT_EQ(e.message(), "Cannot run " + path + " as root");
    EXPECT_EQ(e.help(), "Try\n<ul>\n<li>run<br>[chown root.burners " + path + "<br>\nchmod 4750 " +
                            path + "]</li></ul>");
  }
  // Owner first, mode second, as chown may clear the set-user-id bit. With owner 4711 that bit
  // would make the program run as 4711 and not as root.
  ASSERT_EQ(::chown(path.c_str(), 4711, 4712), 0);
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  thrown([&] { checkRunAsRoot(cfg, path); });  // not owned by root
  cfg.uid = 0;
  checkRunAsRoot(cfg, path);
}

TEST_F(Checks, RequireTool) {
  cfg.uid = 0;
  set(cfg, "simulation", "off");
  set(cfg, "cdrecordInternalPath", tools.dir() / "missing/cdrecord");
  Exception e = thrown([&] { requireTool(cfg, "cdrecord", true, true); });
  EXPECT_EQ(e.message(), "Cannot read the required tool " + (tools.dir() / "missing/cdrecord"));
  EXPECT_EQ(e.help(), "/config/error/cdrecord.html");

  set(cfg, "growisofsPath", tools.dir() / "bin/growisofs/");
  // The path was configured with a slash at its end; the message shows it without.
  e = thrown([&] { requireTool(cfg, "growisofs", false, false); });
  EXPECT_EQ(e.message(), "The tool growisofs (" + (tools.dir() / "bin/growisofs") + ") does not exist");
  EXPECT_EQ(e.help(), "/config/tools.html#growisofs");

  set(cfg, "soxPath", tools.tool("sox"));
  requireTool(cfg, "sox", false, false);
  // With simulation on the internal copy is not needed.
  set(cfg, "simulation", "on");
  set(cfg, "cdrecordSimulationPath", tools.tool("cdrecord-dummy"));
  // cdrecordInternalPath still names the missing file, so this passes only because simulation mode
  // turns to the simulation path.
  requireTool(cfg, "cdrecord", true, true);
}

TEST_F(Checks, Mkisofs) {
  set(cfg, "mkisofsInternalPath", tools.tool("mkisofs"));
  tools.answer("mkisofs", {"-version"}, sample("mkisofs-version.out"));
  testMkisofs(cfg);
  EXPECT_EQ(cfg.mkisofsVersion, "mkisofs 2.01");
  EXPECT_FALSE(cfg.mkisofsWithUTF8);

  // The version need not be on the first line: a warning may come before it and has to be passed
  // over.
  tools.answer("mkisofs", {"-version"},
               "mkisofs: Warning: cannot read /root/.mkisofsrc\nmkisofs 2.01-UTF-8 (x)\n");
  testMkisofs(cfg);
  EXPECT_EQ(cfg.mkisofsVersion, "mkisofs 2.01-UTF-8");
  EXPECT_TRUE(cfg.mkisofsWithUTF8);

  // Empty output means the tool did not run, even with exit code 0. A non-zero exit code is an
  // error even when the version line is good.
  struct Case {
    std::string out;
    int rc;
    std::string error;
  } cases[] = {
      {"", 0, "Cannot run mkisofs"},
      {"mkisofs 2.01\n", 1, "Error running mkisofs -version"},
      {"genisoimage\n", 0, "Cannot get the version of mkisofs"},
  };
  for (const Case& c : cases) {
    tools.answer("mkisofs", {"-version"}, c.out, "", c.rc);
    EXPECT_EQ(thrown([&] { testMkisofs(cfg); }).message(), c.error);
  }
}

TEST_F(Checks, Cdrecord) {
  set(cfg, "cdrecordSimulationPath", tools.tool("cdrecord"));
  // This tool writes its version to stderr and leaves stdout empty, so the check has to read both
  // streams.
  tools.answer("cdrecord", {"-version"}, "", sample("wodim-version.err"));
  Exception e = thrown([&] { checkCdrecord(cfg); });
  EXPECT_EQ(e.message(), "no original cdrecord");
  EXPECT_EQ(e.help(), "/config/error/noOriginalCdrecord.html");
  set(cfg, "tryPatchedCdrecord", "on");
  checkCdrecord(cfg);
  EXPECT_EQ(cfg.cdrecordVersion,
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
  set(cfg, "tryPatchedCdrecord", "off");

  tools.answer("cdrecord", {"-version"},
               "Cdrecord-Clone 2.01.01a34 (x86_64-unknown-linux-gnu) Copyright (C) 1995-2008\n");
  // tryPatchedCdrecord is off again, so this passes because the "Clone" line is not taken for a
  // patched one.
  checkCdrecord(cfg);
  EXPECT_EQ(cfg.cdrecordVersion, "Cdrecord-Clone 2.01.01a34");

  struct Case {
    std::string out;
    int rc;
    std::string error;
  } cases[] = {
      {"", 0, "Cannot run cdrecord"},
      {"Cdrecord\n", 0, "Cannot get version of cdrecord"},
      {"Cdrecord-Clone 2.01\n", 2, "Error running \"cdrecord -version\""},
  };
  for (const Case& c : cases) {
    tools.answer("cdrecord", {"-version"}, c.out, "", c.rc);
    EXPECT_EQ(thrown([&] { checkCdrecord(cfg); }).message(), c.error);
  }
}

TEST_F(Checks, ResmgrPatch) {
  set(cfg, "simulation", "off");
  const std::string path = tools.tool("cdrecord");
  set(cfg, "cdrecordInternalPath", path);
  checkForResMgrPatch(cfg, "cdrecord");
  // The length is given because the text contains zero bytes, at the first of which a plain C
  // string would end: 4 bytes of ELF mark, 2 zeros and 14 of library name make 20. The literal is
  // split after \x7f because the E would otherwise be read as another hex digit.
  writeFile(path, std::string("\x7f" "ELF\0\0libresmgr.so.0\0", 20), 0755);
  Exception e = thrown([&] { checkForResMgrPatch(cfg, "cdrecord"); });
  EXPECT_EQ(e.message(), "cdrecord with resmgr patch");
  EXPECT_EQ(e.help(), "/config/error/resmgrPatch.html");
  set(cfg, "cdrecordInternalPath", path + ".missing");
  // A file that cannot be read is an error of its own and is not taken as free of the patch.
  e = thrown([&] { checkForResMgrPatch(cfg, "cdrecord"); });
  EXPECT_EQ(e.message(), "Cannot read cdrecord (" + path + ".missing)");
  EXPECT_EQ(e.help(), "/config/error/cdrecord.html");
}

TEST_F(Checks, GrowisofsAndAudioTools) {
  set(cfg, "growisofsSimulationPath", tools.tool("growisofs"));
  set(cfg, "growisofsPath", "/configured/growisofs");
  tools.answer("growisofs", {"-version"}, sample("growisofs-version.out"));
  checkGrowisofs(cfg);
  EXPECT_EQ(cfg.growisofsVersion, "7.1");
  tools.answer("growisofs", {"-version"}, "");
  Exception e = thrown([&] { checkGrowisofs(cfg); });
  // The tool that ran is the one from growisofsSimulationPath, but the message names
  // growisofsPath.
  EXPECT_EQ(e.message(), "Cannot run growisofs (/configured/growisofs)");
  EXPECT_EQ(e.help(), "/config/error/dvd+rw-tools.html");

  set(cfg, "mpg123Path", tools.tool("mpg123"));
  set(cfg, "ogg123Path", tools.tool("ogg123"));
  set(cfg, "soxPath", tools.tool("sox"));
  tools.answer("mpg123", {"--longhelp"}, sample("mpg123-longhelp.out"));
  // ogg123 answers on stderr, the other two on stdout.
  tools.answer("ogg123", {"--version"}, "", sample("ogg123-version.err"));
  tools.answer("sox", {"-h"}, sample("sox-h.out"));
  checkMpg123(cfg);
  checkOgg123(cfg);
  checkSox(cfg);
  // Debian's mpg123 and sox print no classic "Version " line; their
  // numbers are recognised in today's form.
  EXPECT_EQ(cfg.mpg123Version, "1.31.2");
  EXPECT_EQ(cfg.ogg123Version, "from vorbis-tools 1.4.2");
  EXPECT_EQ(cfg.soxVersion, "14.4.2");
  tools.answer("mpg123", {"--longhelp"}, "MPEG player\nVersion 0.59r (1999)\nVersion 0.59s\n");
  tools.answer("sox", {"-h"}, "sox: Version 12.17.9\n");
  checkMpg123(cfg);
  checkSox(cfg);
  EXPECT_EQ(cfg.mpg123Version, "0.59s");  // the last such line wins
  EXPECT_EQ(cfg.soxVersion, "12.17.9");

  // The three checks share one signature and one pattern of messages and help pages, so a table of
  // function pointers covers them all.
  struct Case {
    const char* tool;
    void (*check)(Config&);
  } cases[] = {{"mpg123", checkMpg123}, {"ogg123", checkOgg123}, {"sox", checkSox}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string path = tools.dir() / (std::string("none/") + c.tool);
    set(cfg, std::string(c.tool) + "Path", path);
    e = thrown([&] { c.check(cfg); });
    EXPECT_EQ(e.message(), std::string("Cannot run ") + c.tool + " (" + path + ")");
    EXPECT_EQ(e.help(), std::string("/config/error/") + c.tool + ".html");
  }
}

// The About page copies the tool versions under the shared registry lock
// while a reload may run: each check replaces its version only under the
// lock held alone, never beside a reader.
TEST_F(Checks, VersionsChangeOnlyUnderTheRegistryLock) {
  set(cfg, "mkisofsInternalPath", tools.tool("mkisofs"));
  tools.answer("mkisofs", {"-version"}, sample("mkisofs-version.out"));
  set(cfg, "cdrecordSimulationPath", tools.tool("cdrecord"));
  tools.answer("cdrecord", {"-version"},
               "Cdrecord-Clone 2.01.01a34 (x86_64-unknown-linux-gnu) Copyright (C) 1995-2008\n");
  set(cfg, "growisofsSimulationPath", tools.tool("growisofs"));
  tools.answer("growisofs", {"-version"}, sample("growisofs-version.out"));
  set(cfg, "soxPath", tools.tool("sox"));
  tools.answer("sox", {"-h"}, sample("sox-h.out"));
  struct Case {
    const char* tool;
    void (*check)(Config&);
    // A pointer to member lets one loop watch a different version field for each check.
    std::string Config::*version;
    const char* after;
  } cases[] = {
      {"mkisofs", testMkisofs, &Config::mkisofsVersion, "mkisofs 2.01"},
      {"cdrecord", checkCdrecord, &Config::cdrecordVersion, "Cdrecord-Clone 2.01.01a34"},
      {"growisofs", checkGrowisofs, &Config::growisofsVersion, "7.1"},
      {"sox", checkSox, &Config::soxVersion, "14.4.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    cfg.*c.version = "before";
    // Declared outside the block so that the reader's lock is gone before anything waits for the
    // check. The destructor of a future from std::async waits for its thread, and waiting while
    // the lock is still held would never end.
    std::future<void> done;
    {
      // Holds the lock shared, as a reader would. The check runs in another thread and needs the
      // lock alone to store its result.
      std::shared_lock<std::shared_mutex> reader(cfg.registryLock());
      done = std::async(std::launch::async, [&] { c.check(cfg); });
      // The check has run its tool long before; its result must wait.
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
      EXPECT_EQ(cfg.*c.version, "before");
    }
    // Waits until the check has got the lock and stored its version, and passes on any exception
    // it threw.
    done.get();
    EXPECT_EQ(cfg.*c.version, c.after);
  }
}

TEST_F(Checks, Gracetime) {
  set(cfg, "cdrecordSimulationPath", tools.tool("cdrecord"));
  tools.answer("cdrecord", {"-help"}, "Usage: cdrecord [options] track1...trackn\n");
  testGracetime(cfg);
  // This help text does not mention gracetime, and the value becomes 9. The next one is printed to
  // stderr and yields 2.
  EXPECT_EQ(std::get<int>(cfg.item(cfg.getItemIndex("gracetime")).configuredValue), 9);
  tools.answer("cdrecord", {"-help"}, "", sample("wodim-help.err"));
  testGracetime(cfg);
  const ConfigItem& it = cfg.item(cfg.getItemIndex("gracetime"));
  EXPECT_EQ(std::get<int>(it.configuredValue), 2);
  EXPECT_EQ(cfg.getActiveInt("gracetime"), 9);  // active from the next activation on
}

TEST_F(Checks, PrepareRawDevices) {
  set(cfg, "rootGatePath", tools.tool("rootgate"));
  const std::string raw = tools.dir() / "sr0";
  cfg.writerCount = 1;
  cfg.writers[0].writerRawDevice = raw;
  cfg.uid = 4711;
  prepareRawDevices(cfg);  // simulation: nothing at all
  // The raw device does not exist yet, so the silence also shows that simulation mode skips the
  // test for it.
  EXPECT_TRUE(tools.calls().empty());

  set(cfg, "simulation", "off");
  Exception e = thrown([&] { prepareRawDevices(cfg); });
  EXPECT_EQ(e.message(), "The raw device " + raw + " does not exist!");
  writeFile(raw, "", 0600);
  prepareRawDevices(cfg);
  // One call in the whole list: the attempt with the missing device failed before rootgate was
  // started.
  EXPECT_EQ(tools.calls(),
            std::vector<std::string>{FakeTools::key("rootgate", {"-prepareDevice", "dev=" + raw, "uid=4711"})});
  if (kRoot) return;  // root reads and writes everything
  ::chmod(raw.c_str(), 0400);
  // Mode 0400 leaves the owner read access only, and the device must be writable as well.
  e = thrown([&] { prepareRawDevices(cfg); });
  EXPECT_EQ(e.message(), "Cannot read and/or write the raw device " + raw + "!");
  EXPECT_EQ(e.help(),
            "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>$ chown "
            "burner " + raw + "\n$ chmod u+rw " + raw + "</pre></td></tr></table>");
}

// ---------------------------------------------------------------- the whole reload

// A self-contained set-up in simulation mode: configuration directory,
// directories, and stand-ins for every tool the reload runs.
class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.addDefaultItems();
    // The daemon's identity is that of the test process, so the files made here have the owner the
    // reload expects.
    cfg.uid = static_cast<int>(::geteuid());
    cfg.gid = static_cast<int>(::getegid());
    cfg.userName = "burner";
    cfg.groupName = "burners";
    configDir = tools.dir().mkdir("etc");
    cfg.configDir = configDir;
    cfg.configFile = configDir + "/config";
    cfg.accountsFile = configDir + "/accounts";
    cfg.greetingFile = configDir + "/greeting";
    cfg.waitForCDFile = configDir + "/waitForCD";
    writeFile(cfg.accountsFile, "", 0600);
    writeFile(configDir + "/password", "secret\n", 0600);
    writeFile(configDir + "/mime.types", "text/html html htm\n");
    // Three lines, and "simulation" is the first setting after them; the line number expected in
    // SucceedsAndFillsEverything depends on this order.
    dirs = "logDir=" + tools.dir().mkdir("log") + "\nprojectsDir=" + tools.dir().mkdir("projects") +
           "\nspoolDir=" + tools.dir().mkdir("spool") + "\n";
    settings = "simulation=on\nDVDSupport=off\nverify=off\naudioCDSupport=on\noggDecoding=on\n"
               "cdrecordSimulationPath=" + tools.tool("cdrecord") +
               "\nmkisofsInternalPath=" + tools.tool("mkisofs") +
               "\nrootGatePath=" + tools.tool("rootgate") +
               "\nsetSchedulerPath=" + tools.tool("setScheduler") +
               "\nsoxPath=" + tools.tool("sox") + "\nogg123Path=" + tools.tool("ogg123") +
               "\ntryPatchedCdrecord=on\n";
    writeConfig();
    tools.answer("mkisofs", {"-version"}, sample("mkisofs-version.out"));
    // This version line counts as patched, which is why the settings above turn tryPatchedCdrecord
    // on.
    tools.answer("cdrecord", {"-version"}, "", sample("wodim-version.err"));
    tools.answer("cdrecord", {"-help"}, "", sample("wodim-help.err"));
    tools.answer("rootgate", {"-listIDEDevices"}, "");
    tools.answer("cdrecord", {"-scanbus"}, sample("cdrecord-scanbus.out"));
    // The writer's address has to match a device in the registered bus scan: the reload asks for
    // the details of the device it found there, and answers are looked up by the exact arguments.
    tools.answer("cdrecord", {"dev=1,0,0", "-prcap"}, sample("cdrecord-prcap.out"));
    tools.answer("cdrecord", {"dev=1,0,0", "-inq"}, sample("cdrecord-inq.out"));
    tools.answer("ogg123", {"--version"}, "", sample("ogg123-version.err"));
    tools.answer("sox", {"-h"}, sample("sox-h.out"));
  }
  void writeConfig(const std::string& extra = "") {
    // Writes the whole file anew, so a test changes `dirs` or `settings` first and then calls
    // this.
    writeFile(cfg.configFile, dirs + settings + extra, 0600);
  }
  // The reload of a set-up without errors succeeds fully only for root:
  // otherwise the stand-ins cannot run "as root".
  void expectSuccessOrRootFailure() {
    if (kRoot) {
      EXPECT_EQ(cfg.errorLevel(), 0) << cfg.errorMessage();
    } else {
      EXPECT_EQ(cfg.errorMessage(), "Cannot run " + (tools.dir() / "cdrecord") + " as root");
    }
  }

  Config cfg;
  FakeTools tools;
  std::string configDir, dirs, settings;
};

TEST_F(Reload, SucceedsAndFillsEverything) {
  // An error left from before the reload, which a successful run has to clear.
  cfg.setError(95, "Reload config pending", "");
  reload(cfg);
  expectSuccessOrRootFailure();
  if (!kRoot) return;
  EXPECT_EQ(cfg.mimeTypes, "text/html html htm\n");
  EXPECT_EQ(cfg.mkisofsVersion, "mkisofs 2.01");
  EXPECT_EQ(cfg.ogg123Version, "from vorbis-tools 1.4.2");
  EXPECT_EQ(cfg.getActiveInt("gracetime"), 2);  // this cdrecord knows gracetime=#
  ASSERT_EQ(cfg.writerCount, 1);
  EXPECT_EQ(cfg.writers[0].description, "HL-DT-ST DVDRAM GSA-4163B A105");
  EXPECT_EQ(cfg.writers[0].imageFile, tools.dir() / "spool/cdimage0.iso");
  const ConfigItem& sim = cfg.item(cfg.getItemIndex("simulation"));
  EXPECT_EQ(sim.editorValue, Value(true));
  EXPECT_EQ(sim.line, 1 + 3);
}

TEST_F(Reload, ClearsAnEarlierReportAndToleratesMissingMimeTypes) {
  ::unlink((configDir + "/mime.types").c_str());
  // Without the file the earlier text stays, and the reload reports no error for it.
  cfg.mimeTypes = "kept";
  cfg.setError(100, "old problem", "/config/error/old.html");
  reload(cfg);
  expectSuccessOrRootFailure();
  EXPECT_EQ(cfg.mimeTypes, "kept");
}

TEST_F(Reload, RefusesAnOgg123ReleaseCandidate) {
  if (!kRoot) GTEST_SKIP() << "the stand-ins run as root only for root";
  // The tool exists and answers, but as a release candidate.
  tools.answer("ogg123", {"--version"}, "", "\r\rogg123 from vorbis-tools 1.0rc3\n");
  reload(cfg);
  EXPECT_EQ(cfg.errorLevel(), 100);
  EXPECT_EQ(cfg.errorMessage(), "ogg123 from vorbis-tools 1.0rc3 does not work with Zentoria. Get 1.0!");
  EXPECT_EQ(cfg.errorHelp(), "/config/error/ogg123.html");
  EXPECT_EQ(cfg.writerCount, 1);  // detection ran before the audio checks
}

TEST_F(Reload, StopsAtAMissingToolWithTheNewValuesActive) {
  if (!kRoot) GTEST_SKIP() << "the stand-ins run as root only for root";
  // A good reload first, so that the table of writers is filled and the 0 below shows that the
  // second reload emptied it.
  reload(cfg);
  expectSuccessOrRootFailure();
  const std::string gone = tools.dir() / "gone/sox";
  const std::string sox = "soxPath=" + (tools.dir() / "sox");
  settings.replace(settings.find(sox), sox.size(), "soxPath=" + gone);
  writeConfig();
  reload(cfg);
  EXPECT_EQ(cfg.errorLevel(), 100);
  EXPECT_EQ(cfg.errorMessage(), "The tool sox (" + gone + ") does not exist");
  EXPECT_EQ(cfg.errorHelp(), "/config/tools.html#sox");
  EXPECT_EQ(cfg.writerCount, 0);  // reading the file emptied the table; detection did not run
  // The new path is already active although the reload failed because of it.
  EXPECT_EQ(cfg.getActiveValue("soxPath"), gone);
}

TEST_F(Reload, StopsAtAMissingDirectory) {
  const std::string noLog = tools.dir() / "nolog";
  dirs = "logDir=" + noLog + "\nprojectsDir=" + (tools.dir() / "projects") +
         "\nspoolDir=" + (tools.dir() / "spool") + "\n";
  writeConfig();
  reload(cfg);
  EXPECT_EQ(cfg.errorMessage(), "logDir " + noLog + " does not exist");
  EXPECT_EQ(cfg.errorHelp(), "");
}

TEST_F(Reload, ChecksTheIdentity) {
  // The name must differ from the user running the test; uid 1 is commonly "daemon", so "nobody"
  // is taken there.
  const std::string other = ::geteuid() == 1 ? "nobody" : "daemon";
  // The user is read from this second file beside the configuration. It names no group, so the
  // message still shows "burners" from SetUp.
  writeFile(cfg.configFile + "-root", "user=" + other + "\n", 0600);
  reload(cfg);
  EXPECT_EQ(cfg.errorLevel(), 100);
  EXPECT_EQ(cfg.errorMessage(), "Cannot set user \"" + other + "\" and group \"burners\"");
  EXPECT_EQ(cfg.errorHelp(), "Restart VIDivovad as root by [/etc/init.d/VIDivovad restart]");
}

}  // namespace
}  // namespace vd
