/*
 * Turns the lines a station sends into progress figures, and those figures into a status line.
 * Each line goes to feed, which first hands lines marked for another share's writer to that
 * share's own model, then sorts the rest by numeric code or leading word. A change of phase goes
 * through enter, which clears the old figures; new figures end in sample, which works out the rate
 * and time left. The times passed in must all come from one clock, in seconds, because samples and
 * deadlines are compared with later ones. In the other direction, answerLine turns a question
 * raised by feed into the command that accepts the medium.
 */
#include "client/Progress.h"

#include "client/Wire.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vdc {

namespace {

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A decimal number (digits, optional fraction) at the start of `s`.
bool readNumber(const std::string& s, double* out) {
  // The first character is checked because strtod would also skip leading spaces and take a word
  // such as "nan". Text after the number is ignored, so "12.5%" gives 12.5.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '.'))
    return false;
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  // A lone "-" or "." passes the check above but converts nothing, and is refused here.
  return end != s.c_str();
}

// Splits at spaces only; runs of spaces yield no empty words.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) w.push_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

// "N minutes" / "N min" in a reservation text, else -1.
int announcedMinutes(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // A number is tried only from its first digit, so "15" is not looked at again as "5".
    if (!std::isdigit(static_cast<unsigned char>(text[i])) || (i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))))
      continue;
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    size_t k = j;
    while (k < text.size() && text[k] == ' ') ++k;
    // The first number followed by "min" wins: "2 jobs, 30 minutes" gives 30, because "jobs"
    // follows the 2. At the end of the text k equals its size, which compare still accepts.
    if (text.compare(k, 3, "min") == 0) return std::atoi(text.c_str() + i);
  }
  return -1;
}

// The span of samples the rate is averaged over: long enough to smooth out bursts, short enough to
// follow a change of speed.
constexpr double kWindowSeconds = 20;

}  // namespace

const char* phaseName(Phase p) {
  switch (p) {
    case Phase::Connecting: return "connecting";
    case Phase::Uploading: return "uploading";
    case Phase::Queued: return "waiting for a writer";
    case Phase::WaitMedium: return "waiting for the medium";
    case Phase::Checking: return "checking the medium";
    case Phase::MakingImage: return "making the image";
    case Phase::Formatting: return "formatting";
    case Phase::Blanking: return "blanking";
    case Phase::Writing: return "writing";
    case Phase::Fixating: return "fixating";
    case Phase::Verifying: return "verifying";
    case Phase::Receiving: return "receiving the image";
    case Phase::Done: return "done";
  }
  return "";
}

// 3725 gives "1:02:05" and 125 gives "2:05". Negative values, as from a deadline that has passed,
// show as "0:00".
std::string clockText(long seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", seconds / 60, seconds % 60);
  return buf;
}

// Entering the current phase again does nothing, so a repeated hint does not wipe the figures. A
// real change resets the whole state; the job's size survives only into writing and verifying,
// where it is the amount to be handled. Callers must set rank, deadline or figures after this
// call, not before.
void ProgressModel::enter(Phase p, double now) {
  if (job_.phase == p) return;
  const double keepTotal = p == Phase::Writing || p == Phase::Verifying ? jobMB_ : -1;
  const double deadline = job_.deadline;
  job_ = WriterState();
  receivedOfTotal_ = false;
  job_.phase = p;
  job_.totalMB = keepTotal;
  if (p == Phase::WaitMedium) job_.deadline = deadline;
  // Samples of the old phase would give the new one a false rate.
  samples_.clear();
  (void)now;
}

