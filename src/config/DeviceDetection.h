// Detection of the CD and DVD drives: rebuilds the writer table of a Config
// from the IDE list of the root program, "cdrecord -scanbus" (SCSI and, with
// IDE drives present, ATAPI) and each drive's "-prcap" capabilities, and
// makes the drive's speed items ("device." + model + "-" + n + "." + type)
// in the registry when they are missing. Existing speed items are never
// changed: their active values win.
//
// Runs only inside reload (no client connection active). The line parsers
// below are pure functions of their text.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace vd {

class Config;

// --- pure parsers ---

// One drive line of a scanbus listing, such as
// "\t1,0,0\t100) 'HL-DT-ST' 'DVDRAM GSA-4163B' 'A105' Removable CD-ROM".
struct ScanbusDrive {
  int bus = 0, target = 0, lun = 0;
  std::string vendorProduct;  // between the 1st and 4th quote, quotes removed
  std::string model;          // the same without characters <= ' ' and '='
};
// nullopt unless the line names a "CD-ROM" or "WORM" device, starts with
// "bus,target,lun" (leading white space allowed) and has a quote.
std::optional<ScanbusDrive> parseScanbusLine(const std::string& line);
// The line after which the SCSI scan stops: the ATAPI drives are left to the
// ATAPI scan ("devname: " ... "ATA").
bool isAtaDevnameLine(const std::string& line);

// One line of "VERavezEziv -listIDEDevices": device path, media, driver.
struct IdeDevice {
  std::string path, media, driver;
};
std::optional<IdeDevice> parseIdeDeviceLine(const std::string& line);  // >= 3 words
// media "cdrom" and a driver beginning with "ide-cd".
bool isIdeCdDrive(const IdeDevice& device);
// The boot hint piece of such a drive: the name after the last "/" + "=ide-scsi".
std::string bootHintPart(const IdeDevice& device);

// What the "-prcap" output says the drive writes.
struct PrcapWrites {
  bool cdR = false, cdRW = false, dvdR = false;
};
void scanPrcapLine(const std::string& line, PrcapWrites& writes);

// From an inquiry line beginning with "Vendor_info", "Identifikation" (or
// wodim's "Identification") or "Revision": the text after the first quote up to the next one, without the
// blanks before that quote. nullopt for other lines.
std::optional<std::string> inquiryPart(const std::string& line);

// "CD-R, CD-RW, ..." for the writing speeds above 0, or "-".
std::string writerTypeText(const std::array<int, 8>& maxSpeeds);

// The failure of detectWriters when no writer was usable: message
// "Error running \"cdrecord -scanbus\"" (scanError) or
// "Cannot autodetect a writer.", help from the boot hint.
std::string detectionHelp(const std::string& bootHint);

// --- detection ---

// Rebuilds cfg's writer table (see the header comment); throws the texts of
// the failures with their helps. fsRoot prefixes the device and /proc paths
// that are looked at (tests); the names stored stay the plain system ones.
void detectWriters(Config& cfg, const std::string& fsRoot = std::string());

// The block device of the n-th drive of a scan (transport "" or "ATAPI").
std::string findRawDevice(int n, const std::string& transport,
                          const std::string& fsRoot = std::string());

// Sorts the valid entries: drives that write nothing first, then by
// falling CD-R speed.
void sortWriters(Config& cfg);

// Replaces the description of entry index by the drive's inquiry text.
// Throws "Error running cdrecord dev=" + device + " -inq".
void describeWriter(Config& cfg, int index);

}  // namespace vd
