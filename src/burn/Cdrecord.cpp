#include "burn/Cdrecord.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "burn/DriverUtil.h"
#include "burn/Mkisofs.h"
#include "config/Config.h"
#include "runtime/Exception.h"
#include "runtime/FdWait.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

using namespace driver;

namespace {

bool contains(const char* line, const char* text) { return strstr(line, text) != nullptr; }
bool begins(const char* line, const char* text) { return strncmp(line, text, strlen(text)) == 0; }

constexpr int kFirstSessionOverhead = 11250;
constexpr int kLaterSessionOverhead = 6750;

}  // namespace

// ---------------------------------------------------------------- parser

CdrecordParser::Stop CdrecordParser::parseLine(const char* line) {
  lineKind_ = kOther;
  int a = 0, b = 0, c = 0;
  unsigned ua = 0, ub = 0, uc = 0;

  // 1. the medium geometry
  if (sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
    if (medium_) {
      medium_->blocksTotal = a;
      medium_->blocksCurrent = b;
      medium_->blocksRemaining = c;
    }
    lineKind_ = kGeometry;
    return Stop::none;
  }
  // 2.
  if (contains(line, "Cannot read first writable address"))
    throw Exception("can't read first writable address");
  // 3. harmless on blank or fresh media
  if (contains(line, "Cannot read session offset") || contains(line, "Cannot read TOC header") ||
      contains(line, "Cannot read TOC/PMA"))
    return Stop::none;
  // 4. a SCSI command block
  if (sscanf(line, "CDB: %x", &ua) == 1) {
    current_ = ua > 255 ? -1 : static_cast<int>(ua);
    if (current_ >= 0) {
      Command& cmd = table_[current_];
      cmd.senseKey = 0;
      cmd.senseCode = 0;
      cmd.qualifier = 0;
      cmd.failureText = std::string();
    }
    return Stop::none;
  }
  // 5.
  if (begins(line, "cmd finished")) {
    if (current_ >= 0) {
      Command& cmd = table_[current_];
      if (cmd.senseKey == 0 && cmd.senseCode == 0 && cmd.qualifier == 0) ++cmd.completions;
    }
    return Stop::none;
  }
  // 6.
  if (sscanf(line, "Current Secsize: %d", &a) == 1) {
    if (medium_) medium_->sectorSize = a;
    return Stop::none;
  }
  // 7. the jobs react to this line themselves
  if (begins(line, "Fixating...")) return Stop::none;
  // 8.
  if (contains(line, "Is erasable")) {
    if (medium_) medium_->erasable = 1;
    return Stop::none;
  }
  if (contains(line, "Is not erasable")) {
    if (medium_) medium_->erasable = 0;
    return Stop::none;
  }
  // 9. the last moment to stop a write that cannot succeed
  if (contains(line, "Last chance to quit")) {
    if (mayNotFit_) return Stop::mayNotFit;
    if (medium_ && medium_->singleSession == 0 &&
        medium_->blocksRemaining <= kFirstSessionOverhead - 1)
      return Stop::restartWithoutMulti;
    return Stop::none;
  }
  // 10.
  if (sscanf(line, "Manuf. index: %d", &a) == 1) {
    if (medium_) medium_->manufacturerIndex = a;
    return Stop::none;
  }
  // 11.
  if (contains(line, "may not fit on current disk")) {
    if (!overburn_) mayNotFit_ = true;
    return Stop::none;
  }
  // 12. tray state from the mode page header
  if (sscanf(line, "Mode Sense Data %x %x %x", &ua, &ub, &uc) == 3) {
    if (trayOpen_ == -1 && uc > 0) trayOpen_ = static_cast<int>(uc & 1);
    return Stop::none;
  }
  // 13.
  if (contains(line, "Re-load disk and hit <CR>")) throw Exception("Hardware error. Try again!");
  // 14. sense data of the current command
  if (sscanf(line, "Sense Code: %x Qual %x", &ua, &ub) == 2) {
    senseCode_ = static_cast<int>(ua);
    qualifier_ = static_cast<int>(ub);
    if (current_ >= 0) {
      if (firstFailed_ == -1) firstFailed_ = current_;
      lastFailed_ = current_;
      Command& cmd = table_[current_];
      cmd.senseKey = senseKey_;
      cmd.senseCode = senseCode_;
      cmd.qualifier = qualifier_;
      std::string text;
      const char* open = strchr(line, '(');
      const char* close = strchr(line, ')');
      if (open && close && close > open) {
        text.assign(open + 1, close);
        if (text.size() > 44) text.resize(44);
      }
      cmd.failureText = text;
      if (current_ == 0 && senseCode_ == 0x3A) {
        noMedium_ = true;
        if (qualifier_ == 1) trayOpen_ = 0;
        else if (qualifier_ == 2) trayOpen_ = 1;
      }
    }
    return Stop::none;
  }
  // 15.
  if (sscanf(line, "Sense Key: %x", &ua) == 1) {
    senseKey_ = static_cast<int>(ua);
    return Stop::none;
  }
  // 16. the write starts: speed, session mode, fixating estimate
  if (sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1) {
    if (medium_) {
      int speed = a == 0 ? 1 : a;
      medium_->writingSpeed = speed;
      if (contains(line, "multi session")) medium_->singleSession = 0;
      else if (contains(line, "single session")) medium_->singleSession = 1;
      fixatingEstimate_ = fixatingEstimateSeconds(
          speed, medium_->blocksCurrent == medium_->blocksTotal, medium_->erasable != 0);
    }
    return Stop::none;
  }
  // 17. announced track sizes
  if (sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
      sscanf(line, "Track %d: data %d", &a, &b) == 2) {
    allTracksMB_ += b;
    return Stop::none;
  }
  // 18. track progress
  int d = 0;
  int n = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
  if (n >= 3) {
    lineKind_ = kTrackProgress;
    if (b == c) {
      finishedMB_ += b;
      currentMB_ = 0;
    } else {
      currentMB_ = b;
    }
    fifo_ = n >= 4 ? d : 100;
    return Stop::none;
  }
  // 19.
  if (contains(line, "Trying to use high speed medium on low speed writer."))
    throw Exception("Trying to use high speed medium on low speed writer.");
  return Stop::none;
}