// Prefers MB over the percentage as the measure, and recomputes the rate and time left from the
// oldest and newest sample kept. With 100 MB at 0 s and 150 MB at 10 s of a total of 700, the rate
// is 5 MB/s and 110 s are left.
void ProgressModel::sample(double now) {
  const bool mb = job_.doneMB >= 0;
  const double v = mb ? job_.doneMB : job_.percent;
  if (v < 0) return;
  // MB and percent cannot share one slope, so a change of unit starts the window again.
  if (!samples_.empty() && samplesAreMB_ != mb) samples_.clear();
  samplesAreMB_ = mb;
  samples_.emplace_back(now, v);
  while (samples_.size() > 2 && now - samples_.front().first > kWindowSeconds) samples_.pop_front();
  job_.rateMB = job_.ratePercent = -1;
  job_.eta = -1;
  const auto& first = samples_.front();
  const double dt = now - first.first;
  // Too short a span or a value that has gone back gives no usable rate; both rates and the time
  // left stay at the -1 set above.
  if (dt < 0.5 || v < first.second) return;
  const double rate = (v - first.second) / dt;
  if (mb) {
    job_.rateMB = rate;
    if (rate > 0 && job_.totalMB > 0) job_.eta = std::lround((job_.totalMB - v) / rate);
  } else {
    job_.ratePercent = rate;
    if (rate > 0) job_.eta = std::lround((100 - v) / rate);
  }
  if (job_.eta < 0 && rate > 0) job_.eta = 0;
}

void ProgressModel::setPercent(double percent, double now) {
  if (job_.phase == Phase::Receiving && receivedOfTotal_) return;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  job_.percent = percent;
  // While receiving, the percentage serves to estimate the total: 30 MB at 10% means 300 MB. Below
  // 1% the quotient would be too coarse to use. In other phases it works the other way round, and
  // 25% of 4000 MB gives 1000 MB done.
  if (job_.phase == Phase::Receiving) {
    // The image tool's own percentage; the bytes are counted as they come.
    if (percent >= 1 && job_.doneMB > 0) job_.totalMB = job_.doneMB * 100 / percent;
  } else if (job_.totalMB > 0) {
    job_.doneMB = job_.totalMB * percent / 100;
  }
  sample(now);
}

// A total of 0 or less leaves the earlier total in place. The percentage is capped because more
// than the announced total may arrive, and is -1 while no total is known.
void ProgressModel::setMB(double done, double total, double now) {
  job_.doneMB = done;
  if (total > 0) job_.totalMB = total;
  job_.percent = job_.totalMB > 0 ? std::min(100.0, done * 100 / job_.totalMB) : -1;
  sample(now);
}

void ProgressModel::uploading(long long done, long long total, double now) {
  enter(Phase::Uploading, now);
  setMB(done / 1048576.0, total / 1048576.0, now);
}

void ProgressModel::receiving(long long done, long long total, double now) {
  enter(Phase::Receiving, now);
  // Set after enter, which clears the flag whenever the phase changes.
  receivedOfTotal_ = total > 0;
  setMB(done / 1048576.0, total > 0 ? total / 1048576.0 : -1, now);
}

void ProgressModel::finish(double now) { enter(Phase::Done, now); }

// A line of another share's writer: "NAME W<i> text", or "code W<i> text"
// for a writer already known as another share's. Gives the line without
// the mark and the index, or -1.
int shareMark(const std::string& line, const std::map<int, std::shared_ptr<ProgressModel>>& known,
              std::string* unmarked) {
  // "HINT W2 fixating" gives index 2 and the line "HINT fixating".
  const size_t sp = line.find(' ');
  if (sp == std::string::npos || sp + 2 >= line.size() || line[sp + 1] != 'W') return -1;
  size_t j = sp + 2;
  while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
  // The index must have one or two digits and be followed by a space; anything else is not a mark.
  if (j == sp + 2 || j >= line.size() || line[j] != ' ' || j - sp - 2 > 2) return -1;
  const std::string name = line.substr(0, sp);
  const int index = std::atoi(line.c_str() + sp + 2);
  const bool named = name == "INFO" || name == "HINT" || name == "CDRECORD" || name == "MKISOFS" ||
                     name == "ZODuvirud";
  const bool numbered = name.size() == 3 && std::isdigit(static_cast<unsigned char>(name[0])) &&
                        std::isdigit(static_cast<unsigned char>(name[1])) &&
                        std::isdigit(static_cast<unsigned char>(name[2]));
  // A numbered line with a mark may also concern this job's own writer, which feed handles itself.
  // It therefore counts as another share's only if that index has already appeared in a named
  // line.
  if (!named && !(numbered && known.count(index))) return -1;
  *unmarked = name + line.substr(j);
  return index;
}

