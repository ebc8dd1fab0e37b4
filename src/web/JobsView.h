// The administrator's views beside the status page's fixed tables: the
// jobs view (marker "<!-- jobs -->" of /status.html and /jobs.html),
// /status.json and /metrics (Prometheus text format).
//
// Every view is rendered from one StatusInput: a copy of the live state
// taken by collectStatus() under the small locks of the registries, so
// that no lock is held while a view is built or a response is written.
// The renderers are pure functions of their input.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "status/Jobs.h"
#include "web/WebHooks.h"

namespace vd {

class Config;

// One drive of the writer table with the fields of its status record.
struct DriveView {
  int index = 0;
  std::string description, writerType;
  bool writes = false;  // some writing speed above 0
  int activity = 0, percent = 0, fifoLevel = 100;
  int kilobytesWritten = 0, imageSize = 0;  // KB, sectors
  long reservedUntil = 0, writingStart = 0;
  std::string mediumType;
};

struct StatusInput {
  time_t now = 0;
  bool showUsers = true;
  std::vector<DriveView> drives;
  std::vector<JobRecord> jobs;
  std::vector<std::vector<int>> queues;
  std::optional<StoreFigures> store;
  int connections = 0, maxConnections = 0;
  std::vector<LiveConnection> live;  // client connections and browser sessions
  long long jobsDone = 0, jobsFailed = 0, jobsCancelled = 0, bytesWritten = 0, reloadErrors = 0;
  int errorLevel = 0;
  int sessionsSinceStart = 0, sessionsTotal = 0, megabytesSinceStart = 0, megabytesTotal = 0;
};

// One drive's share of a job as the views show it.
struct JobDrive {
  int index = 0;
  JobPhase phase = JobPhase::kPreparing;
  int percent = 0;
  long secondsLeft = -1;  // of the medium wait, -1 otherwise
};

// What the views show of one job, derived from its record and the drives.
struct JobLine {
  JobPhase phase = JobPhase::kPreparing;
  int rank = -1;          // in the writer queues while queued
  long secondsLeft = -1;  // of the medium wait
  int percent = 0;
  long long doneKB = 0, totalKB = 0;
  double rateKBs = 0;     // while writing
  long etaSeconds = -1;   // while writing at a known rate
  std::vector<JobDrive> drives;
};
JobLine describeJob(const JobRecord& job, const StatusInput& in);

std::string jobsViewHtml(const StatusInput& in);
std::string statusJson(const StatusInput& in);
std::string metricsText(const StatusInput& in);
// The table of client connections and browser sessions; with forms, each
// row has its end button and a box for the editor password.
std::string connectionsHtml(const StatusInput& in, bool withForms);
// "user@peer, ..." of what holds a pending reload back (names only with
// showUsers), "" when nothing.
std::string reloadHoldersText(const StatusInput& in);

// The live state (registry settings read here may throw like the status
// tables: the page server answers 404 then).
StatusInput collectStatus(const Config& config);

// Text made safe for a JSON string (without the quotes).
std::string jsonEscape(const std::string& text);

}  // namespace vd