const char* CdrecordParser::stopMessage(Stop stop) {
  switch (stop) {
    case Stop::mayNotFit: return "may not fit";
    case Stop::restartWithoutMulti: return "restartWithoutMulti";
    case Stop::none: break;
  }
  return "";
}

std::optional<std::string> CdrecordParser::failureText() const {
  if (firstFailed_ >= 0) return table_[firstFailed_].failureText.value_or(std::string());
  if (mayNotFit_) return std::string("may not fit");
  return std::nullopt;
}

int fixatingEstimateSeconds(int speed, bool firstSession, bool erasable) {
  if (speed < 1) speed = 1;
  int estimate = (firstSession ? kFirstSessionOverhead : kLaterSessionOverhead) / 75 / speed;
  return erasable ? estimate * 220 / 100 : estimate * 140 / 100;
}

int fixatingPercent(int counter, int estimate) {
  int percent = counter * 100 / (estimate < 1 ? 240 : estimate);
  return percent > 100 ? 100 : percent;
}

int blankingEstimateSeconds(const std::string& mode, int speed, int blocksTotal) {
  if (speed <= 0) speed = 1;
  int estimate;
  if (mode.find("fast") != std::string::npos) estimate = 240 / speed + 9;
  else if (blocksTotal > 0) estimate = blocksTotal / 75 / speed + 9;
  else estimate = 4800;
  return estimate * 12 / 10;
}

