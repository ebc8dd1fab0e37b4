/*
 * Runs sessions of a store against a spool directory on disk and checks the files they leave, the
 * counters they report and the text of the errors they throw. A ByteStream plays the client's
 * connection, and what it still holds after a command shows whether the next command would be
 * found. The store, the session, cfg and the fake disk are shared through the fixture, so
 * table-driven tests put the limits and the capacity back at the start of a round. A session has
 * to end before its store, and before the same directory is opened again. Audio tracks run through
 * a small converter defined here, whose output is easy to predict.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include "SpoolFixture.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

namespace vdtest {
namespace {

using vd::Exception;

using vdtest::errorOf;

// Holds one store and at most one session. Tests that play a restart replace the store themselves,
// after the session has been dropped.
class SessionTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    store = makeStore();
  }
  void TearDown() override {
    // The session goes before the store it came from, and both go before the base class takes down
    // the spool they work on.
    session.reset();
    store.reset();
    // The factory is set process-wide, so a test that installed one must not pass it on to the
    // next test.
    vd::setTrackConverterFactory(nullptr);
    SpoolTest::TearDown();
  }
  // The new session is created before the assignment destroys the one held so far. A test that
  // reopens a directory therefore resets the session first, or two sessions would be open on it at
  // once. The returned reference dies with the next reset or open.
  vd::Session& open(const std::string& name = "disc", bool fresh = true) {
    session = store->createSession(client, "u", name, fresh);
    return *session;
  }
  // Fits only a session opened as "disc". Tests that use other names build the path from the spool
  // or from the session's dir().
  std::string path(const std::string& rel) { return spool + "/u-disc/" + rel; }

  FakeClient client{5};
  std::unique_ptr<vd::Store> store;
  std::unique_ptr<vd::Session> session;
};

// Keys match in any letter case, with blanks or a tab in place of '='. A comment line and an
// unknown key are ignored, a value without leading digits gives 0, and "4abc" gives 4. Fields that
// never appear stay 0, so an empty text gives all zeros.
TEST(SessionInfoTest, ParsesLikeConfigurationLines) {
  struct Case {
    std::string text;
    long long size;
    int files, tracks;
  } cases[] = {
      {"sizeInKBytes=12\nfiles=3\ntracks=2\n", 12, 3, 2},
      {"  SIZEINKBYTES = 7  \nFiles\t5\n", 7, 5, 0},
      {"# files=9\nfiles=x\ntracks=4abc\nother=1\n", 0, 0, 4},
      {"", 0, 0, 0},
      {"files=1\r\ntracks=2", 0, 1, 2},
      // A line longer than 1023 characters is read in two parts.
      {std::string(1023, ' ') + "files=8\n", 0, 8, 0},
  };
  for (const Case& c : cases) {
    vd::SessionInfo info = vd::parseSessionInfo(c.text);
    EXPECT_EQ(info.sizeInKBytes, c.size) << c.text;
    EXPECT_EQ(info.files, c.files) << c.text;
    EXPECT_EQ(info.tracks, c.tracks) << c.text;
  }
}

// No newTrack comes first: the upload itself makes track001 and the two parent directories. The 5
// bytes count as 1 KB, both in the session and in the store.
TEST_F(SessionTest, FirstUploadMakesTheDataTrackAndParents) {
  vd::Session& s = open();
  s.putFileStart("docs/sub/a.txt");
  s.putFileContinue("hello", 5);
  s.putFileEnd(0640, 1000000);
  EXPECT_EQ(readFile(path("track001/docs/sub/a.txt")), "hello");
  struct stat st;
  ASSERT_EQ(::stat(path("track001/docs/sub/a.txt").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so a stray one of these would fail the
  // test as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000);
  ASSERT_EQ(::stat(path("track001/docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.files(), 1);
  EXPECT_EQ(s.tracks(), 1);
  EXPECT_EQ(s.sizeInKBytes(), 1);
  EXPECT_EQ(store->sizeInKBytes(), 1);
}

// A data track is continued only while it is the last track. Once the image has taken number 2,
// file "b" opens track003 instead of going back to track001. The type "ISO" ends up as a
// lower-case extension.
TEST_F(SessionTest, DataTrackAfterAnImageTrackTakesTheNextNumber) {
  vd::Session& s = open();
  s.putFileStart("a");
  s.putFileEnd(-1, 0);
  s.newTrack("ISO", true);
  ByteStream image("IMAGEDATA");
  s.storeTrack(image.reader(), 9);
  s.putFileStart("b");
  s.putFileEnd(-1, 0);
  EXPECT_EQ(readFile(path("track002.iso")), "IMAGEDATA");
  EXPECT_TRUE(vd::isDirectory(path("track003")));
  EXPECT_TRUE(vd::pathExists(path("track003/b")));
  EXPECT_EQ(s.tracks(), 3);
}

// "x" is first a directory with a file three levels down, then the name of an upload. Closing the
// upload must clear the whole tree away, since a plain file cannot take the place of a directory
// that has entries.
TEST_F(SessionTest, UploadReplacesADirectoryTree) {
  vd::Session& s = open();
  s.mkdir("x/y/z", 5000);
  s.putFileStart("x/y/z/f");
  s.putFileEnd(-1, 0);
  s.putFileStart("x");
  s.putFileContinue("plain", 5);
  s.putFileEnd(-1, 0);
  struct stat st;
  // Uses lstat so that a symbolic link to a regular file would not pass for the file itself.
  ASSERT_EQ(::lstat(path("track001/x").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(path("track001/x")), "plain");
}

TEST_F(SessionTest, InfTrackNamesFollowTheAudioTrack) {
  vd::Session& s = open();
  // With no track to belong to, the first "inf" takes number 1 and gets no extension. The later
  // one follows track003.wav, so it shares number 3 and leaves the count at 3.
  s.newTrack("inf", false);
  EXPECT_EQ(s.currentTrack(), path("track001"));
  EXPECT_EQ(s.tracks(), 1);
  s.newTrack("dir", true);
  s.newTrack("wav", true);
  EXPECT_EQ(s.currentTrack(), path("track003.wav"));
  s.newTrack("inf", false);
  EXPECT_EQ(s.currentTrack(), path("track003.inf"));
  EXPECT_EQ(s.tracks(), 3);
  EXPECT_EQ(s.currentTrackNo(), 3);
  s.newTrack("image", true);
  s.newTrack("other", true);
  // "image" took number 4 and "other" number 5; a type such as "other" adds no extension to the
  // name.
  EXPECT_EQ(s.currentTrack(), path("track005"));
}

// A link is refused both as a parent ("d/ln/f") and as the last component ("d/ln"). If either were
// followed, the upload, mkdir or remove would act on the directory outside the spool.
TEST_F(SessionTest, LinksInUploadPathsAreRefused) {
  std::string outside = root + "/export";
  ::mkdir(outside.c_str(), 0700);
  vd::Session& s = open();
  s.mkdir("d", 0);
  s.linkFile(outside, "d/ln");
  EXPECT_EQ(s.links(), 1);
  EXPECT_TRUE(vd::isSymbolicLink(path("track001/d/ln")));
  for (const char* p : {"d/ln/f", "d/ln"})
    EXPECT_EQ(errorOf([&] { s.putFileStart(p); }), "file name contains link") << p;
  // A doubled '/' never gets as far as the link check.
  EXPECT_EQ(errorOf([&] { s.putFileStart("d//ln/f"); }), "file name contains //");
  EXPECT_EQ(errorOf([&] { s.mkdir("d/ln/sub", 0); }), "file name contains link");
  EXPECT_EQ(errorOf([&] { s.remove("d/ln/x"); }), "file name contains link");
  EXPECT_FALSE(vd::pathExists(outside + "/f"));
  EXPECT_FALSE(vd::pathExists(outside + "/sub"));
  // Shows that the refusals left the session usable and that "d" itself, which holds the link, is
  // still accepted.
  s.putFileStart("d/other");  // paths without a link still work
  s.putFileEnd(-1, 0);
}

TEST_F(SessionTest, LinksOfAnEarlierConnectionAreRefusedToo) {
  std::string outside = root + "/export";
  ::mkdir(outside.c_str(), 0700);
  {
    vd::Session& s = open();
    s.linkFile(outside, "ln");
  }
  session.reset();
  vd::Session& again = open("disc", false);
  // The link count belongs to the connection and starts at 0 again, so it cannot tell whether the
  // tree holds links.
  EXPECT_EQ(again.links(), 0);
  again.newTrack("dir", true);
  again.putFileStart("x");  // makes the new data track
  again.putFileEnd(-1, 0);
  // The link is planted behind the session's back, which means that only a look at the disk can
  // find it. The upload of "x" had to come first because it creates the directory the link is put
  // into.
  ASSERT_EQ(::symlink(outside.c_str(), (again.currentTrack() + "/ln").c_str()), 0);
  EXPECT_EQ(errorOf([&] { again.putFileStart("ln/passwd"); }), "file name contains link");
  EXPECT_FALSE(vd::pathExists(outside + "/passwd"));
}

// The paths cover ".." at the start, in the middle and as the whole name. For linkFile only the
// name inside the session is checked this way; the target "/etc" is not what the error is about.
TEST_F(SessionTest, ParentComponentsAreRefused) {
  vd::Session& s = open();
  for (const char* p : {"../x", "a/../../x", ".."}) {
    EXPECT_EQ(errorOf([&] { s.putFileStart(p); }), "file name contains /../") << p;
    EXPECT_EQ(errorOf([&] { s.mkdir(p, 0); }), "file name contains /../") << p;
    EXPECT_EQ(errorOf([&] { s.linkFile("/etc", p); }), "file name contains /../") << p;
  }
  EXPECT_FALSE(vd::pathExists(spool + "/x"));
}

// Sizes are rounded up per file: 0 bytes count 0 KB and 1 byte counts 1 KB.
TEST_F(SessionTest, SizesRoundUpAndTheSessionLimitHoldsBeforeWriting) {
  cfg.maxMBytesPerSession = 1;
  vd::Session& s = open();
  s.putFileStart("empty");
  s.putFileEnd(-1, 0);
  EXPECT_EQ(s.sizeInKBytes(), 0);
  s.putFileStart("one");
  s.putFileContinue("1", 1);
  s.putFileEnd(-1, 0);
  EXPECT_EQ(s.sizeInKBytes(), 1);
  // One byte over 1023 KB rounds up to 1024 KB. With the 1 KB already stored that makes 1025 KB,
  // just above the limit of 1 MB, or 1024 KB. Without the extra byte the file would fit exactly.
  std::string big(1023 * 1024 + 1, 'b');
  ByteStream stream(big + "NEXT");
  EXPECT_EQ(errorOf([&] { s.putFile(stream.reader(), "big", static_cast<long long>(big.size()), 0644, 0); }),
            "session to big");
  EXPECT_EQ(stream.rest(), "NEXT");
  EXPECT_EQ(readFile(path("track001/big")), "");
  EXPECT_EQ(s.sizeInKBytes(), 1);
}

// Every stream-fed command consumes exactly its announced bytes, whatever
// fails, so that the next command line is found.
TEST_F(SessionTest, StreamCommandsConsumeTheirBytesOnFailure) {
  const std::string payload(40000, 'p');
  const long long count = static_cast<long long>(payload.size());
  struct Case {
    const char* what;
    std::function<void(vd::Session&, ByteStream&)> run;
    std::string error;
  } cases[] = {
      {"unsafe path", [&](vd::Session& s, ByteStream& in) { s.putFile(in.reader(), "../x", count, 0644, 0); },
       "file name contains /../"},
      {"cannot open",
       [&](vd::Session& s, ByteStream& in) {
         // "plain" is a regular file, so "plain/below" passes the path checks and fails only when
         // the file is to be opened.
         s.putFileStart("plain");
         s.putFileEnd(-1, 0);
         s.putFile(in.reader(), "plain/below", count, 0644, 0);
       },
       "cannot open file"},
      {"no open file", [&](vd::Session& s, ByteStream& in) { s.copyFromStream(in.reader(), count); }, "no open file"},
      {"no track", [&](vd::Session& s, ByteStream& in) { s.storeTrack(in.reader(), count); }, "cannot store track"},
      {"track too big",
       [&](vd::Session& s, ByteStream& in) {
         // With a limit of 0 even the first bytes of the track are too many, although newTrack
         // itself still succeeds.
         cfg.maxMBytesPerSession = 0;
         s.newTrack("iso", true);
         s.storeTrack(in.reader(), count);
       },
       "session to big"},
      {"spool full",
       [&](vd::Session& s, ByteStream& in) {
         // Setting the capacity to what is in use leaves no free byte, and there is no other
         // closed session large enough to make room for the upload.
         disk->capacity = usedBytes(spool);
         s.putFile(in.reader(), "f", count, 0644, 0);
       },
       "out of disk space"},
  };
  for (const Case& c : cases) {
    // Earlier cases leave a limit of 0 or a full disk behind; both are put back before the next
    // session is opened.
    cfg.maxMBytesPerSession = 800;
    disk->capacity = 1LL << 40;
    session.reset();
    vd::Session& s = open(c.what, true);
    // At most 3000 bytes come per read, so the 40000 bytes take several reads and the refusal has
    // to go on draining across them. "quit" stands for the client's next command.
    ByteStream in(payload + "quit\n", 3000);
    EXPECT_EQ(errorOf([&] { c.run(s, in); }), c.error) << c.what;
    EXPECT_EQ(in.rest(), "quit\n") << c.what;
  }
}

// A client that goes away is treated unlike a refused upload: the 20000 of 30000 bytes that
// arrived stay as a file, and the file is closed.
TEST_F(SessionTest, EarlyEndOfStreamKeepsWhatWasCopied) {
  vd::Session& s = open();
  ByteStream in(std::string(20000, 'e'), 16384);
  EXPECT_EQ(errorOf([&] { s.putFile(in.reader(), "f", 30000, 0644, 0); }), "unexpected end of inStream");
  EXPECT_EQ(readFile(path("track001/f")).size(), 20000u);
  EXPECT_FALSE(s.hasOpenFile());
}

TEST_F(SessionTest, PutDummyWritesMarkerThenZeros) {
  vd::Session& s = open();
  std::string marker = "///... 200000 name *";
  s.putDummy(marker, "ph", 200000, 0600, 4242);
  std::string content = readFile(path("track001/ph"));
  ASSERT_EQ(content.size(), 200000u);
  EXPECT_EQ(content.substr(0, marker.size()), marker);
  EXPECT_EQ(content.find_first_not_of('\0', marker.size()), std::string::npos);
  // The marker is 20 bytes long, which leaves 199980 zeros: three pieces of 65536 and one of 3372.
  // Each write is rounded up on its own, so the sum is 1 + 192 + 4 = 197 KB, one more than the
  // file's 200000 bytes would give if rounded once.
  EXPECT_EQ(s.sizeInKBytes(), 1 + 3 * 64 + 4);  // marker, three full pieces, 3372 bytes
  s.putDummy(marker, "short", 5, 0600, 0);
  // A size smaller than the marker does not cut it: the 20 bytes are written whole and no zeros
  // follow.
  EXPECT_EQ(readFile(path("track001/short")), marker);
}

TEST_F(SessionTest, CountersSurviveAReopen) {
  {
    vd::Session& s = open();
    s.putFileStart("a");
    s.putFileContinue("x", 1);
    s.putFileEnd(-1, 0);
    // The track is counted as soon as it is announced, though no data follows. That is why the
    // info file says 2 tracks and the next one after the reopening is number 3.
    s.newTrack("iso", true);
    s.close();
    s.close();  // once only
  }
  EXPECT_EQ(readFile(path("VIDivovad.info")), "sizeInKBytes=1\nfiles=1\ntracks=2\n");
  session.reset();
  vd::Session& again = open("disc", false);
  EXPECT_EQ(again.files(), 1);
  EXPECT_EQ(again.tracks(), 2);
  EXPECT_EQ(again.sizeInKBytes(), 1);
  again.newTrack("iso", true);
  EXPECT_EQ(again.currentTrack(), path("track003.iso"));
}

// A session the daemon never closed has an empty info file; the start-up
// counts what is on its disk instead.
TEST_F(SessionTest, SessionOfAKilledDaemonComesBackWithWhatIsOnDisk) {
  ::mkdir((spool + "/u-disc").c_str(), 0700);
  writeFile(path("VIDivovad.info"), "");
  ::mkdir(path("track001").c_str(), 0700);
  writeFile(path("track001/a"), std::string(1500, 'a'));
  writeFile(path("track002.iso"), "");
  // The count of what is on disk is made when a store starts, so the store from SetUp, which
  // started before these files existed, has to be replaced. The 1500 bytes give 2 KB, and the
  // empty image counts as a track but not as a file.
  store = makeStore();
  vd::Session& s = open("disc", false);
  EXPECT_EQ(s.files(), 1);
  EXPECT_EQ(s.tracks(), 2);
  EXPECT_EQ(s.sizeInKBytes(), 2);
  s.newTrack("iso", true);
  EXPECT_EQ(s.currentTrack(), path("track003.iso"));
}

// Closing and reopening a session is invisible to the uploads: the file
// tree goes on growing in the same data track, which is the image's root.
TEST_F(SessionTest, ReopenedSessionGoesOnFillingItsDataTrack) {
  struct Case {
    const char* what;
    std::function<void(vd::Session&)> before;
    // Where "dir/b" is expected after the reopening: in track001 if that is still the last track,
    // otherwise in a new data track with the next number.
    std::string secondAt;
  } cases[] = {
      {"data track last", [](vd::Session&) {}, "track001/dir/b"},
      {"image track last",
       [](vd::Session& s) {
         s.newTrack("iso", true);
         ByteStream image("I");
         s.storeTrack(image.reader(), 1);
       },
       "track003/dir/b"},
  };
  for (const Case& c : cases) {
    session.reset();
    {
      vd::Session& s = open("disc", true);
      s.putFileStart("a");
      s.putFileContinue("x", 1);
      s.putFileEnd(-1, 0);
      c.before(s);
      s.close();
    }
    session.reset();
    vd::Session& again = open("disc", false);
    ByteStream in("yy");
    again.putFile(in.reader(), "dir/b", 2, 0644, 0);
    EXPECT_EQ(readFile(path(c.secondAt)), "yy") << c.what;
    EXPECT_EQ(readFile(path("track001/a")), "x") << c.what;
    // The removal of an earlier file reaches it as well.
    again.remove("a");
    // A removal works on the current data track only. With the image in between, that is track003,
    // so the "a" in track001 stays.
    EXPECT_EQ(vd::pathExists(path("track001/a")), c.secondAt != "track001/dir/b") << c.what;
  }
}

// While bytes arrive, neither the file nor the track is in the session's
// tree; they appear there whole when they are closed.
TEST_F(SessionTest, UploadsAppearInTheTreeOnlyWhenComplete) {
  vd::Session& s = open();
  std::vector<std::string> seen;
  // Wraps a stream's reader so that each read first notes whether the final path exists yet. The
  // name is captured by value because the returned reader outlives this call; the stream and
  // "seen" are captured by reference.
  auto watching = [&](ByteStream& in, const std::string& rel) -> vd::ByteReader {
    return [&, rel](void* buffer, size_t n) {
      seen.push_back(rel + (vd::pathExists(path(rel)) ? " present" : " absent"));
      return in.reader()(buffer, n);
    };
  };
  ByteStream file(std::string(5000, 'f'), 2000);
  s.putFile(watching(file, "track001/f"), "f", 5000, 0640, 1234);
  ByteStream track(std::string(3000, 't'), 2000);
  s.newTrack("iso", true);
  s.storeTrack(watching(track, "track002.iso"), 3000);
  // One entry per read: 5000 bytes at 2000 a time make three reads, 3000 bytes make two. A further
  // read beyond the announced size would show up here as an extra entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"track001/f absent", "track001/f absent", "track001/f absent",
                                            "track002.iso absent", "track002.iso absent"}));
  EXPECT_EQ(readFile(path("track001/f")), std::string(5000, 'f'));
  EXPECT_EQ(readFile(path("track002.iso")), std::string(3000, 't'));
  struct stat st;
  ASSERT_EQ(::stat(path("track001/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1234);
  EXPECT_FALSE(vd::pathExists(path(vd::Session::kUploadFileName)));
  EXPECT_FALSE(vd::pathExists(path(vd::Session::kTrackUploadFileName)));
  // A file left open by the client is burned (the burn rewinds the
  // tracks first) and kept when the session closes.
  s.putFileStart("open");
  s.putFileContinue("abc", 3);
  EXPECT_FALSE(vd::pathExists(path("track003/open")));
  // Puts the open file into the tree but does not end the upload: the "d" that follows is still
  // appended to it, and the close keeps all four bytes.
  s.rewindTracks();
  EXPECT_EQ(readFile(path("track003/open")), "abc");
  s.putFileContinue("d", 1);
  s.close();
  EXPECT_EQ(readFile(path("track003/open")), "abcd");
}

// A daemon killed in the middle of an upload leaves no half-written file
// in the session, and the start-up counts only what is really there.
TEST_F(SessionTest, UploadOfAKilledDaemonIsDropped) {
  {
    vd::Session& s = open();
    ByteStream first("done");
    s.putFile(first.reader(), "first", 4, 0644, 0);
    s.close();
  }
  session.reset();
  // The session is closed before the fork, so parent and child share only what is on disk. The
  // child leaves through _exit, which runs no destructors: its session is never closed, and the
  // upload stays under its temporary name.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The killed daemon: the session reopened, an upload half done.
    std::unique_ptr<vd::Session> s = store->createSession(client, "u", "disc", false);
    s->putFileStart("half");
    std::string data(3000 * 1024, 'h');
    s->putFileContinue(data.data(), data.size());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(vd::pathExists(path(vd::Session::kUploadFileName)));
  store.reset();
  store = makeStore();  // the restart
  // Only the 4 bytes of "first" are counted, as 1 KB. The 3000 KB of the broken upload are deleted
  // at the start, not added to the spool's size.
  EXPECT_EQ(store->sizeInKBytes(), 1);
  EXPECT_FALSE(vd::pathExists(path(vd::Session::kUploadFileName)));
  EXPECT_FALSE(vd::pathExists(path("track001/half")));
  vd::Session& s = open("disc", false);
  EXPECT_EQ(s.sizeInKBytes(), 1);
  ByteStream next("next");
  s.putFile(next.reader(), "next", 4, 0644, 0);
  EXPECT_EQ(readFile(path("track001/next")), "next");
  EXPECT_EQ(readFile(path("track001/first")), "done");
}

// The counters are saved whole or the close says so.
TEST_F(SessionTest, CloseOnAFullDiskFailsUnlessEvictionMakesRoom) {
  // The close needs space for the new info file after the disk has been filled to the last byte.
  // Only an older, closed session can provide it.
  struct Case {
    const char* what;
    bool evictable;
    std::string error;
  } cases[] = {
      {"nothing to evict", false, "Cannot write the session info file: No space left on device"},
      {"an old session evicted", true, ""},
  };
  for (const Case& c : cases) {
    session.reset();
    store.reset();
    vd::removeTree(spool);
    ::mkdir(spool.c_str(), 0700);
    // The previous round ended with a full disk, which would stop the new store and its session
    // from writing their first files.
    disk->capacity = 1LL << 40;
    if (c.evictable) makeStoredSession("u-old", 4, 100);
    store = makeStore();
    vd::Session& s = open("disc", true);
    ByteStream in(std::string(20000, 'd'));
    s.putFile(in.reader(), "d", 20000, 0644, 0);
    disk->capacity = usedBytes(spool);
    EXPECT_EQ(errorOf([&] { s.close(); }), c.error) << c.what;
    EXPECT_EQ(store->openSessions(), 0) << c.what;  // the slot is free in any case
    EXPECT_FALSE(vd::pathExists(path("VIDivovad.info.new"))) << c.what;
    // The 20000 bytes count as 20 KB. On failure the info file keeps the empty content of an open
    // session, so a later start counts the files on disk instead of reading half-written counters.
    EXPECT_EQ(readFile(path("VIDivovad.info")), c.evictable ? "sizeInKBytes=20\nfiles=1\ntracks=1\n" : "")
        << c.what;
    EXPECT_EQ(exists("u-old"), false) << c.what;
  }
}

// The tracks are made directly on disk, so the session must find them there and not through its
// own counters. Track 2 appears in turn as a directory-style name, an image and a WAV file, always
// beside an .inf file of the same number that must not be returned. "track3" shows that a number
// without leading zeros is found too.
TEST_F(SessionTest, NextTrackFindsEveryTypeAndSkipsInfFiles) {
  for (const char* second : {"track002", "track002.iso", "track002.wav"}) {
    session.reset();
    vd::Session& s = open(second, true);
    std::string dir = s.dir();
    ::mkdir((dir + "/track001").c_str(), 0700);
    writeFile(dir + "/track002.inf", "info");
    writeFile(dir + "/" + second, "data");
    writeFile(dir + "/track3", "data");
    auto first = s.rewindTracks();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, dir + "/track001");
    auto next = s.nextTrack();
    ASSERT_TRUE(next.has_value()) << second;
    EXPECT_EQ(*next, dir + "/" + second);
    EXPECT_EQ(s.nextTrack(), dir + "/track3");
    EXPECT_FALSE(s.nextTrack().has_value());
    // Reaching the end leaves the number at the last track found instead of moving past it.
    EXPECT_EQ(s.currentTrackNo(), 3);
  }
}

TEST_F(SessionTest, RemoveSessionsDeletesTheDirectoryOnClose) {
  cfg.removeSessions = true;
  vd::Session& s = open();
  s.putFileStart("a");
  s.putFileEnd(-1, 0);
  session.reset();
  EXPECT_FALSE(exists("u-disc"));
  EXPECT_EQ(store->sessionsTotal(), 0);
  EXPECT_EQ(store->openSessions(), 0);
}

TEST_F(SessionTest, RemoveDeletesTreesButNotLinkTargets) {
  std::string outside = root + "/export";
  ::mkdir(outside.c_str(), 0700);
  writeFile(outside + "/keep", "k");
  vd::Session& s = open();
  s.mkdir("t/u", 0);
  // The link points at a file outside the session. Removing "t" must delete the link itself and
  // not follow it to "keep".
  s.linkFile(outside + "/keep", "t/u/k");
  s.remove("t");
  EXPECT_FALSE(vd::pathExists(path("track001/t")));
  EXPECT_EQ(readFile(outside + "/keep"), "k");
}

// The session remembers the directories it has checked, so that a file
// after the first in a directory costs no lookups of its parents; what the
// session itself changes in its tree afterwards must still count.
TEST_F(SessionTest, LaterUploadsSeeWhatTheSessionChangedInItsTree) {
  const std::string outside = root + "/export";
  ::mkdir(outside.c_str(), 0700);
  // A case changes directories that the session has already found good, then uploads through them.
  // If the remembered state outlived the change, the upload would fail on a missing directory or
  // be written through a link to the outside.
  struct Case {
    const char* what;
    std::function<void(vd::Session&)> change;
    const char* upload;    // then put with the content "new"
    const char* error;     // "" when stored
    const char* outsider;  // a file that must not appear outside, or ""
  } cases[] = {
      {"removed directory is made again", [](vd::Session& s) { s.remove("d"); }, "d/e/new", "", ""},
      {"removed directory replaced by a link",
       [&](vd::Session& s) {
         s.remove("d");
         s.linkFile(outside, "d");
       },
       "d/new", "file name contains link", "new"},
      {"inner directory replaced by a link",
       [&](vd::Session& s) {
         s.remove("d/e");
         s.linkFile(outside, "d/e");
       },
       "d/e/new", "file name contains link", "new"},
      {"directory replaced by an upload", [](vd::Session& s) { s.putFile(ByteStream("f").reader(), "d", 1, 0644, 0); },
       "d/new", "cannot open file", ""},
      {"directory remade by mkdir",
       [](vd::Session& s) {
         s.remove("d");
         s.mkdir("d/e", 0);
       },
       "d/e/new", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session.reset();
    vd::Session& s = open(c.what, true);
    // These uploads make "d" and "d/e" known to the session; without them the change would have
    // nothing remembered to invalidate.
    for (const char* name : {"d/e/a", "d/e/b", "d/c"}) {
      ByteStream in("old");
      s.putFile(in.reader(), name, 3, 0644, 0);
    }
    c.change(s);
    ByteStream in("new");
    EXPECT_EQ(errorOf([&] { s.putFile(in.reader(), c.upload, 3, 0644, 0); }), c.error);
    const std::string stored = spool + "/u-" + c.what + "/track001/" + c.upload;
    if (!*c.error) {
      EXPECT_EQ(readFile(stored), "new");
    }
    if (*c.outsider) {
      EXPECT_FALSE(vd::pathExists(outside + "/" + c.outsider));
    }
  }
}

// Whatever a killed daemon left under the upload name does not stop the
// next upload.
TEST_F(SessionTest, LeftoversAtTheUploadNameAreReplaced) {
  const std::string outside = root + "/export";
  ::mkdir(outside.c_str(), 0700);
  writeFile(outside + "/keep", "k");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> leave;
  } cases[] = {
      {"a file", [](const std::string& at) { writeFile(at, "stale"); }},
      {"a directory tree",
       [](const std::string& at) {
         ::mkdir(at.c_str(), 0700);
         writeFile(at + "/inner", "stale");
       }},
      {"a link", [&](const std::string& at) { ASSERT_EQ(::symlink((outside + "/keep").c_str(), at.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session.reset();
    vd::Session& s = open(c.what, true);
    const std::string dir = spool + "/u-" + c.what;
    // The leftover is planted after the opening, since the session's directory exists only from
    // then on, and before the first upload needs the name.
    c.leave(dir + "/" + vd::Session::kUploadFileName);
    ByteStream in("fresh");
    s.putFile(in.reader(), "f", 5, 0600, 77);
    EXPECT_EQ(readFile(dir + "/track001/f"), "fresh");
    struct stat st;
    // With a link left behind, opening it for writing would overwrite "keep" and renaming it would
    // put a link into the tree. The lstat here and the check of "keep" below exclude both.
    ASSERT_EQ(::lstat((dir + "/track001/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mtime, 77);
    EXPECT_FALSE(vd::pathExists(dir + "/" + vd::Session::kUploadFileName));
    EXPECT_EQ(readFile(outside + "/keep"), "k");
  }
}

// A converter that upper-cases its input and puts 44 bytes of header room
// before the first block; the header is "HEADER" + the PCM byte count.
class UpperConverter : public vd::TrackConverter {
 public:
  void setInput(vd::ByteReader input) override { input_ = std::move(input); }
  // Counts add up, so a track may arrive in several parts. Reading stops at the announced total
  // and leaves the client's next command in the stream.
  void addInput(long long count) override { remaining_ += count; }
  void endInput() override { ended_ = true; }
  // Returns a full block when there is one, otherwise 0 while more input may come; the partial
  // block waits in out_ for the next part. After endInput the rest is handed out, then 0. The data
  // pointer refers to block_ and holds until the next call.
  size_t nextBlock(const char** data) override {
    if (first_) {
      // The first 44 bytes are only a placeholder, because the byte count for the header is not
      // known until the input has ended.
      out_.assign(kHeaderSize, '?');
      first_ = false;
    }
    while (remaining_ > 0 && out_.size() < kBlockSize) {
      char c;
      if (input_(&c, 1) != 1) throw Exception("unexpected end of inStream");
      remaining_--;
      total_++;
      out_ += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    size_t n = out_.size() >= kBlockSize ? kBlockSize : (ended_ ? out_.size() : 0);
    block_ = out_.substr(0, n);
    out_.erase(0, n);
    *data = block_.data();
    return n;
  }
  // Writes over the 44 placeholder bytes at offset 0. pwrite leaves the file position alone, so it
  // does not matter where the last block ended. The padding keeps the header's length fixed
  // whatever the number of digits.
  void writeHeader(int fd) override {
    std::string h = "HEADER" + std::to_string(total_);
    h.resize(kHeaderSize, ' ');
    ::pwrite(fd, h.data(), h.size(), 0);
  }

 private:
  vd::ByteReader input_;
  long long remaining_ = 0, total_ = 0;
  bool ended_ = false, first_ = true;
  std::string out_, block_;
};

// Records the types it is asked for, so that a test can see how often a converter was made and
// under which name. Whether a WAV counts as CD format is decided by the path's text alone, not by
// the content.
class FakeFactory : public vd::TrackConverterFactory {
 public:
  std::unique_ptr<vd::TrackConverter> create(const std::string& type) override {
    created.push_back(type);
    return std::make_unique<UpperConverter>();
  }
  bool isCdFormatWav(const std::string& path) override { return path.find("cd") != std::string::npos; }
  std::vector<std::string> created;
};

TEST_F(SessionTest, AudioTracksRunThroughTheConverter) {
  auto factory = std::make_shared<FakeFactory>();
  vd::setTrackConverterFactory(factory);
  vd::Session& s = open();
  std::string audio(5000, 'a');
  s.newTrack("MP3", false);
  ByteStream in(audio + "more" + "NEXT");
  s.storeTrack(in.reader(), 5000);
  // The second part goes on with the same converter: one header covers 5000 + 4 = 5004 bytes, and
  // the factory has been asked only once, with the type in lower case.
  s.storeTrack(in.reader(), 4);  // "continue"
  EXPECT_EQ(in.rest(), "NEXT");
  EXPECT_TRUE(s.isConverting());
  // The converter cannot know by itself that the client is done, so the last partial block and the
  // header are written only when the next track is announced.
  s.newTrack("inf", false);  // finishes the conversion
  EXPECT_FALSE(s.isConverting());
  std::string header = "HEADER5004";
  header.resize(44, ' ');
  EXPECT_EQ(readFile(path("track001.wav")), header + std::string(5000, 'A') + "MORE");
  EXPECT_EQ(factory->created, std::vector<std::string>{"mp3"});
}

TEST_F(SessionTest, LinkTrackLinksCdWavAndConvertsTheRest) {
  auto factory = std::make_shared<FakeFactory>();
  vd::setTrackConverterFactory(factory);
  writeFile(root + "/cd.wav", "cdformat");
  writeFile(root + "/other.wav", "48k");
  vd::Session& s = open();
  s.linkTrack(root + "/cd.wav", "wav");
  EXPECT_TRUE(vd::isSymbolicLink(path("track001.wav")));
  s.linkTrack(root + "/other.wav", "wav");
  EXPECT_FALSE(vd::isSymbolicLink(path("track002.wav")));
  s.rewindTracks();  // finishes the conversion
  // The first 44 bytes are the converter's header; after it "48k" comes out as "48K", which proves
  // a conversion and not a copy.
  EXPECT_EQ(readFile(path("track002.wav")).substr(44), "48K");
  s.linkTrack(root + "/image.iso", "iso");  // a link, whether it exists or not
  EXPECT_TRUE(vd::isSymbolicLink(path("track003.iso")));
  // An image is only linked and need not exist, but an MP3 has to be read for the conversion, so a
  // missing one is reported at once.
  EXPECT_EQ(errorOf([&] { s.linkTrack(root + "/missing.mp3", "mp3"); }),
            "Cannot open track " + root + "/missing.mp3 on the server");
  // Appending to a linked track never writes through the link.
  s.linkTrack(root + "/cd.wav", "wav");
  ByteStream in("xyz");
  EXPECT_EQ(errorOf([&] { s.storeTrack(in.reader(), 3); }), "cannot store track");
  EXPECT_EQ(readFile(root + "/cd.wav"), "cdformat");
}

}  // namespace
}  // namespace vdtest

namespace vdtest {
namespace {

// The size check fails before the converter could have drawn the 9000 bytes, so the session has to
// take them from the stream itself.
TEST_F(SessionTest, FailedConvertedTrackStillConsumesItsBytes) {
  vd::setTrackConverterFactory(std::make_shared<FakeFactory>());
  cfg.maxMBytesPerSession = 0;
  vd::Session& s = open();
  s.newTrack("ogg", false);
  ByteStream in(std::string(9000, 'o') + "NEXT", 1000);
  EXPECT_EQ(errorOf([&] { s.storeTrack(in.reader(), 9000); }), "session to big");
  EXPECT_EQ(in.rest(), "NEXT");
  EXPECT_EQ(readFile(path("track001.wav")), "");
}

constexpr size_t kMiB = 1 << 20;

// Bytes that show where a piece went wrong.
std::string uploadData(size_t size) {
  std::string s(size, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern by one every 4093 bytes,
  // so that blocks swapped or repeated at round offsets are noticed. Byte 0 is 0, while byte 4096
  // is (4096 * 131 + 1) & 0xFF = 1.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return s;
}

TEST_F(SessionTest, UploadsMoveInLargePieces) {
  // The client's stream hands out 64 KiB per read; the disk sees one space
  // check and one write per piece, and the accounting is the file's size.
  vd::Session& s = open();
  const size_t size = 8 * kMiB + 5;
  const std::string data = uploadData(size);
  ByteStream in(data + "NEXT", 64 * 1024);
  const long long before = store->sizeInKBytes();
  // Reset only now, so that the files made while opening the session are not counted.
  disk->statfsCalls = 0;
  disk->writeCalls = 0;
  s.putFile(in.reader(), "big", static_cast<long long>(size), 0644, 0);
  EXPECT_EQ(readFile(path("track001/big")), data);
  EXPECT_EQ(in.rest(), "NEXT");
  // Eight full pieces and one of 5 bytes. Writing after each 64 KiB read would take 129 writes.
  // The size is rounded once for the file: 8192 + 1 = 8193 KB.
  const int pieces = 9;  // pieces of 1 MiB
  EXPECT_LE(disk->writeCalls.load(), pieces);
  EXPECT_LE(disk->statfsCalls.load(), pieces);
  EXPECT_EQ(s.sizeInKBytes(), vd::kilobytesOf(static_cast<long long>(size)));
  EXPECT_EQ(store->sizeInKBytes() - before, vd::kilobytesOf(static_cast<long long>(size)));
}

// The disk fills up in the middle of a piece: an older session is evicted
// and the write goes on where it stopped, or with nothing to evict the
// upload ends with "out of disk space", the refused file goes with its
// counts, and the rest of the client's data is still taken from the stream.
TEST_F(SessionTest, DiskFullInTheMiddleOfALargePiece) {
  const size_t size = 3 * kMiB;
  const std::string data = uploadData(size);
  struct Case {
    const char* what;
    bool evictable;
    // Half of 3 MiB plus 12345 is 1585209 bytes, so the disk fills 536633 bytes into the second
    // piece of 1 MiB and not at a piece's edge. An eviction then has to free at least the
    // remaining 1560519 bytes.
    long long room;  // bytes the upload finds free on the disk
    const char* error;
  } cases[] = {
      {"old session evicted", true, static_cast<long long>(size) / 2 + 12345, ""},
      {"nothing to evict", false, static_cast<long long>(size) / 2 + 12345, "out of disk space"},
      {"full before the first byte", false, 0, "out of disk space"},
  };
  for (const Case& c : cases) {
    // The session and the store end before the tree is deleted, so nothing of theirs is still to
    // be written into the fresh spool.
    session.reset();
    store.reset();
    vd::removeTree(spool);
    ::mkdir(spool.c_str(), 0700);
    disk->capacity = 1LL << 40;
    if (c.evictable) makeStoredSession("u-old", 2048, 100);
    store = makeStore();
    vd::Session& s = open("disc", true);
    s.putFileStart("f");  // the empty file in place, so only data is left to come
    disk->capacity = usedBytes(spool) + c.room;
    ByteStream in(data + "NEXT", 100000);
    EXPECT_EQ(errorOf([&] { s.copyFromStream(in.reader(), static_cast<long long>(size)); }), c.error)
        << c.what;
    // After a refusal no file is open any more, and this call must then do nothing: it may neither
    // throw nor bring the refused file back.
    s.putFileEnd(0644, 0);
    EXPECT_EQ(in.rest(), "NEXT") << c.what;
    const std::string stored = readFile(path("track001/f"));
    if (c.evictable) {
      EXPECT_EQ(stored, data) << c.what;
      EXPECT_FALSE(exists("u-old")) << c.what;
      EXPECT_EQ(s.files(), 1) << c.what;
    } else {
      EXPECT_FALSE(vd::pathExists(path("track001/f"))) << c.what;
      EXPECT_FALSE(vd::pathExists(path(vd::Session::kUploadFileName))) << c.what;
      EXPECT_EQ(s.files(), 0) << c.what;
      EXPECT_EQ(s.sizeInKBytes(), 0) << c.what;
      EXPECT_EQ(store->sizeInKBytes(), 0) << c.what;
    }
    // Room has to be made before the bytes are written, so the spool ends within the capacity in
    // the refused cases as well.
    EXPECT_LE(usedBytes(spool), disk->capacity) << c.what;
  }
}

}  // namespace
}  // namespace vdtest
