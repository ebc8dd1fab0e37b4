// cdrdao: the parser of its copy progress and the CD copy that runs it.
#pragma once

#include "burn/BurnContext.h"
#include "proc/Process.h"
#include "status/WriterStatus.h"

namespace vd {

// Pure line parser: progress lines and the track table's first data track.
class CdrdaoParser {
 public:
  // dataTrackTarget: where a data track 1 of the master is noted (may be null).
  explicit CdrdaoParser(WriterStatus* dataTrackTarget = nullptr) : target_(dataTrackTarget) {}

  void parseLine(const char* line);

  bool progress() const { return progress_ != 0; }
  int bufferFill() const { return bufferFill_; }
  int written() const { return written_; }
  int total() const { return total_; }

 private:
  int progress_ = 0;
  WriterStatus* target_;
  int bufferFill_ = 100;
  int written_ = 0;
  int total_ = 0;
};

class Cdrdao : public Process, public CdrdaoParser {
 public:
  Cdrdao(const std::string& toolPath, WriterStatus* dataTrackTarget)
      : Process(toolPath), CdrdaoParser(dataTrackTarget) {}
  const char* readLine(int timeoutSeconds) override;
};

// Copies the master CD in the handler's reader to the held writer on the
// fly. The exit status of cdrdao is not examined: its lines reach the
// client and the per-run log.
void run_cdrdaoCopy(BurnContext& ctx);

}  // namespace vd
