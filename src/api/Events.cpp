/*
 * Keeps a job's events in a numbered log and turns progress and events into the text sent to the
 * page. append() stores an event and wakes the readers blocked in since(); each reader passes the
 * last number it has seen and gets copies of what is newer. Once "done" is stored the log is
 * closed.
 */
#include "api/Events.h"

#include <chrono>
#include <cmath>

namespace vd::api {

void EventLog::append(const std::string& name, const Json& data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    EventEntry e{++seq_, name, data.dump()};
    // The replacement takes a new number. If progress 3 replaces progress 2, a reader that has
    // seen 2 still gets 3, and one at 1 gets only 3.
    if (name == "progress" && !entries_.empty() && entries_.back().name == "progress")
      entries_.back() = std::move(e);
    else
      entries_.push_back(std::move(e));
    // One entry is added per call at most, so dropping one is enough to keep the limit.
    if (entries_.size() > kMaxEvents) entries_.erase(entries_.begin());
    if (name == "done") done_ = true;
  }
  changed_.notify_all();
}

std::vector<EventEntry> EventLog::since(long after, int timeoutMs, bool* finished) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto newer = [&] { return seq_ > after; };
  // The predicate guards against spurious wake-ups; after the time-out the result may be empty.
  if (!newer()) changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), newer);
  std::vector<EventEntry> out;
  for (const EventEntry& e : entries_)
    if (e.seq > after) out.push_back(e);
  if (finished) *finished = done_ && (out.empty() ? true : out.back().name == "done");
  return out;
}

bool EventLog::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

long EventLog::lastSeq() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seq_;
}

std::string sseText(const EventEntry& e) {
  // The blank line ends the record. Data must stay on one line, which holds because jsonQuote()
  // escapes line breaks.
  return "id: " + std::to_string(e.seq) + "\nevent: " + e.name + "\ndata: " + e.data + "\n\n";
}

namespace {
// A figure as sent: -1 when unknown, otherwise rounded to 0.1.
Json figure(double v) {
  // Any negative figure becomes exactly -1; 12.34 becomes 12.3.
  if (v < 0) return Json(-1);
  return Json(std::round(v * 10) / 10);
}
const char* phaseId(vdc::Phase p) {
  switch (p) {
    case vdc::Phase::Connecting: return "connecting";
    case vdc::Phase::Uploading: return "uploading";
    case vdc::Phase::Queued: return "queued";
    case vdc::Phase::WaitMedium: return "waitMedium";
    case vdc::Phase::Checking: return "checking";
    case vdc::Phase::MakingImage: return "makingImage";
    case vdc::Phase::Formatting: return "formatting";
    case vdc::Phase::Blanking: return "blanking";
    case vdc::Phase::Writing: return "writing";
    case vdc::Phase::Fixating: return "fixating";
    case vdc::Phase::Verifying: return "verifying";
    case vdc::Phase::Receiving: return "receiving";
    case vdc::Phase::Done: return "done";
  }
  return "";
}
}  // namespace

Json progressJson(const vdc::ProgressModel& model, double now) {
  const vdc::WriterState& s = model.job();
  Json::Object o;
  o["phase"] = vdc::phaseName(s.phase);
  o["phaseId"] = phaseId(s.phase);
  o["percent"] = figure(s.percent);
  o["mb"] = figure(s.doneMB);
  o["totalMb"] = figure(s.totalMB);
  o["rate"] = figure(s.rateMB);
  o["eta"] = Json(static_cast<long long>(s.eta));
  o["writer"] = model.writerNo();
  o["line"] = model.line(now);
  return Json(std::move(o));
}

const char* questionKind(vdc::Question q) {
  switch (q) {
    case vdc::Question::NotEmpty: return "notEmpty";
    case vdc::Question::Blank: return "blank";
    case vdc::Question::OtherType: return "otherType";
    case vdc::Question::NoUserID: return "noUserID";
    case vdc::Question::OtherKey: return "otherKey";
    case vdc::Question::None: break;
  }
  return "";
}

}  // namespace vd::api
