/*
 * Runs a client's burn, disc-copy and blank jobs and writes the records they leave behind. A job
 * is entered in the job table, reserves a writer through the queues, waits for a medium, drives
 * the burning tools through a BurnContext, and releases the drive through a hook that may eject. A
 * session burn can split into shares on several writers; they draw copies from one counter, while
 * the handler's thread relays their messages and passes on the client's answers. One lock guards
 * the copy counters, one the session records, and a per-job lock the answers.
 */
#include "protocol/BurnJob.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <thread>

#include "burn/Cdrdao.h"
#include "burn/Cdrecord.h"
#include "burn/DVD.h"
#include "burn/DriverUtil.h"
#include "burn/Inspection.h"
#include "burn/Manifest.h"
#include "burn/MediumIdentity.h"
#include "burn/Mkisofs.h"
#include "config/Config.h"
#include "protocol/Accounts.h"
#include "protocol/Server.h"
#include "protocol/ServerPro.h"
#include "protocol/Services.h"
#include "protocol/ShareChannel.h"
#include "protocol/Worker.h"
#include "protocol/WriterQueues.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "status/History.h"
#include "status/Jobs.h"
#include "status/WriterStatus.h"
#include "store/Session.h"

namespace vd {

// ------------------------------------------------------------ locks

std::mutex& copiesLock() {
  static std::mutex m;
  return m;
}

// Held around writeSessionRecord by the burn and copy jobs, so that two writers finishing together
// append their records one after the other.
std::mutex& sessionsLock() {
  static std::mutex m;
  return m;
}

std::mutex& statisticsLock() {
  static std::mutex m;
  return m;
}

// ------------------------------------------------------------ handler times

namespace {

// Guards the map below, which is keyed by the address of the Server. An address can be used again
// for a later Server, so an entry has to go through forgetHandler before its Server does.
std::mutex timesMutex;
std::map<const Server*, time_t>& sessionTimes() {
  static std::map<const Server*, time_t> m;
  return m;
}

}  // namespace

void setSessionStartTime(const Server& s, time_t t) {
  std::lock_guard<std::mutex> g(timesMutex);
  sessionTimes()[&s] = t;
}

// Gives 0 for a handler without an entry; find is used instead of operator[] so that asking adds
// none.
time_t sessionStartTime(const Server& s) {
  std::lock_guard<std::mutex> g(timesMutex);
  auto it = sessionTimes().find(&s);
  return it == sessionTimes().end() ? 0 : it->second;
}

void forgetHandler(const Server& s) {
  std::lock_guard<std::mutex> g(timesMutex);
  sessionTimes().erase(&s);
}

// ------------------------------------------------------------ statistics lines

std::string formatDuration(long seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  // gmtime_r, not localtime_r: the seconds are a length of time, so no time zone may shift them.
  // 3725 seconds gives 01:02:05.
  gmtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The blocks used are the difference of the two counters, and 0 if that is not positive. The
// sector size is counted in 512-byte units and the product halved to reach kilobytes: 360000
// blocks with 10000 remaining at 2048 bytes is 350000 * 4 / 2 = 700000 KB.
int writtenKilobytes(int blocksCurrent, int blocksRemaining, int sectorSize) {
  if (blocksRemaining >= blocksCurrent) return 0;
  // 32-bit arithmetic, as the medium counters are kept
  return static_cast<int>(static_cast<unsigned>(blocksCurrent - blocksRemaining) *
                          static_cast<unsigned>(sectorSize / 512)) /
         2;
}

// Keeps one value one column in the space-separated statistics files: an empty text becomes "-",
// and blanks, control characters and DEL become "_", so "disc one" is written as "disc_one". The
// cast to unsigned char leaves bytes from 128 up, such as those of UTF-8 letters, as they are.
std::string statisticsField(const std::string& text) {
  if (text.empty()) return "-";
  std::string field = text;
  for (char& c : field)
    if (static_cast<unsigned char>(c) <= ' ' || c == 127) c = '_';
  return field;
}

namespace {
// "%-20s": left-aligned, padded to 20 characters, never cut.
std::string paddedUser(const std::string& user) {
  std::string name = statisticsField(user);
  if (name.size() < 20) name.append(20 - name.size(), ' ');
  return name;
}
}  // namespace

// The project texts come last, so the columns before them keep their places whether or not
// withProject is set.
std::string sessionsLine(const SessionRecord& r) {
  std::string line = r.now + " " + paddedUser(r.user) + " " + formatDuration(r.waitSeconds) + " " +
                     formatDuration(r.writeSeconds) + " " + std::to_string(r.bytes) + " " +
                     statisticsField(r.letters) + " " + statisticsField(r.result);
  if (r.withProject)
    for (const std::string& p : r.project) {
      line += ' ';
      line += statisticsField(p);
    }
  return line + "\n";
}

std::string cdinfosLine(const MediumRecord& m, const std::string& result) {
  char buf[256];
  // The fields printed here stay far below 256 characters. The result text has no set length and
  // is therefore added outside the buffer, where it cannot be cut.
  std::snprintf(buf, sizeof buf, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d", m.manufacturerIndex, -1,
                -1, "unknown", m.erasable != 0 ? "RW" : "R", m.blocksTotal, m.blocksCurrent,
                m.blocksRemaining, m.writingSpeed);
  return std::string(buf) + " " + statisticsField(result) + "\n";
}

std::string connectsLine(time_t start, const std::string& user, long durationSeconds,
                         unsigned int uploadedBytes) {
  std::string head = formatTimeStamp(start) + " ";
  std::string name = paddedUser(user);
  char tail[64];
  std::snprintf(tail, sizeof tail, "%s %10u\n", formatDuration(durationSeconds).c_str(),
                uploadedBytes);
  return head + name + " " + tail;
}

namespace {

void replaceFirst(std::string* s, const std::string& what, const std::string& with) {
  size_t pos = s->find(what);
  if (pos != std::string::npos) s->replace(pos, what.size(), with);
}

std::string statisticsPath(const char* name) {
  return pathJoin(config.getActiveValue("logDir"), name);
}

bool appendToFile(const std::string& path, const std::string& text) {
  StdioFile f(path, "a");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f.get());
  return true;
}

// A medium wait looks at the drive once per check; a client sees the
// writer-status report of every writer at most one step apart.
constexpr std::chrono::milliseconds kMediumCheck{1000};
constexpr std::chrono::milliseconds kMediumStep{5000};

// For steps whose failure must not end the job, such as moving a tray. Exceptions not derived from
// std::exception still pass through.
template <class F>
void ignoringFailure(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    VD_LOG(5, std::string("ignored: ") + e.what());
  }
}


}  // namespace