double blankingPercent(double elapsedSeconds, int estimate) {
  double percent = elapsedSeconds * 100.0 / (estimate > 0 ? estimate : 1);
  return percent >= 100.0 ? 99.0 : percent;
}

std::string capacityHint(const WriterStatus& medium) {
  int total = medium.blocksTotal, current = medium.blocksCurrent;
  int free = medium.blocksRemaining -
             (current == total ? kFirstSessionOverhead : kLaterSessionOverhead);
  if (free < 0) free = 0;
  int factor = medium.sectorSize / 512;
  return strf("capacity %d %d %d", total * factor / 2, current * factor / 2, free * factor / 2);
}

// ---------------------------------------------------------------- process

Cdrecord::Cdrecord(int index, WriterStatus* medium)
    : Process(config.getToolPath("cdrecord")), CdrecordParser(medium) {
  addArg("dev=%s", config.writers[static_cast<size_t>(index)].device.c_str());
}

const char* Cdrecord::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (!line) return nullptr;
  Stop stop = parseLine(line);
  if (stop != Stop::none) {
    terminate();
    throw Exception(stopMessage(stop));
  }
  return line;
}

bool reportWriteLine(const CdrecordParser& parser, const char* line, WriterStatus& writer,
                     BurnContext& ctx) {
  if (parser.lineKind() == CdrecordParser::kGeometry) {
    ctx.hint(capacityHint(writer));
  } else if (parser.lineKind() == CdrecordParser::kTrackProgress) {
    int written = parser.writtenMB(), total = parser.totalMB();
    ctx.hint(strf("Track 01: %d of %d", written, total));
    writer.percentDone = total == 0 ? 100 : written * 100 / total;
    writer.fifoLevel = parser.fifo();
  } else if (begins(line, "Fixating...")) {
    writer.fifoLevel = 100;
    writer.percentDone = 0;
    writer.activity = kFixating;
    ctx.hint("fixating");
    return true;
  }
  return false;
}

namespace {

// The common options of a write or copy after cdrecordArgs.
void appendWriteOptions(Cdrecord& cd, BurnContext& ctx, const WriterStatus& writer) {
  if (config.getActiveBoolean("useBurnFree") && writer.burnFree) cd.addArg("driveropts=burnfree");
  if (laserOff(ctx)) cd.addArg("-dummy");
  int grace = gracetimeArgument();
  if (grace >= 0) cd.addArg("gracetime=%d", grace);
  if (!ctx.options.closeCD) cd.addArg("-multi");
  cd.addArg("speed=%d", writeSpeed(ctx));
  cd.addArg("-v");
}

void finishWrite(Cdrecord& cd, BurnContext& ctx, const WriterStatus& writer) {
  if (cd.getResult() == 0) {
    if (writer.singleSession == 1) ctx.hint("CD was closed");
    return;
  }
  throw Exception(cd.failureText().value_or("unknown cdrecord error"));
}


// Asks for round-robin real-time scheduling of the image tool, falling
// back to the scheduler helper program.
void raiseScheduling(pid_t pid) {
  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = 97;
  if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
  Process helper(config.getActiveValue("setSchedulerPath"));
  helper.addArg("%d", static_cast<int>(pid));
  helper.addArg("RR");
  helper.addArg("%d", 97);
  if (helper.run() != 0) log.printf(2, "Cannot set mkisofs scheduler to RR %d", 97);
}

}  // namespace

