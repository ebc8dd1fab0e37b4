/*
 * Checks how a job's settings become a mkisofs command line, and how the image stream and messages
 * are read back. The MkisofsArgs tests start from one complete set of inputs, change a few fields
 * and inspect the argument list, mostly by the value after an option. The placeholder tests build
 * single sectors and check whether they are taken for a file header or for image data. The last
 * test passes message lines to handleMkisofsLine and reads progress and sizes from the
 * WriterStatus it updates.
 */
#include "burn/Mkisofs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "BurnTestSupport.h"
#include "TestSupport.h"

namespace vd {
namespace {

using Args = std::vector<std::string>;

class MkisofsArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected dates are in UTC, so the zone is fixed here and tzset makes the C library take
    // it over.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mkisofsargsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    in.imageRoot = dir;
    in.userName = "alice";
    in.preparerName = "VIDivovad Pro 4.2.1";
    in.mkisofsArgs = "-disable-deep-relocation";
    // Does not exist, so no default files appear in the argument list unless a test names another
    // directory.
    in.defaultFilesDir = dir + "/no-such-dir";
    in.volumeID = "VOL";
    in.now = 1078650333;          // 2004-03-07 09:05:33 UTC
    in.jobStartTime = 1078650333;
    // Together with the next lines this describes a burn job that first writes its image to a
    // file, the case in which -o is expected.
    in.writerHeld = true;
    in.mediumType = "CD-R";
    in.imageOnTheFly = false;
    in.imageFile = "/spool/cdimage0.iso";
    in.device = "1,0,0";
  }
  void TearDown() override {
    vdtest::removeTree(dir);
  }
  void makeFile(const std::string& name, off_t size) {
    std::string path = dir + "/" + name;
    // truncate works on existing files only, so an empty one is created first. Growing it leaves a
    // hole, so even the 20 MB disk image takes hardly any space.
    std::ofstream(path).close();
    ASSERT_EQ(truncate(path.c_str(), size), 0);
  }
  static bool contains(const Args& a, const std::string& s) {
    return std::find(a.begin(), a.end(), s) != a.end();
  }
  // The arguments that follow option (empty when absent).
  static std::string after(const Args& a, const std::string& option) {
    auto it = std::find(a.begin(), a.end(), option);
    // The end test must come first, since it + 1 is not valid on the end iterator. An option that
    // is last in the list also gives an empty string.
    return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
  }

  std::string dir;
  MkisofsInputs in;
};

TEST_F(MkisofsArgs, TypicalCdrImageFileInOrder) {
  in.joliet = true;
  in.rockRidge = true;
  MkisofsCommand cmd = buildMkisofsArgs(in);
  Args expected = {"-disable-deep-relocation", "-joliet", "-follow-links",
                   "-full-iso9660-filenames", "-rational-rock", "-verbose", "-gui",
                   "-o", "/spool/cdimage0.iso", "-volid", "VOL",
                   "-p", "VIDivovad Pro 4.2.1",
                   "-P", "20040307 09:05:33, User: alice, Org: unknown", "."};
  // The whole list is compared, so a change in order fails as well; the source directory "." has
  // to come last.
  EXPECT_EQ(cmd.args, expected);
  EXPECT_FALSE(cmd.separateStderr);  // image into the file, messages merged
}

TEST_F(MkisofsArgs, BootImageEmulationBySize) {
  // The two floppy sizes need no option, 2048 bytes mean no emulation, and 20 MB means a hard
  // disk. The size -1 marks an image that is not created, which is treated like the small one.
  struct Case {
    const char* name;
    off_t size;
    Args emulation;
  } cases[] = {{"floppy.img", 1474560, {}},
               {"floppy12.img", 1228800, {}},
               {"small.img", 2048, {"-no-emul-boot"}},
               {"disk.img", 20 * 1024 * 1024, {"-hard-disk-boot"}},
               {"missing.img", -1, {"-no-emul-boot"}}};
  for (const Case& c : cases) {
    if (c.size >= 0) makeFile(c.name, c.size);
    in.bootImage = c.name;
    Args a = buildMkisofsArgs(in).args;
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[1], "-eltorito-boot") << c.name;
    EXPECT_EQ(a[2], c.name);
    Args got(a.begin() + 3, a.begin() + 3 + static_cast<long>(c.emulation.size()));
    EXPECT_EQ(got, c.emulation) << c.name;
    // The next regular option follows directly, so no further emulation option was put in between.
    EXPECT_EQ(a[3 + c.emulation.size()], "-follow-links") << c.name;
  }
}

