/*
 * Marks a drive's status record as reserved when a lease begins and as free when it ends. The
 * record and the lease share one answer box, which ties answers to this hold. A move hands over
 * the index and the box together, and index -1 stands for no hold.
 */
#include "burn/DriveLease.h"

#include "runtime/Exception.h"

namespace vd {

DriveLease::DriveLease(int index, Server* holder, long reservedUntil, int answeringThread) {
  WriterStatus* w = findByIndex(index);
  if (!w) throw Exception("Internal error: Has no writer");
  w->holder = holder;
  w->holderThread = answeringThread;
  w->activity = kReserved;
  w->reservedUntil = reservedUntil;
  answers_ = std::make_shared<AnswerBox>();
  w->setAnswerBox(answers_);
  index_ = index;
}

DriveLease& DriveLease::operator=(DriveLease&& other) noexcept {
  if (this != &other) {
    // The drive held so far goes back first; otherwise its record would stay reserved with no
    // lease left to free it.
    release();
    index_ = other.index_;
    answers_ = std::move(other.answers_);
    other.index_ = -1;
  }
  return *this;
}

WriterStatus& DriveLease::status() const {
  WriterStatus* w = findByIndex(index_);
  if (!w) throw Exception("Internal error: Has no writer");
  return *w;
}

AnswerBox& DriveLease::answers() const {
  if (!held() || !answers_) throw Exception("Internal error: Has no writer");
  return *answers_;
}

void DriveLease::release() noexcept {
  WriterStatus* w = findByIndex(index_);
  index_ = -1;
  std::shared_ptr<AnswerBox> box = std::move(answers_);
  if (!w) return;
  w->activity = kFree;
  w->holderThread = 0;
  try {
    w->setAnswerBox(nullptr);  // what comes late is no answer for the next holder
  } catch (...) {
    // no memory for an empty box: the record keeps this hold's
  }
}

}  // namespace vd
