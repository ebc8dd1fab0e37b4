/*
 * Copies a CD with cdrdao and turns the tool's output into client messages and writer status.
 * Cdrdao::readLine parses each line before returning it, so the job's callback can ask the parser
 * about the line it was just given.
 */
#include "burn/Cdrdao.h"

#include <cstdio>

#include "burn/DriverUtil.h"
#include "burn/ToolArgs.h"
#include "proc/OutputPoll.h"
#include "config/Config.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {

using namespace driver;

void CdrdaoParser::parseLine(const char* line) {
  // The flag describes this line only; left set, a later line without figures would repeat the
  // last progress hint.
  progress_ = 0;
  int track = 0, flags = 0;
  if (sscanf(line, "%d DATA %d", &track, &flags) == 2) {
    if (track == 1 && target_) target_->dataCopy = 1;
    return;
  }
  int written = 0, total = 0, buffer = 0;
  int n = sscanf(line, "Wrote %d of %d MB (Buffer %d", &written, &total, &buffer);
  // cdrdao 1.2 prints "(Buffers  95%  99%)": its own FIFO, then the drive's
  // buffer. The FIFO is the fill that matters here.
  if (n == 2 && sscanf(line, "Wrote %*d of %*d MB (Buffers %d", &buffer) == 1) n = 3;
  if (n >= 2) {
    written_ = written;
    total_ = total;
    // "Wrote 150 of 600 MB (Buffers 95% 99%)" gives 95; a line without a fill counts as full.
    bufferFill_ = n >= 3 ? buffer : 100;
    progress_ = 1;
  }
}

const char* Cdrdao::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (line) parseLine(line);
  return line;
}

void run_cdrdaoCopy(BurnContext& ctx) {
  HeldWriter held = startWriting(ctx, "Server::run_cdrdaoCopy");
  WriterStatus& writer = held.status;

  auto cd = std::make_unique<Cdrdao>(ctx.config.getToolPath("cdrdao"), &writer);
  addArgs(*cd, cdrdaoCopyArgs(ctx, held));
  cd->logCommand();
  cd->setOutputLog(ctx.nextRunLogPath());
  cd->start();

  readLines(*cd, 0, [&](const char* line) {
    ctx.channel.sendMessage("CDRECORD", line);
    if (cd->progress()) {
      WriterStatus& w = held.status;
      // A zero total shows 100 and avoids dividing by zero; 150 of 600 gives 25.
      w.percentDone = cd->total() == 0 ? 100 : cd->written() * 100 / cd->total();
      ctx.hint(strf("Track 01: %d of %d", cd->written(), cd->total()));
      w.fifoLevel = cd->bufferFill();
    }
  });
  cd.reset();  // reaps (or kills) the tool; its status is not examined
}

}  // namespace vd
