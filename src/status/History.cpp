/*
 * Renders each finished session into a table row at once and keeps the rows in a ring beside
 * running totals. Start-up feeds the statistics file through the same add() that live sessions
 * use, then moves the totals gained into the from-file counters. The page functions join stored
 * rows and totals into HTML whose i18n elements are still unresolved. One mutex guards the ring
 * and every counter, and each public method of the class takes it itself, so none may call another
 * while holding it.
 */
#include "status/History.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/Config.h"
#include "runtime/Files.h"
#include "runtime/Text.h"

#include <vector>

namespace vd {

namespace {
const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const kCellEnd = "</td>";
// The quotes belong to the string, since it is placed directly after bgcolor=.
const char* const kRowColour = "\"<i18n>colorTableCellBackground</i18n>\"";

std::string cell(const std::string& text) { return kCellStart + text + kCellEnd; }

std::string underscoresToBlanks(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}
}  // namespace

// Each input character is looked at once, so the ampersand of an inserted entity is not escaped
// again. Single quotes are kept, so attribute values need double quotes around them.
std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void History::add(const std::string& date, const std::string& time, const std::string& user,
                  long long kb, const std::string& result,
                  const std::array<std::string, 4>& project, bool showUsers,
                  bool askForProjectInfo) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (result.find("OK") != std::string::npos) {
    ++sessionsSinceStart_;
    // Whole megabytes are added per session: 1023 KB adds 0 and 2047 KB adds 1.
    megabytesSinceStart_ += kb / 1024;
  }
  // This number keeps counting after the ring is full, so a row's number is not its slot.
  ++historyNo_;
  // Sizes up to 1024 are shown in KB, larger ones in whole MB: 1024 gives "1024 KB", 3000 gives "2
  // MB". The finished text is stored, so later changes of the settings do not alter this row.
  std::string row = cell(std::to_string(historyNo_)) + cell(htmlEscape(date)) +
                    cell(htmlEscape(time)) + "<td align=\"center\" bgcolor=" + kRowColour + ">" +
                    (showUsers ? htmlEscape(user) : std::string("<i18n>anonymous</i18n>")) +
                    kCellEnd + "<td align=\"right\" bgcolor=" + kRowColour +
                    " nowrap=\"nowrap\">" +
                    (kb <= 1024 ? std::to_string(kb) + " KB" : std::to_string(kb / 1024) + " MB") +
                    kCellEnd + cell(htmlEscape(result));
  // These four cells match the header only if table() is called with the same askForProjectInfo
  // value.
  if (askForProjectInfo)
    for (const auto& p : project) row += cell(htmlEscape(p));
  // While the ring fills, overflow_ is 0 and count_ is the next free slot. Once count_ stays at
  // 100, overflow_ moves the slot on: with overflow_ 3 it is 103 % 100 = 3, the oldest row, which
  // is overwritten.
  ring_[(count_ + overflow_) % kRingSize] = std::move(row);
  if (count_ < kRingSize)
    ++count_;
  else
    ++overflow_;
}

std::string History::table(int historyLength, bool askForProjectInfo) const {
  std::string t =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>";
  if (askForProjectInfo)
    t += "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>"
         "<th><i18n>Project</i18n></th><th><i18n>Contents</i18n></th>";
  t += "\n</tr>\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // Walks back from the row written last. With count_ 100 and overflow_ 3, i = 0 reads slot 102 %
  // 100 = 2, then come 1, 0 and 99.
  for (int i = 0; i < historyLength && i < count_; ++i)
    t += "<tr>" + ring_[(count_ - 1 - i + overflow_) % kRingSize] + "</tr>\n";
  return t;
}

