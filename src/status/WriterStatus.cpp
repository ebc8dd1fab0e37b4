/*
 * Holds the fixed table of writer records and finds one by its index or by the thread that holds
 * it. The numbers are stored one atomic word at a time, so another thread can see a medium that is
 * half reset; textMutex_ covers only the strings.
 */
#include "status/WriterStatus.h"

#include "runtime/Exception.h"
#include "runtime/Thread.h"

namespace vd {

std::string WriterStatus::mediumType() const { std::lock_guard g(textMutex_); return mediumType_; }
void WriterStatus::setMediumType(const std::string& t) { std::lock_guard g(textMutex_); mediumType_ = t; }
std::string WriterStatus::preparerId() const { std::lock_guard g(textMutex_); return preparerId_; }
void WriterStatus::setPreparerId(const std::string& t) { std::lock_guard g(textMutex_); preparerId_ = t; }

void WriterStatus::setForwardedCommand(const std::string& line) {
  std::lock_guard g(textMutex_);
  forwardedCommand_ = line;
}
// Swapping with an empty local under the lock hands over the text and empties the slot in one
// step.
std::string WriterStatus::takeForwardedCommand() {
  std::lock_guard g(textMutex_);
  std::string out;
  out.swap(forwardedCommand_);
  return out;
}
bool WriterStatus::hasForwardedCommand() const {
  std::lock_guard g(textMutex_);
  return !forwardedCommand_.empty();
}

// Leaves the holder, the activity and a forwarded command as they are.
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

// No range check: index must lie in 0 to kMaxWriters - 1.
WriterStatus& writerStatus(int index) { return records[index]; }

WriterStatus* findByIndex(int index) {
  return index >= 0 && index < kMaxWriters ? &records[index] : nullptr;
}

WriterStatus* findByThreadOrNull(int* index) {
  int me = Thread::currentNumber();
  // 0 marks a record without a holder, so searching for it would match a free one.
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
