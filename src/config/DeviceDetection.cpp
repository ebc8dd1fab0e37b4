/*
 * Finds the CD and DVD writers by running cdrecord and the program at rootGatePath, and fills the
 * writer table from their output. detectWriters empties the table, lists the IDE drives, runs the
 * default scan and, if there are IDE drives, an ATAPI scan, then sorts the entries and names their
 * image files. For each accepted scan line addDrive picks a key prefix, asks the drive what it can
 * write and appends an entry. Speeds come from registry items, so a configured speed wins over the
 * built-in one. The tools run without the registry lock; it is taken alone when table entries
 * change.
 */
#include "config/DeviceDetection.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "proc/Process.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

// ---------------------------------------------------------------- parsers

std::optional<ScanbusDrive> parseScanbusLine(const std::string& line) {
  if (line.find("CD-ROM") == std::string::npos && line.find("WORM") == std::string::npos)
    return std::nullopt;
  ScanbusDrive drive;
  // The address must open the line; %d skips blanks and tabs before it. Lines without three
  // numbers are no drives.
  if (std::sscanf(line.c_str(), "%d,%d,%d", &drive.bus, &drive.target, &drive.lun) != 3)
    return std::nullopt;
  size_t quote = line.find('\'');
  if (quote == std::string::npos) return std::nullopt;
  int quotes = 0;
  for (size_t i = quote; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'') {
      // The fourth quote closes the second quoted text, so a third one, such as a revision, is
      // left out. With fewer quotes the text runs to the end of the line.
      if (++quotes == 4) break;
      continue;
    }
    drive.vendorProduct += c;
    // The model becomes part of a configuration key, where a blank or '=' would end the key. From
    // 'AB  ' 'CD 12 ' it is "ABCD12", while vendorProduct keeps the blanks.
    if (static_cast<unsigned char>(c) > ' ' && c != '=') drive.model += c;
  }
  return drive;
}

bool isAtaDevnameLine(const std::string& line) {
  return startsWith(line, "devname: ") && line.find("ATA") != std::string::npos;
}

std::optional<IdeDevice> parseIdeDeviceLine(const std::string& line) {
  std::vector<std::string> words = splitWords(line);
  if (words.size() < 3) return std::nullopt;
  return IdeDevice{words[0], words[1], words[2]};
}

bool isIdeCdDrive(const IdeDevice& device) {
  return device.media == "cdrom" && startsWith(device.driver, "ide-cd");
}

std::string bootHintPart(const IdeDevice& device) {
  // "/dev/hdc" gives "hdc=ide-scsi"; a path without a slash is used whole.
  size_t slash = device.path.rfind('/');
  return (slash == std::string::npos ? device.path : device.path.substr(slash + 1)) + "=ide-scsi";
}

void scanPrcapLine(const std::string& line, PrcapWrites& writes) {
  // This text is also the start of "Does write CD-RW", so a CD-RW line sets both flags.
  if (line.find("Does write CD-R") != std::string::npos) writes.cdR = true;
  if (line.find("Does write CD-RW") != std::string::npos) writes.cdRW = true;
  // The blank after DVD-R keeps "DVD-RAM" lines from matching.
  if (line.find("Does write DVD-R ") != std::string::npos) writes.dvdR = true;
}

