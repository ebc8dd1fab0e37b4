// The events of a browser job: what the station's lines mean for the page
// (progress, questions, messages, the end), kept in a log that event
// streams read from any point on, so that a page that reconnects misses
// nothing. The translation from the progress model is pure.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/Json.h"
#include "client/Progress.h"

namespace vd::api {

struct EventEntry {
  long seq = 0;
  std::string name;  // progress, question, message, done
  std::string data;  // one line of JSON
};

// Thread-safe. Progress events replace a progress event that is still the
// newest (a late reader gets the current state, not every step); the log
// keeps at most kMaxEvents, dropping the oldest.
class EventLog {
 public:
  static constexpr size_t kMaxEvents = 2000;

  // Appends an event; after "done" nothing more is taken.
  void append(const std::string& name, const Json& data);
  // The entries after `after`, waiting up to timeoutMs for one; *finished
  // is set when the log holds "done" and nothing after `after` is left.
  std::vector<EventEntry> since(long after, int timeoutMs, bool* finished);
  bool finished() const;
  long lastSeq() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EventEntry> entries_;
  long seq_ = 0;
  bool done_ = false;
};

// One Server-Sent Events record.
std::string sseText(const EventEntry& e);

// The progress event of the job's own writer: phase, percent, mb, totalMb,
// rate, eta, writer, line (numbers -1 when unknown).
Json progressJson(const vdc::ProgressModel& model, double now);
// The API's name of a question kind ("notEmpty", ...); "" for None.
const char* questionKind(vdc::Question q);

}  // namespace vd::api
