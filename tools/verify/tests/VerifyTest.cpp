/*
 * Runs the built verify tool as a child process and judges it from outside, by exit status, stdout
 * lines and whether its cancel file is still there. The fixture makes a source tree in a fresh
 * temporary directory; the tests turn it into ISO images with genisoimage, copy or damage those,
 * and hand the paths to runTool. Expected statuses are 0 for a match, 1 for differences, 2 for bad
 * arguments or a target that cannot be opened, and 3 for a cancel.
 */
#include "Verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What one run left behind. status stays -1 when the pipe could not be made, and is -1 too when a
// signal ended the tool.
struct ToolRun {
  int status = -1;
  bool cancelFileLeft = false;
  std::vector<std::string> lines;
  std::string last() const { return lines.empty() ? "" : lines.back(); }
  bool has(const std::string& line) const {
    for (auto& l : lines)
      if (l == line) return true;
    return false;
  }
  int errors() const {
    int n = 0;
    for (auto& l : lines) n += l.compare(0, 6, "error:") == 0;
    return n;
  }
};

// Runs the tool; `asUser` > 0 runs it under that uid/gid; `cancelFirst`
// creates the cancel file of the tool's own pid before it starts.
ToolRun runTool(const std::vector<std::string>& args, const std::string& bin = ZODUVIRUD_BIN,
            uid_t asUser = 0, bool cancelFirst = false) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    int devnull = open("/dev/null", O_WRONLY);
    // Messages on stderr are dropped, so lines holds stdout only.
    dup2(devnull, 2);
    // The group goes first, since setgid would be refused once setuid has given up root. Status 99
    // tells the test that the switch failed.
    if (asUser > 0 && (setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(99);
    if (cancelFirst) {
      // execv keeps the process id, so getpid() here already names the file the tool will look
      // for.
      std::string f = "/tmp/ZKTcancel-" + std::to_string(getpid());
      close(open(f.c_str(), O_WRONLY | O_CREAT, 0600));
    }
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(98);
  }
  // While the parent holds its own write end, read never reports the end of the output and the
  // loop would hang.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(p[0]);
  int status;
  // Waiting comes after the pipe is drained: a tool blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  ToolRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) r.lines.push_back(line);
  if (cancelFirst) {
    std::string f = "/tmp/ZKTcancel-" + std::to_string(pid);
    // Checked before the unlink, so the flag tells whether the tool removed the file itself.
    r.cancelFileLeft = access(f.c_str(), F_OK) == 0;
    unlink(f.c_str());
  }
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the data is written out before a
  // tool run reads the path.
  std::ofstream(path, std::ios::binary) << data;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

bool haveGenisoimage() { return sh("genisoimage -version >/dev/null 2>&1") == 0; }

class VerifyTool : public ::testing::Test {
 protected:
  std::string dir, src;
  std::string big;  // contents of src/sub/big.bin

  void SetUp() override {
    // A skip here leaves dir empty, which TearDown takes as nothing to remove.
    if (!haveGenisoimage()) GTEST_SKIP() << "genisoimage is not installed";
    char tmpl[] = "/tmp/verifytestXXXXXX";
    dir = mkdtemp(tmpl);
    src = dir + "/src";
    sh("mkdir -p '" + src + "/sub' '" + src + "/deep/er'");
    writeFile(src + "/a.txt", "hello\n");
    writeFile(src + "/empty", "");
    // The fixed seed gives the same bytes on every run. At 3145851 bytes the file passes three
    // whole megabytes, and 48 chunks of 64 KiB leave a tail of 123 bytes.
    std::mt19937 rng(7);
    big.resize(3 * 1024 * 1024 + 123);
    for (char& c : big) c = static_cast<char>(rng());
    writeFile(src + "/sub/big.bin", big);
    writeFile(src + "/deep/er/Long File Name With Spaces.text", "x\n");
    writeFile(src + "/deep/er/longfilename-two.text", "yy\n");
  }
  void TearDown() override {
    if (!dir.empty()) sh("chmod -R u+rwX '" + dir + "'; rm -rf '" + dir + "'");
  }

  // Builds an image of tree and returns its path, even when genisoimage fails. opts stays unquoted
  // so that the shell splits it into several options; the other values sit in single quotes and
  // must not contain one.
  std::string iso(const std::string& name, const std::string& opts, const std::string& preparer,
                  const std::string& tree) {
    std::string out = dir + "/" + name;
    EXPECT_EQ(0, sh("genisoimage -quiet " + opts + " -o '" + out + "' -p '" + preparer + "' '" +
                    tree + "' 2>/dev/null"));
    return out;
  }

  // Byte offset of big.bin inside an image.
  size_t bigOffset(const std::string& image) {
    std::string data = readFile(image);
    size_t at = data.find(big.substr(0, 256));
    EXPECT_NE(std::string::npos, at);
    return at;
  }

  // Writes a copy with one byte inverted, which changes it whatever its value (0x00 becomes 0xff).
  // offset must lie inside the image.
  std::string damaged(const std::string& image, size_t offset, const std::string& name) {
    std::string data = readFile(image);
    data[offset] = static_cast<char>(~data[offset]);
    std::string out = dir + "/" + name;
    writeFile(out, data);
    return out;
  }
};

}  // namespace