TEST_F(MkisofsArgs, VolumeIdDefaultReplaceAndCut) {
  in.volumeID = "";
  EXPECT_EQ(buildMkisofsArgs(in).volumeID, "2004-03-07 09:05");
  // With HFS the colon of the default ID becomes an underscore, because HFS uses the colon as its
  // path separator.
  in.HFS = true;
  MkisofsCommand hfs = buildMkisofsArgs(in);
  EXPECT_EQ(hfs.volumeID, "2004-03-07 09_05");
  EXPECT_EQ(after(hfs.args, "-volid"), "2004-03-07 09_05");
  EXPECT_TRUE(contains(hfs.args, "-hfs"));
  in.HFS = false;
  in.volumeID = std::string(40, 'v');
  MkisofsCommand longId = buildMkisofsArgs(in);
  EXPECT_EQ(longId.volumeID, std::string(32, 'v'));
  EXPECT_EQ(after(longId.args, "-volid"), std::string(32, 'v'));
}

TEST_F(MkisofsArgs, PreparerCarriesTheOwnerKeyAndPublisherTheJob) {
  in.writeProtectionKey = "alice";
  EXPECT_EQ(after(buildMkisofsArgs(in).args, "-p"), "Key: alice, VIDivovad Pro 4.2.1");
  // "Key: " and 200 characters exceed the field, so the text is cut to 128 and the program name
  // after the key is lost.
  in.writeProtectionKey = std::string(200, 'k');
  EXPECT_EQ(after(buildMkisofsArgs(in).args, "-p").size(), 128u);
  in.organization = "ACME";
  in.jobStartTime = 0;  // no job: the current time
  in.now = 1078650333 + 3600;
  EXPECT_EQ(after(buildMkisofsArgs(in).args, "-P"), "20040307 10:05:33, User: alice, Org: ACME");
}

TEST_F(MkisofsArgs, OnTheFlyWritesToStandardOutput) {
  in.imageOnTheFly = true;
  MkisofsCommand cmd = buildMkisofsArgs(in);
  EXPECT_FALSE(contains(cmd.args, "-o"));
  // Standard output now carries the image, and messages mixed into it would damage the data.
  EXPECT_TRUE(cmd.separateStderr);
}

TEST_F(MkisofsArgs, MultisessionImport) {
  // Zero is a valid start for the last session, so it is the next start that decides whether there
  // is something to continue.
  in.lastSessionStart = 0;
  in.nextSessionStart = 11702;
  Args a = buildMkisofsArgs(in).args;
  EXPECT_EQ(after(a, "-C"), "0,11702");
  EXPECT_EQ(after(a, "-M"), "1,0,0");
  EXPECT_EQ(a.back(), ".");

  for (int variant = 0; variant < 2; ++variant) {
    // One flag is set per round on a copy, so the two are tested apart. The new session still
    // needs its position from -C, but without -M the old contents are not merged in.
    MkisofsInputs hidden = in;
    (variant ? hidden.blankTOC : hidden.hideContents) = true;
    Args h = buildMkisofsArgs(hidden).args;
    EXPECT_EQ(after(h, "-C"), "0,11702");
    EXPECT_FALSE(contains(h, "-M"));
  }
  MkisofsInputs fresh = in;
  fresh.nextSessionStart = 0;
  EXPECT_FALSE(contains(buildMkisofsArgs(fresh).args, "-C"));
}

TEST_F(MkisofsArgs, DvdAndClientImagesGetNoWriterOptions) {
  in.lastSessionStart = 0;
  in.nextSessionStart = 11702;
  // The session values stay set, so their absence from the arguments is due to the medium alone.
  in.mediumType = "DVD+RW";
  MkisofsCommand dvd = buildMkisofsArgs(in);
  for (const char* option : {"-o", "-C", "-M"}) EXPECT_FALSE(contains(dvd.args, option)) << option;
  EXPECT_FALSE(dvd.separateStderr);  // growisofs: all messages in one pipe

  in.mediumType = "CD-RW";
  in.writerHeld = false;  // createImage: no writer
  MkisofsCommand client = buildMkisofsArgs(in);
  for (const char* option : {"-o", "-C", "-M"})
    EXPECT_FALSE(contains(client.args, option)) << option;
  EXPECT_TRUE(client.separateStderr);
}

