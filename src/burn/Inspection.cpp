/*
 * Runs cdrecord, readcd and the verify tool on the drives a job holds and turns their output into
 * status fields, client hints and exceptions. Apart from loadDrive, which is given an index, the
 * steps that run a tool take their drive from the leases in the BurnContext. Results pass between
 * steps through the writer's status record: readISOHeader uses the start offset that readTOC and
 * readMultisessionInfo store, so it belongs after them. verify joins several steps: it may cycle
 * the tray, tries a readcd pass and then compares the disc with its source.
 */
#include "burn/Inspection.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "burn/Cdrecord.h"
#include "burn/DriverUtil.h"
#include "burn/ToolArgs.h"
#include "proc/OutputPoll.h"
#include "config/Config.h"
#include "proc/Process.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

using namespace driver;

namespace {


std::string readSpeedKey(const WriterEntry& entry) { return entry.keyPrefix + ".CD"; }

// Runs cdrecord with the given arguments on a drive, without medium fields.
void runOnDrive(const Config& cfg, int index, std::initializer_list<const char*> args,
                std::unique_ptr<Cdrecord>* keep = nullptr) {
  auto cd = std::make_unique<Cdrecord>(cfg, index, nullptr);
  for (const char* a : args) cd->addArg(std::string(a));
  cd->run();
  // The result of run() is dropped here, so a caller that needs to know what the drive reported
  // takes the finished object through keep.
  if (keep) *keep = std::move(cd);
}

}  // namespace

int noDiscPolling(const std::function<DriveProbe()>& probe,
                  const std::function<void(int)>& sleep, const std::function<void()>& eject,
                  bool ejectWhenEmpty) {
  // At most 20 probes with sleeps of up to 2 seconds, so a drive that keeps saying it is becoming
  // ready is given up after about 40 seconds of waiting.
  for (int attempt = 0; attempt < 20; ++attempt) {
    DriveProbe p = probe();
    VD_TRACE("Server::noDisc()", "1 %d", p.result);
    if (p.result == 0 && p.unitReady) return 0;
    VD_TRACE("Server::noDisc()", "2");
    if (p.mediumAbsent && p.trayClosed) {
      // A closed tray without a medium is believed only from the second probe on; the first time
      // the drive gets one more second to notice a disc.
      if (attempt == 0) {
        VD_TRACE("Server::noDisc()", "5");
        sleep(1);
        continue;
      }
      // Opening the tray does not end the loop by itself: the same probe's becomingReady still
      // decides between another round and the answer 1.
      if (ejectWhenEmpty) eject();
    }
    VD_TRACE("Server::noDisc()", "3");
    if (p.becomingReady) {
      VD_TRACE("Server::noDisc()", "4");
      sleep(2);
      continue;
    }
    return 1;
  }
  return 1;
}

bool parseMsinfo(const char* line, int* lastStart, int* nextStart) {
  return sscanf(line, "%d,%d", lastStart, nextStart) == 2;
}

void TocScan::line(const char* text) {
  if (startsWith(text, "track:")) {
    blank = false;
    int track = 0, lba = 0;
    // A line such as "track:lout" has no track number: it still clears blank, but the start of the
    // last numbered track stays.
    if (sscanf(text, "track: %d lba: %d", &track, &lba) == 2) lastTrackStart = lba;
  } else if (startsWith(text, "Driver flags")) {
    burnFree = text[0] != '\0' && strstr(text + 1, "BURNFREE") != nullptr ? 1 : 0;
  }
}

int verifyPercent(long mb, const WriterStatus& writer) {
  long long current = writer.blocksCurrent, remaining = writer.blocksRemaining;
  // Blocks become kilobytes by way of 512-byte units: with 2048-byte sectors, 51200 used blocks
  // give 4 * 51200 / 2 = 102400 KB, and 50 MB read is then 50 percent.
  long long sizeKB = remaining < current ? writer.sectorSize / 512 * (current - remaining) / 2 : 0;
  // Without a usable size 100 MB is assumed, which makes the percentage equal to the megabyte
  // count.
  if (sizeKB <= 0) sizeKB = 102400;
  return static_cast<int>(static_cast<long long>(mb) * 102400 / sizeKB);
}

int noDisc(BurnContext& ctx, bool ejectWhenEmpty) {
  HeldWriter held = heldWriter(ctx);
  auto probe = [&]() {
    // Each probe is a new cdrecord run, and its flags are copied out before the object goes away.
    Cdrecord cd(ctx.config, held.index, nullptr);
    cd.addArg("-inq");
    cd.addArg("-V");
    DriveProbe p;
    p.result = cd.run();
    p.unitReady = cd.unitReady();
    p.mediumAbsent = cd.mediumAbsent();
    p.trayClosed = cd.trayClosed();
    p.becomingReady = cd.becomingReady();
    return p;
  };
  auto pause = [](int seconds) { sleep(static_cast<unsigned>(seconds)); };
  return noDiscPolling(probe, pause, [&]() { ejectWriter(ctx); }, ejectWhenEmpty);
}

