// The progress model: reads the lines a burning station sends during a
// job and keeps, per writer, the phase, its percentage, MB of MB, the rate
// and the time left. A pure function of the lines and the times they are
// fed at, so that every form of the station's reports can be tested in a
// table.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vdc {

enum class Phase {
  Connecting, Uploading, Queued, WaitMedium, Checking, MakingImage, Formatting,
  Blanking, Writing, Fixating, Verifying, Receiving, Done
};
const char* phaseName(Phase p);

// A question of the station that the user may answer while it waits.
enum class Question { None, NotEmpty, Blank, OtherType, NoUserID, OtherKey };

struct WriterState {
  Phase phase = Phase::Connecting;
  double percent = -1;          // within the phase; -1 unknown
  double doneMB = -1, totalMB = -1;
  double rateMB = -1;           // MB per second, -1 unknown
  double ratePercent = -1;      // percent per second, -1 unknown
  long eta = -1;                // seconds left in the phase, -1 unknown
  int rank = -1;                // queue rank while queued
  double deadline = -1;         // end of the medium wait (time base of feed)
  std::string status;           // a writer of the station reported by number (199)
};

// What a line means for the user beside the progress.
struct Event {
  enum Kind { None, Progress, Message, Ask, Raw } kind = None;
  std::string text;             // Message/Ask/Raw: what to show
  Question question = Question::None;
  std::string answerArg;        // Ask OtherKey: the key found on the disc
  // The station's index of the writer of another share of the job (the
  // station marks its lines "W<i>"), whose answers go back with the same
  // mark; -1 for this job's own writer.
  int writer = -1;
};

class ProgressModel {
 public:
  // One received line (without its line end) at time `now` (seconds).
  Event feed(const std::string& line, double now);
  // The client's own phases: bytes uploaded or received of a total (-1:
  // total unknown). While an image is received with a known total, the
  // bytes that arrived are the measure; the image tool's percentages, which
  // reach the client after its data, are not.
  void uploading(long long done, long long total, double now);
  void receiving(long long done, long long total, double now);
  // The size of what is being written, so that a bare percentage of a DVD
  // write can be shown as MB of MB.
  void setJobMB(double mb) { jobMB_ = mb; }
  void setMedium(const std::string& medium) { medium_ = medium; }
  // A blanking job: the station's "started" hints begin blanking, not writing.
  void setBlanking(bool on) { blanking_ = on; }
  void finish(double now);

  const WriterState& job() const { return job_; }
  // Writers reported by the station's status messages, by number (1-based).
  const std::map<int, WriterState>& others() const { return others_; }
  // The writer this job holds (1-based; 0 while unknown).
  int writerNo() const { return writerNo_; }

  // The writers of the job's other shares (several copies at once) that
  // reported by their marked lines, by the station's index, oldest first,
  // each with a model of its own.
  const std::vector<int>& shareWriters() const { return shareOrder_; }
  const ProgressModel* share(int index) const;

  // The status line of the job at `now`: this job's writer, then the
  // writers of the other shares.
  std::string line(double now) const;

 private:
  WriterState job_;
  std::map<int, WriterState> others_;
  std::deque<std::pair<double, double>> samples_;  // (time, MB or percent)
  bool samplesAreMB_ = false;
  double jobMB_ = -1;
  bool receivedOfTotal_ = false;
  double capacityMB_ = -1;
  int writerNo_ = 0;
  int minutesAnnounced_ = -1;
  std::string medium_;
  bool blanking_ = false;
  std::map<int, std::shared_ptr<ProgressModel>> shares_;
  std::vector<int> shareOrder_;

  ProgressModel& shareModel(int index);
  std::string ownLine(double now) const;

  void enter(Phase p, double now);
  void sample(double now);
  void setPercent(double percent, double now);
  void setMB(double done, double total, double now);
};

// The command line that accepts the medium a question is about (the key
// found on the disc for OtherKey, "default" when none), marked "W<i> " for
// the writer of another share (writer >= 0); "" for Question::None.
std::string answerLine(Question q, const std::string& answerArg, int writer = -1);

// "1:02:03" / "2:03".
std::string clockText(long seconds);

}  // namespace vdc