// Creates the share's model at its first marked line, with the job size, medium and blanking flag
// as they are at that moment; later changes to this model do not reach it. The index counts from
// 0, the writer number from 1.
ProgressModel& ProgressModel::shareModel(int index) {
  auto it = shares_.find(index);
  if (it != shares_.end()) return *it->second;
  auto m = std::make_shared<ProgressModel>();
  m->writerNo_ = index + 1;
  m->jobMB_ = jobMB_;
  m->medium_ = medium_;
  m->blanking_ = blanking_;
  shares_[index] = m;
  shareOrder_.push_back(index);
  return *m;
}

const ProgressModel* ProgressModel::share(int index) const {
  auto it = shares_.find(index);
  return it == shares_.end() ? nullptr : it->second.get();
}

Event ProgressModel::feed(const std::string& raw, double now) {
  Event ev;
  std::string line = raw;
  {
    // This must come before any other parsing, or another share's hints would change this job's
    // own phase and figures.
    std::string unmarked;
    const int index = shareMark(line, shares_, &unmarked);
    if (index >= 0) {
      ProgressModel& m = shareModel(index);
      ev = m.feed(unmarked, now);
      m.writerNo_ = index + 1;  // its numbered lines come without the mark
      // The user sees the number counted from 1, while ev.writer keeps the station's index for the
      // answer.
      if (ev.kind == Event::Message || ev.kind == Event::Ask || ev.kind == Event::Raw)
        ev.text = "writer " + std::to_string(index + 1) + ": " + ev.text;
      ev.writer = index;
      return ev;
    }
  }
  // Numbered messages: "code [W<i> ]text".
  if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
      std::isdigit(static_cast<unsigned char>(line[1])) &&
      std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ') {
    const int code = std::atoi(line.c_str());
    std::string text = line.substr(4);
    // The mark names this job's own writer by index: "W0 " makes it writer 1. The mark is removed
    // so that the cases below see the bare text.
    if (text.size() > 1 && text[0] == 'W' && std::isdigit(static_cast<unsigned char>(text[1]))) {
      const size_t sp = text.find(' ');
      writerNo_ = std::atoi(text.c_str() + 1) + 1;
      text = sp == std::string::npos ? std::string() : text.substr(sp + 1);
    }
    switch (code) {
      case 199: {  // "<no> <type> <status>"
        const std::vector<std::string> w = words(text);
        if (w.size() >= 3) {
          WriterState& s = others_[std::atoi(w[0].c_str())];
          // The search starts after the first two words, so a status that repeats the type is
          // still found in its own place: "2 CD CD ready" gives "CD ready".
          s.status = text.substr(text.find(w[2], w[0].size() + w[1].size() + 1));
        }
        ev.kind = Event::Progress;
        return ev;
      }
      case 901:
        // Without this phrase the line is no question, and the event stays None.
        if (text.find(" expected, ") == std::string::npos) return ev;
        ev = {Event::Ask, "The writer holds another medium: " + text, Question::OtherType, ""};
        return ev;
      case 902:
        ev = {Event::Ask, "The medium is blank.", Question::Blank, ""};
        return ev;
      case 903:
        ev = {Event::Message, "The disc carries the key \"" + text + "\".", Question::None, ""};
        return ev;
      case 904:
        ev = {Event::Ask, "The disc is not empty and carries no key.", Question::NoUserID, ""};
        return ev;
      case 905: {
        // invalid user ID "<id>" -> eject
        std::string id;
        // The outermost quotes are taken, so a key that contains quotes stays whole. Without a
        // pair of quotes the id is empty, and answerLine then sends "default".
        const size_t q1 = text.find('"'), q2 = text.rfind('"');
        if (q1 != std::string::npos && q2 > q1) id = text.substr(q1 + 1, q2 - q1 - 1);
        ev = {Event::Ask, "The disc belongs to the key \"" + id + "\".", Question::OtherKey, id};
        return ev;
      }
      case 701:
        // The phase is set without enter, so the figures counted so far are kept.
        job_.phase = Phase::Receiving;
        return ev;
      default:
        ev = {Event::Raw, line, Question::None, ""};
        return ev;
    }
  }
  if (startsWith(line, "INFO ")) {
    const int minutes = announcedMinutes(line.substr(5));
    // Remembered for the "writer reserved" hint, which carries no time itself. A text without
    // minutes leaves the last number standing.
    if (minutes >= 0) minutesAnnounced_ = minutes;
    ev = {Event::Message, line.substr(5), Question::None, ""};
    return ev;
  }
  if (startsWith(line, "ZODuvirud ")) {
    double mb = 0;
    if (readNumber(line.substr(10), &mb) && line.find(" MB", 10) != std::string::npos) {
      enter(Phase::Verifying, now);
      job_.doneMB = mb;
      // The job size may have been set after the phase began, when enter had none to carry over.
      if (job_.totalMB <= 0 && jobMB_ > 0) job_.totalMB = jobMB_;
      if (job_.totalMB > 0 && job_.percent < 0) job_.percent = std::min(100.0, mb * 100 / job_.totalMB);
      sample(now);
    }
    ev = {Event::Raw, line, Question::None, ""};
    return ev;
  }
  if (startsWith(line, "CDRECORD ") || startsWith(line, "MKISOFS ")) {
    ev = {Event::Raw, line, Question::None, ""};
    return ev;
  }
  if (!startsWith(line, "HINT ")) {
    ev = {Event::Raw, line, Question::None, ""};
    return ev;
  }
  const std::string h = line.substr(5);
  ev.kind = Event::Progress;
  double x = 0;
  if (startsWith(h, "percentDone ")) {
    if (readNumber(h.substr(12), &x)) {
      // A percentage that arrives while still waiting or checking shows that the writer is at
      // work, even if no "started" hint came. In other phases, such as making the image, it
      // belongs to that phase and does not change it.
      if (job_.phase == Phase::WaitMedium || job_.phase == Phase::Checking ||
          job_.phase == Phase::Queued || job_.phase == Phase::Connecting)
        enter(blanking_ ? Phase::Blanking : Phase::Writing, now);
      setPercent(x, now);
    }
  } else if (startsWith(h, "Track ")) {
    // "Track 01: x of y"
    int track = 0, done = 0, total = 0;
    if (std::sscanf(h.c_str(), "Track %d: %d of %d", &track, &done, &total) == 3) {
      if (job_.phase != Phase::Writing) enter(Phase::Writing, now);
      // The figures count within one track, so the total changes with each track: "Track 02: 30 of
      // 60" shows 50%. When a new track starts again from a low count, sample gives no rate until
      // the older samples have left the window.
      setMB(done, total, now);
    }
  } else if (startsWith(h, "KByte ")) {
    if (readNumber(h.substr(6), &x)) {
      job_.doneMB = x / 1024;
      if (job_.totalMB > 0) job_.percent = std::min(100.0, job_.doneMB * 100 / job_.totalMB);
      sample(now);
    }
  } else if (startsWith(h, "rank ")) {
    enter(Phase::Queued, now);
    // Set after enter, which would reset it; further rank lines then only update the number.
    job_.rank = std::atoi(h.c_str() + 5);
  } else if (h == "writer reserved") {
    enter(Phase::WaitMedium, now);
    // An announced 15 minutes puts the deadline 900 s from now; without an announcement it stays
    // unknown and no countdown is shown.
    job_.deadline = minutesAnnounced_ >= 0 ? now + 60.0 * minutesAnnounced_ : -1;
  } else if (h == "CD detected" || startsWith(h, "Medium detected") || startsWith(h, "Medium not empty")) {
    enter(Phase::Checking, now);
  } else if (h == "making image") {
    enter(Phase::MakingImage, now);
  } else if (h == "image ready") {
    job_.percent = 100;
  } else if (h == "cdrecord started" || h == "growisofs started") {
    enter(blanking_ ? Phase::Blanking : Phase::Writing, now);
  } else if (h == "dvd-format started") {
    enter(Phase::Formatting, now);
  } else if (h == "blanking TOC") {
    enter(Phase::Blanking, now);
  } else if (h == "fixating") {
    enter(Phase::Fixating, now);
  } else if (h == "verifying") {
    enter(Phase::Verifying, now);
  } else if (startsWith(h, "capacity ")) {
    long a = 0, b = 0, c = 0;
    if (std::sscanf(h.c_str(), "capacity %ld %ld %ld", &a, &b, &c) == 3) capacityMB_ = a / 1024.0;
  } else if (h == "CD was closed") {
    ev = {Event::Message, "The disc was closed.", Question::None, ""};
  } else if (h == "not empty -> eject") {
    ev = {Event::Ask, "The medium is not empty.", Question::NotEmpty, ""};
  } else if (startsWith(h, "files ") || startsWith(h, "tracks ") || startsWith(h, "msinfo ")) {
    // Known reports with nothing in them for the user; without this branch they would be shown as
    // raw lines.
    ev.kind = Event::None;
  } else {
    ev = {Event::Raw, line, Question::None, ""};
  }
  return ev;
}