std::optional<std::string> inquiryPart(const std::string& line) {
  // cdrtools spells the product label "Identifikation", cdrkit's wodim
  // "Identification".
  if (!startsWith(line, "Vendor_info") && !startsWith(line, "Identifikation") &&
      !startsWith(line, "Identification") && !startsWith(line, "Revision"))
    return std::nullopt;
  size_t open = line.find('\'');
  if (open == std::string::npos) return std::nullopt;
  size_t close = line.find('\'', open + 1);
  // Without a closing quote the rest of the line is taken. The padding goes afterwards, so 'AB
  // ' gives "AB".
  std::string text = line.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                      : close - open - 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string writerTypeText(const std::array<int, 8>& maxSpeeds) {
  std::string text;
  // Starts at 1 because entry 0 is CD reading. Speeds 16, 8, 4 and zeros give "CD-R, CD-RW"; a
  // drive that only reads gives "-".
  for (int i = 1; i < kMediumTypes; ++i) {
    if (i == 3 || maxSpeeds[static_cast<size_t>(i)] <= 0) continue;  // 3: DVD reading
    if (!text.empty()) text += ", ";
    text += kMediumTypeNames[i];
  }
  return text.empty() ? "-" : text;
}

std::string detectionHelp(const std::string& bootHint) {
  if (bootHint.empty())
    return std::string("Install a CD- or DVD-writer or try the ") +
           "<a href=\"/config/general.html\">" + "simulation mode</h3></a>!";
  return "Add \"" + bootHint + "\" to your kernel boot parameters!";
}

// ---------------------------------------------------------------- detection

namespace {


// Runs a started-to-be process to its end, handing every line to onLine.
template <class OnLine>
int runLines(Process& p, OnLine onLine) {
  p.start();
  while (const char* line = p.readLine(0)) onLine(std::string(line));
  return p.getResult();
}

// The speed item name, made with `value` when missing. Returns its active
// value. When the registry has no room left, the value it would have had.
int speedItem(Config& cfg, const std::string& name, int value) {
  // An existing item is left alone, which is how a speed from the configuration file outlives
  // detection.
  if (cfg.findItem(name) < 0) {
    try {
      cfg.addItem(std::make_unique<ConfigItem>(name, Value(value)));
    } catch (const Exception& e) {
      // Another thread may have added the same name between the lookup and the insertion. The item
      // is then there after all, and its value counts.
      if (cfg.findItem(name) < 0) {
        VD_LOG(1, e.message());
        return value;
      }
    }
  }
  return cfg.getActiveInt(name);
}

struct Detection {
  Config& cfg;
  std::string fsRoot;

  std::vector<IdeDevice> listIdeDrives() {
    Process p(cfg.getActiveValue("rootGatePath"));
    p.addArg("-listIDEDevices");
    std::vector<IdeDevice> drives;
    // The exit status is not used: a failing program just yields the drives it listed, perhaps
    // none.
    runLines(p, [&](const std::string& line) {
      VD_LOG(5, line);
      auto device = parseIdeDeviceLine(line);
      if (device && isIdeCdDrive(*device)) drives.push_back(*device);
    });
    return drives;
  }

  // Reads one scan (transport "" or "ATAPI"); returns its exit status.
  int parseScanbus(const std::string& transport) {
    Process p(cfg.getToolPath("cdrecord"));
    if (!transport.empty()) p.addArg("dev=%s", transport.c_str());
    p.addArg("-scanbus");
    p.start();
    // Counts the drives accepted in this scan, not the lines. findRawDevice uses it as the
    // position of the drive.
    int n = 0;
    while (const char* text = p.readLine(0)) {
      std::string line(text);
      if (transport.empty() && isAtaDevnameLine(line)) {
        // The ATAPI drives are left to the ATAPI scan; the rest of the
        // output is still read so that the tool can end.
        while (p.readLine(0)) {
        }
        break;
      }
      if (line.find("CD-ROM") == std::string::npos && line.find("WORM") == std::string::npos)
        continue;
      VD_LOG(3, line);
      auto drive = parseScanbusLine(line);
      if (!drive) continue;
      if (addDrive(*drive, transport, n)) ++n;
    }
    return p.getResult();
  }

  // Step by step for one accepted scan line; false when it is skipped as
  // the ATAPI twin of a drive the SCSI scan found.
  bool addDrive(const ScanbusDrive& drive, const std::string& transport, int n) {
    std::string device = transport;
    // The result has the form cdrecord takes after dev=: "0,1,0" from the default scan,
    // "ATAPI:0,1,0" from the other.
    if (!transport.empty()) device += ":";
    device += std::to_string(drive.bus) + "," + std::to_string(drive.target) + "," +
              std::to_string(drive.lun);
    const std::string base = "device." + drive.model;
    VD_LOG(5, base);

    std::string keyPrefix;
    // Equal models are told apart by number: two drives "ABCD12" get "device.ABCD12-1" and
    // "device.ABCD12-2". The search ends because the table is finite.
    for (int number = 1;; ++number) {
      keyPrefix = base + "-" + std::to_string(number);
      const WriterEntry* same = nullptr;
      for (int i = 0; i < cfg.writerCount; ++i)
        if (cfg.writers[static_cast<size_t>(i)].keyPrefix == keyPrefix)
          same = &cfg.writers[static_cast<size_t>(i)];
      if (!same) break;
      // An ATAPI drive whose prefix belongs to an entry of the default scan counts as that same
      // drive. If the entry is itself ATAPI, it is a second drive and the next number is tried.
      if (transport == "ATAPI" && !startsWith(same->device, "ATAPI")) return false;
    }

    // The values the items get when they are made here; they stand in for
    // an item the full registry has no room for.
    std::array<int, kMediumTypes> made{16, 0, 0, 0, 0, 0, 0, 0};
    auto make = [&](int type, int value) {
      made[static_cast<size_t>(type)] = value;
      speedItem(cfg, keyPrefix + "." + kMediumTypeNames[type], value);
    };
    // A CD speed configured as 0 keeps this drive from counting as a copy reader.
    if (speedItem(cfg, keyPrefix + ".CD", 16) > 0) cfg.copyReaderFound = true;

    const bool dvd = cfg.getActiveBoolean("DVDSupport");
    {
      Process prcap(cfg.getToolPath("cdrecord"));
      prcap.addArg("dev=%s", device.c_str());
      prcap.addArg("-prcap");
      runLines(prcap, [&](const std::string& line) {
        // Fresh flags for each line. A type reported by several lines calls make again, which is
        // harmless because speedItem keeps an existing item.
        PrcapWrites writes;
        scanPrcapLine(line, writes);
        if (writes.cdR) make(1, 8);
        if (writes.cdRW) make(2, 4);
        if (dvd && writes.dvdR) {
          make(4, 2);
          make(5, 2);
        }
      });
      // scanPrcapLine has no test for the DVD+ types, so they are taken from the product text.
      if (dvd && drive.vendorProduct.find("DVD+") != std::string::npos) {
        make(6, 2);
        make(7, 2);
      }
    }

    // The web pages read the table under the registry lock while a reload
    // rebuilds it: every change of an entry is made holding it alone.
    const std::string rawDevice = findRawDevice(n, transport, fsRoot);
    Config::WriteGuard guard(cfg);
    // A drive beyond kMaxWriters gets no table entry, though its items made above remain and it
    // still counts as accepted.
    if (cfg.writerCount < kMaxWriters) {
      WriterEntry& e = cfg.writers[static_cast<size_t>(cfg.writerCount)];
      e.device = device;
      e.keyPrefix = keyPrefix;
      e.description = drive.vendorProduct;
      e.writerRawDevice = rawDevice;
      // Runs over all types, so one the drive did not report gets an item too, with speed 0. The
      // thread holds the guard, so the accessors inside speedItem do not lock again.
      for (int t = 0; t < kMediumTypes; ++t)
        e.maxSpeeds[static_cast<size_t>(t)] =
            speedItem(cfg, keyPrefix + "." + kMediumTypeNames[t], made[static_cast<size_t>(t)]);
      e.writerType = writerTypeText(e.maxSpeeds);
      cfg.writerCount++;
    }

    try {
      // Throws when the full registry had no room for the item; maxSpeed then stays as it is.
      int cdR = cfg.getActiveInt(keyPrefix + ".CD-R");
      if (cdR > cfg.maxSpeed) cfg.maxSpeed = cdR;
    } catch (const Exception&) {
    }
    return true;
  }
};

}  // namespace

std::string findRawDevice(int n, const std::string& transport, const std::string& fsRoot) {
  if (transport == "ATAPI") {
    int found = 0;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      std::ifstream media(fsRoot + "/proc/ide/hd" + letter + "/media");
      if (!media) continue;
      std::string first;
      std::getline(media, first);
      if (!startsWith(first, "cdrom")) continue;
      // Counts only CD drives: with a disk at hda and CD drives at hdb and hdd, n = 1 gives
      // /dev/hdd. If there are too few, the SCSI names below are used.
      if (found++ == n) return std::string("/dev/hd") + letter;
    }
  }
  const std::string scd = "/dev/scd" + std::to_string(n);
  const std::string sr = "/dev/sr" + std::to_string(n);
  // fsRoot is used for looking only and is not part of the result. The scd name is also the answer
  // when neither node exists.
  if (!fileExists(fsRoot + scd) && fileExists(fsRoot + sr)) return sr;
  return scd;
}

