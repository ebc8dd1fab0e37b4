/*
 * Writes, blanks and copies CDs by running cdrecord and reading its output line by line.
 * Cdrecord::readLine passes each line to the parser, which updates its own tables and the writer's
 * status record; the jobs then turn that state into hints and percentages. The same record must
 * therefore serve as the parser's medium and as the job's writer. Exit status 0 decides success,
 * and the sense data collected on the way supplies the error text. Fixating and blanking print
 * little, so their progress is estimated from elapsed time.
 */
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
#include "burn/ToolArgs.h"
#include "config/Config.h"
#include "runtime/Exception.h"
#include "proc/OutputPoll.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

using namespace driver;

namespace {

bool contains(const char* line, const char* text) { return strstr(line, text) != nullptr; }
bool begins(const char* line, const char* text) { return strncmp(line, text, strlen(text)) == 0; }

// Counted in blocks, 75 to the second at speed 1: 11250 blocks are 150 seconds and 6750 are 90.
constexpr int kFirstSessionOverhead = 11250;
constexpr int kLaterSessionOverhead = 6750;

}  // namespace

// ---------------------------------------------------------------- parser

CdrecordParser::Stop CdrecordParser::parseLine(const char* line) {
  // Reset first, so that a line of another kind does not repeat the hint of an earlier geometry or
  // progress line.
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
    // Only the first byte, the operation code, is read: "CDB: 2A 00" selects entry 42. A value
    // above 255 would index past the table, so it becomes -1 and the sense and finish lines that
    // follow leave the table alone.
    current_ = ua > 255 ? -1 : static_cast<int>(ua);
    if (current_ >= 0) {
      Command& cmd = table_[current_];
      // Sense data of an earlier run of the same command must not count against this one. The
      // completion count is kept, as it adds up over all runs.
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
      // Sense lines arrive between "CDB:" and this line, so fields still at zero mean success.
      // unitReady() relies on this count for command 0.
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
    // The warning that set this flag came on an earlier line; the run is stopped only here, and
    // setOverburn(true) keeps the flag from being set at all.
    if (mayNotFit_) return Stop::mayNotFit;
    // A multi-session write needs room for the first session's overhead: with 11249 blocks or
    // fewer remaining, run_cdrecord starts again with closeCD set. singleSession comes from the
    // "Starting to write" line, which has to be parsed before this one.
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
    // The lowest bit of the third value is the tray state: 71 gives 1 (open), 70 gives 0. A zero
    // value tells nothing, and a state already known is kept.
    if (trayOpen_ == -1 && uc > 0) trayOpen_ = static_cast<int>(uc & 1);
    return Stop::none;
  }
  // 13.
  if (contains(line, "Re-load disk and hit <CR>")) throw Exception("Hardware error. Try again!");
  // 14. sense data of the current command
  if (sscanf(line, "Sense Code: %x Qual %x", &ua, &ub) == 2) {
    // The sense key was stored by step 15 from a preceding line; key, code and qualifier are put
    // together here for the command.
    senseCode_ = static_cast<int>(ua);
    qualifier_ = static_cast<int>(ub);
    if (current_ >= 0) {
      // The first failure is kept for failureText(), since later ones are often only its
      // consequences.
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
        // "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)" yields the text between
        // the brackets, cut to 44 characters. Without a proper pair of brackets the text stays
        // empty.
        text.assign(open + 1, close);
        if (text.size() > 44) text.resize(44);
      }
      cmd.failureText = text;
      // Command 0 is TEST UNIT READY and code 3A means that no medium is present. Qualifiers 1 and
      // 2 tell whether the tray is closed or open, and they replace a state found earlier.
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
      // Equal current and total blocks mark a first session, so the geometry line must have been
      // parsed before this estimate is made.
      fixatingEstimate_ = fixatingEstimateSeconds(
          speed, medium_->blocksCurrent == medium_->blocksTotal, medium_->erasable != 0);
    }
    return Stop::none;
  }
  // 17. announced track sizes
  if (sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
      sscanf(line, "Track %d: data %d", &a, &b) == 2) {
    // The announced sizes add up to the total against which all track progress is measured.
    allTracksMB_ += b;
    return Stop::none;
  }
  // 18. track progress
  int d = 0;
  int n = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
  if (n >= 3) {
    lineKind_ = kTrackProgress;
    // A finished track moves to finishedMB_ and the current count drops to 0, so it is not counted
    // twice. With tracks of 50 and 30 MB, "50 of 50" followed by "10 of 30" makes writtenMB() 60
    // of 80.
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
  // A failed command outranks the capacity warning; with neither, the caller supplies its own
  // message.
  if (firstFailed_ >= 0) return table_[firstFailed_].failureText.value_or(std::string());
  if (mayNotFit_) return std::string("may not fit");
  return std::nullopt;
}