TEST_F(MkisofsArgs, DefaultFilesDirectoryWhenItExists) {
  EXPECT_EQ(buildMkisofsArgs(in).args.back(), ".");
  EXPECT_FALSE(contains(buildMkisofsArgs(in).args, dir + "/no-such-dir"));
  ASSERT_EQ(mkdir((dir + "/defaults").c_str(), 0700), 0);
  // The trailing slashes are dropped, and the directory goes in just before ".".
  in.defaultFilesDir = dir + "/defaults//";
  Args a = buildMkisofsArgs(in).args;
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], dir + "/defaults");
  EXPECT_EQ(a.back(), ".");
}

TEST(PlaceholderHeader, RecognisedForm) {
  unsigned char sector[2048];
  memset(sector, 0, sizeof sector);
  const char header[] = "///... 5000 dir%2Fname.txt *";
  // One byte less than the array, so the terminating zero is not copied; the rest of the sector is
  // zero anyway.
  memcpy(sector, header, sizeof header - 1);
  long long size = 0;
  auto text = placeholderHeader(sector, sizeof sector, &size);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "5000 dir%2Fname.txt");
  EXPECT_EQ(size, 5000);
  // 5000 bytes take three sectors of 2048, and the header occupies the first: 4999 / 2048 = 2
  // remain. Subtracting one keeps an exact multiple from counting a sector too many.
  EXPECT_EQ((size - 1) / 2048, 2);  // the two sectors after it are skipped
}

TEST(PlaceholderHeader, DeviationsAreImageData) {
  const char* cases[] = {
      "///... 0 name *",        // size 0
      "///... 5000 name",       // no star
      "///... 5000 name  *",    // two blanks
      "///... 5000 na me *",    // blank in the name
      "///... 5000  *",         // no name
      "///...5000 name *",      // no blank after the marker
      "///... x5000 name *",    // no digits
      "//... 5000 name *",      // short marker
      "///... 5000 name*",      // no blank before the star
  };
  // Each text breaks the form in one place. Real image data may begin in a similar way, so a near
  // match must not be replaced by a file.
  for (const char* c : cases) {
    unsigned char sector[2048];
    memset(sector, 0, sizeof sector);
    memcpy(sector, c, strlen(c));
    long long size = 0;
    EXPECT_FALSE(placeholderHeader(sector, sizeof sector, &size).has_value()) << c;
  }
  // a header that runs to the very end of the sector without its star
  unsigned char full[2048];
  // There is no zero byte to stop at here, so the search for the star has to end at the given
  // length.
  memset(full, 'a', sizeof full);
  memcpy(full, "///... 12 ", 10);
  long long size = 0;
  EXPECT_FALSE(placeholderHeader(full, sizeof full, &size).has_value());
}

TEST(MkisofsLines, ProgressSizeAndExtents) {
  WriterStatus writer;
  test::RecordingChannel channel;
  handleMkisofsLine(" 45.67% done, estimate finish Sun Mar  7 09:05:33 2004", writer, channel);
  // The message keeps the fraction, while the record holds the whole percent, cut and not rounded.
  EXPECT_TRUE(channel.has("HINT", "percentDone 45.670000"));
  EXPECT_EQ(writer.percentDone, 45);
  handleMkisofsLine("23456 extents written (45 MB)", writer, channel);
  // An extent is 2 KB, so 23456 extents make 46912 KB.
  EXPECT_EQ(writer.kilobytesWritten, 46912);
  EXPECT_TRUE(channel.has("HINT", "KByte 46912"));
  handleMkisofsLine("Total extents scheduled to be written = 24770", writer, channel);
  EXPECT_EQ(writer.imageSize, 24770);

  WriterStatus fromFile;
  test::RecordingChannel ch2;
  for (const std::string& line : test::fixtureLines("mk_gui.err"))
    handleMkisofsLine(line.c_str(), fromFile, ch2);
  EXPECT_EQ(fromFile.kilobytesWritten, 24770 * 2);
  EXPECT_EQ(fromFile.percentDone, 98);
  // A new record, so the image size can come only from the lines of this fixture.
  WriterStatus measured;
  for (const std::string& line : test::fixtureLines("mk_printsize.err"))
    handleMkisofsLine(line.c_str(), measured, ch2);
  EXPECT_EQ(measured.imageSize, 24770);
}

}  // namespace
}  // namespace vd