void run_cdrecord2(BurnContext& ctx) {
  HeldWriter held = heldWriter();
  WriterStatus& writer = held.status;
  writer.writingStart = nowSeconds();
  startActivity(writer, kWriting);
  log.print(4, "Server::run_cdrecord2");

  Cdrecord cd(held.index, &writer);
  addArgs(cd, config.getActiveValue("cdrecordArgs"));
  if (ctx.options.overburn) {
    addArgs(cd, config.getActiveValue("overburnSupportArgs"));
    cd.setOverburn(true);
  }
  appendWriteOptions(cd, ctx, writer);

  const std::string first = ctx.session ? ctx.session->firstPath() : std::string();
  const bool onTheFly = isDirectory(first) && config.imageOnTheFly;
  if (isDirectory(first)) {
    if (onTheFly) {
      int size = writer.imageSize;
      cd.addArg("tsize=%ds", size);
      cd.addArg("-waiti");
      if (512 - size > 0) cd.addArg("padsize=%ds", 512 - size);
      cd.addArg("-data");
      cd.addArg("-");
    } else {
      cd.addArg("-data");
      cd.addArg(held.entry().imageFile);
    }
  } else if (first.find(".wav") != std::string::npos) {
    cd.addArg("-pad");
    if (ctx.options.DAO) cd.addArg("-dao");
    if (ctx.options.trackInfoFiles) {
      cd.addArg("-text");
      cd.addArg("-useinfo");
    }
    for (const std::string& track : ctx.session->tracks) cd.addArg(track);
  } else {
    cd.addArg("-data");
    cd.addArg("-pad");
    if (ctx.session)
      for (const std::string& track : ctx.session->tracks) cd.addArg(track);
  }

  // On the fly the image tool's standard output feeds cdrecord.
  std::unique_ptr<Process> image;
  if (onTheFly) {
    image = std::make_unique<Process>(config.getToolPath("mkisofs"));
    startMkisofs(ctx, *image);
    raiseScheduling(image->pid());
    int fd = dup(image->stdoutFd());
    if (fd < 0) throw Exception("dup failed");
    cd.setStdin(fd);
  }

  cd.logCommand();
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.start();

  bool imageMessagesOpen = image && image->stderrFd() >= 0;
  int fixatingCounter = 0;
  int imageLines = 0, cdrecordLines = 0;
  for (;;) {
    const bool fixating = writer.activity == kFixating && writer.percentDone < 100;
    bool watchImage = imageMessagesOpen && !fixating;
    struct pollfd fds[2];
    fds[0].fd = cd.stdoutFd();
    fds[0].events = POLLIN;
    std::size_t watched = 1;
    if (watchImage) {
      fds[1].fd = image->stderrFd();
      fds[1].events = POLLIN;
      watched = 2;
    }
    bool buffered = cd.hasLine() || (watchImage && image->hasLine());
    int ready = 1;
    bool cdReady, imageReady;
    if (!buffered) {
      ready = pollFds(fds, watched, fixating ? 1000 : silenceLimit(3600) * 1000);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw Exception("cdrecord timeout");
      }
      cdReady = isReady(fds[0]);
      imageReady = watchImage && isReady(fds[1]);
    } else {
      cdReady = cd.hasLine();
      imageReady = watchImage && image->hasLine();
    }
    if (ready == 0) {
      if (!(writer.activity == kFixating && fixatingCounter < silenceLimit(600)))
        throw Exception("cdrecord timeout");
      ++fixatingCounter;
      int percent = fixatingPercent(fixatingCounter, cd.fixatingEstimate());
      writer.percentDone = percent;
      ctx.hint(strf("%s %d", "percentDone", percent));
      if (percent < 100) log.trace("fixating", "percent = %d", percent);
      else log.printf(5, "Fixating percent = %d", percent);
      continue;
    }
    fixatingCounter = 0;
    if (imageReady) {
      do {
        const char* line = image->readLine(0);
        if (!line) {
          imageMessagesOpen = false;
          break;
        }
        log.trace("imageOTF", "mkisofs %d", ++imageLines);
      } while (image->hasLine());
    }
    if (cdReady) {
      bool ended = false;
      do {
        const char* line = cd.readLine(0);
        if (!line) {
          ended = true;
          break;
        }
        log.trace("imageOTF", "cdrecord %d", ++cdrecordLines);
        ctx.channel.sendMessage("CDRECORD", line);
        if (!reportWriteLine(cd, line, writer, ctx) && begins(line, "Fixating time:")) {
          writer.percentDone = 100;
          ctx.hint(strf("%s %d", "percentDone", 100));
          std::string text = strf("Fixating speed = %d", writer.writingSpeed.load());
          if (writer.erasable) text += ", RW";
          if (writer.blocksCurrent == writer.blocksTotal) text += ", first session";
          text += strf(", estimated = %d", cd.fixatingEstimate());
          log.print(5, text);
        }
      } while (cd.hasLine());
      if (ended) break;
    }
  }
  finishWrite(cd, ctx, writer);
}