int fixatingEstimateSeconds(int speed, bool firstSession, bool erasable) {
  if (speed < 1) speed = 1;
  // Integer division throughout: a first session at speed 4 gives 11250 / 75 / 4 = 37, which
  // becomes 81 seconds on rewritable media and 51 on others.
  int estimate = (firstSession ? kFirstSessionOverhead : kLaterSessionOverhead) / 75 / speed;
  return erasable ? estimate * 220 / 100 : estimate * 140 / 100;
}

int fixatingPercent(int counter, int estimate) {
  // An estimate below 1 is replaced by 240 seconds, which also avoids a division by zero. With an
  // estimate of 51, 30 silent seconds show 58 percent.
  int percent = counter * 100 / (estimate < 1 ? 240 : estimate);
  return percent > 100 ? 100 : percent;
}

int blankingEstimateSeconds(const std::string& mode, int speed, int blocksTotal) {
  if (speed <= 0) speed = 1;
  int estimate;
  // A fast blank depends on speed alone: at speed 4, 240 / 4 + 9 = 69, or 82 with the margin.
  // Otherwise the whole disc counts, and an unknown size falls back to 4800, or 5760 with the
  // margin.
  if (mode.find("fast") != std::string::npos) estimate = 240 / speed + 9;
  else if (blocksTotal > 0) estimate = blocksTotal / 75 / speed + 9;
  else estimate = 4800;
  return estimate * 12 / 10;
}

double blankingPercent(double elapsedSeconds, int estimate) {
  double percent = elapsedSeconds * 100.0 / (estimate > 0 ? estimate : 1);
  // Held at 99 when the tool outlasts the estimate; the blanking job reports 100 itself after exit
  // status 0.
  return percent >= 100.0 ? 99.0 : percent;
}

std::string capacityHint(const WriterStatus& medium) {
  int total = medium.blocksTotal, current = medium.blocksCurrent;
  // The overhead of the next session is taken off the free space, and a nearly full disc shows 0
  // rather than a negative figure.
  int free = medium.blocksRemaining -
             (current == total ? kFirstSessionOverhead : kLaterSessionOverhead);
  if (free < 0) free = 0;
  // Converts blocks to 512-byte units, which are then halved to KB: with 2048-byte sectors the
  // factor is 4, so 360000 blocks are 720000 KB.
  int factor = medium.sectorSize / 512;
  return strf("capacity %d %d %d", total * factor / 2, current * factor / 2, free * factor / 2);
}

// ---------------------------------------------------------------- process

Cdrecord::Cdrecord(const Config& cfg, int index, WriterStatus* medium)
    : Process(cfg.getToolPath("cdrecord")), CdrecordParser(medium) {
  // index must be a valid position in cfg.writers.
  addArg("dev=%s", cfg.writers[static_cast<size_t>(index)].device.c_str());
}

const char* Cdrecord::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (!line) return nullptr;
  Stop stop = parseLine(line);
  if (stop != Stop::none) {
    // Stopped before the throw, because the tool has just announced its last chance to quit and
    // would go on to write.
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
    // An unknown total shows as 100 instead of dividing by zero.
    writer.percentDone = total == 0 ? 100 : written * 100 / total;
    writer.fifoLevel = parser.fifo();
  } else if (begins(line, "Fixating...")) {
    writer.fifoLevel = 100;
    writer.percentDone = 0;
    // This state, with percentDone back at 0, switches the polling in run_cdrecord2 to one-second
    // waits.
    writer.activity = kFixating;
    ctx.hint("fixating");
    return true;
  }
  return false;
}