// Works on its own copy of the template line. The minutes may stand as "%d" or "$reservedMinutes",
// and the first of each is filled in. With waitForCD 10 and writerNo 2, "$writerNo:
// $reservedMinutes min" becomes "2: 10 min". "CD-R(W)" gives way to the medium's name for DVD
// media only.
std::string reservationLine(std::string line, int waitForCD, int writerNo,
                            const std::string& description, const std::string& medium) {
  replaceFirst(&line, "\n", "");
  replaceFirst(&line, "%d", std::to_string(waitForCD));
  replaceFirst(&line, "$reservedMinutes", std::to_string(waitForCD));
  replaceFirst(&line, "$writerNo", std::to_string(writerNo));
  replaceFirst(&line, "$writerType", description);
  if (startsWith(medium, "DVD")) replaceFirst(&line, "CD-R(W)", medium);
  return line;
}

std::vector<std::string> templateLines(FILE* file) {
  std::vector<std::string> lines;
  char buf[1024];
  // fgets hands over at most 1023 characters at a time, so a longer line arrives as several
  // entries, of which the last carries the line end.
  while (std::fgets(buf, sizeof buf, file)) {
    size_t len = std::strlen(buf);
    // A last line without its line end is not sent.
    if ((len == 0 || buf[len - 1] != '\n') && std::feof(file)) break;
    lines.emplace_back(buf, len);
  }
  return lines;
}

void writeConnectionRecord(Server& s) {
  const time_t now = ::time(nullptr);
  appendToFile(statisticsPath("connects"),
               connectsLine(s.startTime(), s.userName(), static_cast<long>(now - s.startTime()),
                            static_cast<unsigned int>(s.uploadedBytes.load())));
}

// ------------------------------------------------------------ HandlerClient

int HandlerClient::connectionNumber() const { return s_.connectionNumber(); }

void HandlerClient::sendMessage(const std::string& name, const std::string& text) {
  s_.sendMessage(name, text);
}

bool HandlerClient::isOffline() const { return s_.offline(); }

// Can be called from the handler's thread or a Worker's; a Worker's call does nothing, so reports
// leave on the handler's thread alone.
void HandlerClient::sendWriterStatusReport() {
  if (s_.isOwnThread()) s_.writerStatusReport();
}

bool HandlerClient::inputReady(int seconds) {
  if (!s_.isOwnThread()) {
    // A worker never reads the client's connection; it only paces itself.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return false;
  }
  return s_.clientReady(seconds * 1000);
}

// An answer can change job options that Workers copy, so the lock, when one was given, is held
// while the line is handled. BurnJob gives its answersMutex_.
bool HandlerClient::filterCancel(bool lineReady) {
  if (!answers_) return s_.filterCancel(lineReady);
  std::lock_guard<std::mutex> g(*answers_);
  return s_.filterCancel(lineReady);
}

// Takes over just the options that answers during a wait may change. Others, such as closeCD and
// volumeID, stay as the share or its drivers set them. BurnJob calls this with answersMutex_ held.
void copyAnswers(const JobOptions& from, JobOptions& to) {
  to.acceptKey = from.acceptKey;
  to.burnOffline = from.burnOffline;
  to.medium = from.medium;
  to.rejectEmptyCD = from.rejectEmptyCD;
  to.rejectWithoutUserID = from.rejectWithoutUserID;
}

// ------------------------------------------------------------ BurnJob

BurnJob::BurnJob(Server& s) : s_(s), client_(s, &answersMutex_) {
  // The tracks are listed once here, so the shares' threads need not move the session's single
  // read position. The rewind afterwards leaves that position at the start. Without a session the
  // list stays empty, which burnSessionJob refuses.
  if (s_.session) {
    session_.dir = s_.session->dir();
    for (auto t = s_.session->rewindTracks(); t; t = s_.session->nextTrack())
      session_.tracks.push_back(*t);
    s_.session->rewindTracks();
  }
}