TEST_F(VerifyTool, TreeMatchesInEveryNamingAndFindsTheDamagedByte) {
  struct Case {
    const char* name;
    const char* opts;
  } cases[] = {{"rock.iso", "-R"}, {"joliet.iso", "-J"}, {"plain.iso", ""}, {"full.iso", "-l -J -R"}};
  // -R adds Rock Ridge names and -J Joliet names; with neither, the disc has only the restricted
  // ISO names, and the long source names must still be found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = iso(c.name, c.opts, "P", src);
    ToolRun ok = runTool({src, image});
    EXPECT_EQ(0, ok.status) << ok.last();
    EXPECT_EQ(0, ok.errors());
    EXPECT_EQ("verify OK: 3 MB compared", ok.last());
    ASSERT_FALSE(ok.lines.empty());
    EXPECT_EQ(0u, ok.lines[0].find("1 MB, ")) << ok.lines[0];
    int mbLines = 0;
    for (auto& l : ok.lines) {
      int mb, rate;
      // Only progress lines yield both numbers; the summary starts with a word and yields none.
      mbLines += sscanf(l.c_str(), "%d MB, %d", &mb, &rate) == 2;
    }
    EXPECT_EQ(3, mbLines);

    // Byte 70000 lies 4464 bytes into the second 64 KiB chunk, so the reported position must
    // include the chunk before it.
    std::string bad = damaged(image, bigOffset(image) + 70000, std::string("bad-") + c.name);
    ToolRun r = runTool({src, bad});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1, r.errors());
    EXPECT_TRUE(r.has("error: sub/big.bin: differs at byte 70000")) << r.lines[0];
    EXPECT_EQ(0u, r.last().find("1 files differ"));
  }
}

