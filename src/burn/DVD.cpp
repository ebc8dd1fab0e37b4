#include "burn/DVD.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>

#include "burn/Cdrecord.h"
#include "burn/DriverUtil.h"
#include "burn/Mkisofs.h"
#include "burn/ToolArgs.h"
#include "config/Config.h"
#include "proc/OutputPoll.h"
#include "proc/Process.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

using namespace driver;

namespace {

bool contains(const char* line, const char* text) { return strstr(line, text) != nullptr; }

// A block count a tool line may set in the writer's record: no disc holds
// more (kilobytes, twice the blocks, still fit the record). A garbled line
// with a larger number leaves the record alone instead of overflowing it.
bool plausibleBlocks(long long blocks) { return blocks >= 0 && blocks <= 0x3fffffff; }


const char kBlankDir[] = "/tmp/VIDivovad/blank";

// The empty directory whose file system blanks a DVD. It lies in a shared
// directory, so it must be ours, a real directory and empty: anything
// another user placed there would be written onto the medium.
std::string blankSource() {
  mkdir("/tmp/VIDivovad", 0700);
  struct stat st;
  // The parent too: whoever owns it could swap "blank" after the checks.
  if (lstat("/tmp/VIDivovad", &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0)
    throw Exception(std::string("Cannot use ") + kBlankDir);
  mkdir(kBlankDir, 0700);
  if (lstat(kBlankDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    throw Exception(std::string("Cannot use ") + kBlankDir);
  bool empty = false;
  try {
    empty = listDirectory(kBlankDir).empty();
  } catch (const FileError&) {
  }
  if (!empty) throw Exception(std::string("Cannot use ") + kBlankDir);
  return kBlankDir;
}

void sendToolLine(BurnContext& ctx, const char* line) { ctx.channel.sendMessage("MKISOFS", line); }

// Reads a tool's lines with a 120-second time-out, passing each to handle.
void readToolLines(Process& tool, const char* timeoutMessage,
                   const std::function<void(const char*)>& handle) {
  readLines(tool, silenceLimit(120), handle, [&](bool) {
    tool.terminate();
    throw Exception(timeoutMessage);
  });
}

// growisofs' result: 1 is a failure; other non-zero results are only
// logged. An error line of the tool is a failure whatever the result.
// Status 1, an error line, or an end by a signal (a crash, or a kill in the
// middle of the write) fail the run; the daemon's own stop once the disc is
// closing does not. Other statuses are only logged.
void growisofsResult(Process& tool, const std::string& errorLine, bool stoppedWhileClosing = false) {
  int result = tool.getResult();
  if (result != 0) {
    VD_LOGF(1, "result of growisofs = %d", result);
    if (result == 1) throw Exception("growisofs failed");
  }
  if (!errorLine.empty()) throw Exception(errorLine);
  if (result >= 1000 && !stoppedWhileClosing) throw Exception("growisofs failed");
}

// The text the tools print before an error without ending the line:
// dvd+rw-format's "* blanking 9.4%" status, its spinner or a bare counter,
// growisofs' "done/total" counter.
bool isProgressText(const std::string& text) {
  if (text.empty() || startsWith(text, "* ")) return true;
  if (text.find_first_not_of(" 0123456789.%|/-\\") == std::string::npos) return true;
  long long done = 0, total = 0;
  return sscanf(text.c_str(), "%lld/%lld", &done, &total) == 2;
}

}  // namespace

std::string toolErrorText(const char* line) {
  const std::string text(line);
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(text.find_first_of("\r\b", begin), text.size());
    const std::string piece = text.substr(begin, end - begin);
    size_t mark = piece.find(":-(");
    mark = std::min(mark, piece.find(":-["));
    if (mark != std::string::npos && isProgressText(piece.substr(0, mark)))
      return piece.substr(mark);
    if (end == text.size()) return std::string();
    begin = end + 1;
  }
}

std::optional<GrowisofsProgress> growisofsProgress(const char* line) {
  GrowisofsProgress p;
  if (sscanf(line, "%lld/%lld", &p.done, &p.total) != 2 || p.total <= 0) return std::nullopt;
  long long divisor = p.total / 1024;
  if (divisor == 0) return std::nullopt;
  p.percent = p.done / 1024 * 100 / divisor;
  return p;
}

void GrowisofsLines::handle(const char* line) {
  // 1-4: failures, also where the error text follows unterminated progress
  const std::string error = toolErrorText(line);
  if (startsWith(error, ":-( unable to open64(")) throw Exception("unable to open " + rawDevice_);
  if (startsWith(error, ":-(") && error.find("aborting...", 1) != std::string::npos)
    throw Exception(error);
  if (startsWith(error, ":-[ SENSE KEY=") || startsWith(error, ":-[ LBA=")) throw Exception(error);
  if (contains(line, "you most likely want to use -Z option")) throw Exception(line);
  if (!error.empty() && errorLine_.empty()) errorLine_ = error;
  // 5.
  if (contains(line, "reloading tray")) ctx_.trayFlag = false;
  // 6. closing the disc may take long
  if (contains(line, "writing lead-out") || contains(line, "closing session")) {
    timeout_ = 300;
    writer_.percentDone = 0;
    writer_.activity = kFixating;
    ctx_.hint("fixating");
  }
  // 7. the image tool's command line with the multisession option
  if (const char* c = strstr(line, " -C ")) {
    int last = 0, next = 0;
    if (sscanf(c, " -C %d,%d", &last, &next) == 2 && plausibleBlocks(next)) {
      writer_.blocksCurrent = writer_.blocksTotal - next;
      VD_LOG(2, std::to_string(next / 512) + " MB already in use");
      baseline_ = -1;
    }
  }
  // 8. growisofs' own progress
  if (auto p = growisofsProgress(line)) {
    ctx_.hint(strf("%s %f", "percentDone", static_cast<double>(p->percent)));
    writer_.percentDone = static_cast<int>(p->percent);
    if (plausibleBlocks(p->total / 2048))
      writer_.blocksRemaining = writer_.blocksTotal - static_cast<int>(p->total / 2048);
  }
  // 9. the image tool's progress
  long number = 0;
  size_t pos = leadingInteger(line, &number);
  if (pos == std::string::npos) return;
  const char* rest = line + pos;
  const bool count = plausibleBlocks(number);
  if (count && strncmp(rest, " extents written", 16) == 0) {
    ctx_.hint(std::string("percentDone") + " 100");
    writer_.kilobytesWritten = static_cast<int>(number * 2);
    writer_.blocksRemaining = writer_.blocksTotal - static_cast<int>(number);
    VD_LOG(2, "mkisofs extentsWritten = " +
                     std::to_string(writer_.kilobytesWritten.load() / 1024) + " MB");
  }
  if (count && *rest == ' ') ctx_.hint(strf("KByte %ld", number * 2));
  double value = 0;
  // A percentage only from 0 to 100: a larger number would not even fit
  // the record.
  if (*rest == '.' && sscanf(line, "%lf", &value) == 1 && value >= 0 && value <= 100) {
    if (baseline_ < 0) baseline_ = value;
    if (baseline_ < 100) value = (value - baseline_) * 100 / (100 - baseline_);
    ctx_.hint(strf("%s %f", "percentDone", value));
    writer_.percentDone = static_cast<int>(value);
  }
}

void mediainfoLine(const char* line, WriterStatus& writer) {
  if (contains(line, "Mounted Media:")) {
    if (contains(line, "1Ah, DVD+RW")) writer.setMediumType("DVD+RW");
    else if (contains(line, "1Bh, DVD+R")) writer.setMediumType("DVD+R");
    else if (contains(line, "DVD-RW")) writer.setMediumType("DVD-RW");
    else if (contains(line, "DVD-R")) writer.setMediumType("DVD-R");
  } else if (contains(line, "Disc status:")) {
    writer.isBlank = contains(line, "blank") ? 1 : 0;
  }
}

void run_cdrecordBlank(BurnContext& ctx, const std::string& mode) {
  const std::string& medium = ctx.options.medium;
  if (medium != "DVD-RW" && medium != "DVD+RW") {
    run_cdrecordBlankCD(ctx, mode);
    return;
  }
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  writer.fifoLevel = 100;
  writer.percentDone = 0;
  writer.activity = kBlanking;
  writer.blocksCurrent = kDVDBlocks;
  writer.blocksTotal = kDVDBlocks;
  // Nothing written yet: a run that fails before its first progress line
  // must not count the last job's figures (or the whole disc) as written.
  writer.blocksRemaining = kDVDBlocks;
  writer.writingStart = nowSeconds();
  ctx.hint("growisofs started");
  VD_LOG(3, "DVDplusRW::run_cdrecordBlank " + mode);

  Process tool(ctx.config.getToolPath("growisofs"));
  const std::string source = mode == "all" ? std::string() : blankSource();
  addArgs(tool, growisofsBlankArgs(ctx, held, mode, source));
  tool.logCommand();
  tool.setOutputLog(ctx.nextRunLogPath());
  tool.start();

  std::string errorLine;
  readToolLines(tool, "growisofs timeout", [&](const char* line) {
    sendToolLine(ctx, line);
    if (errorLine.empty()) errorLine = toolErrorText(line);
    if (auto p = growisofsProgress(line)) {
      ctx.hint(strf("%s %f", "percentDone", static_cast<double>(p->percent)));
      writer.percentDone = static_cast<int>(p->percent);
    }
  });
  growisofsResult(tool, errorLine);
}

void writeDVD(BurnContext& ctx) {
  {
    HeldWriter held = heldWriter(ctx);
    const std::string type = held.status.mediumType();
    if (ctx.options.format) run_DVDplusRW_format(ctx, true);
    else if (held.status.isBlank == 1 && (type == "DVD+RW" || type == "DVD-RW"))
      run_DVDplusRW_format(ctx, false);
  }
  for (int call = 1;; ++call) {
    try {
      growisofs(ctx);
      return;
    } catch (const Exception& e) {
      if (call < 3 && startsWith(e.message(), "unable to open")) continue;
      throw;
    }
  }
}

void growisofs(BurnContext& ctx) {
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  startActivity(writer, kWriting);
  writer.blocksCurrent = kDVDBlocks;
  writer.blocksTotal = kDVDBlocks;
  writer.blocksRemaining = kDVDBlocks;  // nothing written yet, as above
  writer.writingStart = nowSeconds();
  ctx.hint("growisofs started");
  const std::string first = ctx.session ? ctx.session->firstPath() : std::string();
  VD_LOG(3, "ServerPro::growisofs " + first);

  const bool directory = isDirectory(first);
  const std::string& raw = held.entry().writerRawDevice;
  Process tool(ctx.config.getToolPath("growisofs"));
  addArgs(tool, growisofsWriteArgs(ctx, held));
  // growisofs runs the image tool named by this variable.
  const std::string mkisofs = ctx.config.getToolPath("mkisofs");
  const char* current = getenv("MKISOFS");
  if (!current || mkisofs != current) setenv("MKISOFS", mkisofs.c_str(), 1);

  if (directory) {
    startMkisofs(ctx, tool);
  } else {
    tool.logCommand();
    tool.setOutputLog(ctx.nextRunLogPath());
    tool.start();
  }

  GrowisofsLines rules(writer, ctx, raw);
  OutputSource output;
  output.process = &tool;
  output.onLine = [&](const char* line) {
    sendToolLine(ctx, line);
    rules.handle(line);
  };
  output.ends = true;
  PollTimes times;
  bool stoppedWhileClosing = false;
  times.timeoutSeconds = [&] { return silenceLimit(rules.timeout()); };
  times.onSilence = [&](bool) {
    tool.terminate();
    if (rules.timeout() < 300) throw Exception("growisofs timeout");
    stoppedWhileClosing = true;  // closing the disc: the output ends now
  };
  pollOutputs({output}, times);
  ctx.hint(strf("capacity %d %d %d", writer.blocksTotal * 2, writer.blocksCurrent * 2,
                writer.blocksRemaining * 2));
  VD_LOGF(4, "blocks0 = %d, blocks1 = %d, blocks2 = %d", writer.blocksTotal.load(),
             writer.blocksCurrent.load(), writer.blocksRemaining.load());
  growisofsResult(tool, rules.errorLine(), stoppedWhileClosing);
}

void run_DVDplusRW_format(BurnContext& ctx, bool force) {
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  startActivity(writer, kWriting);
  writer.writingStart = nowSeconds();
  ctx.hint("dvd-format started");
  VD_LOG(3, "ServerPro::run_DVDplusRW_format");

  Process tool(ctx.config.getToolPath("dvd+rw-format"));
  if (force) tool.addArg("-force");
  tool.addArg(held.entry().writerRawDevice);
  tool.logCommand();
  tool.setOutputLog(ctx.nextRunLogPath());
  tool.start();
  readToolLines(tool, "run_DVDplusRW_format timeout", [&](const char* line) {
    sendToolLine(ctx, line);
    double percent = 0;
    if (sscanf(line, "* formatting %lf", &percent) == 1) {
      ctx.hint(strf("%s %f", "percentDone", percent));
      writer.percentDone = static_cast<int>(percent);
    }
  });
  int result = tool.getResult();
  if (result != 0) VD_LOGF(1, "result of dvd+rw-format = %d", result);
}

void run_DVDplusRW_mediainfo(BurnContext& ctx) {
  HeldWriter held = heldWriter(ctx);
  WriterStatus& writer = held.status;
  if (ctx.config.getActiveBoolean("simulation")) {
    if (!ctx.options.medium.empty()) writer.setMediumType(ctx.options.medium);
    return;
  }
  VD_LOG(3, "ServerPro::run_DVDplusRW_mediainfo");
  Process tool(ctx.config.getToolPath("dvd+rw-mediainfo"));
  tool.setOutputLog(ctx.nextRunLogPath());
  tool.addArg(held.entry().writerRawDevice);
  tool.logCommand();
  tool.start();
  readToolLines(tool, "run_DVDplusRW_mediainfo timeout",
                [&](const char* line) { mediainfoLine(line, writer); });
  int result = tool.getResult();
  if (result != 0) VD_LOGF(1, "result of dvd+rw-mediainfo = %d", result);
}

}  // namespace vd
