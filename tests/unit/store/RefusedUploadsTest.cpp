// Uploads the store refuses (a full spool, the session limit) leave
// nothing that a later burn could write: the refused file or track is
// removed and leaves the session's and the spool's counters, the info file
// written at close included; files accepted before stay.
#include <sys/stat.h>

#include "SpoolFixture.h"
#include "TestSupport.h"

namespace vdtest {
namespace {

using vdtest::errorOf;

constexpr size_t kMiB = 1 << 20;

class RefusedUploadsTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    store = makeStore();
  }
  void TearDown() override {
    session.reset();
    store.reset();
    SpoolTest::TearDown();
  }
  vd::Session& open(bool fresh = true) {
    session = store->createSession(client, "u", "disc", fresh);
    return *session;
  }
  std::string dir() { return spool + "/u-disc"; }
  void fillDisk() { disk->capacity = usedBytes(spool); }

  FakeClient client{5};
  std::unique_ptr<vd::Store> store;
  std::unique_ptr<vd::Session> session;
};

TEST_F(RefusedUploadsTest, RefusedFilesAndTracksLeaveNoTraceAndNoCount) {
  const std::string big(kMiB + 1000, 'b');
  struct Case {
    const char* what;
    std::function<void(vd::Session&, ByteStream&)> run;
    const char* error;
    const char* gone;  // the refused entry, below the session directory
  } cases[] = {
      {"putFile on a full disk",
       [&](vd::Session& s, ByteStream& in) {
         fillDisk();
         s.putFile(in.reader(), "refused/a.bin", static_cast<long long>(big.size()), 0644, 0);
       },
       "out of disk space", "track001/refused/a.bin"},
      {"pieces, the disk fills after the first",
       [&](vd::Session& s, ByteStream& in) {
         s.putFileStart("refused/b.bin");
         s.putFileContinue(big.data(), 5000);
         fillDisk();
         s.copyFromStream(in.reader(), static_cast<long long>(big.size()));
       },
       "out of disk space", "track001/refused/b.bin"},
      {"pieces, the session limit",
       [&](vd::Session& s, ByteStream& in) {
         cfg.maxMBytesPerSession = 1;
         s.putFileStart("refused/c.bin");
         s.putFileContinue(big.data(), 5000);
         s.copyFromStream(in.reader(), static_cast<long long>(big.size()));
       },
       "session to big", "track001/refused/c.bin"},
      {"a piece beyond the session limit",
       [&](vd::Session& s, ByteStream&) {
         cfg.maxMBytesPerSession = 1;
         s.putFileStart("refused/d.bin");
         s.putFileContinue(big.data(), 5000);
         s.putFileContinue(big.data(), big.size());
       },
       "session to big", "track001/refused/d.bin"},
      {"a placeholder on a full disk",
       [&](vd::Session& s, ByteStream&) {
         fillDisk();
         s.putDummy("///... 200000 e.iso *", "refused/e.iso", 200000, 0644, 0);
       },
       "out of disk space", "track001/refused/e.iso"},
      {"an image track on a full disk",
       [&](vd::Session& s, ByteStream& in) {
         s.newTrack("iso", true);
         fillDisk();
         s.storeTrack(in.reader(), static_cast<long long>(big.size()));
       },
       "out of disk space", "track002.iso"},
  };
  for (const Case& c : cases) {
    session.reset();
    store.reset();
    vdtest::removeTree(spool);
    ::mkdir(spool.c_str(), 0700);
    cfg.maxMBytesPerSession = 800;
    disk->capacity = 1LL << 40;
    store = makeStore();
    vd::Session& s = open();
    s.putFileStart("kept.txt");
    s.putFileContinue("kept", 4);
    s.putFileEnd(0644, 0);
    ByteStream in(big + "NEXT", 100000);
    EXPECT_EQ(errorOf([&] { c.run(s, in); }), c.error) << c.what;
    // A stream command still takes exactly its bytes.
    if (in.position() > 0) {
      EXPECT_EQ(in.rest(), "NEXT") << c.what;
    }
    // The client's next commands find nothing of the refused upload open.
    EXPECT_FALSE(s.hasOpenFile()) << c.what;
    EXPECT_EQ(errorOf([&] { s.putFileContinue("x", 1); }), "no open file") << c.what;
    s.putFileEnd(0644, 0);
    EXPECT_FALSE(vd::pathExists(dir() + "/" + c.gone)) << c.what;
    EXPECT_FALSE(vd::pathExists(dir() + "/" + vd::Session::kUploadFileName)) << c.what;
    EXPECT_FALSE(vd::pathExists(dir() + "/" + vd::Session::kTrackUploadFileName)) << c.what;
    EXPECT_EQ(readFile(dir() + "/track001/kept.txt"), "kept") << c.what;
    EXPECT_EQ(s.files(), 1) << c.what;
    EXPECT_EQ(s.tracks(), 1) << c.what;
    EXPECT_EQ(s.sizeInKBytes(), 1) << c.what;
    EXPECT_EQ(store->sizeInKBytes(), 1) << c.what;
    // What the burn steps find: the data track only.
    disk->capacity = 1LL << 40;
    EXPECT_EQ(s.rewindTracks(), std::optional<std::string>(dir() + "/track001")) << c.what;
    EXPECT_EQ(s.nextTrack(), std::nullopt) << c.what;
    // The counters kept for a later connection agree.
    session.reset();
    vd::SessionInfo info;
    ASSERT_TRUE(vd::readSessionInfo(dir(), &info)) << c.what;
    EXPECT_EQ(info, (vd::SessionInfo{1, 1, 1})) << c.what;
    EXPECT_EQ(vd::measureSessionDirectory(dir()), (vd::SessionInfo{1, 1, 1})) << c.what;
  }
}

// A refused track gives its number back: the next track takes it, and
// the tracks the burn steps find have no gap.
TEST_F(RefusedUploadsTest, NextTrackTakesTheNumberOfARefusedOne) {
  vd::Session& s = open();
  ByteStream first(std::string(3000, '1'));
  s.newTrack("iso", true);
  s.storeTrack(first.reader(), 3000);
  s.newTrack("iso", true);
  cfg.maxMBytesPerSession = 0;
  ByteStream refused(std::string(3000, '2') + "NEXT");
  EXPECT_EQ(errorOf([&] { s.storeTrack(refused.reader(), 3000); }), "session to big");
  EXPECT_EQ(refused.rest(), "NEXT");
  EXPECT_EQ(errorOf([&] {
              ByteStream more(std::string(10, 'c'));
              s.storeTrack(more.reader(), 10);
            }),
            "cannot store track");
  cfg.maxMBytesPerSession = 800;
  s.newTrack("iso", true);
  ByteStream third(std::string(2000, '3'));
  s.storeTrack(third.reader(), 2000);
  EXPECT_EQ(s.tracks(), 2);
  EXPECT_EQ(s.rewindTracks(), std::optional<std::string>(dir() + "/track001.iso"));
  EXPECT_EQ(s.nextTrack(), std::optional<std::string>(dir() + "/track002.iso"));
  EXPECT_EQ(readFile(dir() + "/track002.iso"), std::string(2000, '3'));
  EXPECT_EQ(s.nextTrack(), std::nullopt);
  EXPECT_EQ(s.sizeInKBytes(), 3 + 2);
  EXPECT_EQ(store->sizeInKBytes(), 3 + 2);
}

}  // namespace
}  // namespace vdtest