// The last byte of a 64 KiB compare chunk and the final byte of a file
// (one longer and one shorter than a chunk) or of an image count like any
// other: each damaged one alone makes the compare fail at that byte.
TEST_F(VerifyTool, DamageAtTheEndOfAChunkOrOfAFileIsFound) {
  std::string image = iso("r.iso", "-R", "P", src);
  const std::string data = readFile(image);
  const size_t bigAt = bigOffset(image), helloAt = data.find("hello\n");
  ASSERT_NE(std::string::npos, helloAt);
  // A second match would leave it open whether the damaged byte belongs to a.txt.
  ASSERT_EQ(std::string::npos, data.find("hello\n", helloAt + 1));
  struct Case {
    const char* what;
    size_t offset;           // in the image
    const char* source;      // "" compares the image itself
    std::string error;
  } cases[] = {
      {"chunk end in a file", bigAt + 65535, "tree", "error: sub/big.bin: differs at byte 65535"},
      {"second chunk end in a file", bigAt + 2 * 65536 - 1, "tree",
       "error: sub/big.bin: differs at byte 131071"},
      {"final byte of a long file", bigAt + big.size() - 1, "tree",
       "error: sub/big.bin: differs at byte " + std::to_string(big.size() - 1)},
      {"final byte of a short file", helloAt + 5, "tree", "error: a.txt: differs at byte 5"},
      {"chunk end in an image", 65535, "", "error: image: differs at byte 65535"},
      {"final byte of an image", data.size() - 1, "",
       "error: image: differs at byte " + std::to_string(data.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = damaged(image, c.offset, "bad.iso");
    ToolRun r = runTool({*c.source ? src : image, bad});
    EXPECT_EQ(1, r.status) << r.last();
    EXPECT_TRUE(r.has(c.error)) << r.last();
    EXPECT_EQ(1, r.errors());
  }
}

// The image is made before the source changes, so it holds the old state. newdir counts once and
// its file z adds no error, which gives 3 in all.
TEST_F(VerifyTool, TreeReportsMissingAndResizedFiles) {
  std::string image = iso("r.iso", "-R", "P", src);
  writeFile(src + "/extra.txt", "not burned");
  writeFile(src + "/a.txt", "hello, longer\n");
  sh("mkdir '" + src + "/newdir' && echo z > '" + src + "/newdir/z'");
  ToolRun r = runTool({src, image});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.has("error: extra.txt: not on the disc"));
  EXPECT_TRUE(r.has("error: a.txt: 6 bytes on the disc, 14 in the source"));
  EXPECT_TRUE(r.has("error: newdir: not on the disc"));
  EXPECT_EQ(3, r.errors());
  EXPECT_EQ(0u, r.last().find("3 files differ"));
}

TEST_F(VerifyTool, ImageComparesOnlyTheWrittenDataNoPadding) {
  std::string image = iso("r.iso", "-R", "P", src);
  std::string data = readFile(image);
  // The disc holds the image followed by padding the burner added.
  std::string padded = dir + "/padded.img";
  writeFile(padded, data + std::string(300 * 2048, '\x5a'));
  ToolRun ok = runTool({image, padded});
  EXPECT_EQ(0, ok.status) << ok.last();
  EXPECT_EQ("verify OK: " + std::to_string(data.size() >> 20) + " MB compared", ok.last());

  // This is byte 5 of sector 20, absolute byte 40965. The error line names the byte, while the
  // summary counts sectors.
  std::string bad = damaged(padded, 20 * 2048 + 5, "bad.img");
  ToolRun r = runTool({image, bad});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.has("error: image: differs at byte " + std::to_string(20 * 2048 + 5)));
  EXPECT_EQ(0u, r.last().find("1 sectors differ"));

  std::string shortDisc = dir + "/short.img";
  // Cutting 4096 bytes removes two sectors. An image of 2000 sectors would keep 0 to 1997, and the
  // error names 1998, the first one lacking.
  writeFile(shortDisc, data.substr(0, data.size() - 4096));
  ToolRun s = runTool({image, shortDisc});
  EXPECT_EQ(1, s.status);
  EXPECT_TRUE(s.has("error: image: the disc ends at sector " + std::to_string(data.size() / 2048 - 2)))
      << s.lines[0];
}

TEST_F(VerifyTool, MultisessionHeadersAndLastSessionTree) {
  std::string first = iso("s1.iso", "-R", "Key: 42, first", src);
  uint32_t s1 = uint32_t(readFile(first).size() / 2048);
  uint32_t next = s1 + 11400;
  std::string src2 = dir + "/src2";
  sh("mkdir -p '" + src2 + "' && echo new > '" + src2 + "/new.txt'");
  std::string second = dir + "/s2.iso";
  // -C gives the start of the last session and of the new one; -M merges the old tree, so the new
  // directories also point at files stored in the first session.
  ASSERT_EQ(0, sh("genisoimage -quiet -R -C 0," + std::to_string(next) + " -M '" + first +
                  "' -p 'Key: 43, second' -o '" + second + "' '" + src2 + "' 2>/dev/null"));
  std::string disc = readFile(first);
  // Addresses in the second session count from the start of the disc, so it must begin at sector
  // next. With s1 = 2000, next is 13400 and zeros fill up to byte 27443200.
  disc.resize(size_t(next) * 2048, '\0');
  disc += readFile(second);
  std::string discPath = dir + "/disc.img";
  writeFile(discPath, disc);

  struct Case {
    std::string sector;
    int status;
    std::string line;
  } cases[] = {
      {"0", 0, "preparer ID = Key: 42, first"},
      {std::to_string(next), 0, "preparer ID = Key: 43, second"},
      {"3", 1, "error: no ISO 9660 volume at sector 3"},
      {"12x", 2, ""},
      {"-1", 2, ""},
  };
  // A well-formed sector number without a volume gives 1, a malformed number 2.
  for (const Case& c : cases) {
    ToolRun r = runTool({"-readISOHeader", c.sector, discPath});
    EXPECT_EQ(c.status, r.status) << c.sector;
    EXPECT_EQ(c.line, r.last()) << c.sector;
  }

  // The tree of the last session holds the new file and the imported ones.
  EXPECT_EQ(0, runTool({src2, discPath}).status);
  // new.txt is on the disc but not in src, and the compare still passes: extra files on the disc
  // are no error.
  EXPECT_EQ(0, runTool({src, discPath}).status);
  size_t newAt = disc.find("new\n", size_t(next) * 2048);
  ASSERT_NE(std::string::npos, newAt);
  std::string bad = damaged(discPath, newAt + 1, "disc-bad.img");
  ToolRun r = runTool({src2, bad});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.has("error: new.txt: differs at byte 1"));
}

