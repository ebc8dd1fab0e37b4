/*
 * Checks how session ids are built from owner and name, then how the store accounts for, evicts,
 * opens and removes sessions on a temporary spool. A typical store test first lays out stored
 * sessions and limits, then calls makeStore(), because construction takes its counts from what is
 * on disk at that moment. Later changes to the fake disk are seen by the next write. Writes charge
 * the store's running total, and that total and the free blocks decide whether old sessions go or
 * the write fails.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "SpoolFixture.h"
#include "runtime/Exception.h"
#include "status/WriterStatus.h"
#include "TestSupport.h"

namespace vdtest {
namespace {

using vd::Exception;

using vdtest::errorOf;

// An id is the encoded owner, a '-' and the name, cut to 64 characters. In the owner, bytes such
// as ':', '/', '-' and '_' become '_' plus two hex digits, so "a/b-c" gives "a_2Fb_2Dc". In the
// name, '/' and '-' just become '_'. An owner of 63 characters leaves room for the '-' and nothing
// of the name, while "u" leaves 62 characters for it.
TEST(SessionIdTest, SanitisesAndCuts) {
  struct Case {
    std::string owner, name, id;
  } cases[] = {
      {"alice", "disc", "alice-disc"},
      {"Bob.2", "disc", "Bob.2-disc"},
      {":", "0007", "_3A-0007"},
      {":unknown", "0007", "_3Aunknown-0007"},
      {"_unknown", "0007", "_5Funknown-0007"},
      {"a/b-c", "x-y/z", "a_2Fb_2Dc-x_y_z"},
      {"j\xc3\xb6rg", "n", "j_C3_B6rg-n"},
      {std::string(63, 'o'), "n", std::string(63, 'o') + "-"},
      {"u", std::string(80, 'n'), "u-" + std::string(62, 'n')},
  };
  for (const Case& c : cases) EXPECT_EQ(vd::sessionId(c.owner, c.name), c.id) << c.owner << " " << c.name;
  // Too long an owner: a prefix, "__" and a digest of the whole owner.
  std::string longId = vd::sessionId(std::string(70, 'o'), "n");
  // 29 characters of the owner plus "__" make 31. The whole id is 64 long and ends in '-', so the
  // digest fills the 32 places between, and the name "n" is cut off entirely.
  EXPECT_EQ(longId.substr(0, 31), std::string(29, 'o') + "__");
  EXPECT_EQ(longId.size(), 64u);
  EXPECT_EQ(longId.back(), '-');
}

// Different owners never share a session directory, whatever they hold.
TEST(SessionIdTest, OwnersNeverShareADirectory) {
  // With 62 characters, one more plain character still fits the 63 of an owner part, and two more
  // do not. A single '_' or '-' also overflows, because it is encoded as three characters. The
  // owners built on it therefore test both sides of the cut.
  const std::string base(62, 'x');
  // Several owners are spelled like the encoded form of another. "john-doe" encodes to
  // "john_2Ddoe", so the owner literally called "john_2Ddoe" stays distinct only because its own
  // '_' is encoded too, giving "john_5F2Ddoe".
  const std::vector<std::string> owners = {
      "john-doe", "john_doe", "john/doe", "john_2Ddoe", "john_5Fdoe", ":unknown", "_unknown",
      "_3Aunknown", ":Linux-joe", "Linux_joe", "a.b", "a_2Eb", "", "_", "-", "__",
      base + "1", base + "2", base + "12", base + "13", base + "_", base + "-",
      std::string(200, 'z'), std::string(199, 'z'),
  };
  std::set<std::string> parts, ids;
  for (const std::string& owner : owners) {
    std::string part = vd::sessionOwnerPart(owner);
    EXPECT_LE(part.size(), vd::kMaxOwnerPart) << owner;
    // Without a '-' in the owner part, the first '-' of an id is the separator, so an id can be
    // split in one way only.
    EXPECT_EQ(part.find('-'), std::string::npos) << owner;
    EXPECT_TRUE(parts.insert(part).second) << owner << " collides: " << part;
    // All the ids use the same name, so a difference can come only from the owner part surviving
    // the cut to 64 characters.
    EXPECT_TRUE(ids.insert(vd::sessionId(owner, "disc")).second) << owner;
  }
  // Names that differ only in '/', '-', '_' or after the cut share a directory.
  EXPECT_EQ(vd::sessionId("u", "a-b"), vd::sessionId("u", "a/b"));
  EXPECT_EQ(vd::sessionId("u", "a_b"), vd::sessionId("u", "a-b"));
  // The two names differ in their 71st character, but after "u-" there is room for 62, so the
  // difference is lost.
  EXPECT_EQ(vd::sessionId("u", std::string(70, 'n') + "1"), vd::sessionId("u", std::string(70, 'n') + "2"));
}

// A negative count is worth 0 KB, and a single byte over a full kilobyte costs another one: 1025
// bytes give 2.
TEST(KilobyteTest, EachChunkRoundsUp) {
  std::pair<long long, long long> cases[] = {{-3, 0}, {0, 0}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {2048, 2}};
  for (auto [bytes, kb] : cases) EXPECT_EQ(vd::kilobytesOf(bytes), kb) << bytes;
}

class StoreTest : public SpoolTest {};

// The directory without a '-' and the image file must not count, neither as sessions nor in
// kilobytes. That leaves 10 + 5 = 15 KB in two sessions. The reserve is kept in blocks of the file
// system, here 1 KB each, so 3 MB become 3072.
TEST_F(StoreTest, ConstructionCountsStoredSessionsOnly) {
  makeStoredSession("a-one", 10, 100);
  makeStoredSession("a-two", 5, 100);
  ::mkdir((spool + "/notASession").c_str(), 0700);
  writeFile(spool + "/cdimage0.iso", "xx");
  cfg.reservedMBytes = 3;
  auto store = makeStore();
  EXPECT_EQ(store->sessionsTotal(), 2);
  EXPECT_EQ(store->sizeInKBytes(), 15);
  EXPECT_EQ(store->maxSizeInKBytes(), 4000 * 1024);
  EXPECT_EQ(store->reservedBlocks(), 3 * 1048576 / 1024);
}

// The start-up takes the spool's accounting from the files on disk and
// corrects info files that disagree, keeping each directory's place in the
// eviction order.
TEST_F(StoreTest, ConstructionCountsWhatIsOnDisk) {
  // Sizes are rounded up per file before they are added: 20 MB plus a file of one byte is 20480 +
  // 1 = 20481 KB, and 10240 KB plus 1025 bytes is 10242. In the second case the recorded files=7
  // is kept although two files are on disk, while size and tracks are corrected. The leftover
  // upload adds nothing to the total.
  struct Case {
    const char* what;
    std::string info;
    std::vector<std::pair<std::string, long long>> files;  // path, bytes
    std::string repaired;                                  // "" = left as it was
    long long kbytes;
  } cases[] = {
      {"closed on a full disk", "", {{"track001/a", 20 * 1024 * 1024}, {"track001/b/c", 1}},
       "sizeInKBytes=20481\nfiles=2\ntracks=1\n", 20481},
      {"killed after a reopen", "sizeInKBytes=3075\nfiles=7\ntracks=1\n",
       {{"track001/a", 10240 * 1024}, {"track002.iso", 1025}, {"VIDivovad.upload", 5000}},
       "sizeInKBytes=10242\nfiles=7\ntracks=2\n", 10242},
      {"in agreement", "sizeInKBytes=3\nfiles=1\ntracks=1\n", {{"track001/a", 2049}}, "", 3},
      {"nothing written", "", {}, "", 0},
  };
  for (const Case& c : cases) {
    vd::removeTree(spool);
    ::mkdir(spool.c_str(), 0700);
    std::string dir = spool + "/u-disc";
    ::mkdir(dir.c_str(), 0700);
    writeFile(dir + "/VIDivovad.info", c.info);
    for (const auto& [rel, bytes] : c.files) {
      vd::makeDirectories(vd::parentPath(dir + "/" + rel));
      vd::FileDescriptor fd(::open((dir + "/" + rel).c_str(), O_WRONLY | O_CREAT, 0600));
      // Growing the file with ftruncate gives it a length without writing data, so the expected
      // sums hold only if the store counts file lengths and not occupied blocks.
      ASSERT_EQ(::ftruncate(fd.get(), bytes), 0);
    }
    writeFile(dir + "/VIDivovad.info.new", "sizeInKB");  // a half-written info file
    // This has to come after the last file is created, because adding an entry to a directory
    // changes its modification time.
    vd::setFileTimes(dir, 4711);
    auto store = makeStore();
    EXPECT_EQ(store->sizeInKBytes(), c.kbytes) << c.what;
    // An info file that already agrees must stay byte for byte, and so must the empty one of a
    // session with nothing in it.
    EXPECT_EQ(readFile(dir + "/VIDivovad.info"), c.repaired.empty() ? c.info : c.repaired) << c.what;
    EXPECT_FALSE(exists("u-disc/VIDivovad.upload")) << c.what;
    EXPECT_FALSE(exists("u-disc/VIDivovad.info.new")) << c.what;
    struct stat st;
    ::stat(dir.c_str(), &st);
    // The start-up has rewritten or deleted files in the directory by now, which would make it
    // look freshly used. Without putting the old time back, a repaired session would move to the
    // end of the eviction order.
    EXPECT_EQ(st.st_mtime, 4711) << c.what;
    // Removing the session takes back exactly what was counted.
    store->removeSession("u-disc");
    EXPECT_EQ(store->sizeInKBytes(), 0) << c.what;
  }
}

// Uploads are private: the spool and the session directories that belong
// to the daemon's user keep no permission for other users.
TEST_F(StoreTest, SpoolAndSessionDirectoriesAreTheDaemonsAlone) {
  // With the daemon's own group, the group keeps reading and searching but loses writing, and
  // others lose everything: 0777 becomes 0750. The set-group-ID bit survives, as 02775 becoming
  // 02750 shows. With a foreign group the group bits go as well. Rights are taken away but not
  // added, so 0700 stays 0700.
  struct Case {
    bool ownGroup;
    mode_t before, after;
  } cases[] = {{true, 0755, 0750},   {true, 0777, 0750},  {true, 0750, 0750},  {true, 0700, 0700},
               {true, 02775, 02750}, {true, 0701, 0700},  {false, 0755, 0700}, {false, 0750, 0700}};
  for (const Case& c : cases) {
    // Another group can only be given by root.
    if (!c.ownGroup && ::geteuid() != 0) continue;
    makeStoredSession("u-old", 1, 100);
    const gid_t group = c.ownGroup ? ::getegid() : ::getegid() + 4242;
    // An owner of -1 tells chown to leave the user alone and change just the group.
    ASSERT_EQ(::chown(spool.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chown((spool + "/u-old").c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(spool.c_str(), c.before), 0);
    ASSERT_EQ(::chmod((spool + "/u-old").c_str(), c.before), 0);
    // Building the store is the step that tightens the modes, on the spool itself and on the
    // sessions already in it.
    auto store = makeStore();
    struct stat st;
    ::stat(spool.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    ::stat((spool + "/u-old").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
  }
  // New session directories, whatever the umask.
  mode_t old = ::umask(0);
  auto store = makeStore();
  FakeClient client(1);
  auto session = store->createSession(client, "u", "new", true);
  ByteStream in("x");
  // The path has two levels of its own, so this one call makes track001, d and e. With the umask
  // at 0 nothing is masked away, and the 0700 checked below has to come from the store's own
  // calls.
  session->putFile(in.reader(), "d/e/f", 1, 0644, 0);
  ::umask(old);
  for (const char* rel : {"u-new", "u-new/track001", "u-new/track001/d", "u-new/track001/d/e"}) {
    struct stat st;
    ::stat((spool + "/" + rel).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
  }
}

// The failing statfs is fatal here, during construction. Once a store exists, the same failure is
// tolerated, as UnqueryableFileSystemKeepsTheSizeRule shows.
TEST_F(StoreTest, MissingSpoolFailsConstruction) {
  setText("spoolDir", root + "/missing");
  disk->statfsFails = true;
  EXPECT_EQ(errorOf([&] { makeStore(); }), "spoolDir does not exist");
}

TEST_F(StoreTest, WriteAccountsEveryChunkRoundedUp) {
  auto store = makeStore();
  vd::FileDescriptor fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT, 0600));
  std::string data(2048, 'd');
  store->write(data.data(), 1, fd.get());
  EXPECT_EQ(store->sizeInKBytes(), 1);
  // 1025 bytes cost 2 KB, so the total goes from 1 to 3. Charging the 1026 bytes together would
  // give 2, but rounding is done per call.
  store->write(data.data(), 1025, fd.get());
  EXPECT_EQ(store->sizeInKBytes(), 3);
  store->write(data.data(), 0, fd.get());
  EXPECT_EQ(store->sizeInKBytes(), 3);
  EXPECT_EQ(readFile(root + "/out").size(), 1026u);
}

// A write of no bytes adds nothing to the total, yet it still runs the space check. The 2048 KB
// stored break the limit of 1024, so the old session goes.
TEST_F(StoreTest, ZeroByteWriteStillChecksSpace) {
  makeStoredSession("old-s", 2048, 100);
  cfg.maxMBytesInSpoolDir = 1;  // 1024 KB, broken by the stored 2048 KB
  auto store = makeStore();
  vd::FileDescriptor fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT, 0600));
  store->write("", 0, fd.get());
  EXPECT_FALSE(exists("old-s"));
  EXPECT_EQ(store->sizeInKBytes(), 0);
  EXPECT_EQ(store->sessionsTotal(), 0);
}

// The chunk is charged before it is written, and a failed write does not give the charge back.
TEST_F(StoreTest, WriteErrorsAreNamed) {
  auto store = makeStore();
  EXPECT_EQ(errorOf([&] { store->write("x", 1, -1); }), "bad file descriptor");
  // The chunk stays counted.
  EXPECT_EQ(store->sizeInKBytes(), 1);
}

// The sessions are created out of time order, so evicting by creation order would fail the test.
// 1800 + 300 = 2100 KB breaks the limit, and dropping one session of 600 gives 1500. The second
// chunk brings 1800, which fits, and the third 2100 again, which costs the next oldest. Eviction
// stops as soon as the limit is kept.
TEST_F(StoreTest, EvictsOldestInactiveSessionFirst) {
  makeStoredSession("u-middle", 600, 2000);
  makeStoredSession("u-oldest", 600, 1000);
  makeStoredSession("u-newest", 600, 3000);
  cfg.maxMBytesInSpoolDir = 2;  // 2048 KB; 1800 stored
  auto store = makeStore();
  vd::FileDescriptor fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT, 0600));
  std::string chunk(300 * 1024, 'c');
  store->write(chunk.data(), chunk.size(), fd.get());  // 2100 > 2048
  EXPECT_FALSE(exists("u-oldest"));
  EXPECT_TRUE(exists("u-middle"));
  EXPECT_TRUE(exists("u-newest"));
  EXPECT_EQ(store->sizeInKBytes(), 1500);
  store->write(chunk.data(), chunk.size(), fd.get());  // 1800 <= 2048
  EXPECT_TRUE(exists("u-middle"));
  store->write(chunk.data(), chunk.size(), fd.get());  // 2100
  EXPECT_FALSE(exists("u-middle"));
  EXPECT_TRUE(exists("u-newest"));
  EXPECT_EQ(store->sessionsTotal(), 1);
}

TEST_F(StoreTest, EqualTimesEvictTheFirstInDirectoryOrder) {
  for (const char* id : {"u-a", "u-b", "u-c", "u-d"}) makeStoredSession(id, 600, 5000);
  std::string first;
  // The order of readdir is up to the file system, so the test asks for it instead of assuming
  // that "u-a" comes first.
  DIR* d = ::opendir(spool.c_str());
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") {
      first = n;
      break;
    }
  }
  ::closedir(d);
  cfg.maxMBytesInSpoolDir = 2;  // 2400 stored > 2048
  auto store = makeStore();
  // freeSpace() is called directly here, so the test takes the store's lock itself. One eviction
  // brings 2400 KB down to 1800, which is why three sessions remain.
  std::lock_guard<std::mutex> g(store->lock());
  store->freeSpace();
  EXPECT_FALSE(exists(first));
  EXPECT_EQ(store->sessionsTotal(), 3);
}

TEST_F(StoreTest, OpenSessionsAreNeverEvicted) {
  cfg.maxMBytesInSpoolDir = 1;
  auto store = makeStore();
  FakeClient client(1);
  auto session = store->createSession(client, "u", "open", true);
  std::string big(1100 * 1024, 'b');
  vd::FileDescriptor fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT, 0600));
  // The 1100 KB exceed the limit of 1024, and the open session is the only one there is, so there
  // is nothing to evict and the write has to fail.
  EXPECT_EQ(errorOf([&] { store->write(big.data(), big.size(), fd.get()); }), "out of disk space");
  EXPECT_EQ(store->sizeInKBytes(), 1100);  // the chunk stays counted
  EXPECT_TRUE(exists("u-open"));
}

TEST_F(StoreTest, FreeBlocksBelowTheReserveEvict) {
  makeStoredSession("u-old", 40, 100);
  cfg.reservedMBytes = 1;  // 1024 blocks of 1 KB
  // The stored session uses 40 KB of this capacity, which leaves 1034 blocks free, ten above the
  // reserve. The output file lies outside the spool and does not change that figure.
  disk->capacity = 40 * 1024 + 1024 * 1024 + 10 * 1024;  // free: 1034 blocks
  auto store = makeStore();
  vd::FileDescriptor fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT, 0600));
  store->write("x", 1, fd.get());
  EXPECT_TRUE(exists("u-old"));
  disk->capacity = 40 * 1024 + 1024 * 1024;  // free: 1024 = reserve, not above it
  // Free blocks must be strictly more than the reserve. Exactly 1024 already counts as too few and
  // evicts.
  store->write("x", 1, fd.get());
  EXPECT_FALSE(exists("u-old"));
}

TEST_F(StoreTest, FullDiskEvictsAndRetriesTheWrite) {
  // The limits look kept, but other data filled the disk: ENOSPC.
  makeStoredSession("u-old", 64, 100);
  // 164 KB of capacity with 64 KB used leaves 100 for a chunk of 120, so the first attempt runs
  // out. Evicting the session frees enough for the rest.
  disk->capacity = 64 * 1024 + 100 * 1024;
  auto store = makeStore();
  std::string data(120 * 1024, 'w');
  std::string out = spool + "/upload.bin";
  vd::FileDescriptor fd(::open(out.c_str(), O_WRONLY | O_CREAT, 0600));
  store->write(data.data(), data.size(), fd.get());
  EXPECT_GT(disk->enospcCount.load(), 0);
  EXPECT_FALSE(exists("u-old"));
  // Comparing the whole content shows that the retry goes on where the short write stopped, with
  // no bytes repeated or lost.
  EXPECT_EQ(readFile(out), data);
}

TEST_F(StoreTest, FullDiskWithNothingToEvictFailsInsteadOfSpinning) {
  disk->capacity = 10 * 1024;
  auto store = makeStore();
  std::string data(20 * 1024, 'w');
  vd::FileDescriptor fd(::open((spool + "/upload.bin").c_str(), O_WRONLY | O_CREAT, 0600));
  // There are no stored sessions, so a retry could gain nothing. The first 10 KB reach the file
  // before the error, and it keeps them.
  EXPECT_EQ(errorOf([&] { store->write(data.data(), data.size(), fd.get()); }), "out of disk space");
  EXPECT_EQ(readFile(spool + "/upload.bin").size(), 10u * 1024);  // written so far stays
}

TEST_F(StoreTest, UnqueryableFileSystemKeepsTheSizeRule) {
  auto store = makeStore();
  // This is set after construction, which would otherwise fail. Without an answer about free
  // blocks, the write goes by the size limit alone.
  disk->statfsFails = true;
  vd::FileDescriptor fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT, 0600));
  store->write("abc", 3, fd.get());
  EXPECT_EQ(readFile(root + "/out"), "abc");
}

TEST_F(StoreTest, RemovalNeverFollowsLinks) {
  std::string outside = root + "/outside";
  ::mkdir(outside.c_str(), 0700);
  writeFile(outside + "/keep.txt", "keep");
  makeStoredSession("u-links", 1, 100);
  std::string track = spool + "/u-links/track001";
  ::mkdir(track.c_str(), 0700);
  // One link points to a directory and one to a file, since a recursive removal could go wrong
  // with either. Just the links themselves may disappear.
  ASSERT_EQ(::symlink(outside.c_str(), (track + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (track + "/filelink").c_str()), 0);
  auto store = makeStore();
  store->removeSession("u-links");
  EXPECT_FALSE(exists("u-links"));
  EXPECT_EQ(readFile(outside + "/keep.txt"), "keep");
  EXPECT_EQ(store->sessionsTotal(), 0);
}

TEST_F(StoreTest, CreateSessionFreshAndReopen) {
  makeStoredSession("u-disc", 7, 100);
  auto store = makeStore();
  FakeClient client(4);
  {
    // The last argument chooses between keeping what is stored (false) and starting empty (true).
    // The inner block closes this session before the same id is opened again, because a second
    // open of an active id is refused.
    auto s = store->createSession(client, "u", "disc", false);
    EXPECT_EQ(store->sessionsTotal(), 1);
    EXPECT_TRUE(exists("u-disc/track001.iso"));
    EXPECT_EQ(s->sizeInKBytes(), 7);
    struct stat st;
    ::stat((spool + "/u-disc").c_str(), &st);
    EXPECT_EQ(st.st_mtime, disk->clock);  // refreshed for the eviction order
    EXPECT_EQ(store->openSessions(), 1);
  }
  EXPECT_EQ(store->openSessions(), 0);
  EXPECT_EQ(store->sessionQueue().rank(4), vd::Queue::kNotQueued);
  auto s = store->createSession(client, "u", "disc", true);
  EXPECT_FALSE(exists("u-disc/track001.iso"));
  EXPECT_EQ(s->sizeInKBytes(), 0);
  EXPECT_EQ(store->sessionsTotal(), 1);  // removed and counted anew
  // The 7 KB of the old content are given back when the directory is emptied, so a restarted
  // upload is not charged twice.
  EXPECT_EQ(store->sizeInKBytes(), 0);
}

TEST_F(StoreTest, CreateSessionFailuresLeaveTheQueue) {
  auto store = makeStore();
  FakeClient a(1), b(2);
  auto s = store->createSession(a, "u", "disc", true);
  EXPECT_EQ(errorOf([&] { store->createSession(b, "u", "disc", true); }), "The session ID is already active.");
  // A refused client must leave the queue on every failure path. An entry left behind would hold a
  // place that nobody gives up.
  EXPECT_EQ(store->sessionQueue().rank(2), vd::Queue::kNotQueued);
  // A plain file under the session's name keeps the directory from being made, which is a failure
  // after the check for an active id.
  writeFile(spool + "/u-file", "x");
  EXPECT_EQ(errorOf([&] { store->createSession(b, "u", "file", false); }), "Cannot get session directory.");
  EXPECT_EQ(store->sessionQueue().rank(2), vd::Queue::kNotQueued);
  EXPECT_EQ(errorOf([&] { store->removeSession("u-disc"); }), "Cannot remove an active session.");
  EXPECT_EQ(store->sessionQueue().rank(1), 0);  // the slot owner stays queued
}

TEST_F(StoreTest, ThirdClientWaitsForASlotWithRankHints) {
  setInt("maxOpenSessions", 2);
  auto store = makeStore();
  FakeClient a(1), b(2), c(3);
  auto sa = store->createSession(a, "u", "a", true);
  auto sb = store->createSession(b, "u", "b", true);
  std::unique_ptr<vd::Session> sc;
  // createSession() blocks until a slot is free, so the third client needs its own thread.
  std::thread waiter([&] { sc = store->createSession(c, "u", "c", true); });
  // Waits up to a second for the client to join the queue. The pause after it gives a call that
  // wrongly does not wait the time to return.
  for (int i = 0; i < 500 && store->sessionQueue().rank(3) == vd::Queue::kNotQueued; ++i) ::usleep(2000);
  ::usleep(50000);
  EXPECT_EQ(sc, nullptr);
  sa.reset();  // closing frees the slot
  waiter.join();
  ASSERT_NE(sc, nullptr);
  // The two slot holders take ranks 0 and 1 of the queue, and the hint counts from the first place
  // behind them. The exact comparison also shows that the hint is not repeated while the rank
  // stays the same.
  EXPECT_EQ(c.messages(), std::vector<std::string>{"HINT rank 1"});
  EXPECT_EQ(store->openSessions(), 2);
}

TEST_F(StoreTest, CancelledSlotWaitLeavesTheQueue) {
  setInt("maxOpenSessions", 1);
  auto store = makeStore();
  FakeClient a(1), b(2);
  auto sa = store->createSession(a, "u", "a", true);
  // This is set before the call, which runs on the test's own thread and would otherwise wait
  // forever for the slot held by the first client.
  b.cancel = true;
  EXPECT_EQ(errorOf([&] { store->createSession(b, "u", "b", true); }), "Waiting for session cancelled.");
  EXPECT_EQ(store->sessionQueue().rank(2), vd::Queue::kNotQueued);
  EXPECT_EQ(store->sessionQueue().size(), 1);
}

TEST_F(StoreTest, UploadsPauseWhileABurnBufferIsNotFull) {
  cfg.writerCount = 1;
  vd::WriterStatus& w = vd::writerStatus(0);
  w.activity = vd::kWriting;
  w.fifoLevel = 40;
  // The hook runs inside the store's wait and fills the buffer at the third sleep. Three sleeps
  // therefore prove that the level is looked at again after each one and that waiting ends once it
  // is 100.
  disk->onSleep = [&] {
    if (disk->sleeps.load() == 3) w.fifoLevel = 100;
  };
  auto store = makeStore();
  vd::FileDescriptor fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT, 0600));
  store->write("abc", 3, fd.get());
  EXPECT_EQ(disk->sleeps.load(), 3);
  // The status reached through this reference lives outside the fixture, so it is also left idle
  // and full for whatever runs next.
  w.activity = vd::kFree;
  w.fifoLevel = 100;
  store->write("d", 1, fd.get());
  EXPECT_EQ(disk->sleeps.load(), 3);
  EXPECT_EQ(readFile(root + "/out"), "abcd");
}

TEST_F(StoreTest, ImageFilesOnTheSpoolShrinkTheLimitAndTheReserve) {
  cfg.imageOnTheFly = false;
  cfg.writerCount = 2;
  cfg.maxMBytesPerSession = 1;  // 1024 blocks of 1 KB
  cfg.writers[0].imageFile = spool + "/cdimage0.iso";
  cfg.writers[1].imageFile = spool + "/cdimage1.iso";
  auto store = makeStore();
  EXPECT_TRUE(store->imageOnSpoolDevice(0));
  EXPECT_TRUE(store->imageOnSpoolDevice(1));
  // Each of the two images may grow to 1 MB, so 2048 KB are taken off the limit for sessions, and
  // the same amount is held back in free blocks.
  EXPECT_EQ(store->maxSizeInKBytes(), 4000 * 1024 - 2 * 1024);
  EXPECT_EQ(store->imageReserveBlocks(), 2048);
  // An image that exists already occupies disk space, so its part is no longer reserved. 100 KB
  // and one byte fill 101 blocks. The file is written after construction, so the reserve has to be
  // worked out at the time of the call.
  writeFile(spool + "/cdimage0.iso", std::string(100 * 1024 + 1, 'i'));
  EXPECT_EQ(store->imageReserveBlocks(), 2048 - 101);
  EXPECT_EQ(store->sessionsTotal(), 0);
}

TEST_F(StoreTest, ListSessionsAndInfo) {
  makeStoredSession("bob-one", 3, 100);
  makeStoredSession("bob-two", 4, 100);
  makeStoredSession("bobby-x", 4, 100);
  makeStoredSession("alice-one", 4, 100);
  auto store = makeStore();
  auto names = store->listSessions("bob", 100);
  // Sorted because the order of the listing is not part of what is checked. "bobby-x" must not
  // match the owner "bob", although it begins with the same letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // The second argument caps the number of names.
  EXPECT_EQ(store->listSessions("bob", 1).size(), 1u);
  vd::SessionCounters info = store->getSessionInfo("bob", "two");
  EXPECT_EQ(info.files, 1);
  EXPECT_EQ(info.tracks, 1);
  EXPECT_EQ(info.sizeInKBytes, 4);
  // Asking for a session that does not exist is no error and gives zero counters.
  info = store->getSessionInfo("bob", "none");
  EXPECT_EQ(info.files + info.tracks + info.sizeInKBytes, 0);
}

}  // namespace
}  // namespace vdtest
