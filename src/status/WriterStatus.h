// The shared status record of every writer. Read by any thread without a
// lock: each number is an atomic word; the text fields sit behind a small
// lock of their own and are read as copies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "config/Config.h"

namespace vd {

class Server;  // the protocol handler holding a writer (opaque here)

enum Activity : int {
  kFree = 0, kReserved = 1, kBlanking = 2, kCreatingImage = 3, kWriting = 4,
  kFixating = 5, kVerifying = 6, kReading = 7
};

// The answers that the handler's thread forwards to the share of its job
// that holds a writer ("W1 setAcceptEmptyCD" while that share waits for
// its medium). Oldest first; none is lost when several come before the
// share looks. The share sleeps on the box and wakes as soon as an answer
// is put in. Any thread.
class AnswerBox {
 public:
  void put(std::string line);
  // The oldest answer, "" when none (the box is empty afterwards then).
  std::string take();
  bool empty() const;
  // Waits until an answer is in the box, at most `timeout`; true when one
  // is.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
};

class WriterStatus {
 public:
  WriterStatus() = default;

  std::atomic<int> fifoLevel{100};
  std::atomic<Server*> holder{nullptr};
  std::atomic<int> holderThread{0};  // thread number of the holder, 0 = none
  std::atomic<int> activity{kFree};
  std::atomic<int> percentDone{0};
  std::atomic<long> reservedUntil{0};
  std::atomic<bool> burnFree{true};
  std::atomic<int> isBlank{-1};
  std::atomic<int> blocksTotal{0};
  std::atomic<int> blocksCurrent{0};
  std::atomic<int> blocksRemaining{0};
  std::atomic<int> sectorSize{2048};
  std::atomic<int> imageSize{0};
  std::atomic<int> singleSession{0};
  std::atomic<int> erasable{0};
  std::atomic<int> kilobytesWritten{0};
  std::atomic<int> dataCopy{0};
  std::atomic<int> lastSessionStart{-1};
  std::atomic<int> nextSessionStart{-1};
  std::atomic<int> manufacturerIndex{-2};
  std::atomic<int> writingSpeed{1};
  std::atomic<long> writingStart{0};

  std::string mediumType() const;
  void setMediumType(const std::string& t);
  std::string preparerId() const;
  void setPreparerId(const std::string& t);

  // The answer box of the share that holds the writer: its lease puts a
  // fresh one in when it takes the writer and takes it out (null) when it
  // gives the writer back, so that an answer meant for one job never
  // reaches the next. Without a lease's box the record has an empty one
  // of its own.
  void setAnswerBox(std::shared_ptr<AnswerBox> box);
  std::shared_ptr<AnswerBox> answerBox() const;
  // Written by the handler's thread into the holder's answer box, taken
  // there by the share that holds the writer (oldest first).
  void setForwardedCommand(const std::string& line);
  std::string takeForwardedCommand();  // returns "" when none
  bool hasForwardedCommand() const;

  void resetMedium();

 private:
  mutable std::mutex textMutex_;
  std::string mediumType_ = "CD-R";
  std::string preparerId_;
  std::shared_ptr<AnswerBox> answers_ = std::make_shared<AnswerBox>();
};

// The process-wide array, indexed like the writer table.
WriterStatus& writerStatus(int index);  // findByIndex
// The record of writer `index`, nullptr when the index is outside the table.
WriterStatus* findByIndex(int index);
// The record whose lease names the calling thread as the one that takes
// its answers (the protocol's cancel filter meets a share's answers so);
// jobs and drivers use their lease instead. Throws
// "Internal error: Has no writer". `index` receives its index.
WriterStatus& findByThread(int* index = nullptr);
// nullptr instead of throwing.
WriterStatus* findByThreadOrNull(int* index = nullptr);

}  // namespace vd
