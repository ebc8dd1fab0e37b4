// DVD writing: blanking with growisofs, formatting with dvd+rw-format,
// identification with dvd+rw-mediainfo and the session write with
// growisofs.
#pragma once

#include <optional>
#include <string>

#include "burn/BurnContext.h"
#include "status/WriterStatus.h"

namespace vd {

// A DVD's capacity in 2048-byte blocks.
constexpr int kDVDBlocks = 2295104;

// A growisofs "done/total" progress line in bytes and its percentage;
// nothing when the line is no such line or its total is below 1 KB (the
// percentage would divide by zero).
struct GrowisofsProgress {
  long long done = 0, total = 0, percent = 0;
};
std::optional<GrowisofsProgress> growisofsProgress(const char* line);

// The error text of a growisofs or dvd+rw-format line: from ":-(" or ":-["
// to the end of the line, or of its piece when the line still holds
// carriage returns or backspaces (raw text). The mark counts where it starts the line (or a piece)
// or follows the progress text these tools leave unterminated before an
// error ("* blanking 9.4%:-( ...", a spinner's "-:-( ...", a "done/total"
// counter). Elsewhere it is plain text, such as a volume ID or a file name
// the image tool echoes. Empty when the line tells no error.
std::string toolErrorText(const char* line);

// The line rules of a growisofs write, in order, on the writer's record.
class GrowisofsLines {
 public:
  GrowisofsLines(WriterStatus& writer, BurnContext& ctx, std::string rawDevice)
      : writer_(writer), ctx_(ctx), rawDevice_(std::move(rawDevice)) {}

  // Applies every rule to the line (already sent to the client); throws
  // the messages that end the write.
  void handle(const char* line);

  int timeout() const { return timeout_; }
  double baseline() const { return baseline_; }
  // The first error text of the tool (toolErrorText); growisofs may end
  // with 0 after a failed write, so this is what tells the failure.
  const std::string& errorLine() const { return errorLine_; }

 private:
  WriterStatus& writer_;
  BurnContext& ctx_;
  std::string rawDevice_;
  int timeout_ = 120;
  double baseline_ = 0;
  std::string errorLine_;
};

// One line of dvd+rw-mediainfo: the medium type and whether it is blank.
void mediainfoLine(const char* line, WriterStatus& writer);

// Blanks a DVD-RW or DVD+RW; other media go to the CD blanking.
void run_cdrecordBlank(BurnContext& ctx, const std::string& mode);
// Formats when needed, then writes with growisofs (three tries while the
// device cannot be opened).
void writeDVD(BurnContext& ctx);
void growisofs(BurnContext& ctx);
void run_DVDplusRW_format(BurnContext& ctx, bool force);
void run_DVDplusRW_mediainfo(BurnContext& ctx);

}  // namespace vd