void run_cdrecord(BurnContext& ctx) {
  try {
    run_cdrecord2(ctx);
  } catch (const Exception& e) {
    if (e.message() == "restartWithoutMulti") {
      ctx.options.closeCD = true;
      run_cdrecord2(ctx);
      return;
    }
    if (e.message() == "perhaps a DVD+RW") throw Exception("Invalid medium!");
    throw;
  }
}

void run_cdrecordBlankCD(BurnContext& ctx, const std::string& mode) {
  HeldWriter held = heldWriter();
  WriterStatus& writer = held.status;
  writer.fifoLevel = 100;
  writer.percentDone = 0;
  writer.activity = kBlanking;
  log.print(4, "Server::run_cdrecordBlank");

  Cdrecord cd(held.index, &writer);
  cd.addArg("blank=%s", mode.c_str());
  int grace = gracetimeArgument();
  if (grace >= 0) cd.addArg("gracetime=%d", grace);
  cd.addArg("speed=%d", writeSpeed(ctx));
  cd.addArg("-v");
  cd.logCommand();
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.start();
  const time_t started = time(nullptr);
  time_t lastLine = started;

  for (;;) {
    try {
      const char* line = cd.readLine(1);
      if (!line) break;
      lastLine = time(nullptr);
      ctx.channel.sendMessage("CDRECORD", line);
    } catch (const Exception& e) {
      if (e.message() != "timeout") throw;
      int estimate = blankingEstimateSeconds(mode, writer.writingSpeed, writer.blocksTotal);
      // Blanking is silent; a tool silent for three times the estimate
      // (an hour at least) hangs and would hold the writer for ever.
      if (difftime(time(nullptr), lastLine) >= silenceLimit(std::max(3600, 3 * estimate))) {
        cd.terminate();
        throw Exception("cdrecord timeout");
      }
      double percent = blankingPercent(difftime(time(nullptr), started), estimate);
      ctx.hint(strf("%s %f", "percentDone", percent));
      writer.percentDone = static_cast<int>(percent);
    }
  }
  if (cd.getResult() == 0) {
    ctx.hint(strf("%s %f", "percentDone", 100.0));
    writer.percentDone = 100;
    writer.isBlank = 1;
    return;
  }
  throw Exception(cd.failureText().value_or("unknown cdrecord error"));
}

void run_cdrecordCopy(BurnContext& ctx) {
  HeldWriter held = heldWriter();
  WriterStatus& writer = held.status;
  writer.writingStart = nowSeconds();
  startActivity(writer, kWriting);
  log.print(4, "Server::run_cdrecordCopy");

  Cdrecord cd(held.index, &writer);
  addArgs(cd, config.getActiveValue("cdrecordArgs"));
  appendWriteOptions(cd, ctx, writer);
  cd.addArg("-isosize");
  if (ctx.readerIndex < 0 || ctx.readerIndex >= kMaxWriters)
    throw Exception("Internal error: Has no reader");
  cd.addArg(config.writers[static_cast<size_t>(ctx.readerIndex)].writerRawDevice);
  cd.logCommand();
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.start();
  while (const char* line = cd.readLine(0)) {
    ctx.channel.sendMessage("CDRECORD", line);
    reportWriteLine(cd, line, writer, ctx);
  }
  finishWrite(cd, ctx, writer);
}

}  // namespace vd
