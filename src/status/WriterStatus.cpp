/*
 * Keeps one status record per writer in a fixed array and passes answers between threads through a
 * box that hangs on the record. The forwarding calls copy the box pointer under the text lock and
 * then use the box under its own lock, so a share asleep in waitFor does not block readers of the
 * texts. Lookup by thread goes by the holder's thread number in each record.
 */
#include "status/WriterStatus.h"

#include "runtime/Exception.h"
#include "runtime/Thread.h"

namespace vd {

std::string WriterStatus::mediumType() const { std::lock_guard g(textMutex_); return mediumType_; }
void WriterStatus::setMediumType(const std::string& t) { std::lock_guard g(textMutex_); mediumType_ = t; }
std::string WriterStatus::preparerId() const { std::lock_guard g(textMutex_); return preparerId_; }
void WriterStatus::setPreparerId(const std::string& t) { std::lock_guard g(textMutex_); preparerId_ = t; }

void AnswerBox::put(std::string line) {
  {
    std::lock_guard g(mutex_);
    lines_.push_back(std::move(line));
  }
  // Notified after the block has released the lock, so a woken waiter can take it at once.
  arrived_.notify_all();
}

std::string AnswerBox::take() {
  std::lock_guard g(mutex_);
  if (lines_.empty()) return std::string();
  std::string out = std::move(lines_.front());
  lines_.pop_front();
  return out;
}

bool AnswerBox::empty() const {
  std::lock_guard g(mutex_);
  return lines_.empty();
}

bool AnswerBox::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock g(mutex_);
  // The predicate is tested before sleeping, so an answer put in earlier returns at once.
  return arrived_.wait_for(g, timeout, [this] { return !lines_.empty(); });
}

void WriterStatus::setAnswerBox(std::shared_ptr<AnswerBox> box) {
  // An empty box replaces null, so the forwarding calls can use answerBox() without a null check.
  if (!box) box = std::make_shared<AnswerBox>();
  std::lock_guard g(textMutex_);
  answers_ = std::move(box);
}

std::shared_ptr<AnswerBox> WriterStatus::answerBox() const {
  std::lock_guard g(textMutex_);
  return answers_;
}

void WriterStatus::setForwardedCommand(const std::string& line) { answerBox()->put(line); }
std::string WriterStatus::takeForwardedCommand() { return answerBox()->take(); }
bool WriterStatus::hasForwardedCommand() const { return !answerBox()->empty(); }

// Holder, activity, reservation and answer box stay as they are.
void WriterStatus::resetMedium() {
  isBlank = -1;
  blocksTotal = 0;
  blocksCurrent = 0;
  blocksRemaining = 0;
  sectorSize = 2048;
  imageSize = 0;
  singleSession = 0;
  erasable = 0;
  kilobytesWritten = 0;
  dataCopy = 0;
  lastSessionStart = -1;
  nextSessionStart = -1;
  manufacturerIndex = -2;
  writingSpeed = 1;
  std::lock_guard g(textMutex_);
  mediumType_ = "CD-R";
  preparerId_.clear();
}

namespace {
WriterStatus records[kMaxWriters];
}

// Does no range check; an index that may lie outside the table goes through findByIndex.
WriterStatus& writerStatus(int index) { return records[index]; }

WriterStatus* findByIndex(int index) {
  return index >= 0 && index < kMaxWriters ? &records[index] : nullptr;
}

WriterStatus* findByThreadOrNull(int* index) {
  int me = Thread::currentNumber();
  // 0 marks a record without a holder, so it must not be searched for.
  if (me == 0) return nullptr;
  for (int i = 0; i < kMaxWriters; ++i) {
    if (records[i].holderThread.load() == me) {
      if (index) *index = i;
      return &records[i];
    }
  }
  return nullptr;
}

WriterStatus& findByThread(int* index) {
  WriterStatus* w = findByThreadOrNull(index);
  if (!w) throw Exception("Internal error: Has no writer");
  return *w;
}

}  // namespace vd