void readATIP(BurnContext& ctx) {
  HeldWriter held = heldWriter(ctx);
  Cdrecord cd(ctx.config, held.index, &held.status);
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.addArg("-atip");
  cd.run();
}

void readMultisessionInfo(BurnContext& ctx) {
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  Cdrecord cd(ctx.config, held.index, nullptr);
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.addArg("-msinfo");
  cd.start();
  int last = 0, next = 0;
  bool read = false;
  // Only the first line can carry the offsets; the loop below reads the remaining output and drops
  // it before the result is fetched.
  if (const char* first = cd.readLine(0)) read = parseMsinfo(first, &last, &next);
  while (cd.readLine(0)) {
  }
  cd.getResult();
  if (read) {
    if (last > next) throw Exception("invalid session offset");
  } else {
    // parseMsinfo may have filled the first number before it failed on the second, so both are set
    // back to 0.
    last = next = 0;
  }
  writer.lastSessionStart = last;
  writer.nextSessionStart = next;
  // The hint carries doubled offsets: "0,11702" from cdrecord is sent as "msinfo 0 23404".
  ctx.hint(strf("msinfo %d %d", last * 2, next * 2));
}

void readTOC(BurnContext& ctx) {
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  VD_LOG(5, "ServerPro::readTOC() start");
  Cdrecord cd(ctx.config, held.index, &writer);
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.addArg("-toc");
  cd.start();
  // Cleared before the lines are read, so a disc without numbered tracks does not keep the start
  // found on an earlier disc.
  writer.lastSessionStart = -1;
  TocScan scan;
  while (const char* line = cd.readLine(0)) {
    int before = scan.lastTrackStart;
    scan.line(line);
    if (scan.lastTrackStart != before) writer.lastSessionStart = scan.lastTrackStart;
    if (startsWith(line, "Driver flags")) writer.burnFree = scan.burnFree == 1;
  }
  cd.getResult();
  // For DVDs the blank flag keeps its earlier value, whatever the track lines said.
  if (!startsWith(writer.mediumType(), "DVD")) writer.isBlank = scan.blank ? 1 : 0;
  VD_LOGF(5, "ServerPro::readTOC() isBlank = %d", writer.isBlank == 1 ? 1 : 0);
}

void readISOHeader(BurnContext& ctx) {
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  VD_LOG(5, "Server::readISOHeader() start");
  Process tool(ctx.config.getToolPath("verify"));
  tool.setOutputLog(ctx.nextRunLogPath());
  tool.addArg("-readISOHeader");
  tool.addArg("%d", writer.lastSessionStart.load());
  tool.addArg(held.entry().writerRawDevice);
  tool.logCommand();
  tool.start();
  static const char kPrefix[] = "preparer ID = ";
  while (const char* line = tool.readLine(0)) {
    // The array size counts the terminating NUL, hence the minus 1 for both the comparison and the
    // start of the ID.
    if (strncmp(line, kPrefix, sizeof kPrefix - 1) == 0)
      writer.setPreparerId(line + sizeof kPrefix - 1);
  }
  tool.getResult();
  VD_LOG(5, "Server::readISOHeader() end");
}

void run_readcd(BurnContext& ctx) {
  if (ctx.config.getActiveBoolean("simulation")) return;
  HeldWriter held = heldWriter(ctx);
  VD_LOG(2, "Server::run_readcd");
  Process tool(ctx.config.getToolPath("readcd"));
  // The test read lands in a shared directory: never write through a link
  // or into a file another user left there.
  const std::string target = strf("/tmp/CD-%d-S0", held.index);
  const ToolArgs args = readcdArgs(ctx, held, target);
  // Whatever is there goes, and the file is made anew by us alone; /tmp's
  // sticky bit then keeps others from swapping it before readcd opens it.
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && unlink(target.c_str()) != 0)
    throw Exception("Cannot use " + target);
  // O_EXCL makes the open fail if the name has come back since the unlink, so an existing file or
  // link is not reused.
  int made = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made < 0) throw Exception("Cannot use " + target);
  ::close(made);
  addArgs(tool, args);
  tool.logCommand();
  tool.setOutputLog(ctx.nextRunLogPath());
  tool.start();
  // The output itself is not needed. The second callback stops readcd and leaves by throwing, so
  // the result check below is then skipped.
  readLines(tool, 120, [](const char*) {}, [&](bool) {
    tool.terminate();
    throw Exception("readcd timeout");
  });
  if (tool.getResult() != 0) throw Exception("readcd failed");
}