// The context points into this BurnJob, which must therefore outlive it. A session burn has to
// call prepareManifest first, as the manifest paths are handed over here.
BurnContext BurnJob::makeContext(JobOptions& options, Channel& channel) {
  BurnContext ctx(channel, options, config);
  ctx.session = s_.session ? &session_ : nullptr;
  ctx.manifestFile = manifestFile_;
  ctx.manifestSource = manifestSource_;
  ctx.userName = s_.userName();
  ctx.jobStartTime = burnStart_;
  // Shares on several threads may ask for the path, hence the lock around the call.
  ctx.runLogPath = [this]() {
    std::lock_guard<std::mutex> g(runLogMutex_);
    return s_.runLogPath();
  };
  return ctx;
}

// The first queues found are kept for the rest of the job, so that its reservations meet in the
// same set. burnSessionJob calls this before the shares start, so they find the pointer already
// set and do not race to fill it.
std::shared_ptr<WriterQueues> BurnJob::queues() {
  if (!queues_) queues_ = services::writerQueues();
  if (!queues_) throw Exception("No " + std::to_string(s_.options().speed) + "x " +
                                s_.options().medium + " writer available!");
  return queues_;
}

int BurnJob::waitForCDMinutes() const { return config.waitForCD; }

// Needs jobId_ from registerJob. The key is entered before the ticket goes to a reservation, so
// the job table knows it by the time the ticket is queued.
JobTicket BurnJob::registered(const JobTicket& ticket) {
  jobs().addQueueId(jobId_, ticket.key);
  return ticket;
}

// Shows the job as queued until a drive is granted, then enters that drive as held; the hook from
// onWriterRelease takes a writer's entry back. dynamic_cast gives null when the handler is not a
// ServerPro.
int BurnJob::reserve(WriterReservation& reservation) {
  jobs().setPhase(jobId_, JobPhase::kQueued);
  const int index =
      reservation.reserve(client_, dynamic_cast<ServerPro*>(&s_), waitForCDMinutes()).index();
  jobs().holdWriter(jobId_, index);
  return index;
}

void BurnJob::registerJob(const char* kind) {
  const JobOptions& o = s_.options();
  JobRecord r;
  r.kind = kind;
  r.user = s_.userName();
  r.host = s_.peerName();
  r.medium = o.medium;
  r.copies = o.copies;
  r.uploadedBytes = static_cast<long long>(s_.uploadedBytes.load());
  // A project label of "-" counts as none. With neither ID nor label the first track's file name
  // serves: "/spool/7/disc.iso" gives "disc.iso", and a path without a slash is used whole because
  // npos + 1 is 0.
  r.volume = !o.volumeID.empty() ? o.volumeID : o.projectLabel != "-" ? o.projectLabel : std::string();
  if (r.volume.empty() && !session_.tracks.empty()) {
    const std::string first = session_.firstPath();
    r.volume = first.substr(first.rfind('/') + 1);
  }
  jobId_ = jobs().start(std::move(r));
}

namespace {
// What the records say of a job that succeeded: with the laser off
// nothing reached a disc, and the history says so.
const char* successResult(const JobOptions& o, const Config& c) {
  return o.laserOff || !c.laser ? "simulation" : "OK";
}
}  // namespace

void BurnJob::publishTool(const std::string& tool) { jobs().setTool(jobId_, tool); }

// Brackets a job in the job table: whether body returns or throws, the entry is finished, and an
// exception then goes on to the caller.
template <class F>
void BurnJob::recorded(const char* kind, F body) {
  registerJob(kind);
  try {
    body();
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    // A cancelled job is told from a failed one by the wording alone: "reservation cancelled" from
    // waitForMedium matches, "reservation timeout" does not. Changing such a message can change
    // the recorded phase.
    const bool cancelled = strcasestr(reason.c_str(), "cancel") != nullptr;
    jobs().finish(jobId_, cancelled ? JobPhase::kCancelled : JobPhase::kFailed, reason);
    throw;
  } catch (...) {
    jobs().finish(jobId_, JobPhase::kFailed, "unknown failure");
    throw;
  }
  jobs().finish(jobId_, JobPhase::kDone,
                std::string(successResult(s_.options(), config)) == "OK" ? "" : "simulation");
}

