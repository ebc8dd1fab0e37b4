// cdrecord: the parser of its diagnostic and progress lines and the jobs
// that write, blank and copy CDs with it.
//
// CdrecordParser is pure: it reads one line at a time and keeps what the
// line says (the SCSI command table, the medium geometry, the progress).
// Cdrecord is the Process that runs the tool and feeds every line to its
// parser. The jobs run on the thread that holds the writer.
#pragma once

#include <optional>
#include <string>

#include "burn/BurnContext.h"
#include "config/Config.h"
#include "proc/Process.h"
#include "status/WriterStatus.h"

namespace vd {

class CdrecordParser {
 public:
  // What the caller must do after a line: go on, or stop the tool and then
  // throw the matching message (stopMessage).
  enum class Stop { none, mayNotFit, restartWithoutMulti };
  // Kinds of the latest line.
  enum LineKind { kOther = 0, kGeometry = 1, kTrackProgress = 2 };

  struct Command {
    int senseKey = -1;  // -1 until the command is seen
    int senseCode = 0;
    int qualifier = 0;
    std::optional<std::string> failureText;
    int completions = 0;
  };

  // medium: the writer's status record that the geometry lines fill, or
  // null for runs that only inspect the drive.
  explicit CdrecordParser(WriterStatus* medium = nullptr) : medium_(medium) {}

  // Parses one line (without its line end). Throws the messages that end a
  // run at once ("can't read first writable address", "Hardware error. Try
  // again!", "Trying to use high speed medium on low speed writer.").
  Stop parseLine(const char* line);
  static const char* stopMessage(Stop stop);

  // The failure text of the first failed command; "may not fit" when none
  // failed but the data may not fit; nothing otherwise.
  std::optional<std::string> failureText() const;
  // Megabytes written (finished tracks + current track) and of all tracks.
  int writtenMB() const { return finishedMB_ + currentMB_; }
  int totalMB() const { return allTracksMB_; }

  bool unitReady() const { return table_[0].completions > 0; }
  bool becomingReady() const { return table_[0].senseCode == 4 && table_[0].qualifier == 1; }
  bool mediumAbsent() const { return table_[0].senseCode == 0x3A; }
  bool trayClosed() const { return trayOpen_ == 0; }
  bool trayOpenEmpty() const { return noMedium_ && trayOpen_ == 1; }

  int lineKind() const { return lineKind_; }
  int fifo() const { return fifo_; }
  int fixatingEstimate() const { return fixatingEstimate_; }
  bool mayNotFit() const { return mayNotFit_; }
  bool noMedium() const { return noMedium_; }
  int trayOpen() const { return trayOpen_; }
  int firstFailed() const { return firstFailed_; }
  int lastFailed() const { return lastFailed_; }
  int currentCommand() const { return current_; }
  const Command& command(int code) const { return table_[code & 0xff]; }

  void setOverburn(bool on) { overburn_ = on; }

 private:
  Command table_[256];
  int firstFailed_ = -1;
  int current_ = -1;
  int lastFailed_ = -1;
  int senseKey_ = 0, senseCode_ = 0, qualifier_ = 0;
  bool mayNotFit_ = false;
  bool noMedium_ = false;
  int trayOpen_ = -1;
  int lineKind_ = kOther;
  WriterStatus* medium_;
  int fifo_ = 100;
  int finishedMB_ = 0, currentMB_ = 0, allTracksMB_ = 0;
  bool overburn_ = false;
  int fixatingEstimate_ = 150;
};

// The fixating estimate in seconds for a write at speed on a medium:
// a first session takes 11250 blocks of lead-in/out, a later one 6750;
// rewritable media take longer.
int fixatingEstimateSeconds(int speed, bool firstSession, bool erasable);
// The simulated fixating progress after counter silent seconds.
int fixatingPercent(int counter, int estimate);
// Blanking: the estimated seconds (already with the 20% margin) and the
// percentage shown after elapsed seconds (never 100 before the tool ends).
int blankingEstimateSeconds(const std::string& mode, int speed, int blocksTotal);
double blankingPercent(double elapsedSeconds, int estimate);
// The "capacity" hint of a geometry line: total, current and free KB.
std::string capacityHint(const WriterStatus& medium);

class Cdrecord : public Process, public CdrecordParser {
 public:
  // Runs the cdrecord of cfg's tool path rule on the device of cfg's
  // writer index.
  Cdrecord(const Config& cfg, int index, WriterStatus* medium);
  const char* readLine(int timeoutSeconds) override;
};

// Sends the hints of one line of a write (capacity, track progress,
// fixating) and updates the record; shared by the write and the copy.
// Returns true for the "Fixating..." line.
bool reportWriteLine(const CdrecordParser& parser, const char* line, WriterStatus& writer,
                     BurnContext& ctx);

// The jobs. Each throws an Exception with the message to show on failure.
void run_cdrecord2(BurnContext& ctx);
void run_cdrecord(BurnContext& ctx);
// Blanks a CD-RW; mode is what follows "blank=" ("fast", "all", "session").
void run_cdrecordBlankCD(BurnContext& ctx, const std::string& mode);
void run_cdrecordCopy(BurnContext& ctx);

}  // namespace vd