void verify(BurnContext& ctx) {
  VD_LOG(3, "Server::verify()");
  if (laserOff(ctx)) return;
  const bool sessionOpen = ctx.session != nullptr;
  const std::string first = sessionOpen ? ctx.session->firstPath() : std::string();
  const bool dataSession = sessionOpen && isDirectory(first);
  // Without a session the job is a copy and is compared with the reader's disc. With one, only a
  // directory or a path containing ".iso" can be compared; anything else returns here unverified.
  if (sessionOpen && !dataSession && first.find(".iso") == std::string::npos) return;

  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  writer.percentDone = 0;
  writer.activity = kVerifying;
  ctx.hint("verifying");

  // The first verification under this context only sets the flag; later ones open and close the
  // tray before reading.
  if (!ctx.trayFlag) {
    ctx.trayFlag = true;
  } else {
    ejectWriter(ctx);
    loadWriter(ctx);
  }
  try {
    run_readcd(ctx);
  } catch (const Exception& e) {
    VD_LOG(2, "run_readcd(): " + e.message());
  }

  Process tool(ctx.config.getToolPath("verify"));
  const std::string key = readSpeedKey(held.entry());
  // A missing speed setting is created as 0, which adds no maxSpeed argument; a positive value set
  // later is used from the next verification on.
  if (ctx.config.findItem(key) < 0) {
    try {
      ctx.config.addItem(std::make_unique<ConfigItem>(key, Value(0)));
    } catch (const Exception&) {
      // another thread made it meanwhile
    }
  } else {
    int speed = ctx.config.getActiveInt(key);
    if (speed > 0) tool.addArg("maxSpeed=%d", speed);
  }
  if (sessionOpen) {
    // A disc with a manifest is compared with the image root plus the
    // manifest, so that the disc's SHA256SUMS is checked byte by byte too.
    tool.addArg(dataSession && !ctx.manifestSource.empty() ? ctx.manifestSource : first);
  } else {
    tool.addArg(ctx.config.writers[static_cast<size_t>(heldReader(ctx))].writerRawDevice);
  }
  tool.addArg(held.entry().writerRawDevice);
  tool.logCommand();
  tool.setOutputLog(ctx.nextRunLogPath());
  tool.start();

  int errors = 0;
  bool cancelled = false;
  std::string lastMessage;
  readLines(tool, 0, [&](const char* line) {
    if (*line) ctx.channel.sendMessage("ZODuvirud", line);
    int mb = 0, other = 0;
    // A progress line needs both numbers, as in "50 MB, 3", though only the first is used.
    // Progress lines do not replace lastMessage, which may become the exception's text.
    if (sscanf(line, "%d MB, %d", &mb, &other) == 2) {
      int percent = verifyPercent(mb, writer);
      ctx.hint(strf("%s %d", "percentDone", percent));
      writer.percentDone = percent;
    } else if (startsWith(line, "error:")) {
      ++errors;
      lastMessage = line;
      if (log.level() < 5) VD_LOG(2, line);
    } else {
      lastMessage = line;
    }
    // Cancellation is looked at after each output line. The flag keeps the tool from being
    // cancelled twice, while reading goes on until its output ends.
    if (!cancelled && ctx.channel.isCommandCancelled()) {
      VD_LOG(5, "cancelling ZODuvirud...");
      tool.cancel();
      cancelled = true;
    }
  });
  int result = tool.getResult();
  // In a data session counted errors throw even after a cancel or a zero result. For images and
  // copies the tool's result decides, and its last message is what gets thrown.
  if (errors > 0 && dataSession) throw Exception(std::to_string(errors) + " verify errors");
  if (cancelled || result == 0) return;
  throw Exception(lastMessage);
}

void ejectWriter(BurnContext& ctx) {
  (void)ctx;
  HeldWriter held = heldWriter(ctx);
  std::unique_ptr<Cdrecord> inquiry;
  runOnDrive(ctx.config, held.index, {"-inq", "-V"}, &inquiry);
  // An open, empty tray needs no eject command, so the inquiry comes first.
  if (!inquiry->trayOpenEmpty()) runOnDrive(ctx.config, held.index, {"-eject"});
}

void ejectReader(BurnContext& ctx) { runOnDrive(ctx.config, heldReader(ctx), {"-eject"}); }

void loadWriter(BurnContext& ctx) { loadDrive(ctx.config, heldWriter(ctx).index); }

void loadDrive(const Config& cfg, int index) { runOnDrive(cfg, index, {"-load"}); }

}  // namespace vd
