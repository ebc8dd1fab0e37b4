// Local file linking against a real Session in a temporary spool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "../store/SpoolFixture.h"
#include "burn/LocalLink.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

namespace vdtest {
namespace {

using vd::Exception;

using vdtest::errorOf;

// A fixed seed gives the same bytes on every run, because the standard defines the output of
// mt19937. Tests that need differing contents use different seeds.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

constexpr size_t MiB = 1048576;

// Runs LocalLink against a real store and session below the spool fixture's directories. upload()
// plays a whole transfer, and stored(), isLink() and linkTarget() then tell whether the session
// got a link or a copy.
class LocalLinkTest : public SpoolTest {
 protected:
  void SetUp() override {
    // The base class goes first, as the directories and client settings used below come from it.
    SpoolTest::SetUp();
    ::chmod(root.c_str(), 0755);  // local files must be reachable by anyone
    store = makeStore();
    session = store->createSession(client, "u", "disc", true);
  }
  void TearDown() override {
    // Reverse order of creation: the session goes before the store that made it, and both before
    // the base class cleans up.
    session.reset();
    store.reset();
    SpoolTest::TearDown();
  }

  // The name may contain a subdirectory, which must already exist. The explicit chmod after the
  // write makes the mode exact whatever the umask is.
  std::string local(const std::string& name, const std::string& data, mode_t mode = 0644) {
    std::string p = root + "/" + name;
    writeFile(p, data);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // The session file of the latest upload.
  std::string stored() { return spool + "/u-disc/track001/" + name; }
  bool isLink(const std::string& p) {
    struct stat st;
    // lstat looks at the entry itself; stat would follow the link and report the regular file
    // behind it.
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  std::string linkTarget(const std::string& p) {
    char buf[4096];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    // readlink does not terminate the buffer, so the string is built from the returned length. A
    // failure gives an empty string, which no expected target equals.
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  // Uploads `data` in chunks of the given sizes (the last takes the rest)
  // and returns the replies.
  std::vector<std::string> upload(const std::string& localPath, const std::string& data,
                                  std::vector<size_t> chunks, const std::string& peer = "127.0.0.1",
                                  const std::string& sessionPath = "") {
    // Without a given session path each upload gets a new name (f1.bin, f2.bin and so on), so an
    // earlier result in the same test cannot be mistaken for this one. The member keeps the name
    // for stored().
    name = sessionPath.empty() ? std::string("f").append(std::to_string(++uploads)) + ".bin"
                               : sessionPath;
    link.putFileStart(*session, name, localPath, peer);
    // The marker after the data shows whether exactly the announced bytes were taken: reading too
    // much would eat into it, too little would leave data before it.
    ByteStream in(data + "NEXT", 5000);
    std::vector<std::string> replies;
    size_t sent = 0;
    for (size_t c : chunks) {
      // Cut to what is left, so that a generous chunk list cannot announce more than the data
      // holds. With 3 MiB sent as 700000, 700000, MiB, MiB, the last piece shrinks to 697152
      // bytes.
      c = std::min(c, data.size() - sent);
      replies.push_back(link.putFileContinue(*session, in.reader(), static_cast<long long>(c)));
      sent += c;
    }
    if (sent < data.size())
      replies.push_back(link.putFileContinue(*session, in.reader(), static_cast<long long>(data.size() - sent)));
    EXPECT_EQ("NEXT", in.rest()) << "the stream stays in step";
    // The end call is where the session entry gets its final form, so stored() is to be examined
    // after it. Mode and time are fixed values that a test can look for.
    link.putFileEnd(*session, 0644, 1600000000);
    return replies;
  }

  FakeClient client{3};
  std::unique_ptr<vd::Store> store;
  std::unique_ptr<vd::Session> session;
  // One object serves all uploads of a test in turn, so each putFileStart must begin with no state
  // left from the upload before.
  vd::LocalLink link;
  std::string name;
  int uploads = 0;
};

using Replies = std::vector<std::string>;

TEST_F(LocalLinkTest, WholeIdenticalFileIsLinkedAndNothingStored) {
  std::string data = randomBytes(3 * MiB, 1);
  std::string path = local("big.bin", data);
  Replies r = upload(path, data, {700000, 700000, MiB, MiB});
  EXPECT_EQ((Replies{"file continued", "file continued", "file continued", "file linked"}), r);
  EXPECT_TRUE(isLink(stored()));
  EXPECT_EQ(path, linkTarget(stored()));
  // A link counts nothing towards the session size.
  EXPECT_EQ(0, session->sizeInKBytes());
  EXPECT_TRUE(link.linked());
}

// A client could otherwise obtain a file it cannot read by sending a part it knows. The piece
// matches the start of the local file, but the upload ends 2 MiB short of it, so the session gets
// the bytes sent and nothing more.
TEST_F(LocalLinkTest, KnowingOnlyTheFirstMebibyteNeverLinksTheWholeFile) {
  std::string data = randomBytes(3 * MiB, 2);
  std::string path = local("big.bin", data);
  std::string known = data.substr(0, MiB);
  Replies r = upload(path, known, {MiB});
  EXPECT_EQ(Replies{"file continued"}, r);
  EXPECT_FALSE(link.linked());
  EXPECT_FALSE(isLink(stored()));
  EXPECT_EQ(known, readFile(stored())) << "only what the client sent is in the session";
  EXPECT_EQ(1024, session->sizeInKBytes());
}

TEST_F(LocalLinkTest, DifferenceStoresEverythingReceivedAndGoesOnNormally) {
  // The difference is placed in different pieces. Byte 70000 lies in the second piece of 50000,
  // and three pieces leave 150000 bytes for a fourth reply. Offset 2 MiB + 17 lies in the third,
  // after two pieces have already matched.
  struct Case {
    const char* name;
    size_t size, diffAt;
    std::vector<size_t> chunks;
    Replies replies;
  } cases[] = {
      {"byte 70000", 300000, 70000, {50000, 50000, 50000}, {"file continued", "file continued", "file continued", "file continued"}},
      {"beyond 2 MiB", 3 * MiB, 2 * MiB + 17, {MiB, MiB, MiB}, {"file continued", "file continued", "file continued"}},
      {"first byte", 1000, 0, {1000}, {"file continued"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = randomBytes(c.size, 3);
    std::string path = local("l.bin", data);
    std::string sent = data;
    // The complement differs from the original in every bit, so the byte is sure to be changed.
    sent[c.diffAt] = static_cast<char>(~sent[c.diffAt]);
    EXPECT_EQ(c.replies, upload(path, sent, c.chunks));
    EXPECT_FALSE(isLink(stored()));
    // Pieces that matched before the difference must be in the stored file too, although they were
    // still being compared when they arrived.
    EXPECT_EQ(sent, readFile(stored()));
    EXPECT_EQ(data, readFile(path)) << "the local file is untouched";
  }
}

TEST_F(LocalLinkTest, UploadLongerThanTheLocalFileIsStored) {
  std::string data = randomBytes(150, 4);
  std::string path = local("short.bin", data.substr(0, 100));
  Replies r = upload(path, data, {100, 50});
  // After 100 bytes the whole local file had matched; the next piece has
  // nothing to match.
  EXPECT_EQ((Replies{"file linked", "file continued"}), r);
  EXPECT_FALSE(isLink(stored()));
  // All 150 bytes are there, including the 100 already answered with "file linked". That reply is
  // thus provisional until the upload ends.
  EXPECT_EQ(data, readFile(stored()));
}

TEST_F(LocalLinkTest, ShortUploadLinksOnlyWhenItIsTheWholeFile) {
  std::string data = randomBytes(100, 5);
  std::string whole = local("whole.bin", data);
  EXPECT_EQ(Replies{"file linked"}, upload(whole, data, {100}));
  EXPECT_TRUE(isLink(stored()));

  // Four bytes longer than the upload, so the 100 bytes match but are only a beginning.
  std::string longer = local("longer.bin", data + "tail");
  EXPECT_EQ(Replies{"file continued"}, upload(longer, data, {100}));
  EXPECT_FALSE(isLink(stored()));
  EXPECT_EQ(data, readFile(stored()));
  struct stat st;
  ASSERT_EQ(0, ::stat(stored().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777) << "a stored file gets its mode";
  EXPECT_EQ(1600000000, st.st_mtime);

  // An empty file needs no piece at all, hence no replies; the match is complete at once and the
  // end call makes the link.
  std::string empty = local("empty.bin", "");
  EXPECT_EQ(Replies{}, upload(empty, "", {}));
  EXPECT_TRUE(isLink(stored()));
}

TEST_F(LocalLinkTest, NormalUploadWhenLinkingDoesNotApply) {
  std::string data = randomBytes(5000, 6);
  std::string pub = local("pub.bin", data);
  std::string priv = local("priv.bin", data, 0600);
  ::mkdir((root + "/closed").c_str(), 0700);
  // The file itself is readable by anyone, but its directory has mode 0700, so others cannot reach
  // it. The check has to cover the path and not just the file's own mode.
  std::string hidden = local("closed/inner.bin", data);
  struct Case {
    const char* name;
    std::string localPath, peer;
  } cases[] = {
      {"other host", pub, "10.0.0.7"},
      {"no local path", "", "127.0.0.1"},
      {"missing file", root + "/missing.bin", "127.0.0.1"},
      {"directory", root, "127.0.0.1"},
      {"private file", priv, "127.0.0.1"},
      {"file in a closed directory", hidden, "127.0.0.1"},
  };
  // The client sees no error in these cases: the replies are those of an ordinary upload and the
  // content is stored in full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((Replies{"file continued", "file continued"}), upload(c.localPath, data, {2500, 2500}, c.peer));
    EXPECT_FALSE(isLink(stored()));
    EXPECT_EQ(data, readFile(stored()));
  }
  // Trailing slashes of the local path are dropped.
  EXPECT_EQ(Replies{"file linked"}, upload(pub + "//", data, {5000}));
  EXPECT_EQ(pub, linkTarget(stored()));
}

TEST_F(LocalLinkTest, LinkReplacesAnEarlierUploadOfThePath) {
  std::string data = randomBytes(4000, 10);
  std::string path = local("l.bin", data);
  std::string other = randomBytes(4000, 11);
  // Differs from the local file, so a regular file is stored under the name that the second upload
  // uses again.
  upload(path, other, {4000}, "127.0.0.1", "same.bin");
  ASSERT_EQ(other, readFile(stored()));
  EXPECT_EQ(Replies{"file linked"}, upload(path, data, {4000}, "127.0.0.1", "same.bin"));
  EXPECT_EQ(path, linkTarget(stored()));
  // Reading goes through the link, so the same path now yields the local file's content.
  EXPECT_EQ(data, readFile(stored()));
}

TEST_F(LocalLinkTest, StreamEndingInsideAComparedPieceFails) {
  std::string data = randomBytes(5000, 7);
  std::string path = local("l.bin", data);
  link.putFileStart(*session, "g.bin", path, "127.0.0.1");
  // The piece is announced with 5000 bytes but the stream ends after 3000. All of them match, so
  // the failure comes from the stream and the comparison is still open afterwards.
  ByteStream in(data.substr(0, 3000));
  EXPECT_EQ("unexpected end of inStream", errorOf([&] { link.putFileContinue(*session, in.reader(), 5000); }));
  EXPECT_TRUE(link.comparing());
}

TEST_F(LocalLinkTest, AfterTheLinkFurtherPiecesAreDiscarded) {
  std::string data = randomBytes(1000, 8);
  std::string path = local("l.bin", data);
  ASSERT_EQ(Replies{"file linked"}, upload(path, data, {1000}));
  // The upload has ended with a link. The 300 extra bytes must still be read off the stream, but
  // writing them through the link would alter the user's own file.
  ByteStream in(std::string(300, 'x') + "NEXT");
  EXPECT_EQ("file linked", link.putFileContinue(*session, in.reader(), 300));
  EXPECT_EQ("NEXT", in.rest());
  EXPECT_EQ(path, linkTarget(stored()));
}

TEST_F(LocalLinkTest, FailedFallbackStillConsumesTheAnnouncedBytes) {
  cfg.maxMBytesPerSession = 1;  // 1024 KB
  std::string data = randomBytes(2 * MiB, 9);
  std::string path = local("l.bin", data);
  std::string sent = data;
  sent[MiB + 500] ^= 1;  // found in the second piece: 2 MiB would be stored
  link.putFileStart(*session, "g.bin", path, "127.0.0.1");
  ByteStream in(sent + "NEXT", 9000);
  // The first piece matches and is merely compared, so the size limit does not matter yet.
  EXPECT_EQ("file continued", link.putFileContinue(*session, in.reader(), MiB));
  EXPECT_EQ("session to big", errorOf([&] { link.putFileContinue(*session, in.reader(), MiB); }));
  // The exception must not leave the second piece unread, or its bytes would be taken for whatever
  // follows in the stream.
  EXPECT_EQ("NEXT", in.rest());
  EXPECT_FALSE(link.comparing());
}

// The path the client named may change between the comparison and the
// link: the link goes to the file that was compared, or there is none.
TEST_F(LocalLinkTest, LinkNamesTheComparedFileNotTheClientPath) {
  std::string data = randomBytes(4000, 12);
  ::mkdir((root + "/one").c_str(), 0755);
  ::mkdir((root + "/two").c_str(), 0755);
  // Both directories hold the same bytes, so only the link target can tell which file was taken.
  std::string first = local("one/f.bin", data);
  local("two/f.bin", data);
  ASSERT_EQ(0, ::symlink((root + "/one").c_str(), (root + "/dir").c_str()));
  // Runs the change after the last piece has matched and before putFileEnd, the interval in which
  // the path can come to mean something else. It sets the member name as upload() does, so that
  // stored() works.
  auto compareThen = [&](const std::string& given, const std::function<void()>& change) {
    name = std::string("t").append(std::to_string(++uploads)) + ".bin";
    link.putFileStart(*session, name, given, "127.0.0.1");
    ByteStream in(data);
    EXPECT_EQ("file linked", link.putFileContinue(*session, in.reader(), 4000));
    change();
    link.putFileEnd(*session, 0644, 1600000000);
  };

  // A directory link turned elsewhere: still the compared file, by its
  // real path.
  compareThen(root + "/dir/f.bin", [&] {
    ASSERT_EQ(0, ::unlink((root + "/dir").c_str()));
    ASSERT_EQ(0, ::symlink((root + "/two").c_str(), (root + "/dir").c_str()));
  });
  // The client's path now leads to two/f.bin, yet the target is the path in one.
  EXPECT_EQ(first, linkTarget(stored()));

  // The compared file replaced by a private one under the same name: no
  // link to it; the upload is stored.
  compareThen(first, [&] {
    // Same bytes but mode 0600, so comparing content again would not notice the exchange.
    std::string secret = local("secret.bin", data, 0600);
    ASSERT_EQ(0, ::rename(secret.c_str(), first.c_str()));
  });
  EXPECT_FALSE(isLink(stored()));
  EXPECT_EQ(data, readFile(stored()));

  // The compared file changed in place: what the client sent cannot be
  // taken back from it, and no wrong data is stored.
  std::string changing = local("changing.bin", data);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Without the old time, both writes could fall into one tick of the file system's clock and look
  // like no change.
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, changing.c_str(), old, 0));  // the rewrite gets a new time
  name = std::string("t").append(std::to_string(++uploads)) + ".bin";
  link.putFileStart(*session, name, changing, "127.0.0.1");
  // Half of the file is sent, so at the end no link is possible and the 2000 matched bytes have to
  // be stored after all. By then the file holds other data, and the upload has to fail.
  ByteStream in(data.substr(0, 2000));
  EXPECT_EQ("file continued", link.putFileContinue(*session, in.reader(), 2000));
  writeFile(changing, randomBytes(4000, 13));
  EXPECT_EQ(changing + " changed during the upload",
            errorOf([&] { link.putFileEnd(*session, 0644, 1600000000); }));
  EXPECT_FALSE(link.comparing());
}

}  // namespace
}  // namespace vdtest
