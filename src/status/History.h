// The history of finished burn sessions shown on the status page: a ring of
// the last 100 rendered table rows and the counters of sessions and
// megabytes, rebuilt at start from the "sessions" statistics file and
// extended at the end of every burn. Any thread may call these.
#pragma once

#include <array>
#include <mutex>
#include <string>

namespace vd {

class Config;

class History {
 public:
  static constexpr int kRingSize = 100;

  // Adds one rendered row; a result containing "OK" counts the session and
  // its megabytes. `showUsers` and `askForProjectInfo` shape the row now.
  void add(const std::string& date, const std::string& time, const std::string& user,
           long long kilobytes, const std::string& result,
           const std::array<std::string, 4>& project, bool showUsers, bool askForProjectInfo);
  // Header row and the newest `historyLength` rows, newest first.
  std::string table(int historyLength, bool askForProjectInfo) const;
  // Sessions and GB since start and in total.
  std::string statisticsTable() const;
  // Reads the statistics file: missing file = nothing. Afterwards the
  // counters since start move to the counters from the file.
  void load(const std::string& path, bool showUsers, bool askForProjectInfo);

  int count() const;
  int overflow() const;
  int historyNo() const;
  int sessionsSinceStart() const;
  int megabytesSinceStart() const;
  int sessionsFromFile() const;
  int megabytesFromFile() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::string, kRingSize> ring_;
  int count_ = 0, overflow_ = 0, historyNo_ = 0;
  long long sessionsSinceStart_ = 0, megabytesSinceStart_ = 0;
  long long sessionsFromFile_ = 0, megabytesFromFile_ = 0;
};

// The process-wide history.
History& history();

// End of a burn: adds a row with the active `showUsers` and
// `askForProjectInfo` settings (registry exceptions pass through).
void addHistoryEntry(const std::string& date, const std::string& time, const std::string& user,
                     long long kilobytes, const std::string& result,
                     const std::array<std::string, 4>& project);
// Start-up: the "sessions" file of the active logDir.
void loadHistory(const Config& config);

// Text made safe for HTML element content and attribute values.
std::string htmlEscape(const std::string& text);

}  // namespace vd