TEST_F(VerifyTool, CancelFileStopsTheToolAndIsRemoved) {
  std::string image = iso("r.iso", "-R", "P", src);
  ToolRun r = runTool({src, image}, ZODUVIRUD_BIN, 0, true);
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("verify cancelled", r.last());
  // A compare cut short must not be reported as a difference.
  EXPECT_EQ(0, r.errors());
  EXPECT_FALSE(r.cancelFileLeft);
}

TEST_F(VerifyTool, BadArgumentsAreRefused) {
  std::string image = iso("r.iso", "-R", "P", src);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{}}, {{src}}, {{src, image, image}}, {{"maxSpeed=abc", src, image}},
      {{"maxSpeed=-4", src, image}}, {{"-x", image}}, {{"-readISOHeader", "0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(2, runTool(c.args).status) << c.args.size();
  // The same option with a valid number passes, so the refusals above are due to its value.
  EXPECT_EQ(0, runTool({"maxSpeed=8", src, image}).status);
  EXPECT_EQ(2, runTool({dir + "/none", image}).status);
  EXPECT_EQ(2, runTool({src, dir + "/none"}).status);
}

TEST_F(VerifyTool, RaisedRightsNeverOpenTheCallersFilesAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id copy";
  const uid_t nobody = 65534;
  std::string bin = dir + "/ZODuvirud";
  // chmod follows chown because a change of owner can clear the set-user-id bit.
  ASSERT_EQ(0, sh("cp '" ZODUVIRUD_BIN "' '" + bin + "' && chown root '" + bin + "' && chmod 4755 '" + bin + "'"));
  // mkdtemp creates the directory with mode 0700, which would keep nobody out.
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  std::string image = iso("r.iso", "-R", "P", src);
  sh("chmod -R a+rX '" + dir + "'");
  std::string secret = dir + "/secret";
  writeFile(secret, "top secret");
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  std::string guess = dir + "/guess";
  // Same bytes as secret: if the tool read secret as root, the compare would match and return 0
  // instead of failing.
  writeFile(guess, "top secret");
  ASSERT_EQ(0, chmod(guess.c_str(), 0644));

  // As the caller (nobody) the copy can compare what nobody may read ...
  ToolRun ok = runTool({image, image}, bin, nobody);
  if (ok.status == 99) GTEST_SKIP() << "cannot switch to nobody here";
  EXPECT_EQ(0, ok.status) << ok.last();
  // ... but the root-only file is opened with nobody's rights, whichever
  // side it is on.
  ToolRun r1 = runTool({secret, guess}, bin, nobody);
  EXPECT_EQ(1, r1.status);
  EXPECT_EQ(0u, r1.lines[0].find("error: cannot open " + secret)) << r1.lines[0];
  // An unreadable target ends with 2, while the unreadable source above ends with 1.
  ToolRun r2 = runTool({guess, secret}, bin, nobody);
  EXPECT_EQ(2, r2.status);
  EXPECT_EQ(0u, r2.last().find("error: cannot open " + secret)) << r2.last();
  ToolRun r3 = runTool({"-readISOHeader", "0", secret}, bin, nobody);
  EXPECT_EQ(2, r3.status);
}