std::string ProgressModel::line(double now) const {
  std::string out = ownLine(now);
  // The order list and the map are filled together in shareModel, so each index is found.
  for (int index : shareOrder_) out += " | " + shares_.at(index)->ownLine(now);
  return out;
}

std::string ProgressModel::ownLine(double now) const {
  const WriterState& s = job_;
  std::string out;
  // The writer is named only in phases that take place at a writer, not while data is sent or the
  // job is queued.
  if (writerNo_ > 0 && s.phase != Phase::Uploading && s.phase != Phase::Connecting &&
      s.phase != Phase::Queued && s.phase != Phase::Receiving)
    out = "writer " + std::to_string(writerNo_) + ": ";
  out += phaseName(s.phase);
  char buf[128];
  if (s.phase == Phase::Queued && s.rank >= 0) {
    // Replaces the text built so far, since the number of jobs ahead says more than the phase
    // name.
    out = "waiting: " + std::to_string(s.rank) + (s.rank == 1 ? " job ahead" : " jobs ahead");
    return out;
  }
  if (s.phase == Phase::WaitMedium) {
    if (!medium_.empty()) out += " (" + medium_ + ")";
    if (s.deadline >= 0) out += ", " + clockText(std::lround(s.deadline - now)) + " left";
    return out;
  }
  // Each part appears only if its figure is known. A full line reads "writer 2: writing  25.0%
  // 1000.0 of 4000.0 MB  5.0 MB/s  10:00 left", where the 3000 MB remaining at 5 MB/s take 600 s.
  if (s.percent >= 0) {
    std::snprintf(buf, sizeof buf, " %5.1f%%", s.percent);
    out += buf;
  }
  if (s.doneMB >= 0) {
    if (s.totalMB > 0)
      std::snprintf(buf, sizeof buf, "  %.1f of %.1f MB", s.doneMB, s.totalMB);
    else
      std::snprintf(buf, sizeof buf, "  %.1f MB", s.doneMB);
    out += buf;
  }
  if (s.rateMB > 0) {
    std::snprintf(buf, sizeof buf, "  %.1f MB/s", s.rateMB);
    out += buf;
  }
  if (s.eta >= 0 && s.phase != Phase::Done) out += "  " + clockText(s.eta) + " left";
  return out;
}

std::string answerLine(Question q, const std::string& answerArg, int writer) {
  std::string line;
  switch (q) {
    case Question::NotEmpty: case Question::NoUserID: line = commandLine("setAcceptWithoutUserID", {}); break;
    case Question::Blank: line = commandLine("setAcceptEmptyCD", {}); break;
    case Question::OtherType: line = commandLine("setAcceptMedium", {}); break;
    case Question::OtherKey: line = commandLine("setAcceptKey2", {answerArg.empty() ? "default" : answerArg}); break;
    // Returns before the mark is added, so that no question gives an empty line and not a bare
    // mark.
    case Question::None: return "";
  }
  // The station hands a marked answer to the share that holds that writer.
  if (writer >= 0) {
    // The mark carries the station's index, counted from 0 as in Event::writer: 2 gives "W2 " in
    // front of the command, though the user was shown writer 3.
    std::string mark = std::to_string(writer);
    mark.insert(mark.begin(), 'W');
    mark.push_back(' ');
    line.insert(0, mark);
  }
  return line;
}

}  // namespace vdc
