// The file kit: whole-file reads, directory listings, mkdir -p and the
// owners of descriptors and streams, each against a real scratch tree.
#include "runtime/Files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vd {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vd-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A fixed tree every case can name.
    put("empty", "");
    // The length is given because the text holds a NUL: 7 + 7 + 1 + 6 + 1 = 22 bytes. Built from
    // the bare literal, the string would end after 14.
    put("text", std::string("line 1\nline 2\n\0binary\xff", 22));
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    put("sub/a", "A");
    put("sub/b", "B");
    ASSERT_EQ(::mkdir(path("none").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("text", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", path("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
    put("unreadable", "only for root");
    ASSERT_EQ(::chmod(path("unreadable").c_str(), 0), 0);
  }
  void TearDown() override {
    // Empty when mkdtemp failed; there is no tree to remove then.
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next step reads it.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  // The errno of the FileError `f` throws (0 when it throws none), after
  // checking the error names the path as the system explains it.
  int errorOf(const std::function<void()>& f, const std::string& expectedPath) {
    // Another type of exception is not caught here and fails the test. expectedPath plays no part
    // when f throws nothing.
    try {
      f();
    } catch (const FileError& e) {
      EXPECT_EQ(e.path(), expectedPath);
      EXPECT_EQ(e.message(), expectedPath + ": " + std::strerror(e.error()));
      return e.error();
    }
    return 0;
  }
  std::string dir_;
};

struct ReadCase {
  const char* name;
  int error;  // 0: read succeeds
  std::string text;
};

TEST_F(Files, ReadWholeFile) {
  const ReadCase cases[] = {
      {"text", 0, std::string("line 1\nline 2\n\0binary\xff", 22)},
      {"empty", 0, ""},
      {"link", 0, std::string("line 1\nline 2\n\0binary\xff", 22)},  // followed
      {"missing", ENOENT, ""},
      {"sub", EISDIR, ""},
      {"dirlink", EISDIR, ""},
      {"dangling", ENOENT, ""},
      {"loop", ELOOP, ""},
      {"text/inside", ENOTDIR, ""},
      // Root reads a file of mode 0 all the same.
      {"unreadable", ::geteuid() == 0 ? 0 : EACCES, "only for root"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A start value that differs from the expected texts: for the empty file, getting "" proves
    // that the read really assigned its result.
    std::string got = "unset";
    EXPECT_EQ(errorOf([&] { got = readWholeFile(path(c.name)); }, path(c.name)), c.error);
    if (c.error == 0) {
      EXPECT_EQ(got, c.text);
    }
  }
}

TEST_F(Files, ReadWholeFileStopsAtTheLimit) {
  // Every seventh byte is a letter that changes with its position: 'a' at 0, 'h' at 7, 'o' at 14.
  // The pattern repeats after 182 bytes, and 65536 is no multiple of that, so a block of that size
  // skipped or read twice shows up.
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  put("big", big);
  // The limits lie at nothing, one byte, a power of two and one past it, one short of the file's
  // size, the size itself and beyond it. substr stops at the end of the string, so the last one
  // expects the whole file.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{199999},
                       size_t{200000}, size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(readWholeFile(path("big"), limit), big.substr(0, limit));
  }
}

struct ListCase {
  const char* name;
  int error;
  std::vector<std::string> names;  // sorted
};

TEST_F(Files, ListDirectory) {
  const ListCase cases[] = {
      {"sub", 0, {"a", "b"}},
      {"dirlink", 0, {"a", "b"}},
      {"none", 0, {}},
      {"missing", ENOENT, {}},
      {"text", ENOTDIR, {}},
      {"dangling", ENOENT, {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    EXPECT_EQ(errorOf([&] { got = listDirectory(path(c.name)); }, path(c.name)), c.error);
    // The system returns directory entries in no fixed order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names);
  }
  // "." and ".." must be left out, while links are listed under their own names even when they
  // dangle or loop.
  std::vector<std::string> top = listDirectory(dir_);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"dangling", "dirlink", "empty", "link", "loop", "none",
                                           "sub", "text", "unreadable"}));
}

// The error does not name the same level in each failing case: with a file in the way, "text/x/y"
// is reported as the whole path, while "dangling/x" is reported as the link itself.
struct MakeCase {
  const char* path;    // below the scratch directory
  bool parentsOnly;    // makeParentDirs instead of makeDirectories
  const char* failsAt; // the directory named by the error, "" when it succeeds
  int error;
  const char* made;    // a directory that exists afterwards, "" for none
  const char* notMade; // one that must not exist afterwards
};

TEST_F(Files, MakeDirectories) {
  const MakeCase cases[] = {
      {"n1/n2/n3", false, "", 0, "n1/n2/n3", ""},
      {"p1/p2/leaf", true, "", 0, "p1/p2", "p1/p2/leaf"},
      {"sub", false, "", 0, "sub", ""},                // exists already
      {"sub/new/", false, "", 0, "sub/new", ""},       // trailing slash
      {"dirlink/deep/er", false, "", 0, "sub/deep/er", ""},  // through a link to a directory
      {"text/x/y", false, "text/x/y", ENOTDIR, "", "text/x"},  // a file in the way
      {"empty", false, "empty", ENOTDIR, "", ""},
      {"dangling/x", false, "dangling", ENOTDIR, "", ""},
      {"leafonly", true, "", 0, "", "leafonly"},       // no '/' below the scratch dir's own
  };
  for (const MakeCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string full = path(c.path);
    std::string failing = *c.failsAt ? path(c.failsAt) : "";
    int error = errorOf(
        [&] {
          if (c.parentsOnly)
            makeParentDirs(full, 0750);
          else
            makeDirectories(full, 0750);
        },
        failing);
    EXPECT_EQ(error, c.error);
    struct stat st;
    if (*c.made) {
      ASSERT_EQ(::stat(path(c.made).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    if (*c.notMade) {
      // lstat does not follow links, so even a dangling link at that name would count as made.
      EXPECT_NE(::lstat(path(c.notMade).c_str(), &st), 0);
    }
  }
}

TEST_F(Files, MadeDirectoriesGetTheMode) {
  // mkdir masks its mode with the umask: under 022, 0710 would arrive as 0700. The umask belongs
  // to the whole process, so it is put back before the checks that may leave the test.
  const mode_t old = ::umask(0);
  makeDirectories(path("m1/m2"), 0701);
  makeParentDirs(path("q1/q2/file"), 0710);
  ::umask(old);
  // The directories made on the way get the requested mode as well, not just the last one.
  for (auto [name, mode] : {std::pair<const char*, mode_t>{"m1", 0701}, {"m1/m2", 0701},
                            {"q1", 0710}, {"q1/q2", 0710}}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// F_GETFD changes nothing and fails on a number that is not open. The answer is about the number,
// so no other descriptor may be opened between a close and this check.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(Files, OwnersCloseWhatTheyHold) {
  int raw = ::open(path("text").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    FileDescriptor fd(raw);
    FileDescriptor moved(std::move(fd));
    // The move leaves the source empty. Both owners end at the closing brace, but just one of them
    // still holds the number.
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  int early = ::open(path("text").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(early, 0);
  FileDescriptor closedEarly(early);
  EXPECT_TRUE(closedEarly.close());
  EXPECT_FALSE(closedEarly.valid());
  EXPECT_FALSE(isOpen(early));
  EXPECT_TRUE(closedEarly.close());  // nothing held, nothing failed

  FILE* stream = std::fopen(path("text").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  // Fetched now, because the stream pointer may not be used once the owner has closed it.
  const int streamFd = ::fileno(stream);
  { StdioFile f(stream); }
  EXPECT_FALSE(isOpen(streamFd));

  int dirFd = ::open(path("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  {
    DirectoryStream d = DirectoryStream::fromDescriptor(dirFd);
    ASSERT_TRUE(d.valid());
    std::vector<std::string> names;
    while (struct dirent* e = d.next()) names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    // Unlike listDirectory, the stream passes "." and ".." on to its caller.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b"}));
  }
  EXPECT_FALSE(isOpen(dirFd));

  // A descriptor that is not a directory is closed all the same.
  int fileFd = ::open(path("text").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fileFd, 0);
  {
    // fdopendir fails on a regular file and leaves the descriptor open, so fromDescriptor has to
    // close it itself; the caller has already given it away.
    DirectoryStream d = DirectoryStream::fromDescriptor(fileFd);
    EXPECT_FALSE(d.valid());
  }
  EXPECT_FALSE(isOpen(fileFd));
}

TEST_F(Files, CloseReportsWhatCouldNotBeWritten) {
  StdioFile full("/dev/full", "w");
  ASSERT_TRUE(full.valid());
  // The text fits the stdio buffer, so nothing fails yet. /dev/full refuses the bytes when close()
  // flushes them, which makes the result of close() the place where the loss is seen.
  std::fputs("cannot go anywhere", full.get());
  EXPECT_FALSE(full.close());
  // A failed close gives the stream up too; it must not be closed again.
  EXPECT_FALSE(full.valid());

  StdioFile fine(path("written"), "w");
  ASSERT_TRUE(fine.valid());
  std::fputs("kept", fine.get());
  EXPECT_TRUE(fine.close());
  EXPECT_EQ(readWholeFile(path("written")), "kept");

  StdioFile missing(path("missing/x"), "r");
  EXPECT_FALSE(missing.valid());
  EXPECT_TRUE(missing.close());  // nothing held, nothing failed
}

}  // namespace
}  // namespace vd