namespace {

void finishWrite(Cdrecord& cd, BurnContext& ctx, const WriterStatus& writer) {
  // Exit status 0 wins even if single commands failed on the way; their sense text is used only
  // for a failed run.
  if (cd.getResult() == 0) {
    if (writer.singleSession == 1) ctx.hint("CD was closed");
    return;
  }
  throw Exception(cd.failureText().value_or("unknown cdrecord error"));
}


// Asks for round-robin real-time scheduling of the image tool, falling
// back to the scheduler helper program.
void raiseScheduling(const Config& cfg, pid_t pid) {
  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = 97;
  // Real-time scheduling normally needs privileges, hence the helper. If that fails too, the job
  // goes on at normal priority with a log entry.
  if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
  Process helper(cfg.getActiveValue("setSchedulerPath"));
  helper.addArg("%d", static_cast<int>(pid));
  helper.addArg("RR");
  helper.addArg("%d", 97);
  if (helper.run() != 0) VD_LOGF(2, "Cannot set mkisofs scheduler to RR %d", 97);
}

// One line of a write: to the client, the hints and, at its end, the
// fixating figures in the log.
void writeLine(Cdrecord& cd, const char* line, WriterStatus& writer, BurnContext& ctx) {
  ctx.channel.sendMessage("CDRECORD", line);
  // The "Fixating..." line is fully handled by reportWriteLine; only "Fixating time:" goes on to
  // the closing figures.
  if (reportWriteLine(cd, line, writer, ctx) || !begins(line, "Fixating time:")) return;
  writer.percentDone = 100;
  ctx.hint(strf("%s %d", "percentDone", 100));
  std::string text = strf("Fixating speed = %d", writer.writingSpeed.load());
  if (writer.erasable) text += ", RW";
  if (writer.blocksCurrent == writer.blocksTotal) text += ", first session";
  text += strf(", estimated = %d", cd.fixatingEstimate());
  VD_LOG(5, text);
}

}  // namespace

void run_cdrecord2(BurnContext& ctx) {
  HeldWriter held = startWriting(ctx, "Server::run_cdrecord2");
  WriterStatus& writer = held.status;

  Cdrecord cd(ctx.config, held.index, &writer);
  addArgs(cd, cdrecordWriteArgs(ctx, held));
  // Must be set before the first line is read, or the capacity warning would still stop the write.
  if (ctx.options.overburn) cd.setOverburn(true);

  // On the fly the image tool's standard output feeds cdrecord.
  std::unique_ptr<Process> image;
  if (writesImageOnTheFly(ctx)) {
    image = std::make_unique<Process>(ctx.config.getToolPath("mkisofs"));
    // Started before cdrecord, since its process id and output descriptor are needed just below.
    startMkisofs(ctx, *image);
    raiseScheduling(ctx.config, image->pid());
    // cdrecord gets a descriptor of its own, so the image process keeps the original.
    int fd = dup(image->stdoutFd());
    if (fd < 0) throw Exception("dup failed");
    cd.setStdin(fd);
  }

  cd.logCommand();
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.start();

  // While fixating the tool is silent: each silent second moves the
  // simulated fixating progress on, and the image tool is not waited for.
  auto fixating = [&] { return writer.activity == kFixating && writer.percentDone < 100; };
  int fixatingCounter = 0;
  int imageLines = 0, cdrecordLines = 0;
  std::vector<OutputSource> sources;
  if (image && image->stderrFd() >= 0) {
    OutputSource messages;
    messages.process = image.get();
    messages.onLine = [&](const char*) { VD_TRACE("imageOTF", "mkisofs %d", ++imageLines); };
    messages.watched = [&] { return !fixating(); };
    sources.push_back(messages);
  }
  OutputSource output;
  output.process = &cd;
  output.onLine = [&](const char* line) {
    VD_TRACE("imageOTF", "cdrecord %d", ++cdrecordLines);
    writeLine(cd, line, writer, ctx);
  };
  output.ends = true;
  sources.push_back(output);

  PollTimes times;
  // One-second waits make fixatingCounter count seconds. Once the simulation reaches 100 percent,
  // fixating() is false and the long limit applies again.
  times.timeoutSeconds = [&] { return fixating() ? 1 : silenceLimit(3600); };
  times.onWake = [&] { fixatingCounter = 0; };
  times.onSilence = [&](bool pollFailed) {
    // Silence is tolerated only while fixating and below the counter's limit; at any other time,
    // or when polling itself fails, it ends the job.
    if (pollFailed || !(writer.activity == kFixating && fixatingCounter < silenceLimit(600)))
      throw Exception("cdrecord timeout");
    ++fixatingCounter;
    int percent = fixatingPercent(fixatingCounter, cd.fixatingEstimate());
    writer.percentDone = percent;
    ctx.hint(strf("%s %d", "percentDone", percent));
    if (percent < 100) VD_TRACE("fixating", "percent = %d", percent);
    else VD_LOGF(5, "Fixating percent = %d", percent);
  };
  pollOutputs(sources, times);
  finishWrite(cd, ctx, writer);
}

