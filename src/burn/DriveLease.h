// A drive of the writer table held by one job: the writer a job burns on,
// or the reader of a copy. The job's reservation hands it out once the
// job's turn has come; the job passes it down in its BurnContext to every
// driver and tool-argument builder, which work on that drive and on no
// other. Nothing finds a drive from the calling thread.
//
// The lease owns the hold: while it lives the drive's status record shows
// it reserved by the holder; when the lease ends (destructor, release, or
// being moved over) the record goes back to free and shows no holder
// thread, however the job ended. A moved-from lease holds nothing.
#pragma once

#include <memory>

#include "status/WriterStatus.h"

namespace vd {

class DriveLease {
 public:
  DriveLease() = default;
  // Holds drive `index` (0 ... kMaxWriters-1, else "Internal error: Has no
  // writer") for `holder` until `reservedUntil` (seconds since the epoch).
  // `answeringThread`: the thread number under which the protocol's cancel
  // filter meets this drive's answers and messages (0 for none: a copy's
  // reader takes no answers).
  DriveLease(int index, Server* holder, long reservedUntil, int answeringThread);
  ~DriveLease() { release(); }
  DriveLease(DriveLease&& other) noexcept
      : index_(other.index_), answers_(std::move(other.answers_)) {
    other.index_ = -1;
  }
  DriveLease& operator=(DriveLease&& other) noexcept;
  DriveLease(const DriveLease&) = delete;
  DriveLease& operator=(const DriveLease&) = delete;

  bool held() const { return index_ >= 0; }
  // The drive's index in the writer table; -1 when nothing is held.
  int index() const { return index_; }
  // The drive's status record; throws "Internal error: Has no writer" when
  // nothing is held.
  WriterStatus& status() const;
  // The answer box of this hold: the handler's thread forwards the answers
  // meant for the drive into it (WriterStatus::setForwardedCommand) and
  // the share waits on it. Throws like status() when nothing is held.
  AnswerBox& answers() const;
  // Gives the drive back now (activity free, no holder thread, the answer
  // box taken out of the record); nothing happens when nothing is held.
  void release() noexcept;

 private:
  int index_ = -1;
  std::shared_ptr<AnswerBox> answers_;
};

}  // namespace vd
