// Names inside a session's disc tree: "." and empty components are refused
// by every operation that takes a name, before anything in the tree is
// touched, so that no name can stand for the data track or a folder above
// the file it seems to name.
#include <sys/stat.h>

#include "SpoolFixture.h"
#include "runtime/Text.h"
#include "TestSupport.h"

namespace vdtest {
namespace {

using vdtest::errorOf;

TEST(DiscPathRule, Table) {
  struct Case {
    const char* path;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"a", nullptr},
      {"dir/sub/file.txt", nullptr},
      {"/leading/slash", nullptr},  // joined to the track as before
      {"..x/.y/x.", nullptr},
      {".hidden", nullptr},
      {"", "file name contains /../"},
      {"..", "file name contains /../"},
      {"a/../b", "file name contains /../"},
      {".", "file name contains /./"},
      {"./a", "file name contains /./"},
      {"a/.", "file name contains /./"},
      {"a/./b", "file name contains /./"},
      {"/.", "file name contains /./"},
      {"a//b", "file name contains //"},
      {"//a//b", "file name contains //"},
      {"a/", "file name ends with /"},
      {"a/b//", "file name ends with /"},
      {"/", "file name ends with /"},
      {"///", "file name ends with /"},
  };
  for (const Case& c : cases) {
    const char* got = vd::discPathRefusal(c.path);
    EXPECT_EQ(std::string(got ? got : "(accepted)"), std::string(c.refusal ? c.refusal : "(accepted)"))
        << c.path;
  }
}

class DiscNamesTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    store = makeStore();
    session = store->createSession(client, "u", "disc", true);
  }
  void TearDown() override {
    session.reset();
    store.reset();
    SpoolTest::TearDown();
  }
  std::string track() { return spool + "/u-disc/track001"; }

  FakeClient client{5};
  std::unique_ptr<vd::Store> store;
  std::unique_ptr<vd::Session> session;
};

// A track with a file and a folder; every operation with a bad name is
// refused with the rule's text and leaves the track, its files and the
// counters as they were (the stream variants still take their bytes).
TEST_F(DiscNamesTest, EveryOperationRefusesBadNamesAndKeepsTheTrack) {
  vd::Session& s = *session;
  s.putFileStart("keep/file.txt");
  s.putFileContinue("kept", 4);
  s.putFileEnd(0644, 1000000);
  s.mkdir("folder", 1000000);
  const std::string payload(3000, 'p');
  struct Op {
    const char* what;
    std::function<void(const std::string&)> run;
  } ops[] = {
      {"putFileStart", [&](const std::string& p) { s.putFileStart(p); }},
      {"putFile",
       [&](const std::string& p) {
         ByteStream in(payload + "NEXT");
         try {
           s.putFile(in.reader(), p, static_cast<long long>(payload.size()), 0644, 0);
         } catch (...) {
           EXPECT_EQ(in.rest(), "NEXT") << p;
           throw;
         }
       }},
      {"putDummy", [&](const std::string& p) { s.putDummy("///... 100 x *", p, 100, 0644, 0); }},
      {"mkdir", [&](const std::string& p) { s.mkdir(p, 0); }},
      {"remove", [&](const std::string& p) { s.remove(p); }},
      {"linkFile", [&](const std::string& p) { s.linkFile("/etc/hostname", p); }},
  };
  const char* names[] = {".", "./", "keep/.", "keep/./file.txt", "keep//file.txt", "keep/", "/", "folder//"};
  for (const Op& op : ops) {
    for (const char* name : names) {
      const std::string expected = vd::discPathRefusal(name);
      EXPECT_EQ(errorOf([&] { op.run(name); }), expected) << op.what << " " << name;
      EXPECT_EQ(readFile(track() + "/keep/file.txt"), "kept") << op.what << " " << name;
      struct stat st;
      EXPECT_EQ(::lstat((track() + "/folder").c_str(), &st), 0) << op.what << " " << name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << op.what << " " << name;
      EXPECT_EQ(s.files(), 1) << op.what << " " << name;
      EXPECT_EQ(s.links(), 0) << op.what << " " << name;
      EXPECT_FALSE(s.hasOpenFile()) << op.what << " " << name;
    }
  }
  EXPECT_EQ(s.sizeInKBytes(), 1);
  // Good names still work beside the refused ones.
  s.putFileStart("keep/second.txt");
  s.putFileContinue("2", 1);
  s.putFileEnd(0644, 0);
  EXPECT_EQ(readFile(track() + "/keep/second.txt"), "2");
  EXPECT_EQ(s.files(), 2);
}

}  // namespace
}  // namespace vdtest
