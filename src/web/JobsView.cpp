/*
 * Turns a copy of the server's live state into the jobs page, a JSON document and Prometheus text.
 * collectStatus() gathers drives, jobs, queues, hook figures and counters into a StatusInput, and
 * the renderers then read nothing but that copy. describeJob() joins a job record with the drives
 * it holds; the HTML and JSON views both go through it, so they agree on phase, progress and time
 * left. The HTML still contains <i18n> keys and has to pass through the translation step before it
 * is sent. Drive indexes count from 0 inside and are shown from 1.
 */
#include "web/JobsView.h"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>

#include "config/Config.h"
#include "status/History.h"
#include "status/WriterStatus.h"

namespace vd {

namespace {

// How far a phase has come: a job on several writers shows its most
// advanced one.
int weight(JobPhase p) {
  // Phases not listed, such as preparing, weigh 0 and lose to any listed one. With one writer at
  // kWriting (6) and another at kFixating (7), the job shows as fixating.
  switch (p) {
    case JobPhase::kFixating: return 7;
    case JobPhase::kWriting: return 6;
    case JobPhase::kVerifying: return 5;
    case JobPhase::kCreatingImage: return 4;
    case JobPhase::kBlanking: return 3;
    case JobPhase::kWaitingForMedium: return 2;
    case JobPhase::kReading: return 1;
    default: return 0;
  }
}

// Matches the index field, not the position in the vector. The pointer leads into in.drives and is
// good only as long as that input lives; nullptr means the snapshot has no such drive.
const DriveView* driveAt(const StatusInput& in, int index) {
  for (const DriveView& d : in.drives)
    if (d.index == index) return &d;
  return nullptr;
}

// Negative times show as 00:00:00. Hours do not wrap into days: 90061 seconds give 25:01:01.
std::string clock(long seconds) {
  if (seconds < 0) seconds = 0;
  char b[32];
  std::snprintf(b, sizeof b, "%02ld:%02ld:%02ld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  return b;
}

// Kilobytes to megabytes with one decimal: 1536 gives "1.5".
std::string mb(long long kb) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(kb) / 1024.0);
  return b;
}

// cell() and head() insert their text as it is, so callers must escape foreign text first. That
// also lets them pass markup such as "&nbsp;" or <i18n> keys.
const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
std::string cell(const std::string& text) { return kCellStart + text + "</td>"; }
const char* const kHeadRow = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">";
std::string head(const std::string& key) { return "<th><i18n>" + key + "</i18n></th>"; }

// The result is finished HTML, unlike that of hostOf() and volumeOf(), and must not be escaped
// again.
std::string userText(const JobRecord& j, bool showUsers) {
  return showUsers ? htmlEscape(j.user) : "<i18n>anonymous</i18n>";
}

// The client's address and the disc's volume name tell who burns what as
// plainly as the user name: they are shown only with it.
std::string hostOf(const JobRecord& j, bool showUsers) { return showUsers ? j.host : std::string(); }
// Returns raw text, because the HTML and JSON views escape it differently.
std::string volumeOf(const JobRecord& j, bool showUsers) { return showUsers ? j.volume : std::string(); }

std::string phaseHtml(const JobLine& l, const JobRecord& j) {
  std::string t = std::string("<i18n>") + phaseName(l.phase) + "</i18n>";
  if (l.phase == JobPhase::kQueued) t += ", <i18n>rank</i18n> " + std::to_string(l.rank);
  // A value of -1 means no wait is known and prints nothing, while 0 still prints 00:00:00.
  if (l.phase == JobPhase::kWaitingForMedium && l.secondsLeft >= 0)
    t += ", " + clock(l.secondsLeft) + " <i18n>left</i18n>";
  if ((l.phase == JobPhase::kWriting || l.phase == JobPhase::kFixating ||
       l.phase == JobPhase::kBlanking) && !j.tool.empty())
    t += " (" + htmlEscape(j.tool) + ")";
  // With a single drive the line above already says it all. With several, each gets its own phase
  // and percentage, since the job's line shows just the most advanced one.
  if (l.drives.size() > 1) {
    t += "<br><small>";
    for (size_t k = 0; k < l.drives.size(); ++k) {
      const JobDrive& d = l.drives[k];
      if (k) t += "; ";
      t += std::to_string(d.index + 1) + ": <i18n>" + phaseName(d.phase) + "</i18n> " +
           std::to_string(d.percent) + "%";
    }
    t += "</small>";
  }
  return t;
}

// A running job (end is 0) lists the drives it holds now, an ended one those it used. Indexes 0
// and 2 give "1, 3".
std::string writersText(const JobRecord& j) {
  const std::vector<int>& w = j.end == 0 ? j.held : j.used;
  if (w.empty()) return "&nbsp;";
  std::string t;
  for (size_t k = 0; k < w.size(); ++k) t += (k ? ", " : "") + std::to_string(w[k] + 1);
  return t;
}

// Escapes the value but not the key, so keys must be plain literals. It adds no comma; the callers
// place the separators.
void appendJsonString(std::string& out, const std::string& key, const std::string& value) {
  out += "\"" + key + "\":\"" + jsonEscape(value) + "\"";
}

// Also writes the rate into the JSON unquoted. That works because describeJob() leaves the rate at
// 0 or divides by a positive time, so infinity and NaN, which JSON cannot express, do not arise.
std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

}  // namespace