void run_cdrecord(BurnContext& ctx) {
  // The retry happens once: an exception from the second run leaves the handler and goes straight
  // to the caller. closeCD stays set in the job options afterwards.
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
  // The record is prepared here by hand, as the activity is blanking and not writing.
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  writer.fifoLevel = 100;
  writer.percentDone = 0;
  writer.activity = kBlanking;
  VD_LOG(4, "Server::run_cdrecordBlank");

  Cdrecord cd(ctx.config, held.index, &writer);
  addArgs(cd, cdrecordBlankArgs(ctx, mode));
  cd.logCommand();
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.start();
  const time_t started = time(nullptr);

  // Each silent second shows the estimated progress. Blanking is silent;
  // a tool silent for three times the estimate (an hour at least) hangs
  // and would hold the writer for ever.
  time_t lastLine = started;
  readLines(
      cd, 1,
      [&](const char* line) {
        lastLine = time(nullptr);
        ctx.channel.sendMessage("CDRECORD", line);
      },
      [&](bool) {
        // Worked out anew each time, because lines parsed meanwhile may have changed the speed or
        // the disc size in the record.
        int estimate = blankingEstimateSeconds(mode, writer.writingSpeed, writer.blocksTotal);
        // A fast blank estimated at 82 seconds gets the 3600-second minimum; an estimate of 5760
        // asks for 17280.
        if (difftime(time(nullptr), lastLine) >= silenceLimit(std::max(3600, 3 * estimate))) {
          cd.terminate();
          throw Exception("cdrecord timeout");
        }
        double percent = blankingPercent(difftime(time(nullptr), started), estimate);
        ctx.hint(strf("%s %f", "percentDone", percent));
        writer.percentDone = static_cast<int>(percent);
      });
  if (cd.getResult() == 0) {
    ctx.hint(strf("%s %f", "percentDone", 100.0));
    writer.percentDone = 100;
    // Set only after exit status 0, so a failed blanking does not mark the disc as blank.
    writer.isBlank = 1;
    return;
  }
  throw Exception(cd.failureText().value_or("unknown cdrecord error"));
}

void run_cdrecordCopy(BurnContext& ctx) {
  HeldWriter held = startWriting(ctx, "Server::run_cdrecordCopy");
  WriterStatus& writer = held.status;

  Cdrecord cd(ctx.config, held.index, &writer);
  addArgs(cd, cdrecordCopyArgs(ctx, held));
  cd.logCommand();
  cd.setOutputLog(ctx.nextRunLogPath());
  cd.start();
  readLines(cd, 0, [&](const char* line) {
    ctx.channel.sendMessage("CDRECORD", line);
    // Called directly instead of through writeLine, so a copy has no simulated fixating progress
    // and logs no fixating figures.
    reportWriteLine(cd, line, writer, ctx);
  });
  finishWrite(cd, ctx, writer);
}

}  // namespace vd
