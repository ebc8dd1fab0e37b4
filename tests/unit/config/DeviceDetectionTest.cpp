#include "config/DeviceDetection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "DetectionTestSupport.h"
#include "config/Config.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

using test::FakeTools;
using test::sample;
using test::set;
using test::thrown;

// ---------------------------------------------------------------- parsers

TEST(ScanbusLine, Parses) {
  // The numbers and texts are compared only when a drive is expected. The description keeps the
  // padding inside the quotes, so 'PHILIPS ' joined with a blank gives two blanks; the model drops
  // blanks and "=", since it becomes part of a registry key.
  struct Case {
    const char* name;
    std::string line;
    bool drive;
    int bus, target, lun;
    std::string vendorProduct, model;
  } cases[] = {
      {"wodim, TAB separated", "\t1,0,0\t100) 'HL-DT-ST' 'DVDRAM GSA-4163B' 'A105' Removable CD-ROM",
       true, 1, 0, 0, "HL-DT-ST DVDRAM GSA-4163B", "HL-DT-STDVDRAMGSA-4163B"},
      {"classic cdrecord, blanks and padding",
       "        0,0,0     0) 'PHILIPS ' 'CDRW48A         ' 'P1.3' Removable CD-ROM", true, 0, 0, 0,
       "PHILIPS  CDRW48A         ", "PHILIPSCDRW48A"},
      {"'=' is dropped from the model only", "\t0,3,0\t3) 'A=B' 'C D' 'r' WORM", true, 0, 3, 0,
       "A=B C D", "ABCD"},
      {"empty slot", "\t1,1,0\t101) *", false, 0, 0, 0, "", ""},
      {"not a CD device", "\t0,1,0\t1) 'IBM' 'DDRS' '1.0' Disk", false, 0, 0, 0, "", ""},
      {"no address", "scsibus1: CD-ROM 'x' 'y'", false, 0, 0, 0, "", ""},
      {"no quote", "\t0,0,0\t0) Removable CD-ROM", false, 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parseScanbusLine(c.line);
    ASSERT_EQ(d.has_value(), c.drive);
    // Nothing was parsed, as this row expects, so there are no fields to compare.
    if (!d) continue;
    EXPECT_EQ(d->bus, c.bus);
    EXPECT_EQ(d->target, c.target);
    EXPECT_EQ(d->lun, c.lun);
    EXPECT_EQ(d->vendorProduct, c.vendorProduct);
    EXPECT_EQ(d->model, c.model);
  }
}

// Both the label and the value have to match: another devname, or 'ATA:' after another label,
// doesn't end the scan.
TEST(ScanbusLine, AtaDevnameStopsTheScsiScan) {
  EXPECT_TRUE(isAtaDevnameLine("devname: 'ATA:'"));
  EXPECT_FALSE(isAtaDevnameLine("devname: '/dev/sr0'"));
  EXPECT_FALSE(isAtaDevnameLine("scsidev: 'ATA:'"));
}

// Fields may be separated by tabs or blanks, and all three are needed. A cdrom counts as an IDE CD
// drive unless its driver is ide-scsi. The boot hint uses the name without "/dev/".
TEST(IdeDeviceLine, CdDrivesAndBootHint) {
  auto cd = parseIdeDeviceLine("/dev/hdc\tcdrom  ide-cdrom");
  ASSERT_TRUE(cd);
  EXPECT_TRUE(isIdeCdDrive(*cd));
  EXPECT_EQ(bootHintPart(*cd), "hdc=ide-scsi");
  auto disk = parseIdeDeviceLine("/dev/hda disk ide-disk");
  ASSERT_TRUE(disk);
  EXPECT_FALSE(isIdeCdDrive(*disk));
  auto scsi = parseIdeDeviceLine("/dev/hdd cdrom ide-scsi");
  ASSERT_TRUE(scsi);
  EXPECT_FALSE(isIdeCdDrive(*scsi));
  EXPECT_FALSE(parseIdeDeviceLine("/dev/hdc cdrom"));
}

TEST(PrcapLines, WritingCapabilities) {
  PrcapWrites all;
  std::string text = sample("cdrecord-prcap.out");
  size_t start = 0;
  // Passes one line at a time without its newline. The flags gather in the same object over all
  // lines, so the order of the lines doesn't matter.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    scanPrcapLine(text.substr(start, nl - start), all);
  EXPECT_TRUE(all.cdR);
  EXPECT_TRUE(all.cdRW);
  EXPECT_TRUE(all.dvdR);

  // The line with "Does not write" must not set a flag; cdR ends up true because of the CD-RW line
  // after it.
  PrcapWrites some;
  for (const char* line : {"  Does write DVD-RAM media", "  Does not write CD-R media",
                           "  Does write CD-RW media"})
    scanPrcapLine(line, some);
  EXPECT_FALSE(some.dvdR);  // "DVD-R " needs the blank
  EXPECT_TRUE(some.cdRW);
  EXPECT_TRUE(some.cdR);  // "Does write CD-RW" contains "Does write CD-R"
}

// The part is the text between the quotes with trailing blanks cut and inner blanks kept. Lines
// with another label, or with no quoted text, give nothing.
TEST(InquiryLines, Parts) {
  struct Case {
    const char* line;
    const char* part;  // nullptr: not an inquiry line
  } cases[] = {
      {"Vendor_info    : 'HL-DT-ST'", "HL-DT-ST"},
      {"Identifikation : 'iHAS124   E     '", "iHAS124   E"},  // cdrtools
      {"Identification : 'DVDRAM GSA-4163B'", "DVDRAM GSA-4163B"},  // cdrkit's wodim
      {"Identification : 'CD-RW CW-4824   '", "CD-RW CW-4824"},
      {"Revision       : '4L08'", "4L08"},
      {"Device type    : Removable CD-ROM", nullptr},
      {"Capabilities   : ", nullptr},
      {"Device seems to be: Generic mmc2 DVD-R/DVD-RW.", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> part = inquiryPart(c.line);
    if (c.part) {
      EXPECT_EQ(part, std::optional<std::string>(c.part)) << c.line;
    } else {
      EXPECT_FALSE(part) << c.line;
    }
  }
}

TEST(WriterType, NamesTheWrittenMedia) {
  // The places in the list follow the medium types: CD first, then CD-R and CD-RW, with the four
  // DVD writing types at the end. The first and fourth places don't count as writing, which is why
  // 16 and 8 there still give "-".
  EXPECT_EQ(writerTypeText({16, 8, 4, 0, 0, 0, 0, 0}), "CD-R, CD-RW");
  EXPECT_EQ(writerTypeText({16, 0, 0, 8, 0, 0, 0, 0}), "-");  // reading only
  EXPECT_EQ(writerTypeText({0, 8, 4, 0, 2, 2, 2, 2}), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
}

// ---------------------------------------------------------------- detection

std::string scanLine(int bus, int target, int lun, const std::string& vendor,
                     const std::string& product) {
  char buf[256];
  // Vendor and product are padded to 8 and 16 characters inside the quotes, like the padded names
  // in real output. The number before the bracket is bus * 100 + target, so 1,3,0 gives 103.
  std::snprintf(buf, sizeof buf, "\t%d,%d,%d\t%d) '%-8s' '%-16s' '1.00' Removable CD-ROM\n", bus,
                target, lun, bus * 100 + target, vendor.c_str(), product.c_str());
  return buf;
}

// The DVD-RAM line is present in every text, so a drive made with dvdR false also checks that
// DVD-RAM is not taken for DVD-R.
std::string prcapText(bool cdR, bool cdRW, bool dvdR) {
  std::string t = "Drive capabilities, per MMC-3 page 2A:\n\n  Does read CD-R media\n";
  t += cdR ? "  Does write CD-R media\n" : "  Does not write CD-R media\n";
  // A line for writing CD-RW also counts as writing CD-R for the parser, so cdRW without cdR would
  // not describe a drive that lacks CD-R.
  t += cdRW ? "  Does write CD-RW media\n" : "  Does not write CD-RW media\n";
  t += "  Does read DVD-ROM media\n";
  t += dvdR ? "  Does write DVD-R media\n" : "  Does not write DVD-R media\n";
  t += "  Does write DVD-RAM media\n";
  return t;
}

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.addDefaultItems();
    set(cfg, "simulation", "on");
    set(cfg, "cdrecordSimulationPath", tools.tool("cdrecord"));
    set(cfg, "rootGatePath", tools.tool("rootgate"));
    set(cfg, "spoolDir", tools.dir().path() + "/spool/");
    set(cfg, "DVDSupport", "on");
    set(cfg, "ATAPIRawDeviceSupport", "off");
    root = tools.dir().mkdir("root");
    tools.dir().mkdir("root/dev");
    // By default there are no IDE drives. A test that needs some gives a new answer for the same
    // arguments, which replaces this one.
    tools.answer("rootgate", {"-listIDEDevices"}, "");
  }
  // The name is appended to root as it is, so it has to start with a slash, as in "/dev/sr0".
  void device(const std::string& name) { test::writeFile(root + name, ""); }
  void prcap(const std::string& dev, const std::string& text) {
    tools.answer("cdrecord", {"dev=" + dev, "-prcap"}, text);
  }
  int speed(const std::string& key) { return cfg.getActiveInt(key); }
  const WriterEntry& w(int i) { return cfg.writers[static_cast<size_t>(i)]; }

  Config cfg;
  FakeTools tools;
  std::string root;
};

TEST_F(Detection, OneScsiDriveFromRealOutput) {
  tools.answer("cdrecord", {"-scanbus"}, sample("cdrecord-scanbus.out"));
  prcap("1,0,0", sample("cdrecord-prcap.out"));
  device("/dev/sr0");
  detectWriters(cfg, root);

  ASSERT_EQ(cfg.writerCount, 1);
  // The key prefix is "device.", the model without blanks, and a running number for drives of the
  // same model.
  const std::string prefix = "device.HL-DT-STDVDRAMGSA-4163B-1";
  EXPECT_EQ(w(0).device, "1,0,0");
  EXPECT_EQ(w(0).keyPrefix, prefix);
  EXPECT_EQ(w(0).description, "HL-DT-ST DVDRAM GSA-4163B");
  EXPECT_EQ(w(0).writerRawDevice, "/dev/sr0");  // no /dev/scd0 here
  EXPECT_EQ(w(0).imageFile, tools.dir().path() + "/spool/cdimage0.iso");
  // Reading is set to 16, CD-R to 8, CD-RW to 4 and the two DVD minus types to 2. The plus types
  // stay 0, since neither the capabilities nor the name of this drive points to them.
  EXPECT_EQ(w(0).maxSpeeds, (std::array<int, 8>{16, 8, 4, 0, 2, 2, 0, 0}));
  EXPECT_EQ(w(0).writerType, "CD-R, CD-RW, DVD-R, DVD-RW");
  for (int t = 0; t < kMediumTypes; ++t) {
    // Detection makes a speed item for each medium type. Line -1 marks it as not coming from the
    // configuration file, and all its values are filled so that both the editor and the program
    // can use it at once.
    const ConfigItem& it = cfg.item(cfg.getItemIndex(prefix + "." + kMediumTypeNames[t]));
    EXPECT_EQ(it.line, -1);
    EXPECT_EQ(it.activeValue, it.configuredValue);
    EXPECT_EQ(it.editorValue, it.defaultValue);
  }
  // The overall maximum follows the CD-R speed, 8, and not the CD reading speed of 16.
  EXPECT_EQ(cfg.maxSpeed, 8);
  EXPECT_TRUE(cfg.copyReaderFound);
  // The order of the calls is part of the check: IDE list, bus scan, then capabilities. With an
  // empty IDE list, no ATAPI scan is made.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"rootgate_-listIDEDevices", "cdrecord_-scanbus",
                                                     "cdrecord_dev_1_0_0_-prcap"}));
}

