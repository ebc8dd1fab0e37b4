/*
 * Checks the argument list buildMkisofsArgs makes with and without a manifest, and the rule behind
 * imageIsFile. The manifest tests share inputs(), which fixes names, clock and time zone so that
 * whole argument strings can be compared. The last test starts from plain MkisofsInputs and
 * changes a field or two between calls, so each step builds on the values left by the one before.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include "burn/Mkisofs.h"
#include "runtime/Text.h"
#include "TestSupport.h"

namespace vd {
namespace {

using Args = std::vector<std::string>;

MkisofsInputs inputs(const std::string& root) {
  // The publisher argument holds a formatted time, so the zone is pinned: 1078650333 prints as
  // 20040307 09:05:33 in UTC and would shift with the host's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  MkisofsInputs in;
  in.imageRoot = root;
  in.userName = "alice";
  in.preparerName = "VIDivovad Pro 4.2.1";
  in.volumeID = "VOL";
  in.now = in.jobStartTime = 1078650333;
  in.defaultFilesDir = root + "/no-such-dir";
  return in;
}

TEST(MkisofsManifest, GraftsTheManifestIntoTheRootWithRockRidgeNames) {
  vdtest::TempDir dir("vd-mkisofs-manifest");
  const std::string defaults = dir.path("def=ault\\s");
  vdtest::writeFile(dir.path("x"), "");
  MkisofsInputs in = inputs(dir.path("."));
  in.rockRidge = false;  // the manifest names files by their Rock Ridge names
  // mkisofs splits a graft point at '=', so the one in this path must come out as "\=". The name
  // in the image loses the leading dot.
  in.manifestFile = "/spool/s=1/.SHA256SUMS";
  in.defaultFilesDir = dir.path("");
  const Args expected = {"-follow-links", "-full-iso9660-filenames", "-rational-rock", "-verbose", "-gui",
                         "-volid", "VOL", "-p", "VIDivovad Pro 4.2.1", "-P",
                         "20040307 09:05:33, User: alice, Org: unknown", "-graft-points",
                         "SHA256SUMS=/spool/s\\=1/.SHA256SUMS"};
  Args args = buildMkisofsArgs(in).args;
  // At least the default files directory, which exists here, and the closing "." must follow the
  // compared prefix. Stopping here also keeps the iterator arithmetic below within the list.
  ASSERT_GE(args.size(), expected.size() + 2);
  EXPECT_EQ(expected, Args(args.begin(), args.begin() + static_cast<long>(expected.size())));
  EXPECT_EQ(".", args.back());

  // a default files directory is a path spec too: its '=' and '\' escaped
  ASSERT_EQ(0, ::mkdir(defaults.c_str(), 0755));
  in.defaultFilesDir = defaults;
  args = buildMkisofsArgs(in).args;
  EXPECT_EQ(Args({"SHA256SUMS=/spool/s\\=1/.SHA256SUMS",
                  stripTrailingSlashes(dir.path("")) + "/def\\=ault\\\\s", "."}),
            Args(args.end() - 3, args.end()));
}

TEST(MkisofsManifest, WithoutAManifestNothingChanges) {
  vdtest::TempDir dir("vd-mkisofs-manifest");
  MkisofsInputs in = inputs(dir.path(""));
  for (const std::string& a : buildMkisofsArgs(in).args) {
    EXPECT_NE("-graft-points", a);
    EXPECT_NE("-rational-rock", a);
  }
}

TEST(MkisofsManifest, TheImageIsAFileOnlyForACDWithoutOnTheFly) {
  MkisofsInputs in;
  in.writerHeld = true;
  in.mediumType = "CD-R";
  in.imageOnTheFly = false;
  EXPECT_TRUE(imageIsFile(in));
  in.mediumType = "CD-RW";
  EXPECT_TRUE(imageIsFile(in));
  in.imageOnTheFly = true;
  EXPECT_FALSE(imageIsFile(in));
  in.imageOnTheFly = false;
  in.mediumType = "DVD+R";
  EXPECT_FALSE(imageIsFile(in));
  in.mediumType = "CD-R";
  in.writerHeld = false;
  EXPECT_FALSE(imageIsFile(in));
}

}  // namespace
}  // namespace vd