// The End heading and the End cell hang on the same flag; changing one without the other would
// shift the columns.
std::string connectionsHtml(const StatusInput& in, bool withForms) {
  std::string t = "<h3><i18n>Connections</i18n></h3>\n<table class=\"data\" id=\"live\">\n";
  t += std::string(kHeadRow) + head("No") + head("Kind") + head("User") + head("Job") + head("Reload") +
       (withForms ? head("End") : std::string()) + "</tr>\n";
  for (const LiveConnection& c : in.live) {
    const std::string who = in.showUsers ? htmlEscape(c.who) : "<i18n>anonymous</i18n>";
    std::string end;
    // The hidden field "end" carries the key of the row, which tells the receiver of the post what
    // to end. The key sits inside a quoted attribute and is therefore escaped.
    if (withForms)
      end = cell("<form method=\"post\" action=\"/connections.html\">"
                 "<input type=\"hidden\" name=\"end\" value=\"" + htmlEscape(c.key) + "\">"
                 "<input type=\"password\" name=\"password\" size=\"12\"> "
                 "<input type=\"submit\" value=\"<i18n>End</i18n>\"></form>");
    t += "<tr class=\"" + std::string(c.browser ? "browser" : "client") + "\">" + cell(htmlEscape(c.key)) +
         cell(c.browser ? "<i18n>browser session</i18n>" : "<i18n>client</i18n>") + cell(who) +
         cell(c.state.empty() ? "&nbsp;" : htmlEscape(c.state)) +
         cell(c.holdsReload ? "<i18n>holds</i18n>" : "&nbsp;") + end + "</tr>\n";
  }
  t += "</table>\n";
  // The plain table links to the page with the forms, but not when there is no row to end.
  if (!withForms && !in.live.empty())
    t += "<p class=\"hint\"><a href=\"/connections.html\">"
         "<i18n>End a connection or a browser session</i18n>...</a></p>\n";
  return t;
}

// Joins the key and the user of each connection with holdsReload set. The text is already escaped
// HTML, so it must not be escaped again.
std::string reloadHoldersText(const StatusInput& in) {
  std::string t;
  for (const LiveConnection& c : in.live) {
    if (!c.holdsReload) continue;
    if (!t.empty()) t += ", ";
    t += htmlEscape(c.key) + " " + (in.showUsers ? htmlEscape(c.who) : std::string("<i18n>anonymous</i18n>"));
  }
  return t;
}