TEST_F(Detection, CdWriterWithBlanksInItsNameAndNoDvd) {
  tools.answer("cdrecord", {"-scanbus"}, "scsibus0:\n" + scanLine(0, 0, 0, "PLEXTOR", "CD-R PX-W4012A"));
  prcap("0,0,0", prcapText(true, true, false));
  detectWriters(cfg, root);
  ASSERT_EQ(cfg.writerCount, 1);
  EXPECT_EQ(w(0).device, "0,0,0");
  // The blank inside "CD-R PX-W4012A" is gone from the key, while hyphens stay.
  EXPECT_EQ(w(0).keyPrefix, "device.PLEXTORCD-RPX-W4012A-1");
  EXPECT_EQ(speed("device.PLEXTORCD-RPX-W4012A-1.CD"), 16);
  EXPECT_EQ(speed("device.PLEXTORCD-RPX-W4012A-1.CD-R"), 8);
  EXPECT_EQ(speed("device.PLEXTORCD-RPX-W4012A-1.CD-RW"), 4);
  EXPECT_EQ(w(0).maxSpeeds, (std::array<int, 8>{16, 8, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(w(0).writerType, "CD-R, CD-RW");
  EXPECT_EQ(w(0).writerRawDevice, "/dev/scd0");  // neither exists: the scd name
}

TEST_F(Detection, DvdPlusFromTheNameOnlyWithDvdSupport) {
  tools.answer("cdrecord", {"-scanbus"}, scanLine(0, 0, 0, "NEC", "DVD+RW ND-1100A"));
  prcap("0,0,0", prcapText(true, false, true));
  detectWriters(cfg, root);
  // No capability line speaks of the plus types; their speed of 2 comes from "DVD+RW" in the
  // product name. CD-RW is 0 because the capability text denies it.
  EXPECT_EQ(w(0).maxSpeeds, (std::array<int, 8>{16, 8, 0, 0, 2, 2, 2, 2}));
}

// The first run creates the DVD speed items with 0. The second run finds them already there and
// uses their values, so turning DVD support on later doesn't raise them.
TEST_F(Detection, DvdItemsMadeWithoutDvdSupportStayZero) {
  tools.answer("cdrecord", {"-scanbus"}, scanLine(0, 0, 0, "NEC", "DVD+RW ND-1100A"));
  prcap("0,0,0", prcapText(true, true, true));
  set(cfg, "DVDSupport", "off");
  detectWriters(cfg, root);
  EXPECT_EQ(w(0).maxSpeeds, (std::array<int, 8>{16, 8, 4, 0, 0, 0, 0, 0}));
  set(cfg, "DVDSupport", "on");
  detectWriters(cfg, root);
  EXPECT_EQ(w(0).maxSpeeds, (std::array<int, 8>{16, 8, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(w(0).writerType, "CD-R, CD-RW");
}

TEST_F(Detection, ConfiguredSpeedItemsWin) {
  // As a "device." line of the configuration file makes them.
  cfg.addItem(std::make_unique<ConfigItem>("device.HL-DT-STDVDRAMGSA-4163B-1.CD-R", Value(4)));
  // Both items are there before detection runs, so their speeds, 4 and 0, take the place of the
  // usual 8 and 16.
  cfg.addItem(std::make_unique<ConfigItem>("device.HL-DT-STDVDRAMGSA-4163B-1.CD", Value(0)));
  tools.answer("cdrecord", {"-scanbus"}, sample("cdrecord-scanbus.out"));
  prcap("1,0,0", sample("cdrecord-prcap.out"));
  detectWriters(cfg, root);
  EXPECT_EQ(w(0).maxSpeeds[0], 0);
  EXPECT_EQ(w(0).maxSpeeds[1], 4);
  // The configured CD-R speed counts here too, not the 8 a new item would have received.
  EXPECT_EQ(cfg.maxSpeed, 4);
  EXPECT_FALSE(cfg.copyReaderFound);  // its ".CD" speed is 0
}

TEST_F(Detection, SameModelGetsRunningNumbersAndTablesAreRebuilt) {
  tools.answer("cdrecord", {"-scanbus"},
               scanLine(0, 0, 0, "TEAC", "CD-W552E") + scanLine(0, 1, 0, "TEAC", "CD-W552E"));
  prcap("0,0,0", prcapText(true, false, false));
  prcap("0,1,0", prcapText(true, false, false));
  // The second round must give the same numbers again. If counting went on from the first run, the
  // drives would become -3 and -4 and lose their speed items.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    detectWriters(cfg, root);
    ASSERT_EQ(cfg.writerCount, 2);
    EXPECT_EQ(w(0).keyPrefix, "device.TEACCD-W552E-1");
    EXPECT_EQ(w(1).keyPrefix, "device.TEACCD-W552E-2");
    EXPECT_EQ(w(1).device, "0,1,0");
    EXPECT_EQ(w(1).writerRawDevice, "/dev/scd1");
    EXPECT_EQ(w(1).imageFile, tools.dir().path() + "/spool/cdimage1.iso");
  }
}

TEST_F(Detection, SortsReadersFirstThenByFallingCdrSpeed) {
  // A configured CD-R speed of 16 puts this drive ahead of SLOW, which gets the usual 8, although
  // SLOW comes first in the scan.
  cfg.addItem(std::make_unique<ConfigItem>("device.FASTWRITER-1.CD-R", Value(16)));
  tools.answer("cdrecord", {"-scanbus"},
               scanLine(0, 0, 0, "SLOW", "WRITER") + scanLine(0, 1, 0, "ONLY", "READER") +
                   scanLine(0, 2, 0, "FAST", "WRITER"));
  prcap("0,0,0", prcapText(true, false, false));
  prcap("0,1,0", prcapText(false, false, false));
  prcap("0,2,0", prcapText(true, false, false));
  detectWriters(cfg, root);
  ASSERT_EQ(cfg.writerCount, 3);
  // This drive can't write CD-R, so its speed is 0, yet it leads the table: drives that only read
  // come before the falling order of the writers.
  EXPECT_EQ(w(0).keyPrefix, "device.ONLYREADER-1");
  EXPECT_EQ(w(0).writerType, "-");
  EXPECT_EQ(w(1).keyPrefix, "device.FASTWRITER-1");
  EXPECT_EQ(w(2).keyPrefix, "device.SLOWWRITER-1");
  // Whole entries move: the raw device and image file follow their drive.
  EXPECT_EQ(w(0).device, "0,1,0");
  // The raw device still shows the drive's place in the scan, second and so scd1, while the image
  // file number matches its place in the sorted table.
  EXPECT_EQ(w(0).writerRawDevice, "/dev/scd1");
  EXPECT_EQ(w(0).imageFile, tools.dir().path() + "/spool/cdimage0.iso");
  EXPECT_EQ(cfg.maxSpeed, 16);
  EXPECT_TRUE(cfg.copyReaderFound);
}

TEST_F(Detection, KeepsTheFirstTwentyDrives) {
  std::string scan;
  // Two drives more than the table can hold. All have the same speed, so sorting keeps the scan
  // order and the entries must be targets 0 to 19.
  for (int t = 0; t < 22; ++t) {
    scan += scanLine(1, t, 0, "SAME", "MODEL");
    prcap("1," + std::to_string(t) + ",0", prcapText(true, false, false));
  }
  tools.answer("cdrecord", {"-scanbus"}, scan);
  detectWriters(cfg, root);
  ASSERT_EQ(cfg.writerCount, kMaxWriters);
  for (int i = 0; i < kMaxWriters; ++i) {
    EXPECT_EQ(w(i).device, "1," + std::to_string(i) + ",0");
    EXPECT_EQ(w(i).keyPrefix, "device.SAMEMODEL-" + std::to_string(i + 1));
    EXPECT_EQ(w(i).maxSpeeds[1], 8);  // also where the registry had no room left
  }
  // The defaults leave room for 123 more items. With eight speeds for each of 20 drives, 160 would
  // be needed, so the registry fills up on the way; the drives after that point still get their
  // speeds in the table.
  EXPECT_LE(cfg.itemCount(), kRegistryCapacity);
}

TEST_F(Detection, AtapiScanSkipsTheTwinOfAScsiDrive) {
  tools.answer("rootgate", {"-listIDEDevices"},
               "/dev/hda disk ide-disk\n/dev/hdc cdrom ide-cdrom\n/dev/hdd cdrom ide-cdrom\n");
  // The drive after the 'ATA:' line must not be taken, because that line ends the SCSI scan. Its
  // missing capability call is checked at the end.
  tools.answer("cdrecord", {"-scanbus"},
               "scsibus0:\n" + scanLine(0, 0, 0, "LITE-ON", "LTR-52327S") +
                   "devname: 'ATA:'\n" + scanLine(1, 0, 0, "NOT", "THISONE"));
  // LITE-ON appears again at the same address, so it is the twin of the SCSI drive already found;
  // PIONEER is new.
  tools.answer("cdrecord", {"dev=ATAPI", "-scanbus"},
               "scsibus0:\n" + scanLine(0, 0, 0, "LITE-ON", "LTR-52327S") +
                   scanLine(0, 1, 0, "PIONEER", "DVD-RW DVR-106D"));
  prcap("0,0,0", prcapText(true, true, false));
  prcap("ATAPI:0,1,0", prcapText(true, true, true));
  tools.dir().mkdir("root/proc/ide/hda");
  tools.dir().mkdir("root/proc/ide/hdc");
  tools.dir().mkdir("root/proc/ide/hdd");
  // The media files decide which IDE names count as CD drives: hda is a disk and is passed over,
  // so hdc is the first.
  test::writeFile(root + "/proc/ide/hda/media", "disk\n");
  test::writeFile(root + "/proc/ide/hdc/media", "cdrom\n");
  test::writeFile(root + "/proc/ide/hdd/media", "cdrom\n");
  detectWriters(cfg, root);

  ASSERT_EQ(cfg.writerCount, 2);
  // Both write CD-R at 8: the order of the scans is kept.
  EXPECT_EQ(w(0).device, "0,0,0");
  EXPECT_EQ(w(1).device, "ATAPI:0,1,0");
  EXPECT_EQ(w(1).keyPrefix, "device.PIONEERDVD-RWDVR-106D-1");
  // The twin was skipped, so this is the first drive of the ATAPI scan.
  EXPECT_EQ(w(1).writerRawDevice, "/dev/hdc");
  EXPECT_EQ(w(1).writerType, "CD-R, CD-RW, DVD-R, DVD-RW");
  std::vector<std::string> calls = tools.calls();
  // The twin is dropped before its capabilities are asked for, so no call for its ATAPI address
  // may be recorded.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cdrecord_dev_ATAPI_0_0_0_-prcap"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cdrecord_dev_1_0_0_-prcap"), 0);
}

TEST_F(Detection, AtapiRawDeviceSupportUsesTheIdeNames) {
  set(cfg, "ATAPIRawDeviceSupport", "on");
  tools.answer("rootgate", {"-listIDEDevices"}, "/dev/hdc cdrom ide-cdrom\n/dev/hdd cdrom ide-cdrom\n");
  tools.answer("cdrecord", {"-scanbus"}, "");
  tools.answer("cdrecord", {"dev=ATAPI", "-scanbus"}, scanLine(0, 0, 0, "A", "B"));
  // The capabilities are still asked for under the ATAPI address; the IDE name takes its place in
  // the finished entry.
  prcap("ATAPI:0,0,0", prcapText(true, false, false));
  detectWriters(cfg, root);
  ASSERT_EQ(cfg.writerCount, 1);  // the second IDE line has no entry
  // With raw device support on, the device itself is the IDE name and no longer "ATAPI:0,0,0", and
  // the raw device is the same.
  EXPECT_EQ(w(0).device, "/dev/hdc");
  EXPECT_EQ(w(0).writerRawDevice, "/dev/hdc");
  EXPECT_EQ(w(0).keyPrefix, "device.AB-1");
}

TEST_F(Detection, Failures) {
  const std::string simulationHelp =
      "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
      "mode</h3></a>!";
  {
    SCOPED_TRACE("no drive, no IDE drive");
    // The slot is there but empty, so the scan succeeds without finding a drive.
    tools.answer("cdrecord", {"-scanbus"}, "scsibus0:\n\t0,0,0\t0) *\n");
    Exception e = thrown([&] { detectWriters(cfg, root); });
    EXPECT_EQ(e.message(), "Cannot autodetect a writer.");
    EXPECT_EQ(e.help(), simulationHelp);
  }
  {
    SCOPED_TRACE("scan error (real output of a machine without drive)");
    // Now the scan itself fails with status 255. The message names the command, and the table must
    // be left without entries.
    tools.answer("cdrecord", {"-scanbus"}, "", sample("cdrecord-scanbus-nodrive.err"), 255);
    Exception e = thrown([&] { detectWriters(cfg, root); });
    EXPECT_EQ(e.message(), "Error running \"cdrecord -scanbus\"");
    EXPECT_EQ(e.help(), simulationHelp);
    EXPECT_EQ(cfg.writerCount, 0);
  }
  {
    SCOPED_TRACE("IDE drives without ide-scsi: the boot hint; the scan error is forgotten");
    // The failing scan answer from the block above is still in place. Because IDE drives are
    // listed, the ATAPI scan runs as well, and its empty result leads to the general message with
    // a hint naming both drives.
    tools.answer("rootgate", {"-listIDEDevices"}, "/dev/hdc cdrom ide-cdrom\n/dev/hdd\tcdrom\tide-cd\n");
    tools.answer("cdrecord", {"dev=ATAPI", "-scanbus"}, "");
    Exception e = thrown([&] { detectWriters(cfg, root); });
    EXPECT_EQ(e.message(), "Cannot autodetect a writer.");
    EXPECT_EQ(e.help(), "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!");
  }
}

TEST(FindRawDevice, ScsiAndIdeNames) {
  test::TempDir root;
  root.mkdir("dev");
  root.mkdir("proc/ide/hda");
  root.mkdir("proc/ide/hdb");
  root.mkdir("proc/ide/hdd");
  test::writeFile(root / "dev/scd0", "");
  test::writeFile(root / "dev/sr0", "");
  test::writeFile(root / "dev/sr1", "");
  test::writeFile(root / "proc/ide/hda/media", "disk\n");
  test::writeFile(root / "proc/ide/hdb/media", "cdrom\n");
  test::writeFile(root / "proc/ide/hdd/media", "cdrom\n");
  // For a SCSI number the scd name is tried first, then sr: 0 has both and gives scd0, 1 has just
  // sr1. When neither exists, as for 2, the scd name is returned anyway. The results don't contain
  // the test root.
  EXPECT_EQ(findRawDevice(0, "", root.path()), "/dev/scd0");
  EXPECT_EQ(findRawDevice(1, "", root.path()), "/dev/sr1");
  EXPECT_EQ(findRawDevice(2, "", root.path()), "/dev/scd2");
  // For ATAPI the number counts the IDE drives whose media is cdrom. hda is a disk, so 0 is hdb
  // and 1 is hdd; 2 is past the last one and falls back to the scd name.
  EXPECT_EQ(findRawDevice(0, "ATAPI", root.path()), "/dev/hdb");
  EXPECT_EQ(findRawDevice(1, "ATAPI", root.path()), "/dev/hdd");
  EXPECT_EQ(findRawDevice(2, "ATAPI", root.path()), "/dev/scd2");
}

// The status and editor pages copy the table under the shared registry lock
// while a reload may be detecting: as long as a reader holds it, detection
// leaves the table alone, and it finishes once the reader is done.
TEST_F(Detection, LeavesTheTableAloneWhileAReaderHoldsTheRegistry) {
  tools.answer("cdrecord", {"-scanbus"}, scanLine(0, 0, 0, "PLEXTOR", "CD-R PX-W4012A"));
  prcap("0,0,0", prcapText(true, true, false));
  tools.answer("cdrecord", {"dev=0,0,0", "-inq"},
               "Vendor_info    : 'PLEXTOR '\nIdentifikation : 'CD-R PX-W4012A  '\n"
               "Revision       : '1.03'\n");
  for (bool again : {false, true}) {  // again: the speed items exist already
    SCOPED_TRACE(again ? "second detection" : "first detection");
    // Puts a recognizable entry in the table, so that any early write by detection shows up in the
    // checks below.
    cfg.writerCount = 1;
    cfg.writers[0].description = "the table a page is showing";
    // Atomic because the reload thread sets it while this thread reads it.
    std::atomic<bool> done{false};
    // Declared outside the inner block so that it can be joined after the shared lock is gone.
    // Joining while the lock is held would wait forever, since detection needs the lock to finish.
    std::thread reload;
    {
      std::shared_lock<std::shared_mutex> page(cfg.registryLock());
      reload = std::thread([&] {
        detectWriters(cfg, root);
        describeWriter(cfg, 0);
        done = true;
      });
      // Gives detection up to 400 ms to do something wrong and ends early if it finishes. Too
      // short a wait could let a fault go unnoticed, but it could not make correct code fail.
      for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(done);
      EXPECT_EQ(cfg.writerCount, 1);
      EXPECT_EQ(cfg.writers[0].description, "the table a page is showing");
      // In the second pass the entry still holds the raw device from the first detection, because
      // only the count and the description were set anew above.
      EXPECT_EQ(cfg.writers[0].writerRawDevice, again ? "/dev/scd0" : "");
    }
    reload.join();
    ASSERT_EQ(cfg.writerCount, 1);
    // The revision at the end comes from the inquiry, which shows that describeWriter ran as well
    // once the lock was free.
    EXPECT_EQ(cfg.writers[0].description, "PLEXTOR CD-R PX-W4012A 1.03");
    EXPECT_EQ(cfg.writers[0].writerRawDevice, "/dev/scd0");
  }
}

TEST_F(Detection, DescribeWriterUsesTheInquiry) {
  // The entries are filled by hand, since describeWriter needs just the device text and no
  // detection before it.
  cfg.writerCount = 2;
  cfg.writers[0].device = "1,0,0";
  cfg.writers[0].description = "old";
  cfg.writers[1].device = "ATAPI:0,0,0";
  cfg.writers[1].description = "old";
  // wodim's answer (it spells "Identification") and a cdrtools one.
  tools.answer("cdrecord", {"dev=1,0,0", "-inq"}, sample("cdrecord-inq.out"));
  tools.answer("cdrecord", {"dev=ATAPI:0,0,0", "-inq"},
               "Vendor_info    : 'ATAPI   '\nIdentifikation : 'iHAS124   E     '\n"
               "Revision       : '4L08'\n");
  describeWriter(cfg, 0);
  describeWriter(cfg, 1);
  // Vendor, product and revision are joined with single blanks after their padding is cut; blanks
  // inside the product name, as in "iHAS124   E", are kept.
  EXPECT_EQ(w(0).description, "HL-DT-ST DVDRAM GSA-4163B A105");
  EXPECT_EQ(w(1).description, "ATAPI iHAS124   E 4L08");

  // Replaces the earlier answer for the same arguments with a failure. The exception carries the
  // full command line.
  tools.answer("cdrecord", {"dev=1,0,0", "-inq"}, "", "", 255);
  EXPECT_EQ(thrown([&] { describeWriter(cfg, 0); }).message(),
            "Error running cdrecord dev=1,0,0 -inq");
  // This new answer also clears the status 255, so the tool succeeds again but prints no line with
  // a usable part.
  tools.answer("cdrecord", {"dev=1,0,0", "-inq"}, "Device type    : Removable CD-ROM\n");
  describeWriter(cfg, 0);
  EXPECT_EQ(w(0).description, "HL-DT-ST DVDRAM GSA-4163B A105");  // nothing found: kept
}

}  // namespace
}  // namespace vd
