/*
 * Turns a job's options into a mkisofs command, runs it and handles its output. Options, settings
 * and writer state are first copied into a plain struct, from which alone the option list is
 * built, apart from looking up the boot image and the default files on disk. For a held writer the
 * run's message lines update the writer's status and the client's hints, and an image made as a
 * file may then get an MD5. For the client the image is read from standard output in 2048-byte
 * sectors, which go out in batches, while a file the client keeps is replaced by a short header
 * message. Both ways start through the same function, which needs the disc's session figures
 * before the options are built.
 */
#include "burn/Mkisofs.h"

#include <fcntl.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "burn/DriverUtil.h"
#include "burn/Inspection.h"
#include "burn/Manifest.h"
#include "config/Config.h"
#include "runtime/Version.h"
#include "runtime/Exception.h"
#include "proc/OutputPoll.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

using namespace driver;

namespace {


// A prefix test: "CD-RW" passes as well, "DVD-R" does not.
bool isCDR(const std::string& mediumType) { return startsWith(mediumType, "CD-R"); }

// The buffer bounds the result to 63 characters; the two formats used here give 16 and 17.
std::string localStamp(const char* format, time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buffer[64];
  strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

std::string graftEscaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '=' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string cut(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

}  // namespace

// Falls back to the session's own directory when the first path is empty or names something other
// than a directory, such as a single file.
std::string BurnSession::imageRoot() const {
  std::string first = firstPath();
  if (!first.empty() && isDirectory(first)) return first;
  return dir;
}

// The three exact sizes are floppy images of 1200, 1440 and 2880 KB, for which mkisofs emulates a
// floppy without being told. From 10 MiB on the image is taken for a hard disk. Any other size,
// including -1 for a file that could not be examined, boots without emulation.
std::vector<std::string> bootEmulation(long long size) {
  if (size == 1228800 || size == 1474560 || size == 2949120) return {};  // floppy emulation
  if (size >= 10485760) return {"-hard-disk-boot"};
  return {"-no-emul-boot"};
}

// The configured extra arguments come first and the paths last. Apart from the two file lookups
// the result depends only on the inputs, so the same inputs give the same list.
MkisofsCommand buildMkisofsArgs(const MkisofsInputs& in) {
  MkisofsCommand cmd;
  std::vector<std::string>& a = cmd.args;
  for (const std::string& piece : splitWords(in.mkisofsArgs)) a.push_back(piece);

  if (!in.bootImage.empty()) {
    a.push_back("-eltorito-boot");
    a.push_back(in.bootImage);
    struct stat st;
    std::string path = stripTrailingSlashes(in.imageRoot + "/" + in.bootImage);
    long long size = stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    for (const std::string& option : bootEmulation(size)) a.push_back(option);
  }
  if (in.HFS) a.push_back("-hfs");
  if (in.joliet) a.push_back("-joliet");
  a.push_back("-follow-links");
  a.push_back("-full-iso9660-filenames");
  if (in.rockRidge || !in.manifestFile.empty()) a.push_back("-rational-rock");
  a.push_back("-verbose");
  a.push_back("-gui");
  if (in.writerHeld && !in.imageOnTheFly && isCDR(in.mediumType)) {
    a.push_back("-o");
    a.push_back(in.imageFile);
  }

  std::string volumeID = in.volumeID;
  if (volumeID.empty()) volumeID = localStamp("%Y-%m-%d %H:%M", in.now);
  // A colon separates path parts on HFS, so it cannot stay in a volume name: the default
  // "2024-05-01 13:45" becomes "2024-05-01 13_45".
  if (in.HFS)
    for (char& c : volumeID)
      if (c == ':') c = '_';
  // The volume ID field of ISO 9660 holds 32 characters. The cut value is also returned, so that
  // the caller knows what the disc is really called.
  volumeID = cut(volumeID, 32);
  a.push_back("-volid");
  a.push_back(volumeID);
  cmd.volumeID = volumeID;

  std::string preparer = in.preparerName;
  // The key goes in front so that cutting to 128 bytes takes the program name first, and so that
  // userIdOfPreparer finds it between the first ": " and the first ", ". Key 1234 gives "Key:
  // 1234, " and then the preparer name.
  if (!in.writeProtectionKey.empty()) preparer = "Key: " + in.writeProtectionKey + ", " + preparer;
  a.push_back("-p");
  a.push_back(cut(preparer, 128));

  std::string publisher = localStamp("%Y%m%d %H:%M:%S", in.jobStartTime ? in.jobStartTime : in.now);
  publisher += ", User: " + in.userName + ", Org: " + in.organization;
  a.push_back("-P");
  a.push_back(cut(publisher, 128));

  // A next session start of 0 or -1 means there is nothing to append to. With starts 0 and 11702
  // the option is "-C 0,11702", which places the new session behind the old one. -M also takes
  // over the old session's files, so it is left out when the old contents are to be hidden or the
  // table of contents blanked.
  if (in.writerHeld && in.nextSessionStart >= 1 && isCDR(in.mediumType)) {
    a.push_back("-C");
    a.push_back(std::to_string(in.lastSessionStart) + "," + std::to_string(in.nextSessionStart));
    if (!in.blankTOC && !in.hideContents) {
      a.push_back("-M");
      a.push_back(in.device);
    }
  }

  std::string defaults = stripTrailingSlashes(in.defaultFilesDir);
  struct stat st;
  // A configured directory that does not exist is left out, because mkisofs would stop on a
  // missing path.
  const bool withDefaults = !defaults.empty() && stat(defaults.c_str(), &st) == 0;
  if (!in.manifestFile.empty()) {
    // With graft points a '=' or a backslash in a path must be escaped.
    a.push_back("-graft-points");
    a.push_back(std::string(kManifestName) + "=" + graftEscaped(in.manifestFile));
    if (withDefaults) a.push_back(graftEscaped(defaults));
  } else if (withDefaults) {
    a.push_back(defaults);
  }
  // The process is started in the image root, so "." is the session's tree.
  a.push_back(".");

  // Where the image itself goes to standard output, the messages need a channel of their own, or
  // they would end up between the sectors.
  cmd.separateStderr = !in.writerHeld || (in.imageOnTheFly && isCDR(in.mediumType));
  return cmd;
}

// A sector starting with "///... 5000 a.txt *" returns "5000 a.txt" and sets the size to 5000.
// Each deviation from the form returns nullopt and leaves size untouched, so that the sector is
// treated as ordinary data.
std::optional<std::string> placeholderHeader(const unsigned char* sector, size_t length,
                                             long long* size) {
  static const char kMarker[] = "///... ";
  const size_t markerLength = sizeof kMarker - 1;
  if (length < markerLength || memcmp(sector, kMarker, markerLength) != 0) return std::nullopt;
  size_t i = markerLength;
  long long value = 0;
  size_t digits = 0;
  while (i < length && sector[i] >= '0' && sector[i] <= '9') {
    // Tested before multiplying: a value of at most 10^17 grows to at most 10^18 + 9, which still
    // fits a long long.
    if (value > 100000000000000000LL) return std::nullopt;  // no file is that large
    value = value * 10 + (sector[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || value == 0) return std::nullopt;
  if (i >= length || sector[i] != ' ') return std::nullopt;
  ++i;
  size_t nameStart = i;
  // The name is escaped text: printable, without blanks.
  while (i < length && sector[i] > ' ' && sector[i] < 127) ++i;
  if (i == nameStart) return std::nullopt;
  // Both closing characters must lie inside the sector, so the bound is tested before either is
  // read.
  if (i + 1 >= length || sector[i] != ' ' || sector[i + 1] != '*') return std::nullopt;
  *size = value;
  return std::string(reinterpret_cast<const char*>(sector) + markerLength, i - markerLength);
}

// A line may match more than one form. "5120 extents written" sets the kilobytes to 10240 and also
// sends the hint "KByte 10240", since a blank follows its number.
void handleMkisofsLine(const char* line, WriterStatus& writer, Channel& channel) {
  int extents = 0;
  if (sscanf(line, "Total extents scheduled to be written = %d", &extents) == 1)
    writer.imageSize = extents;
  long number = 0;
  size_t pos = leadingInteger(line, &number);
  if (pos == std::string::npos) return;
  const char* rest = line + pos;
  if (strncmp(rest, " extents written", 16) == 0) {
    // An extent is 2048 bytes, hence two kilobytes for each.
    writer.kilobytesWritten = static_cast<int>(number * 2);
    VD_LOGF(3, "mkisofs extentsWritten = %d MB", writer.kilobytesWritten.load() / 1024);
  }
  if (*rest == ' ') channel.sendMessage("HINT", strf("KByte %ld", number * 2));
  double percent = 0;
  // A number followed by a point is a percentage, so the line is read again as a fraction. At
  // 12.34 the hint carries the fraction, while the writer's status keeps 12.
  if (*rest == '.' && sscanf(line, "%lf", &percent) == 1) {
    channel.sendMessage("HINT", strf("%s %f", "percentDone", percent));
    writer.percentDone = static_cast<int>(percent);
  }
}

void startMkisofs(BurnContext& ctx, Process& image) {
  // An image for the client is made without a writer.
  const int index = ctx.writer && ctx.writer->held() ? ctx.writer->index() : -1;
  WriterStatus* writer = index >= 0 ? &ctx.writer->status() : nullptr;
  // Appending needs both session starts, so they are fetched when either is unknown, unless the
  // disc is known to be blank. This has to happen before mkisofsInputs copies them, or the new
  // session would be built without -C.
  if (writer && (writer->lastSessionStart < 0 || writer->nextSessionStart < 0) &&
      writer->isBlank != 1 && isCDR(writer->mediumType()))
    readMultisessionInfo(ctx);

  image.setOutputLog(ctx.nextRunLogPath());

  const MkisofsInputs in = mkisofsInputs(ctx, writer, index, time(nullptr));
  MkisofsCommand cmd = buildMkisofsArgs(in);
  // Kept in the job, so that a later option list for it uses the same name instead of a default
  // made from a newer time.
  ctx.options.volumeID = cmd.volumeID;
  for (const std::string& arg : cmd.args) image.addArg(arg);
  image.logCommand();
  image.start(in.imageRoot, cmd.separateStderr);
}

// Without a writer the writer fields keep their defaults and index is not used, so it may be -1.
// With one, index must be a valid place in the writer table.
MkisofsInputs mkisofsInputs(const BurnContext& ctx, const WriterStatus* writer, int index,
                            time_t now) {
  MkisofsInputs in;
  in.mkisofsArgs = ctx.config.getActiveValue("mkisofsArgs");
  const JobOptions& o = ctx.options;
  in.bootImage = o.bootImage;
  in.HFS = o.HFS;
  in.joliet = o.joliet;
  in.rockRidge = o.rockRidge;
  in.hideContents = o.hideContents;
  in.blankTOC = o.blankTOC;
  in.volumeID = o.volumeID;
  in.writeProtectionKey = o.writeProtectionKey;
  in.userName = ctx.userName;
  in.jobStartTime = ctx.jobStartTime;
  in.now = now;
  in.imageRoot = ctx.session ? ctx.session->imageRoot() : std::string(".");
  in.imageOnTheFly = ctx.config.imageOnTheFly;
  in.organization = ctx.config.organization;
  in.preparerName = std::string(kProgramName) + kProgramSuffix + " " + kVersion;
  if (writer) {
    in.writerHeld = true;
    in.mediumType = writer->mediumType();
    in.lastSessionStart = writer->lastSessionStart;
    in.nextSessionStart = writer->nextSessionStart;
    in.device = ctx.config.writers[static_cast<size_t>(index)].device;
    in.imageFile = ctx.config.writers[static_cast<size_t>(index)].imageFile;
  }
  // Read where the list has it, so that its failures come in the same order.
  in.defaultFilesDir = ctx.config.getActiveValue("defaultFilesDir");
  in.manifestFile = ctx.manifestFile;
  return in;
}

void run_mkisofs(BurnContext& ctx) {
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  writer.percentDone = 0;
  writer.activity = kCreatingImage;
  VD_LOG(2, "Server::run_mkisofs " + (ctx.session ? ctx.session->imageRoot() : std::string()));

  Process image(ctx.config.getToolPath("mkisofs"));
  // On the fly this run only measures: mkisofs prints the size and makes no image. The option must
  // be added here, because startMkisofs appends the rest and starts the process at once.
  if (ctx.config.imageOnTheFly) image.addArg("-print-size");
  startMkisofs(ctx, image);
  readLines(
      image, 120,
      [&](const char* line) {
        ctx.channel.sendMessage("MKISOFS", line);
        handleMkisofsLine(line, writer, ctx.channel);
      },
      [&](bool) {
        // The process is stopped before the exception leaves, so that a hanging mkisofs does not
        // go on running.
        image.terminate();
        throw Exception("mkisofs timeout");
      });
  if (image.getResult() != 0) throw Exception("can't make CD-image");
  // A disc with a manifest also carries its image's MD5, where the image
  // is a file that can be changed before it is written.
  const MkisofsInputs in = mkisofsInputs(ctx, &writer, held.index, time(nullptr));
  // checkisomd5 cannot check an image below about 700 KB: a disc that
  // small keeps its manifest only, rather than failing that check.
  struct stat st;
  // The manifest and image-file conditions come first, so the file is examined only when this run
  // has written one. The limit of 1 MiB lies above the size the checker needs.
  if (!in.manifestFile.empty() && imageIsFile(in) && ::stat(in.imageFile.c_str(), &st) == 0 &&
      st.st_size >= 1024 * 1024)
    implantMD5(ctx, in.imageFile);
}

// The same three conditions add "-o" in buildMkisofsArgs. The two must change together, or the MD5
// step would look for a file that was not made.
bool imageIsFile(const MkisofsInputs& in) {
  return in.writerHeld && !in.imageOnTheFly && isCDR(in.mediumType);
}

void implantMD5(BurnContext& ctx, const std::string& imageFile) {
  Process implant("implantisomd5");
  implant.setOutputLog(ctx.nextRunLogPath());
  // Lets the tool replace a checksum that the image already carries instead of refusing it.
  implant.addArg("--force");
  implant.addArg(imageFile);
  implant.logCommand();
  implant.start();
  std::string last;
  // Only the last line with text is kept; it serves as the reason in the failure message below.
  readLines(
      implant, 600, [&](const char* line) { if (*line) last = line; },
      [&](bool) {
        implant.terminate();
        throw Exception("implantisomd5 timeout");
      });
  const int result = implant.getResult();
  if (result == 128) {
    // The tool is missing: the disc keeps its manifest, without the MD5.
    VD_LOG(1, "Server::implantMD5: implantisomd5 is not installed (Debian package isomd5sum)");
    ctx.hint("implantisomd5 missing");
    return;
  }
  if (result != 0) throw Exception("implantisomd5 failed: " + last);
  VD_LOG(3, "Server::implantMD5 " + imageFile);
}

namespace {

// Collects the 701 lines and sectors of a run of ordinary sectors so that
// they leave in one write; flushed before any other message.
class SectorBatch {
 public:
  // The text stays below the limit until the add that reaches it, so the extra room takes that
  // last line and sector without a new allocation.
  explicit SectorBatch(Channel& channel) : channel_(channel) { data_.reserve(kLimit + 4096); }
  // Sends nothing: sectors not yet flushed are dropped, for instance when an exception ends the
  // stream. A successful run must therefore call flush itself.
  ~SectorBatch() = default;
  void add(int number, const unsigned char* sector) {
    // The 2048 raw bytes follow their 701 line directly, so nothing may be put between these two
    // appends.
    data_ += channel_.numberedLine(701, strf("sector %d", number));
    data_.append(reinterpret_cast<const char*>(sector), 2048);
    if (data_.size() >= kLimit) flush();
  }
  void flush() {
    if (data_.empty()) return;
    bool ok = channel_.sendRaw(data_.data(), data_.size());
    // Cleared before the failure is thrown, so a later flush does not send the same sectors again.
    data_.clear();
    if (!ok) throw Exception("Unexpected end of outStream");
  }

 private:
  static constexpr size_t kLimit = 1024 * 1024;
  Channel& channel_;
  std::string data_;
};

}  // namespace

void createISOImage(BurnContext& ctx) {
  VD_LOG(2, "Server::createISOImage() " +
                   (ctx.session ? ctx.session->imageRoot() : std::string()));
  ctx.hint("writer reserved");
  ctx.hint("CD detected");
  ctx.hint("making image");

  Process image(ctx.config.getToolPath("mkisofs"));
  startMkisofs(ctx, image);
  // A larger pipe lets mkisofs write ahead in big pieces instead of
  // waking this thread for every 64 KiB.
  if (image.stdoutFd() >= 0) ::fcntl(image.stdoutFd(), F_SETPIPE_SZ, 1 << 20);

  const int limitMB = ctx.config.getActiveInt("transferLimitMB");
  // Counted in kilobytes, two for each ordinary sector, so 1 MB pays for 512 sectors. With a limit
  // of 0 the first ordinary sector already ends the transfer.
  long long budgetKB = static_cast<long long>(limitMB) * 1024;
  SectorBatch batch(ctx.channel);

  // Several sectors are read at once; each is handled as it completes.
  constexpr size_t kSector = 2048;
  constexpr size_t kBatchSectors = 512;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kSector * kBatchSectors]);
  size_t filled = 0;
  int sectors = 0;
  long long skip = 0;

  auto handleSector = [&](const unsigned char* sector) {
    // These sectors are the rest of a file the client keeps. They are tested before the header
    // check, so that their contents are not taken for another header. They still count, which
    // keeps the numbers of later 701 messages equal to the sector's place in the image, starting
    // at 1.
    if (skip > 0) {
      --skip;
      ++sectors;
      return;
    }
    long long size = 0;
    if (auto header = placeholderHeader(sector, kSector, &size)) {
      // Earlier sectors are still waiting in the batch and must reach the client before this
      // header.
      batch.flush();
      ctx.channel.sendNumbered(702, *header);
      // The header's own sector is the file's first, so only the others are skipped: 5000 bytes
      // take three sectors and leave (5000 - 1) / 2048 = 2, while 2048 bytes leave none.
      skip = (size - 1) / 2048;
      ++sectors;
      return;
    }
    // Checked only here, so headers and skipped sectors cost nothing, and an image made mostly of
    // files the client keeps can exceed the limit in size.
    if (budgetKB <= 0) {
      batch.flush();
      throw Exception(std::string("The transfer of image files is currently") +
                      " limited by the owner of the server to " + std::to_string(limitMB) +
                      " MB!");
    }
    budgetKB -= 2;
    ++sectors;
    batch.add(sectors, sector);
  };

  // The image on standard output, the messages on standard error.
  OutputSource data;
  data.process = &image;
  data.onData = [&] {
    // Reads behind the piece left from the last call. That piece is shorter than a sector, so
    // there is always room and the length asked for is never 0.
    ssize_t n = image.readStdout(buffer.get() + filled, kSector * kBatchSectors - filled);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
    size_t done = 0;
    while (filled - done >= kSector) {
      handleSector(buffer.get() + done);
      done += kSector;
    }
    if (done > 0) {
      // A read can end in the middle of a sector. Of 5000 bytes two sectors are handled and the
      // remaining 904 move to the front, where the next read completes them.
      memmove(buffer.get(), buffer.get() + done, filled - done);
      filled -= done;
    }
    return true;
  };
  data.ends = true;
  std::vector<OutputSource> sources{data};
  if (image.stderrFd() >= 0) {
    OutputSource messages;
    messages.process = &image;
    messages.onLine = [&](const char* line) {
      // Sends the sectors handled so far first, so that the message does not overtake them.
      batch.flush();
      ctx.channel.sendMessage("MKISOFS", line);
      double percent = 0;
      if (sscanf(line, "%lf", &percent) == 1) ctx.hint(strf("%s %f", "percentDone", percent));
    };
    sources.push_back(messages);
  }
  PollTimes times;
  times.timeoutSeconds = [] { return 120; };
  // Without this, a batch below its limit would stay here while mkisofs is busy, and the client
  // would wait for sectors that are already done.
  times.beforeWait = [&] { batch.flush(); };
  times.onSilence = [&](bool) {
    image.terminate();
    throw Exception("mkisofs timeout");
  };
  pollOutputs(sources, times);

  // Sends the last, partly filled batch, which must go out before the final reply.
  batch.flush();
  VD_LOGF(3, "sectors = %d image complete", sectors);
  // A mkisofs that could not run or stopped with an error has sent a short
  // image or none: that must not be reported as a success.
  int result = image.getResult();
  if (result != 0) {
    VD_LOGF(1, "Server::createISOImage(): mkisofs result = %d", result);
    throw Exception("can't make CD-image");
  }
  ctx.channel.sendOK("cdrecord success");
}

}  // namespace vd