void sortWriters(Config& cfg) {
  auto writesNothing = [](const WriterEntry& e) {
    for (int t = 1; t < kMediumTypes; ++t)
      if (t != 3 && e.maxSpeeds[static_cast<size_t>(t)] != 0) return false;
    return true;
  };
  auto cdRSpeed = [&](const WriterEntry& e) {
    try {
      // The item is asked first and the entry's own speed stands in when the registry has no such
      // item.
      return cfg.getActiveInt(e.keyPrefix + ".CD-R");
    } catch (const Exception&) {
      return e.maxSpeeds[1];
    }
  };
  Config::WriteGuard guard(cfg);
  for (int i = 0; i + 1 < cfg.writerCount; ++i) {
    for (int j = i + 1; j < cfg.writerCount; ++j) {
      WriterEntry& a = cfg.writers[static_cast<size_t>(i)];
      WriterEntry& b = cfg.writers[static_cast<size_t>(j)];
      const bool aNothing = writesNothing(a), bNothing = writesNothing(b);
      if ((!aNothing && bNothing) || (aNothing == bNothing && cdRSpeed(a) < cdRSpeed(b)))
        std::swap(a, b);
    }
  }
}

void detectWriters(Config& cfg, const std::string& fsRoot) {
  {
    Config::WriteGuard guard(cfg);
    cfg.copyReaderFound = false;
    cfg.writerCount = 0;
    for (WriterEntry& e : cfg.writers) e.writerRawDevice.clear();
    // The starting point for addDrive, which raises it to the highest CD-R speed it meets.
    cfg.maxSpeed = 1;
  }
  std::string bootHint;

  Detection d{cfg, fsRoot};
  std::vector<IdeDevice> ide = d.listIdeDrives();
  for (const IdeDevice& device : ide) {
    if (!bootHint.empty()) bootHint += " ";
    bootHint += bootHintPart(device);
    VD_LOG(3, device.media + ": " + device.path);
  }

  bool scanError = d.parseScanbus("") != 0;
  if (!ide.empty()) {
    // With IDE drives present, a failed default scan is forgiven, since the ATAPI scan may still
    // find writers. An empty table remains an error.
    scanError = false;
    const int firstAtapi = cfg.writerCount;
    d.parseScanbus("ATAPI");
    if (cfg.getActiveBoolean("ATAPIRawDeviceSupport")) {
      std::vector<IdeDevice> again = d.listIdeDrives();
      for (size_t k = 0; k < again.size(); ++k) {
        // Drives and entries are paired by position: with firstAtapi = 2 the second listed drive
        // goes to entry 3. This has to happen before sortWriters moves the entries.
        const int index = firstAtapi + static_cast<int>(k);
        if (index >= cfg.writerCount) break;
        {
          Config::WriteGuard guard(cfg);
          WriterEntry& e = cfg.writers[static_cast<size_t>(index)];
          e.device = again[k].path;
          e.writerRawDevice = again[k].path;
        }
        VD_LOG(3, "ATAPI: " + again[k].path);
      }
    }
  }

  sortWriters(cfg);
  VD_LOGF(2, "writers = %d", cfg.writerCount);

  if (scanError || cfg.writerCount == 0)
    throw Exception(scanError ? "Error running \"cdrecord -scanbus\"" : "Cannot autodetect a writer.",
                    detectionHelp(bootHint));

  const std::string spoolDir = stripTrailingSlashes(cfg.getActiveValue("spoolDir"));
  for (int i = 0; i < cfg.writerCount; ++i) {
    WriterEntry& e = cfg.writers[static_cast<size_t>(i)];
    if (e.writerRawDevice.empty()) throw Exception("Cannot find writer " + e.device);
    {
      Config::WriteGuard guard(cfg);
      // Named after sorting, so the number in the file name equals the final index: entry 0 gets
      // cdimage0.iso.
      e.imageFile = pathJoin(spoolDir, "cdimage" + std::to_string(i) + ".iso");
    }
    VD_LOG(2, "writer = " + e.device + ", writerRawDevice = " + e.writerRawDevice);
  }
}

void describeWriter(Config& cfg, int index) {
  // at() throws std::out_of_range for an index outside the table, including a negative one.
  WriterEntry& e = cfg.writers.at(static_cast<size_t>(index));
  Process p(cfg.getToolPath("cdrecord"));
  p.addArg("dev=%s", e.device.c_str());
  p.addArg("-inq");
  std::string description;
  int result = runLines(p, [&](const std::string& line) {
    if (auto part = inquiryPart(line)) {
      if (!description.empty()) description += " ";
      description += *part;
    }
  });
  // The parts are collected in a local string, so a failed run leaves the entry unchanged.
  if (result != 0) throw Exception("Error running cdrecord dev=" + e.device + " -inq");
  // If the output had no usable label lines, the description from the scan stays. Parts "AB", "CD
  // 12" and "1.0" become "AB CD 12 1.0".
  if (!description.empty()) {
    Config::WriteGuard guard(cfg);
    e.description = description;
  }
}

}  // namespace vd