// Tries three cases in order: a finished job is described from its record, a job holding drives
// from its most advanced drive, and any other from its place in the queues. Fields that do not
// apply keep their defaults, where -1 means unknown.
JobLine describeJob(const JobRecord& job, const StatusInput& in) {
  JobLine l;
  l.phase = job.phase;
  // Comes before the drive lookup, so that a finished job does not show the progress of whatever a
  // drive does now. Only kDone counts as 100 percent; other endings show 0.
  if (isFinished(job.phase)) {
    l.doneKB = job.writtenBytes / 1024;
    l.totalKB = job.uploadedBytes / 1024;
    l.percent = job.phase == JobPhase::kDone ? 100 : 0;
    return l;
  }
  const DriveView* primary = nullptr;
  for (int index : job.held) {
    const DriveView* d = driveAt(in, index);
    // A held index without a drive in the snapshot is skipped. If that leaves none, the job is
    // treated below as one that holds no drive.
    if (!d) continue;
    JobDrive jd;
    jd.index = index;
    jd.phase = phaseOfActivity(d->activity);
    jd.percent = d->percent;
    // With reservedUntil 1030 and now 1000 this gives 30. A deadline already past gives 0, which
    // stays distinct from the -1 for no wait.
    if (jd.phase == JobPhase::kWaitingForMedium) jd.secondsLeft = std::max(0L, d->reservedUntil - static_cast<long>(in.now));
    l.drives.push_back(jd);
    // The comparison is strict, so among equally advanced drives the first held one stays primary.
    if (!primary || weight(jd.phase) > weight(phaseOfActivity(primary->activity))) primary = d;
  }
  if (primary) {
    l.phase = phaseOfActivity(primary->activity);
    // A drive that reports no more than preparing adds nothing, so the phase in the job record
    // stands.
    if (l.phase == JobPhase::kPreparing) l.phase = job.phase;
    l.percent = primary->percent;
    if (l.phase == JobPhase::kWaitingForMedium)
      l.secondsLeft = std::max(0L, primary->reservedUntil - static_cast<long>(in.now));
    l.doneKB = primary->kilobytesWritten;
    // The image size counts sectors of 2 KB: 1000 sectors make 2000 KB. The cast comes before the
    // multiplication so that a large image does not overflow int. While no image size is known,
    // the uploaded bytes serve as the total.
    l.totalKB = primary->imageSize > 0 ? static_cast<long long>(primary->imageSize) * 2
                                       : job.uploadedBytes / 1024;
    // cdrecord reports percent only; the written amount follows from it
    if (l.doneKB == 0 && l.phase == JobPhase::kWriting && l.percent > 0)
      l.doneKB = l.totalKB * std::min(l.percent, 100) / 100;
    if (l.phase == JobPhase::kWriting) {
      long elapsed = static_cast<long>(in.now) - primary->writingStart;
      // Guards the divisions here: in the first second, or before anything is written, the rate
      // stays 0 and the remaining time -1, and the views leave both blank. With 350000 of 700000
      // KB done after 100 seconds, the rate is 3500 KB/s and 100 seconds remain.
      if (elapsed > 0 && l.doneKB > 0) {
        l.rateKBs = static_cast<double>(l.doneKB) / static_cast<double>(elapsed);
        // The written amount can reach or pass the total, for instance when the total is just the
        // upload size; the remaining time is then 0, not negative.
        if (l.totalKB > l.doneKB)
          l.etaSeconds = static_cast<long>(static_cast<double>(l.totalKB - l.doneKB) / l.rateKBs);
        else
          l.etaSeconds = 0;
      }
    }
    return l;
  }
  l.totalKB = job.uploadedBytes / 1024;
  // The queues outweigh the recorded phase: a job found in one shows as queued whatever its record
  // says. A negative rank means it waits in none.
  l.rank = queueRank(in.queues, job.queueIds);
  if (l.rank >= 0)
    l.phase = JobPhase::kQueued;
  else if (l.phase == JobPhase::kQueued)
    l.phase = JobPhase::kPreparing;  // between two writers of its shares
  return l;
}