// A drive that cannot be examined counts as empty, so the release hook does not try to eject it.
bool BurnJob::mediumPresent(BurnContext& ctx) {
  try {
    return noDisc(ctx, false) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void BurnJob::requestMedium(BurnContext& ctx) {
  const std::string medium = ctx.options.medium;
  StdioFile f(config.waitForCDFile, "r");
  if (!f) {
    ctx.channel.sendMessage("INFO", "Please insert a " + medium + "!");
    return;
  }
  // The index is checked before it is used in the writer table; outside the table the description
  // stays empty. Clients see drive numbers counted from 1, hence index + 1 below.
  const int index = driver::heldWriter(ctx).index;
  const std::string description =
      index >= 0 && index < kMaxWriters ? config.writers[index].description : std::string();
  for (const std::string& line : templateLines(f.get()))
    ctx.channel.sendMessage("INFO",
                            reservationLine(line, config.waitForCD, index + 1, description, medium));
}

// Waits like clientReady, but while a relay is active it also wakes to pass on the Workers' lines.
// True means the client has input, false that the time is up.
bool BurnJob::clientReadyRelaying(int millis) {
  std::shared_ptr<Wakeup> wake = wake_;
  if (!wake || !s_.relayActive()) return s_.clientReady(millis);
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so signals do not stretch the wait: with 1000 ms, a signal after
  // 300 ms leaves 700 ms.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(millis);
  for (;;) {
    if (s_.clientReady(0)) return true;  // also sends the replies gathered so far
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    switch (wake->wait(left, s_.input().fd())) {
      case Wakeup::Woken::input:
        return true;
      case Wakeup::Woken::signal:
        s_.sendRelayed();
        break;
      case Wakeup::Woken::timeout:
        return false;
    }
  }
}

// The server's options receive the answer first and the share's copy follows under the same lock,
// so another share copying them does not see half an answer. Blank and copy jobs pass the server's
// own options, for which nothing needs copying. Returns true when the wait is to be cancelled.
bool BurnJob::filterAnswers(JobOptions& own, bool lineReady) {
  std::lock_guard<std::mutex> g(answersMutex_);
  const bool cancelled = s_.filterCancel(lineReady);
  if (&own != &s_.options()) copyAnswers(s_.options(), own);
  return cancelled;
}

// Returns only with an acceptable medium in the drive and otherwise throws. Needs the writer
// already reserved, and runs on the handler's thread or, for a share, on a Worker's.
void BurnJob::waitForMedium(BurnContext& ctx) {
  if (config.getActiveBoolean("ejectOnReservation")) ignoringFailure([&] { ejectWriter(ctx); });
  const driver::HeldWriter writer = driver::heldWriter(ctx);
  writer.status.resetMedium();
  requestMedium(ctx);
  bool offline;
  {
    // Answers may have come in since this share's options were copied, for example while it was
    // queued. burnOffline is read under the same lock because another thread can change it.
    std::lock_guard<std::mutex> g(answersMutex_);
    if (&ctx.options != &s_.options()) copyAnswers(s_.options(), ctx.options);
    offline = ctx.options.burnOffline;
  }
  if (offline) {
    // The client gets its reply while the handler is still online; after setOffline the loop below
    // no longer reads its input.
    s_.sendOK("burning offline");
    s_.setOffline();
  } else {
    ctx.channel.sendMessage("HINT", "writer reserved");
  }
  VD_LOG(2, "writer reserved - waiting for CD");

  bool cancelled = false, timedOut = false;
  // An answer that ends the wait by an Exception (no number after its "W")
  // leaves the tray closed like a cancelled wait.
  auto answers = [&](bool lineReady) {
    try {
      return filterAnswers(ctx.options, lineReady);
    } catch (...) {
      ignoringFailure([&] { loadWriter(ctx); });
      throw;
    }
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextReport = Clock::now();
  for (;;) {
    // Starts as "no disc", and a failing check counts the same, so a drive that cannot be examined
    // now is asked again in the next round.
    int disc = 1;
    try {
      disc = noDisc(ctx, true);
    } catch (const std::exception&) {
      disc = 1;
    }
    // The medium is examined before the flags, so a cancel or timeout is followed by one more look
    // at the drive. The flags still decide: with one of them set, the code after the loop throws
    // even when that look succeeds.
    if (disc == 0 && isMediumOK(ctx)) break;
    if (cancelled || timedOut) break;
    // An accepted answer (filterCancel) changes a job option and closes
    // the tray, so that the next step examines the medium again.
    if (s_.offline() || !s_.isOwnThread()) {
      // A worker wakes as soon as the handler forwards an answer to it.
      ctx.writer->answers().waitFor(kMediumCheck);
      // A worker still takes answers forwarded to its writer.
      if (!s_.offline()) {
        cancelled = answers(false);
      } else if (&ctx.options != &s_.options()) {
        std::lock_guard<std::mutex> g(answersMutex_);
        copyAnswers(s_.options(), ctx.options);
      }
    } else {
      // While Workers of this job report to the client: every writer's
      // state once per step and what the Workers have said meanwhile.
      if (s_.relayActive() && Clock::now() >= nextReport) {
        s_.sendRelayed();
        s_.writerStatusReport(writer.index);
        nextReport = Clock::now() + kMediumStep;
      }
      cancelled = answers(clientReadyRelaying(static_cast<int>(kMediumCheck.count())));
    }
    // Read anew each time, so a moved deadline counts. The second stored in reservedUntil still
    // belongs to the wait: with 1000 stored, it times out at 1001.
    timedOut = writer.status.reservedUntil.load() < static_cast<long>(::time(nullptr));
  }
  // The tray is closed before the throw; if that fails, the caller still learns the real reason
  // for the end of the wait.
  if (cancelled || timedOut) {
    ignoringFailure([&] { loadWriter(ctx); });
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  ctx.channel.sendMessage("HINT", "CD detected");
}

// Sets what happens when the drive is given back. EjectRule::always considers an eject after
// success too, the other rules after a failure only. failedCopy then ejects a present medium
// whatever ejectOnDone says, while the others need that setting. The hook keeps references to
// writer and ctx, so both must still exist when it runs.
void BurnJob::onWriterRelease(WriterReservation& writer, BurnContext& ctx, EjectRule rule,
                              bool clearImage) {
  writer.onRelease([this, &writer, &ctx, rule, clearImage](bool failing) {
    if (rule == EjectRule::always || failing) {
      try {
        if (mediumPresent(ctx) && (rule == EjectRule::failedCopy ||
                                   config.getActiveBoolean("ejectOnDone")))
          ignoringFailure([&] { ejectWriter(ctx); });
      } catch (const std::exception&) {
      }
    }
    if (clearImage) clearImageFile(writer.index());
    jobs().releaseWriter(jobId_, writer.index());
  });
}

void BurnJob::clearImageFile(int index) {
  if (!config.removeSessions || config.imageOnTheFly) return;
  if (index < 0 || index >= kMaxWriters) return;
  // Opening with "w" cuts the image to zero length, which frees its disk space but keeps the file
  // itself.
  StdioFile emptied(config.writers[index].imageFile, "w");
}

// Callers hold sessionsLock(). The order is sessions line, mail, history, medium line; if the
// sessions file cannot be opened, none of them is produced.
void BurnJob::writeSessionRecord(const WriterStatus& writer, const JobOptions& o,
                                 const std::string& letters, const std::string& result) {
  const time_t now = ::time(nullptr);
  const std::string stamp = formatTimeStamp(now);
  const bool askForProjectInfo = config.getActiveBoolean("askForProjectInfo");

  StdioFile f(statisticsPath("sessions"), "a");
  if (!f) return;
  const int kilobytes = writtenKilobytes(writer.blocksCurrent.load(), writer.blocksRemaining.load(),
                                         writer.sectorSize.load());
  SessionRecord r;
  r.now = stamp;
  r.user = s_.userName();
  r.waitSeconds = static_cast<long>(burnStart_ - sessionStartTime(s_));
  r.writeSeconds = static_cast<long>(now - writer.writingStart.load());
  // Widened before multiplying: 4000000 KB is 4096000000 bytes, too much for a 32-bit int.
  r.bytes = static_cast<long long>(kilobytes) * 1024;
  r.letters = letters;
  r.result = result;
  r.withProject = askForProjectInfo;
  r.project = {o.projectFrom, o.projectTo, o.projectLabel, o.projectContents};
  const std::string line = sessionsLine(r);
  std::fwrite(line.data(), 1, line.size(), f.get());
  f.reset();
  // A simulation or a failure adds nothing to the job's written bytes.
  if (strcasecmp(result.c_str(), "OK") == 0) jobs().addWritten(jobId_, r.bytes);

  // A simulation is no error and sends no mail; any other result but OK does, provided an address
  // is configured.
  if (strcasecmp(result.c_str(), "OK") != 0 && result != "simulation" && config.eMailOnError && !config.eMailOnError->empty()) {
    const std::string body =
        formatTimeStamp(s_.startTime()) + " " + s_.userName() + " " + letters + " " + result + "\n";
    sendMail("CD-Writer-Error", *config.eMailOnError, body);
  }

  // A history entry that fails is logged, and the medium line below is still written.
  try {
    addHistoryEntry(stamp.substr(0, 8), stamp.substr(8), s_.clientUserName + "@" + s_.peerName(),
                    kilobytes, result, r.project);
  } catch (const std::exception& e) {
    VD_LOG(1, std::string("BurnJob::writeSessionRecord: ") + e.what());
  }

  MediumRecord m;
  m.manufacturerIndex = writer.manufacturerIndex.load();
  m.erasable = writer.erasable.load();
  m.blocksTotal = writer.blocksTotal.load();
  m.blocksCurrent = writer.blocksCurrent.load();
  m.blocksRemaining = writer.blocksRemaining.load();
  m.writingSpeed = writer.writingSpeed.load();
  appendToFile(statisticsPath("CDinfos"), cdinfosLine(m, result));
}

// ------------------------------------------------------------ blank

void BurnJob::blank(const std::string& mode) {
  recorded("blank", [&] { blankJob(mode); });
}

void BurnJob::blankJob(const std::string& mode) {
  const JobOptions& o = s_.options();
  ShareChannel channel(s_);
  // The context uses the server's own options, so answers given during the wait reach this job
  // without copying.
  BurnContext ctx = makeContext(s_.options(), channel);
  WriterReservation writer(queues(), registered(JobTicket::issue(s_.connectionNumber())), o.medium,
                           o.speed);
  ctx.writer = &writer.lease();
  channel.follow(ctx.writer);
  // Set before reserve(), so that a failure in any later step finds the hook in place.
  onWriterRelease(writer, ctx, EjectRule::failedJob, false);
  reserve(writer);
  waitForMedium(ctx);
  // These reads come before the disc is changed, and a failure ends the job. The read after
  // blanking is different: the work is done by then, so its failure is ignored.
  readATIP(ctx);
  readTOC(ctx);
  ctx.channel.sendMessage("HINT", "cdrecord started");
  publishTool(ctx.options.medium == "DVD-RW" || ctx.options.medium == "DVD+RW" ? "growisofs"
                                                                              : "cdrecord");
  run_cdrecordBlank(ctx, mode);
  writer.lease().status().percentDone = 100;
  ignoringFailure([&] { readTOC(ctx); });
  if (config.getActiveBoolean("ejectOnDone")) ignoringFailure([&] { ejectWriter(ctx); });
  VD_LOG(3, "cdrecord success");
  s_.sendOK("cdrecord success");
}

// ------------------------------------------------------------ burnSession

void BurnJob::burnSession() {
  recorded("burn", [&] { burnSessionJob(); });
}

void BurnJob::burnSessionJob() {
  const JobOptions& o = s_.options();
  // Ends the waitSeconds of the session record, which run from the handler's session start to
  // here; the queueing that follows is not in them.
  burnStart_ = ::time(nullptr);
  {
    // The shares claim their copies from remainingCopies_ one at a time, so both counters must be
    // set before the first share runs.
    std::lock_guard<std::mutex> g(copiesLock());
    copyCounter_ = 0;
    remainingCopies_ = o.copies;
  }
  if (!s_.session || session_.tracks.empty()) throw Exception("empty session");
  const int shares = parallelCopyCount(*queues(), o.medium, o.speed, o.copies);
  // A data session without a volume ID gets the time stamp as its ID once
  // for the whole job, so that every share and copy writes the same one.
  if (s_.options().volumeID.empty() && isDirectory(session_.firstPath())) {
    const time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &tm);
    s_.options().volumeID = stamp;
  }
  // The manifest file lives as long as the job; the spool keeps the
  // session as the client left it.
  struct ManifestFile {
    // References to the job's fields, so the destructor sees the paths that prepareManifest stores
    // later.
    std::string& path;
    std::string& source;
    ~ManifestFile() {
      if (!path.empty()) ::unlink(path.c_str());
      path.clear();
      if (!source.empty()) {
        try {
          // unlink takes away the links, not the session files they point to. rmdir needs an empty
          // directory, so the entries go first.
          for (const std::string& name : listDirectory(source)) ::unlink((source + "/" + name).c_str());
        } catch (const std::exception&) {
        }
        ::rmdir(source.c_str());
      }
      source.clear();
    }
  } manifestFile{manifestFile_, manifestSource_};
  // Called with the guard above already in place, so that a failure halfway still has the stored
  // paths cleaned up, and before the shares run, as makeContext hands them these paths.
  prepareManifest();
  // Every share works on its own copy of the options, made before any of
  // them starts; the answers of a wait reach them under the answers lock.
  std::vector<JobOptions> own(static_cast<size_t>(shares < 1 ? 1 : shares), s_.options());
  // Declared after own, so its destructor runs while the vector still exists, on failure as well
  // as on success.
  struct MergeBack {
    Server& s;
    std::vector<JobOptions>& own;
    // What the drivers changed for the rest of the job stays with the
    // handler (the shares have ended when this runs).
    ~MergeBack() {
      // One share that set closeCD is enough to set it for the handler. The volume ID comes from
      // the first share; own has at least one element, so front() exists.
      for (const JobOptions& o : own)
        if (o.closeCD) s.options().closeCD = true;
      s.options().volumeID = own.front().volumeID;
    }
  } mergeBack{s_, own};
  // The Workers' messages reach a client of protocol 5 and up through the
  // handler's thread, marked with their writer's index.
  // Every line relayed and every share's end wakes the handler's thread.
  auto wake = std::make_shared<Wakeup>();
  // Switched off, it leaves the relay and wake_ unset, and waits fall back to plain clientReady.
  // The destructor clears both even when a share throws, so no later command finds the relay of a
  // finished job.
  struct RelayScope {
    Server& s;
    std::shared_ptr<Wakeup>& handlerWake;
    RelayScope(Server& server, bool on, std::shared_ptr<Wakeup>& slot,
               const std::shared_ptr<Wakeup>& wake)
        : s(server), handlerWake(slot) {
      if (!on) return;
      s.setRelay(std::make_shared<MessageRelay>(1000, wake));
      handlerWake = wake;
    }
    ~RelayScope() {
      s.setRelay(nullptr);
      handlerWake.reset();
    }
  } relayScope(s_, shares > 1 && s_.options().protocolVersion >= 5, wake_, wake);
  // Becomes true once a line that is not an answer has been read ahead; from then on these
  // callbacks leave the connection alone. They share it by reference, so it must outlive
  // runParallelShares.
  bool lineHeld = false;
  // The pause step sends a status report, the wake step below does not: a Worker that writes many
  // lines would otherwise set off a report with each wake-up.
  auto workersWaitStep = [this, &lineHeld] { waitForWorkersStep(&lineHeld, true); };
  ShareWaitEvents events;
  events.wake = wake;
  // The client's answers for the Workers' writers end a pause too, until a
  // line stays read ahead for the command loop.
  events.inputFd = [this, &lineHeld] { return lineHeld || s_.offline() ? -1 : s_.input().fd(); };
  events.onWake = [this, &lineHeld] { waitForWorkersStep(&lineHeld, false); };
  runParallelShares(shares, s_.connectionNumber(),
                    [this, &own](const JobTicket& t) { runBurnJob(t, own[static_cast<size_t>(t.share)]); },
                    std::chrono::seconds(1), workersWaitStep, events);
  s_.sendOK("cdrecord success");
}

// 1 asks for a manifest, 0 declines it whatever the configuration says, and a negative value
// leaves the choice to the configuration.
bool BurnJob::wantsManifest() const {
  const int asked = s_.options().manifest;
  return asked == 1 || (asked < 0 && config.getActiveBoolean("manifest"));
}

// Builds the file list and digest for a data session and, when the disc is to be verified, a
// directory of links to compare it with. A session whose first track is a plain file gets neither.
void BurnJob::prepareManifest() {
  const std::string root = session_.firstPath();
  if (!isDirectory(root) || !wantsManifest()) return;
  std::vector<std::string> roots{root};
  // The default files become part of every image: they are listed too.
  const std::string defaults = stripTrailingSlashes(config.getActiveValue("defaultFilesDir"));
  struct stat st;
  if (!defaults.empty() && ::stat(defaults.c_str(), &st) == 0) roots.push_back(defaults);
  const time_t start = ::time(nullptr);
  ManifestResult manifest = buildManifest(roots);
  const std::string path = session_.dir + "/." + kManifestName;
  {
    StdioFile f(path, "w");
    // The flush is checked as well, since a full disk may show only when the buffer reaches the
    // file.
    if (!f || std::fwrite(manifest.text.data(), 1, manifest.text.size(), f.get()) != manifest.text.size() ||
        std::fflush(f.get()) != 0)
      throw Exception("cannot write the manifest " + path);
  }
  manifestFile_ = path;
  manifestDigest_ = manifest.digest;
  if (s_.options().verify) {
    // What verify compares the disc with: links to the image root's
    // entries and the manifest under its name on the disc.
    const std::string source = session_.dir + "/.verify";
    manifestSource_ = source;  // removed with the job, also a stale one
    // Old entries go first, because symlink fails on a name that exists. A failure to list them is
    // passed over; mkdir below settles whether the directory can be made.
    try {
      for (const std::string& name : listDirectory(source)) ::unlink((source + "/" + name).c_str());
    } catch (const std::exception&) {
    }
    if (::mkdir(source.c_str(), 0700) != 0 && errno != EEXIST)
      throw Exception("cannot make " + source + ": " + std::strerror(errno));
    // A link that cannot be made ends the job, since verify would otherwise compare the disc with
    // an incomplete tree.
    auto link = [&](const std::string& target, const std::string& name) {
      if (::symlink(target.c_str(), (source + "/" + name).c_str()) != 0)
        throw Exception("cannot link " + target + " into " + source + ": " + std::strerror(errno));
    };
    for (const std::string& name : listDirectory(root)) link(root + "/" + name, name);
    link(path, kManifestName);
  }
  jobs().setManifest(jobId_, manifest.digest);
  VD_LOG(2, "BurnJob: manifest of " + std::to_string(manifest.files) + " files, " +
                std::to_string(manifest.bytes / 1024) + " KB in " +
                std::to_string(::time(nullptr) - start) + " s, SHA-256 " + manifest.digest);
  // Only a client that asked for the manifest knows this line.
  if (s_.options().manifest == 1) s_.sendMessage("HINT", "manifest " + manifest.digest);
}

// One look at the Workers and the client from the handler's thread, without waiting:
// clientReady(0) returns at once.
void BurnJob::waitForWorkersStep(bool* lineHeld, bool report) {
  s_.sendRelayed();  // offline: drops what is pending
  if (s_.offline()) return;
  if (report && s_.relayActive()) s_.writerStatusReport();
  // Answers for a Worker's writer ("W<n> setAccept...") still arrive; the
  // first other line stays read ahead for the command loop, and nothing
  // more is read after it.
  if (*lineHeld || !s_.clientReady(0)) return;
  try {
    *lineHeld = filterAnswers(s_.options(), true);
  } catch (const std::exception& e) {
    // An exception must not end the wait while Workers are still burning, so it stops the reading
    // of answers instead.
    VD_LOG(3, std::string("BurnJob: answer while waiting for the workers: ") + e.what());
    *lineHeld = true;
  }
}

// Runs one share. channel and ctx are declared before the reservation, so they are destroyed after
// it and its release hook can still use them.
void BurnJob::runBurnJob(const JobTicket& ticket, JobOptions& options) {
  ShareChannel channel(s_);
  BurnContext ctx = makeContext(options, channel);
  WriterReservation writer(queues(), registered(ticket), options.medium, options.speed);
  ctx.writer = &writer.lease();
  channel.follow(ctx.writer);
  onWriterRelease(writer, ctx, EjectRule::always, true);
  reserve(writer);
  // Start value for writeSeconds in the session record, set after the writer is granted so that
  // time in the queue does not count.
  writer.lease().status().writingStart = static_cast<long>(::time(nullptr));
  burnCopies(ctx);
}

void BurnJob::burnCopies(BurnContext& ctx) {
  const JobOptions& o = ctx.options;
  const std::string first = session_.firstPath();
  std::string letters;
  if (isDirectory(first)) {
    letters = "S";
  } else {
    size_t slash = first.rfind('/');
    letters = endsWith(slash == std::string::npos ? first : first.substr(slash + 1), ".wav") ? "A" : "I";
  }
  for (;;) {
    {
      // A copy is claimed before the wait for its medium, so two shares cannot take the same one.
      // With three copies on two writers each takes one, and whichever is done first claims the
      // third.
      std::lock_guard<std::mutex> g(copiesLock());
      if (remainingCopies_ < 1) return;
      --remainingCopies_;
    }
    waitForMedium(ctx);
    WriterStatus& writer = driver::heldWriter(ctx).status;
    try {
      // The branch follows the medium found in the drive, not the one asked for in the options.
      if (startsWith(writer.mediumType(), "DVD")) {
        publishTool("growisofs");
        writeDVD(ctx);
        letters += "D";
      } else {
        publishTool("cdrecord");
        if (o.blankTOC) {
          ctx.channel.sendMessage("HINT", "blanking TOC");
          try {
            run_cdrecordBlank(ctx, "fast");
          } catch (const std::exception&) {
            // A failure to blank counts only for a rewritable disc. Otherwise there is nothing to
            // blank and the burn goes on.
            if (writer.erasable.load() != 0) throw;
          }
        }
        // A directory has to become an image before cdrecord can write it; audio and ready image
        // files need no such step.
        if (startsWith(letters, "S")) {
          ctx.channel.sendMessage("HINT", "making image");
          run_mkisofs(ctx);
          ctx.channel.sendMessage("HINT", "image ready");
        }
        ctx.channel.sendMessage("HINT", "cdrecord started");
        run_cdrecord(ctx);
      }
      if (o.verify) verify(ctx);
    } catch (const std::exception& e) {
      // Kept before readTOC runs, whose own failure is ignored, so the record and the log show the
      // first error.
      const std::string message = e.what();
      ignoringFailure([&] { readTOC(ctx); });
      {
        std::lock_guard<std::mutex> g(sessionsLock());
        writeSessionRecord(writer, o, letters, message);
      }
      VD_LOG(1, message);
      log.markError(message);
      throw;
    }
    {
      std::lock_guard<std::mutex> g(sessionsLock());
      writeSessionRecord(writer, o, letters, successResult(o, config));
    }
    if (config.getActiveBoolean("ejectOnDone")) ignoringFailure([&] { ejectWriter(ctx); });
    if (o.copies > 1) {
      int n;
      {
        std::lock_guard<std::mutex> g(copiesLock());
        // Counts finished copies over all shares, so the number follows the order of completion
        // and not the writer.
        n = ++copyCounter_;
      }
      VD_LOG(3, "cdrecord success (copy " + std::to_string(n) + ")");
    } else {
      VD_LOG(3, "cdrecord success");
    }
  }
}

// ------------------------------------------------------------ burnCopy

void BurnJob::burnCopy() {
  recorded("copy", [&] { burnCopyJob(); });
}

void BurnJob::burnCopyJob() {
  const JobOptions& o = s_.options();
  ShareChannel channel(s_);
  BurnContext ctx = makeContext(s_.options(), channel);
  // The reader is reserved like a writer under a reader's ticket; its
  // lease takes no answers, those go to the writer the job reserves next.
  WriterReservation readerHold(
      queues(), registered(JobTicket::issue(s_.connectionNumber(), 0, JobTicket::Drive::reader)),
      "CD", 1);
  ctx.reader = &readerHold.lease();
  // Acts on failure alone, because after success the last step of the job ejects the reader.
  readerHold.onRelease([&](bool failing) {
    if (failing) ignoringFailure([&] { ejectReader(ctx); });
  });
  const int readerIndex = reserve(readerHold);
  WriterStatus& reader = readerHold.lease().status();
  // Opens the tray for the master before the job queues for a writer; a failure here ends the job.
  ejectReader(ctx);

  WriterReservation writer(queues(), registered(JobTicket::issue(s_.connectionNumber())), o.medium,
                           o.speed);
  ctx.writer = &writer.lease();
  channel.follow(ctx.writer);
  onWriterRelease(writer, ctx, EjectRule::failedCopy, false);
  reserve(writer);
  writer.lease().status().writingStart = static_cast<long>(::time(nullptr));
  ctx.channel.sendMessage("INFO", "Please insert the master CD into the drive No. " +
                                      std::to_string(readerIndex + 1) + " (" +
                                      config.writers[readerIndex].description + ")!");
  // The copies run one after another on the same writer, so the loop variable counts them and the
  // shares' counters are not needed.
  for (int d = 1; d <= o.copies; ++d) {
    waitForMedium(ctx);
    WriterStatus& target = writer.lease().status();
    try {
      if (o.blankTOC) {
        ctx.channel.sendMessage("HINT", "blanking TOC");
        run_cdrecordBlank(ctx, "fast");
      }
      ctx.channel.sendMessage("HINT", "cdrecord started");
      reader.activity = kReading;
      publishTool(config.getActiveBoolean("cdrdao") ? "cdrdao" : "cdrecord");
      if (config.getActiveBoolean("cdrdao")) {
        run_cdrdaoCopy(ctx);
        // After a cdrdao copy the comparison also depends on the target's dataCopy being 1; the
        // cdrecord path has no such condition.
        if (o.verify && target.dataCopy.load() == 1) verify(ctx);
      } else {
        run_cdrecordCopy(ctx);
        if (o.verify) verify(ctx);
      }
    } catch (const std::exception& e) {
      const std::string message = e.what();
      ignoringFailure([&] { readTOC(ctx); });
      std::lock_guard<std::mutex> g(sessionsLock());
      writeSessionRecord(target, o, "C", message);
      throw;
    }
    {
      std::lock_guard<std::mutex> g(sessionsLock());
      writeSessionRecord(target, o, "C", successResult(o, config));
    }
    // Done after each copy whatever ejectOnDone says, so that the next blank can go in. A tray
    // that fails to open does not undo a finished copy.
    ignoringFailure([&] { ejectWriter(ctx); });
    if (o.copies < 2)
      VD_LOG(3, "cdrecord success");
    else
      VD_LOGF(3, "cdrecord success (copy %d)", d);
  }
  ejectReader(ctx);
  s_.sendOK("cdrecord success");
}

}  // namespace vd