std::string History::statisticsTable() const {
  // One lock covers all the values, so they belong to the same moment. The megabytes are summed
  // before the division: 600 + 600 gives 1 GB, where dividing each first would give 0.
  std::lock_guard<std::mutex> lock(mutex_);
  return "<tr>" + cell("<i18n>Sessions</i18n>") + cell(std::to_string(sessionsSinceStart_)) +
         cell(std::to_string(sessionsSinceStart_ + sessionsFromFile_)) + "</tr>\n" + "<tr>" +
         cell("<i18n>GB written</i18n>") + cell(std::to_string(megabytesSinceStart_ / 1024)) +
         cell(std::to_string((megabytesFromFile_ + megabytesSinceStart_) / 1024)) + "</tr>\n";
}

void History::load(const std::string& path, bool showUsers, bool askForProjectInfo) {
  if (StdioFile f(path, "r"); f) {
    char line[4096];
    while (fgets(line, sizeof line, f.get())) {
      size_t n = strlen(line);
      if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
      // a line longer than the buffer continues as the next "line"
      std::vector<std::string> w = splitWords(line);
      // Cuts each word at a carriage return, as left at the end of a line by CRLF files. A word
      // may become empty but keeps its place.
      for (auto& word : w) {
        size_t cr = word.find('\r');
        if (cr != std::string::npos) word.erase(cr);
      }
      if (w.size() < 6) continue;
      const std::string& size = w[5];
      char* end = nullptr;
      errno = 0;
      long long bytes = strtoll(size.c_str(), &end, 10);
      // Skips a line whose sixth word is not entirely a number or does not fit. An emptied word
      // needs its own test, as strtoll() reports no error for it.
      if (size.empty() || *end != '\0' || errno != 0) continue;
      // Trailing words may be missing: a line of six words gets an empty result and so is not
      // counted as a session.
      auto word = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
      // Words cannot contain blanks, so underscores in the result and project words are shown as
      // blanks. The user name stays as it is.
      add(word(0), word(1), word(2), bytes / 1024, underscoresToBlanks(word(7)),
          {underscoresToBlanks(word(8)), underscoresToBlanks(word(9)),
           underscoresToBlanks(word(10)), underscoresToBlanks(word(11))},
          showUsers, askForProjectInfo);
    }
  }
  // Taken only after the loop, because add() locks the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  sessionsFromFile_ += sessionsSinceStart_;
  megabytesFromFile_ += megabytesSinceStart_;
  sessionsSinceStart_ = megabytesSinceStart_ = 0;
}

int History::count() const { std::lock_guard<std::mutex> l(mutex_); return count_; }
int History::overflow() const { std::lock_guard<std::mutex> l(mutex_); return overflow_; }
int History::historyNo() const { std::lock_guard<std::mutex> l(mutex_); return historyNo_; }
int History::sessionsSinceStart() const {
  std::lock_guard<std::mutex> l(mutex_);
  return static_cast<int>(sessionsSinceStart_);
}
int History::megabytesSinceStart() const {
  std::lock_guard<std::mutex> l(mutex_);
  return static_cast<int>(megabytesSinceStart_);
}
int History::sessionsFromFile() const {
  std::lock_guard<std::mutex> l(mutex_);
  return static_cast<int>(sessionsFromFile_);
}
int History::megabytesFromFile() const {
  std::lock_guard<std::mutex> l(mutex_);
  return static_cast<int>(megabytesFromFile_);
}

History& history() {
  static History h;
  return h;
}

void addHistoryEntry(const std::string& date, const std::string& time, const std::string& user,
                     long long kilobytes, const std::string& result,
                     const std::array<std::string, 4>& project) {
  // Both settings are read before the history is touched, so an exception here adds no row.
  bool showUsers = config.getActiveBoolean("showUsers");
  bool ask = config.getActiveBoolean("askForProjectInfo");
  history().add(date, time, user, kilobytes, result, project, showUsers, ask);
}

void loadHistory(const Config& config) {
  bool showUsers = config.getActiveBoolean("showUsers");
  bool ask = config.getActiveBoolean("askForProjectInfo");
  history().load(pathJoin(config.getActiveValue("logDir"), "sessions"), showUsers, ask);
}

}  // namespace vd