// Builds up to four tables: jobs, connections, writer queues and, if there are such drives, those
// that do not write.
std::string jobsViewHtml(const StatusInput& in) {
  std::string t = "<table class=\"data\" id=\"jobs\">\n";
  t += kHeadRow;
  // These twelve headings match the twelve cells of the row below by position, so a new column
  // needs both.
  for (const char* k : {"No", "User", "Host", "Project", "Medium", "Writer", "Phase", "Progress",
                        "MB", "Rate", "ETA", "Reason"})
    t += head(k);
  t += "</tr>\n";
  for (const JobRecord& j : in.jobs) {
    JobLine l = describeJob(j, in);
    // The rate is kept in KB/s: 3500 shows as "3.4 MB/s". A rate of 0 means unknown and leaves the
    // cell blank.
    std::string rate = l.rateKBs > 0 ? number(l.rateKBs / 1024.0) + " MB/s" : "&nbsp;";
    std::string eta = l.etaSeconds >= 0 ? clock(l.etaSeconds) : "&nbsp;";
    const std::string host = hostOf(j, in.showUsers), volume = volumeOf(j, in.showUsers);
    const std::string hostOrBlank = in.showUsers ? htmlEscape(host) : "&nbsp;";
    // Escaped before the manifest line is added, since that line brings its own markup.
    std::string volumeOrBlank = volume.empty() ? "&nbsp;" : htmlEscape(volume);
    // The SHA-256 of the disc's manifest file: what its owner can compare
    // with the disc later. Shown with the volume name only.
    if (in.showUsers && !j.manifest.empty())
      volumeOrBlank += "<br><small class=\"manifest\">SHA256SUMS " + htmlEscape(j.manifest) + "</small>";
    // The phase name doubles as a CSS class of the row. A record without a medium is shown as
    // CD-R.
    t += "<tr class=\"job " + std::string(phaseName(l.phase)) + "\">" + cell(std::to_string(j.id)) +
         cell(userText(j, in.showUsers)) + cell(hostOrBlank) + cell(volumeOrBlank) +
         cell(htmlEscape(j.medium.empty() ? std::string("CD-R") : j.medium)) + cell(writersText(j)) +
         cell(phaseHtml(l, j)) + cell(std::to_string(l.percent) + "%") +
         cell(mb(l.doneKB) + " <i18n>of</i18n> " + mb(l.totalKB)) + cell(rate) + cell(eta) +
         cell(j.reason.empty() ? "&nbsp;" : htmlEscape(j.reason)) + "</tr>\n";
  }
  t += "</table>\n";

  t += connectionsHtml(in, false);

  // The queue of every writer, with the jobs in their order.
  t += "<h3><i18n>Queues</i18n></h3>\n<table class=\"data\" id=\"queues\">\n";
  t += std::string(kHeadRow) + head("No") + head("Writer") + head("Waiting") + "</tr>\n";
  for (const DriveView& d : in.drives) {
    if (!d.writes) continue;
    std::string waiting;
    // The queue list may be shorter than the drive list; a drive beyond its end shows an empty
    // queue.
    if (d.index >= 0 && d.index < static_cast<int>(in.queues.size())) {
      const std::vector<int>& q = in.queues[static_cast<size_t>(d.index)];
      for (size_t pos = 0; pos < q.size(); ++pos) {
        // Queues hold queue ids, not job ids, and one job may own several, so the owner is found
        // by searching the queueIds of the jobs. If queue id 41 belongs to job 9, the first entry
        // reads "0: user (job 9)". An id without an owner in the snapshot is printed bare.
        const JobRecord* owner = nullptr;
        for (const JobRecord& j : in.jobs)
          if (std::find(j.queueIds.begin(), j.queueIds.end(), q[pos]) != j.queueIds.end()) owner = &j;
        if (!waiting.empty()) waiting += ", ";
        waiting += std::to_string(pos) + ": " +
                   (owner ? userText(*owner, in.showUsers) + " (<i18n>job</i18n> " +
                                std::to_string(owner->id) + ")"
                          : std::to_string(q[pos]));
      }
    }
    t += "<tr>" + cell(std::to_string(d.index + 1)) + cell(htmlEscape(d.description)) +
         cell(waiting.empty() ? "&nbsp;" : waiting) + "</tr>\n";
  }
  t += "</table>\n";

  // The rows are collected first so that heading and table can be left out when there are none.
  std::string readers;
  for (const DriveView& d : in.drives)
    if (!d.writes)
      readers += "<tr>" + cell(std::to_string(d.index + 1)) + cell(htmlEscape(d.description)) +
                 cell(d.activity == kReading ? "<i18n>reading</i18n>"
                      : d.activity == kFree  ? "<i18n>free</i18n>"
                                             : "<i18n>reserved</i18n>") +
                 "</tr>\n";
  if (!readers.empty())
    t += "<h3><i18n>Drives that do not write</i18n></h3>\n<table class=\"data\" id=\"readers\">\n" +
         std::string(kHeadRow) + head("No") + head("Drive") + head("Activity") + "</tr>\n" + readers +
         "</table>\n";
  return t;
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
  // into the control character branch. This way UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Writes the document by hand, so each list handles its own commas. Values that are not known
// appear as null rather than -1.
std::string statusJson(const StatusInput& in) {
  std::string o = "{\"version\":1,\"time\":" + std::to_string(static_cast<long long>(in.now));
  o += ",\"writers\":[";
  bool first = true;
  for (const DriveView& d : in.drives) {
    if (!first) o += ",";
    first = false;
    o += "{\"number\":" + std::to_string(d.index + 1) + ",";
    appendJsonString(o, "description", d.description);
    o += ",";
    appendJsonString(o, "type", d.writerType);
    o += std::string(",\"writes\":") + (d.writes ? "true" : "false") + ",";
    // Free is named here because phaseOfActivity() yields job phases, and a drive at rest is in
    // none.
    appendJsonString(o, "activity", d.activity == kFree ? "free" : phaseName(phaseOfActivity(d.activity)));
    o += ",\"percent\":" + std::to_string(d.percent) + ",\"fifo\":" + std::to_string(d.fifoLevel) + ",";
    appendJsonString(o, "medium", d.mediumType);
    o += "}";
  }
  o += "],\"jobs\":[";
  first = true;
  for (const JobRecord& j : in.jobs) {
    JobLine l = describeJob(j, in);
    if (!first) o += ",";
    first = false;
    o += "{\"id\":" + std::to_string(j.id) + ",";
    appendJsonString(o, "kind", j.kind);
    o += ",";
    // Without showUsers the user reads "anonymous" and host and volume are empty strings; the keys
    // remain, so the shape of the object does not change.
    appendJsonString(o, "user", in.showUsers ? j.user : std::string("anonymous"));
    o += ",";
    appendJsonString(o, "host", hostOf(j, in.showUsers));
    o += ",";
    appendJsonString(o, "volume", volumeOf(j, in.showUsers));
    o += ",";
    appendJsonString(o, "medium", j.medium.empty() ? std::string("CD-R") : j.medium);
    o += ",";
    appendJsonString(o, "tool", j.tool);
    // The key is present only if the job has a manifest. Without showUsers its value is empty, as
    // the volume is.
    if (!j.manifest.empty()) {
      o += ",";
      appendJsonString(o, "manifest", in.showUsers ? j.manifest : std::string());
    }
    o += ",";
    appendJsonString(o, "phase", phaseName(l.phase));
    // Null separates a job in no queue from one at rank 0.
    o += ",\"rank\":" + (l.rank >= 0 ? std::to_string(l.rank) : std::string("null"));
    o += ",\"secondsLeft\":" + (l.secondsLeft >= 0 ? std::to_string(l.secondsLeft) : std::string("null"));
    o += ",\"percent\":" + std::to_string(l.percent);
    o += ",\"doneKB\":" + std::to_string(l.doneKB) + ",\"totalKB\":" + std::to_string(l.totalKB);
    o += ",\"rateKBs\":" + number(l.rateKBs);
    o += ",\"etaSeconds\":" + (l.etaSeconds >= 0 ? std::to_string(l.etaSeconds) : std::string("null"));
    o += ",\"writers\":[";
    // The same choice as in writersText(); the two must change together, or page and JSON would
    // list different writers.
    const std::vector<int>& w = j.end == 0 ? j.held : j.used;
    for (size_t k = 0; k < w.size(); ++k) {
      if (k) o += ',';
      o += std::to_string(w[k] + 1);
    }
    o += "],\"uploadedBytes\":" + std::to_string(j.uploadedBytes);
    o += ",\"start\":" + std::to_string(static_cast<long long>(j.start));
    o += ",\"end\":" + (j.end ? std::to_string(static_cast<long long>(j.end)) : std::string("null")) + ",";
    appendJsonString(o, "reason", j.reason);
    o += "}";
  }
  o += "],\"queues\":[";
  for (size_t q = 0; q < in.queues.size(); ++q) {
    o += (q ? ",{" : "{") + std::string("\"writer\":") + std::to_string(q + 1) + ",\"jobs\":[";
    for (size_t pos = 0; pos < in.queues[q].size(); ++pos) {
      // Zero stands for no owner and is written as null. The entry is kept so that positions in
      // the list still match the queue.
      int owner = 0;
      for (const JobRecord& j : in.jobs)
        if (std::find(j.queueIds.begin(), j.queueIds.end(), in.queues[q][pos]) != j.queueIds.end()) owner = j.id;
      if (pos) o += ',';
      o += owner ? std::to_string(owner) : std::string("null");
    }
    o += "]}";
  }
  o += "],\"spool\":";
  // The store is absent when no storeFigures hook is set, and the whole object is then null.
  if (in.store)
    o += "{\"openSessions\":" + std::to_string(in.store->openSessions) +
         ",\"sessionsTotal\":" + std::to_string(in.store->sessionsTotal) +
         ",\"usedKB\":" + std::to_string(in.store->sizeInKBytes) +
         ",\"maxKB\":" + std::to_string(in.store->maxSizeInKBytes) + "}";
  else
    o += "null";
  o += ",\"statistics\":{\"connections\":" + std::to_string(in.connections) +
       ",\"maxConnections\":" + std::to_string(in.maxConnections) +
       ",\"jobsDone\":" + std::to_string(in.jobsDone) + ",\"jobsFailed\":" + std::to_string(in.jobsFailed) +
       ",\"jobsCancelled\":" + std::to_string(in.jobsCancelled) +
       ",\"bytesWritten\":" + std::to_string(in.bytesWritten) +
       ",\"sessionsSinceStart\":" + std::to_string(in.sessionsSinceStart) +
       ",\"sessionsTotal\":" + std::to_string(in.sessionsTotal) +
       ",\"megabytesSinceStart\":" + std::to_string(in.megabytesSinceStart) +
       ",\"megabytesTotal\":" + std::to_string(in.megabytesTotal) +
       ",\"reloadErrors\":" + std::to_string(in.reloadErrors) +
       ",\"errorLevel\":" + std::to_string(in.errorLevel) + "}}\n";
  return o;
}

// Writes each family's HELP and TYPE lines ahead of its samples, as the Prometheus text format
// expects. A new sample therefore belongs directly after its own family call.
std::string metricsText(const StatusInput& in) {
  std::string m;
  auto family = [&](const char* name, const char* type, const char* help) {
    m += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  // The name may carry labels in braces, which are written as given.
  auto sample = [&](const std::string& name, long long v) { m += name + " " + std::to_string(v) + "\n"; };
  family("vidivovad_jobs_total", "counter", "Writer jobs ended since start, by result.");
  sample("vidivovad_jobs_total{result=\"done\"}", in.jobsDone);
  sample("vidivovad_jobs_total{result=\"failed\"}", in.jobsFailed);
  sample("vidivovad_jobs_total{result=\"cancelled\"}", in.jobsCancelled);
  int running = 0;
  // The comparison counts as 1 or 0, which adds up the jobs without an end time.
  for (const JobRecord& j : in.jobs) running += j.end == 0;
  family("vidivovad_jobs_running", "gauge", "Writer jobs not yet ended.");
  sample("vidivovad_jobs_running", running);
  family("vidivovad_written_bytes_total", "counter", "Bytes written by copies that ended well.");
  sample("vidivovad_written_bytes_total", in.bytesWritten);
  family("vidivovad_queue_length", "gauge", "Jobs waiting in the queue of each writer.");
  for (size_t q = 0; q < in.queues.size(); ++q)
    sample("vidivovad_queue_length{writer=\"" + std::to_string(q + 1) + "\"}",
           static_cast<long long>(in.queues[q].size()));
  // Covers each drive in the list, including those that do not write; the comparison yields the 1
  // or 0.
  family("vidivovad_writer_busy", "gauge", "1 while a writer is not free.");
  for (const DriveView& d : in.drives)
    sample("vidivovad_writer_busy{writer=\"" + std::to_string(d.index + 1) + "\"}", d.activity != kFree);
  family("vidivovad_spool_used_bytes", "gauge", "Bytes the spool store accounts for.");
  family("vidivovad_spool_limit_bytes", "gauge", "The spool store's limit in bytes.");
  // Without a store the two families keep their headers but get no samples, so an absent store
  // does not look like an empty one. The figures are in KB and are converted to bytes.
  if (in.store) {
    sample("vidivovad_spool_used_bytes", in.store->sizeInKBytes * 1024);
    sample("vidivovad_spool_limit_bytes", in.store->maxSizeInKBytes * 1024);
  }
  family("vidivovad_connections", "gauge", "Client protocol connections open now.");
  sample("vidivovad_connections", in.connections);
  family("vidivovad_reload_errors_total", "counter", "Configuration reloads that ended with an error.");
  sample("vidivovad_reload_errors_total", in.reloadErrors);
  family("vidivovad_config_error_level", "gauge", "Level of the configuration error report (100 and above: error).");
  sample("vidivovad_config_error_level", in.errorLevel);
  return m;
}

// Copies the state piece by piece, not in one atomic step, so the parts can differ by a moment.
// The renderers allow for that, for example with queue ids that have no job.
StatusInput collectStatus(const Config& config) {
  StatusInput in;
  in.now = ::time(nullptr);
  in.showUsers = config.getActiveBoolean("showUsers");
  in.maxConnections = config.getActiveInt("maxOpenConnections");
  std::vector<WriterEntry> writers;
  {
    // The lock covers just the copying of the writer table; the loop below works on the copy. The
    // count is bounded to 0..kMaxWriters before it serves as an iterator offset.
    std::shared_lock<std::shared_mutex> lock(config.registryLock());
    int n = std::clamp(config.writerCount, 0, kMaxWriters);
    writers.assign(config.writers.begin(), config.writers.begin() + n);
  }
  for (int i = 0; i < static_cast<int>(writers.size()); ++i) {
    const WriterStatus& s = writerStatus(i);
    DriveView d;
    d.index = i;
    d.description = writers[static_cast<size_t>(i)].description;
    d.writerType = writers[static_cast<size_t>(i)].writerType;
    // Types 0 and 3 do not count: a drive with speeds above 0 for those alone is listed among the
    // drives that do not write.
    for (int t = 0; t < kMediumTypes; ++t)
      if (t != 0 && t != 3 && writers[static_cast<size_t>(i)].maxSpeeds[static_cast<size_t>(t)] > 0) d.writes = true;
    d.activity = s.activity.load();
    d.percent = s.percentDone.load();
    d.fifoLevel = s.fifoLevel.load();
    d.kilobytesWritten = s.kilobytesWritten.load();
    d.imageSize = s.imageSize.load();
    d.reservedUntil = s.reservedUntil.load();
    d.writingStart = s.writingStart.load();
    d.mediumType = s.mediumType();
    in.drives.push_back(std::move(d));
  }
  in.jobs = jobs().snapshot(in.now);
  in.queues = jobs().queues();
  // Hooks may be unset; calling an empty std::function would throw. The fields then keep their
  // defaults: no store, 0 connections, an empty list.
  if (webHooks().storeFigures) in.store = webHooks().storeFigures();
  if (webHooks().handlerCount) in.connections = webHooks().handlerCount();
  if (webHooks().liveConnections) in.live = webHooks().liveConnections();
  in.jobsDone = jobs().jobsDone.load();
  in.jobsFailed = jobs().jobsFailed.load();
  in.jobsCancelled = jobs().jobsCancelled.load();
  in.bytesWritten = jobs().bytesWritten.load();
  in.reloadErrors = jobs().reloadErrors.load();
  in.errorLevel = config.errorLevel();
  in.sessionsSinceStart = history().sessionsSinceStart();
  // Totals add what was read from the history file to what happened since the start: 5 new
  // sessions and 120 from the file give 125.
  in.sessionsTotal = history().sessionsSinceStart() + history().sessionsFromFile();
  in.megabytesSinceStart = history().megabytesSinceStart();
  in.megabytesTotal = history().megabytesSinceStart() + history().megabytesFromFile();
  return in;
}

}  // namespace vd
