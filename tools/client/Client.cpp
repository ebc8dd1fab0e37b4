/*
 * Carries out one command against the station over a connection of text lines and turns the
 * outcome into an exit code. run builds the Ui and the Station, lets greet log in and fill
 * Station::info, then calls one cmd function. Short commands wait for a final line in awaitFinal;
 * long ones stay in Station::job, which feeds the ProgressModel and draws from it. Failures travel
 * as ClientError up to run. The signal handler raises a shared counter that the waiting loops
 * poll, and the commands fill a shared report that run prints for --json.
 */
#include "Client.h"
#include "Check.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include "Connection.h"
#include "Job.h"
#include "Json.h"
#include "Screen.h"
#include "client/Progress.h"
#include "client/Wire.h"
#include "protocol/CommandSet.h"
#include "protocol/Server.h"

namespace vdc {

namespace {

// A counter and not a flag: each waiting loop notes the value when it starts and reacts to a
// change, so a Ctrl-C handled earlier does not cancel a later wait. The handler does nothing else,
// because little more is allowed inside a signal handler.
std::atomic<int> interrupts{0};
void onInterrupt(int) { interrupts.fetch_add(1); }

// The outcome of a job command, for --json: what happened and the figures.
struct Report {
  std::string result = "done";  // done, simulated, offline
  // Below zero means never set, and run leaves such a figure out of the JSON object; a real 0 is
  // printed.
  double megabytes = -1, seconds = -1;
  std::string writers;
  bool verified = false;
  std::string output;           // the image command's file
  double uploadSeconds = -1;    // the upload: from its start to the last acknowledgement
  long long uploadBytes = 0;
  std::string manifest;         // SHA-256 of the disc's SHA256SUMS, "" = none
};
// One per process, which is enough because run executes a single command. The commands write it
// and the result lambda in run reads it.
Report report;

// The steady clock does not jump when the system time is set, so time-outs and durations stay
// right. Only differences between two values mean anything.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- output

class Ui {
 public:
  // `quiet` silences message and status but not ask. No question appears in a quiet run all the
  // same, because run passes `tty` as false then and Station::ask needs a terminal.
  Ui(bool tty, bool verbose, bool quiet = false)
      : tty_(tty), verbose_(verbose), quiet_(quiet), erase_(canEraseLine(std::getenv("TERM"))) {}
  bool tty() const { return tty_; }
  bool verbose() const { return verbose_; }
  bool quiet() const { return quiet_; }

  // A line above the status line.
  void message(const std::string& text) {
    if (quiet_) return;
    clear();
    std::printf("%s\n", text.c_str());
    // The line just printed took the place of whatever stood at the bottom, so that is put back:
    // the open prompt if there is one, otherwise the last status line.
    if (prompt_.empty()) {
      if (tty_ && !last_.empty()) draw(last_);
    } else {
      std::fputs(prompt_.c_str(), stdout);
    }
    std::fflush(stdout);
  }
  // A question on its own line; the status line waits until it is answered.
  void ask(const std::string& question, const std::string& prompt) {
    clear();
    std::printf("%s\n%s", question.c_str(), prompt.c_str());
    std::fflush(stdout);
    // A non-empty prompt_ is the mark of an open question: message prints it again below its text,
    // and status only stores its line until answered clears it.
    prompt_ = prompt;
  }
  void answered() {
    if (prompt_.empty()) return;
    prompt_.clear();
    if (tty_ && !last_.empty()) draw(last_);
  }
  // The live status line (a terminal) or a plain line per change.
  // `shares`: the phases and steps of the job's other writers, so that a
  // plain line also follows their changes.
  void status(const std::string& text, Phase phase, double percent, const std::string& shares = "") {
    if (quiet_) return;
    if (tty_) {
      // Drawing now would overwrite the prompt; the text is kept so that answered can show the
      // newest state.
      if (!prompt_.empty()) {
        last_ = text;
        return;
      }
      // The width is compared too, so that a resized window gets a freshly cut line even when the
      // text is the same.
      if (text != last_ || columns() != drawnColumns_) draw(text);
      last_ = text;
      return;
    }
    // Output that is no terminal gets a line per ten percent, not per change: 37 and 39.9 both
    // give step 3, and 40 gives 4. An unknown percentage is -1.
    const int step = percent < 0 ? -1 : static_cast<int>(percent / 10);
    if (phase != plainPhase_ || step != plainStep_ || shares != plainShares_) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      plainPhase_ = phase;
      plainStep_ = step;
      plainShares_ = shares;
    }
  }
  void clear() {
    if (tty_ && shown_) {
      if (erase_)
        std::fputs("\r\033[K", stdout);
      else
        std::printf("\r%*s\r", static_cast<int>(shownColumns_), "");
      shown_ = false;
    }
  }
  // Leaves the status line standing and moves below it, whereas clear removes it. last_ is
  // forgotten, so a later message does not bring the old line back.
  void end() {
    if (tty_ && shown_) std::fputs("\n", stdout);
    shown_ = false;
    last_.clear();
    prompt_.clear();
    std::fflush(stdout);
  }

 private:
  bool tty_, verbose_, quiet_, erase_;
  bool shown_ = false;
  size_t shownColumns_ = 0;
  int drawnColumns_ = 0;
  std::string last_, prompt_;
  Phase plainPhase_ = Phase::Done;
  // No call of status can produce -2, so the first one always prints its line.
  int plainStep_ = -2;
  std::string plainShares_;
  static int columns() {
    struct winsize ws;
    // The width is asked of descriptor 1, where the status line goes. A failed request gives 0,
    // and COLUMNS is handed over as the other source.
    const int cols = ::ioctl(1, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    return terminalColumns(cols, std::getenv("COLUMNS"));
  }
  // Redrawn in place: cut to the terminal's width so that it never wraps
  // onto a new line, and erased to the end of the line (with blanks where
  // the terminal cannot erase).
  void draw(const std::string& text) {
    drawnColumns_ = columns();
    const std::string t = statusForWidth(text, drawnColumns_);
    size_t cols = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped. An é, the bytes C3 A9, adds one column.
    for (unsigned char c : t) cols += (c & 0xC0) != 0x80;
    if (erase_) {
      std::printf("\r\033[K%s", t.c_str());
    } else {
      std::printf("\r%s", t.c_str());
      // After a line of 40 columns a new one of 30 leaves 10 old characters behind. They are
      // covered with 10 blanks, and the text is printed again so that the cursor stops right after
      // it.
      if (shown_ && shownColumns_ > cols) std::printf("%*s\r%s", static_cast<int>(shownColumns_ - cols), "", t.c_str());
    }
    std::fflush(stdout);
    shown_ = true;
    shownColumns_ = cols;
  }
};

// ---------------------------------------------------------------- credentials

std::string readHidden(const std::string& prompt) {
  // Talks to the controlling terminal directly, so the prompt works and stays out of the data even
  // when standard input or output is redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw ClientError{kExitLogin, "no password: no terminal to ask on (use VIDIVOVAD_PASSWORD or --password-file)"};
  struct termios old, quiet;
  const bool term = ::tcgetattr(fd, &old) == 0;
  if (term) {
    quiet = old;
    // Only the echo is switched off; line editing remains. TCSAFLUSH also throws away what was
    // typed before the prompt appeared.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  if (::write(fd, prompt.data(), prompt.size()) < 0) {}
  std::string pw;
  char c;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') pw += c;
  // Comes before the error check below, since a throw with the echo still off would leave the
  // user's shell without visible input.
  if (term) ::tcsetattr(fd, TCSAFLUSH, &old);
  if (::write(fd, "\n", 1) < 0) {}
  ::close(fd);
  // Ctrl-C at the prompt: nothing half typed is sent as the password.
  if (n < 0) throw ClientError{kExitInterrupted, "cancelled at the password prompt"};
  return pw;
}

std::string passwordFromFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks that follow use
  // fstat on the opened descriptor, so they apply to the very file that is read, even if the path
  // is replaced in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw ClientError{kExitLocal, path + ": " + std::strerror(errno)};
  struct stat st;
  // The mask 077 covers all rights of group and others: mode 0640 leaves 040 and is refused, 0600
  // leaves 0 and passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    throw ClientError{kExitLocal, "the password file " + path +
                                      " must be a file of yours that only you can read (chmod 600)"};
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The password is the first line without its end, so a file written by an editor works, with CR
  // LF line ends as well. The reading above stops at about 4 KB.
  const size_t nl = text.find_first_of("\r\n");
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

// The file goes before the environment, and the environment before the prompt. A variable that is
// set but empty counts as an answer, so no prompt follows it.
std::string password(const Options& o) {
  if (!o.passwordFile.empty()) return passwordFromFile(o.passwordFile);
  if (const char* p = std::getenv("VIDIVOVAD_PASSWORD")) return p;
  return readHidden("Password for " + o.user + "@" + o.host + ": ");
}

std::string localUser() {
  if (struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  // An account without an entry in the user database is named by its number.
  return std::to_string(::getuid());
}

// ---------------------------------------------------------------- station

class Station {
 public:
  // o_ and ui_ are references: both objects have to outlive the Station, as they do in run.
  Station(const Options& o, Ui& ui) : o_(o), ui_(ui), conn_(o.host, o.port, o.timeout) {}

  // Empty until greet has parsed the greeting. The command functions decide from it what the
  // station can do.
  ServerInfo info;
  ProgressModel model;
  // Lines of the last simple command.
  std::vector<std::string> lines;

  // Must run once, before any other command. The greeting is read first, then come protocol,
  // system and user; login follows only with a user name, and without one the session stays
  // anonymous.
  void greet() {
    std::vector<std::string> got;
    std::string l;
    // A limit for the whole greeting, checked when half a second passes without a line; awaitFinal
    // differs in that each line it receives starts its waiting time anew.
    const double deadline = now() + conn_.timeoutMs() / 1000.0;
    const int seen = interrupts.load();
    for (;;) {
      if (!conn_.readLine(&l, 500)) {
        if (interrupts.load() != seen) throw ClientError{kExitInterrupted, "cancelled while waiting for the station"};
        if (now() > deadline)
          throw ClientError{kExitServerRefused, "the station did not greet (is this a VIDivovad port?)"};
        continue;
      }
      if (isFinal(l)) break;
      // Stops a peer that keeps sending lines without a final one from filling the memory.
      if (got.size() >= 10000) throw ClientError{kExitServerRefused, "the station's greeting does not end"};
      got.push_back(l);
    }
    if (!isOK(l)) throw ClientError{kExitServerRefused, "the station refused the connection: " + finalText(l)};
    info = parseGreeting(got);
    command("setProtocol", {"5"});
    struct utsname u;
    std::string sys = "Linux", release;
    if (::uname(&u) == 0) {
      sys = u.sysname;
      release = u.release;
    }
    command("system", {sys, release});
    // The station gets two names: the local account, and the one asked for with --user or again
    // the local one.
    command("user", {localUser(), o_.user.empty() ? localUser() : o_.user});
    if (!o_.user.empty()) {
      const std::string pw = password(o_);
      // A password the protocol cannot carry is refused without showing it.
      try {
        commandLine("login", {o_.user, pw});
      } catch (const WireError&) {
        throw ClientError{kExitLogin, "the password cannot be sent: it holds a control character or is too long"};
      }
      const std::string reply = send("login", {o_.user, pw}, "the login");
      if (!isOK(reply)) throw ClientError{kExitLogin, "login refused: " + finalText(reply)};
    }
  }

  // A command with a short answer; returns the final line.
  std::string send(const std::string& word, const std::vector<std::string>& args, const std::string& what = "") {
    // The line is built completely before anything is sent, so an argument that cannot be encoded
    // fails with the connection still in step.
    std::string line;
    try {
      line = commandLine(word, args, what);
    } catch (const WireError& e) {
      throw ClientError{kExitLocal, e.what()};
    }
    conn_.send(line);
    return awaitFinal(word);
  }
  // The lines up to the final reply of `word`: at most the time-out
  // of silence, at most kMaxReplyLines lines; Ctrl-C ends the wait.
  std::string awaitFinal(const std::string& word) {
    // The lines of the previous command are lost here. A caller that sends further commands while
    // it works through an answer has to copy what it needs first, as cmdSessions does with the
    // names.
    lines.clear();
    size_t bytes = 0;
    const int seen = interrupts.load();
    // Moved forward by each received line: a long answer may take any time as long as the station
    // does not fall silent.
    double last = now();
    std::string l;
    for (;;) {
      if (!conn_.readLine(&l, 500)) {
        if (interrupts.load() != seen) throw ClientError{kExitInterrupted, "cancelled while waiting for the station"};
        if (now() - last > conn_.timeoutMs() / 1000.0)
          throw ClientError{kExitLost, "the station did not answer " + word + " for " +
                                           std::to_string(conn_.timeoutMs() / 1000) + " s"};
        continue;
      }
      last = now();
      if (isFinal(l)) return l;
      // Bounds the answer by its bytes as well as by its number of lines, because a few very long
      // lines would pass a test of the number alone.
      bytes += l.size();
      if (lines.size() >= kMaxReplyLines || bytes > kMaxReplyBytes)
        throw ClientError{kExitLost, "the station's answer to " + word + " is too long"};
      lines.push_back(l);
    }
  }
  // The same; an ERR reply ends the run.
  std::string command(const std::string& word, const std::vector<std::string>& args, int code = kExitJobFailed) {
    const std::string l = send(word, args);
    if (!isOK(l)) {
      const std::string t = finalText(l);
      // This refusal is recognised by its exact wording, so that the user reads what to do about
      // it and gets the exit code for logins whatever `code` says.
      if (t == "Anonymous use is not permitted.")
        throw ClientError{kExitLogin, "the station needs a login: give --user NAME"};
      throw ClientError{code, word + ": " + t};
    }
    return l;
  }
  // Opens the job's session (a named one with `name`), showing the rank
  // while the station waits for a free session place. Ctrl-C leaves.
  void openSession(const std::string& name);
  // The connection stays open for nothing more: the station goes on alone.
  bool detached = false;
  // The last error line of the image tool during the job, if any.
  std::string toolError;
  // When the job's writer began (making the image, writing); -1 before.
  double writeStart = -1;
  // The writers of the job: "1", "1, 2".
  std::string writersText() const {
    // Shares are indexed from 0 and writers numbered from 1: a share with index 1 whose number is
    // not known yet appears as 2. Together with this job's writer 1 the text is "1, 2".
    std::string writers = model.writerNo() > 0 ? std::to_string(model.writerNo()) : std::string();
    for (int w : model.shareWriters()) {
      const int no = model.share(w)->writerNo() > 0 ? model.share(w)->writerNo() : w + 1;
      writers += (writers.empty() ? "" : ", ") + std::to_string(no);
    }
    return writers;
  }
  Connection& conn() { return conn_; }

  // A job: sends the line and follows it to its final reply, with the
  // status line, the station's questions and Ctrl-C. `hook` may take a line
  // (the image transfer) and return true.
  std::string job(const std::string& word, const std::vector<std::string>& args,
                  const std::function<bool(const std::string&)>& hook = nullptr);

  // Sends the items pipelined, with the status line following what the
  // station acknowledged.
  void upload(const std::vector<UploadItem>& items, long long total);

 private:
  const Options& o_;
  Ui& ui_;
  Connection conn_;
  // The question waiting for a key press; job looks at standard input only while it is set. asked_
  // serves another purpose: it keeps a repeated question from being shown again.
  Question pending_ = Question::None;
  Question asked_ = Question::None;   // the question last shown
  std::string pendingArg_;
  int pendingWriter_ = -1;            // Event::writer of the pending question
  // The question last shown per writer of another share of the job.
  std::map<int, Question> askedShare_;

  // `writer` >= 0: the answer is for that writer of another share.
  void answer(Question q, const std::string& arg, int writer = -1);
  void ask(const Event& ev);
  bool trackPiece_ = false;
 public:
  // Tracks go in larger pieces than files.
  void setTrackPieces(bool on) { trackPiece_ = on; }
};

void Station::upload(const std::vector<UploadItem>& items, long long total) {
  // Time of the last drawing. Acknowledgements can come in quick succession, so the line is drawn
  // at most every 0.1 s, but the last one is always drawn and the display ends at the full amount.
  double drawn = 0;
  Uploader::Hooks hooks;
  hooks.interrupts = [] { return interrupts.load(); };
  hooks.progress = [&](long long acked) {
    const double t = now();
    model.uploading(acked, total, t);
    if (t - drawn >= 0.1 || acked >= total) {
      drawn = t;
      ui_.status(model.line(t), Phase::Uploading, model.job().percent);
    }
  };
  // What the station says during the upload still goes through the model, so its state is right
  // when the job starts; only messages are shown.
  hooks.message = [&](const std::string& l) {
    const Event ev = model.feed(l, now());
    if (ev.kind == Event::Message) ui_.message(ev.text);
  };
  model.uploading(0, total, now());
  ui_.status(model.line(now()), Phase::Uploading, model.job().percent);
  // The last argument is the piece size: 4 << 20 is 4 MiB for tracks and 1 << 20 is 1 MiB for
  // files. setTrackPieces therefore has to be called before the upload.
  Uploader up(conn_, hooks, Pipeline::Limits{}, conn_.timeoutMs(), trackPiece_ ? 4 << 20 : 1 << 20);
  const double started = now();
  try {
    up.run(items);
  } catch (const ClientError&) {
    // Closes the status line so that the error text from run starts on a line of its own. The
    // upload figures below are set only when the run succeeded.
    ui_.end();
    throw;
  }
  report.uploadSeconds = now() - started;
  report.uploadBytes = up.acknowledged();
}

void Station::openSession(const std::string& name) {
  // An unnamed session is created and a named one opened; the two use different words and the
  // first has no argument.
  const std::string word = name.empty() ? "newSession" : "openSession";
  std::string line;
  try {
    line = commandLine(word, name.empty() ? std::vector<std::string>{} : std::vector<std::string>{name},
                       "the session name");
  } catch (const WireError& e) {
    throw ClientError{kExitUsage, e.what()};
  }
  conn_.send(line);
  const int seen = interrupts.load();
  bool queued = false;
  double last = now();
  std::string l;
  for (;;) {
    if (!conn_.readLine(&l, 250)) {
      // Checked in the quiet moments between lines, thus about every quarter of a second. Throwing
      // is enough to leave the queue on this side, since the connection belongs to the Station
      // that run destroys.
      if (interrupts.load() != seen) {
        ui_.end();
        throw ClientError{kExitInterrupted, "cancelled while waiting for a session place; nothing was uploaded"};
      }
      // A queued job waits as long as the others take; the station said so.
      if (!queued && now() - last > conn_.timeoutMs() / 1000.0)
        throw ClientError{kExitLost, "the station did not answer " + word + " for " +
                                         std::to_string(conn_.timeoutMs() / 1000) + " s"};
      // Draws again without news from the station, so that whatever the line shows about time
      // keeps moving. -1 stands for no percentage.
      if (queued) ui_.status(model.line(now()), model.job().phase, -1);
      continue;
    }
    last = now();
    if (isFinal(l)) {
      if (!isOK(l)) {
        ui_.end();
        const std::string t = finalText(l);
        if (t == "Anonymous use is not permitted.")
          throw ClientError{kExitLogin, "the station needs a login: give --user NAME"};
        throw ClientError{kExitJobFailed, word + ": " + t};
      }
      if (queued) ui_.end();
      return;
    }
    if (l.rfind("HINT rank ", 0) == 0) {
      // From the first rank on, the time-out no longer applies: a place in the queue may take as
      // long as the jobs ahead need. Ctrl-C still ends the wait.
      queued = true;
      model.feed(l, now());
      ui_.status(model.line(now()), model.job().phase, -1);
    }
  }
}

void Station::answer(Question q, const std::string& arg, int writer) {
  const std::string line = answerLine(q, arg, writer);
  // An empty line means that there is nothing to send for this question, and then no acceptance is
  // announced either.
  if (line.empty()) return;
  conn_.send(line);
  ui_.message("Accepted: the station uses this medium.");
}

namespace {
// What "yes" does to the medium a question is about.
const char* yesMeans(Question q) {
  switch (q) {
    case Question::Blank: return "the blank medium will be written";
    case Question::OtherType: return "the medium will be written as it is";
    default: return "the disc will be overwritten";
  }
}
}  // namespace

void Station::ask(const Event& ev) {
  // The writer the question is about: this job's, or another share's.
  int no = ev.writer >= 0 && model.share(ev.writer) ? model.share(ev.writer)->writerNo() : model.writerNo();
  // The share has not reported its writer's number yet: index 2 is shown as writer 3.
  if (ev.writer >= 0 && no <= 0) no = ev.writer + 1;
  const std::string who = no > 0 ? "writer " + std::to_string(no) + ": " : std::string();
  // Returns before the question is noted as asked, so a station that asks again gets its answer
  // again.
  if (o_.answer == Answer::Yes) {
    ui_.message(who + ev.text + " Using it (--yes): " + yesMeans(ev.question) + ".");
    answer(ev.question, ev.answerArg, ev.writer);
    return;
  }
  // The station asks again at every look at the same medium: tell once.
  Question& asked = ev.writer >= 0 ? askedShare_[ev.writer] : asked_;
  // Each writer has its own memory of the last question; a share seen for the first time starts
  // with None. job resets it once that writer moves on, so the same question about a later medium
  // is shown again.
  if (asked == ev.question) return;
  asked = ev.question;
  // Asking needs a terminal on both sides: the Ui's for the question and standard input for the
  // answer, which job reads from descriptor 0. Without them the user is only told.
  if (o_.answer == Answer::No || !ui_.tty() || !::isatty(0)) {
    ui_.message(who + ev.text + " The tray was opened: insert another medium" +
                std::string(o_.answer == Answer::No ? "." : " (or run with --yes to use such a medium)."));
    return;
  }
  ui_.ask(who + ev.text + " Use it anyway? Yes: " + yesMeans(ev.question) +
              ". No: insert another medium.",
          "Use it? [y/n] ");
  pending_ = ev.question;
  pendingArg_ = ev.answerArg;
  pendingWriter_ = ev.writer;
}

namespace {
// The phase and tens of percent of every other writer of the job.
std::string sharesKey(const ProgressModel& model) {
  // A short fingerprint that changes when a share enters another phase or another ten percent.
  // Share 1 in phase number 4 at 37 percent gives "1:4:3 ". status compares it only for equality.
  std::string key;
  for (int w : model.shareWriters()) {
    const WriterState& s = model.share(w)->job();
    key += std::to_string(w) + ":" + std::to_string(static_cast<int>(s.phase)) + ":" +
           std::to_string(s.percent < 0 ? -1 : static_cast<int>(s.percent / 10)) + " ";
  }
  return key;
}
}  // namespace

// Each turn of the loop waits up to 250 ms for a line, passes it to the hook or the model, then
// looks at Ctrl-C, then at the keyboard, and draws. Returns the final line, OK or not, so the
// caller has to judge it; leaving early is an exception.
std::string Station::job(const std::string& word, const std::vector<std::string>& args,
                         const std::function<bool(const std::string&)>& hook) {
  std::string line;
  try {
    line = commandLine(word, args, word);
  } catch (const WireError& e) {
    throw ClientError{kExitLocal, e.what()};
  }
  // The blank command reads its mode as a word followed by a blank.
  if (word == "blank") line = line.substr(0, line.size() - 1) + " \n";
  conn_.send(line);
  // Set when a cancel was sent, and also when the user was told that the writer is busy. In both
  // cases the next Ctrl-C leaves. cancelAt stays 0 in the second case, so no answer to a cancel is
  // expected.
  bool cancelSent = false;
  double cancelAt = 0;
  int seen = interrupts.load();
  std::string l;
  for (;;) {
    const bool got = conn_.readLine(&l, 250);
    const double t = now();
    // A cancel that the station never answers: the client leaves.
    if (!got && cancelSent && cancelAt > 0 && t - cancelAt > conn_.timeoutMs() / 1000.0) {
      ui_.end();
      throw ClientError{kExitLeft, "the station did not answer the cancel for " +
                                       std::to_string(conn_.timeoutMs() / 1000) + " s; left the job"};
    }
    if (got) {
      if (isFinal(l)) {
        ui_.end();
        // An OK although a cancel was sent means the job was finished before the cancel took
        // effect; it is returned as a success.
        if (cancelSent && !isOK(l)) {
          throw ClientError{kExitInterrupted, "cancelled: " + finalText(l) + "; the writer is free again"};
        }
        return l;
      }
      if (l.rfind("HINT manifest ", 0) == 0) {
        // "HINT manifest " has 14 characters; the rest is the digest for the report. Neither the
        // hook nor the model sees this line.
        report.manifest = l.substr(14);
        continue;
      }
      // A line the hook takes is not fed to the model; the hook updates the model itself where the
      // figures change.
      if (hook && hook(l)) {
        ui_.status(model.line(t), model.job().phase, model.job().percent, sharesKey(model));
        continue;
      }
      const Event ev = model.feed(l, t);
      // Set once, at the first phase that does real work, so the time spent waiting for a medium
      // or a place in the queue does not count towards the speed shown at the end.
      if (writeStart < 0) {
        const Phase p = model.job().phase;
        if (p == Phase::MakingImage || p == Phase::Writing || p == Phase::Blanking || p == Phase::Formatting)
          writeStart = t;
      }
      switch (ev.kind) {
        case Event::Message: ui_.message(ev.text); break;
        case Event::Ask: ask(ev); break;
        case Event::Raw:
          if (ui_.verbose()) ui_.message(ev.text);
          // The image tool's own reason, for the failure message.
          if (l.rfind("MKISOFS ", 0) == 0 && (l.find("Error") != std::string::npos || l.find("failed") != std::string::npos))
            toolError = l.substr(8);
          break;
        default: break;
      }
      auto waiting = [](const ProgressModel* m) {
        return m && (m->job().phase == Phase::WaitMedium || m->job().phase == Phase::Checking);
      };
      // A question the job has gone past (another medium was taken) is
      // no longer open, and the status line comes back.
      const bool open = pending_ != Question::None;
      // Once a writer is past waiting and checking, its question is settled. Clearing asked_ lets
      // the same question be shown for the next medium; pending_ is cleared only if it belongs to
      // this writer, which a negative pendingWriter_ says.
      if (!waiting(&model)) {
        asked_ = Question::None;
        if (pendingWriter_ < 0) pending_ = Question::None;
      }
      for (int w : model.shareWriters())
        if (!waiting(model.share(w))) {
          askedShare_[w] = Question::None;
          if (pendingWriter_ == w) pending_ = Question::None;
        }
      // Only when a question was open at the start of this step and has just been dropped: the
      // prompt goes and the status line returns.
      if (open && pending_ == Question::None) ui_.answered();
    }
    if (interrupts.load() != seen) {
      // Takes over the current count, so two signals within one turn act as a single Ctrl-C.
      seen = interrupts.load();
      const Phase p = model.job().phase;
      // Nothing is written yet: the files are all on the station (the
      // command is sent only after them), so the phase may still say
      // uploading until the station's first line about the job arrives.
      const bool waiting = p == Phase::Queued || p == Phase::WaitMedium || p == Phase::Checking ||
                           p == Phase::Connecting || p == Phase::Uploading;
      // The first Ctrl-C sends a cancel while the job still waits, and only warns while the writer
      // works. The second leaves the job in either case.
      if (cancelSent || !waiting) {
        if (!waiting && !cancelSent) {
          ui_.message("The writer is busy; the station completes this step. Press Ctrl-C again to leave now.");
          cancelSent = true;  // the next Ctrl-C leaves
          continue;
        }
        ui_.end();
        throw ClientError{kExitLeft, "left the job; the station finishes the disc on its own"};
      }
      conn_.send("cancel\n");
      cancelSent = true;
      // Starts the time-out checked at the top of the loop, in case the station never answers the
      // cancel.
      cancelAt = t;
      ui_.message("Cancelling: waiting for the station to free the writer...");
    }
    if (pending_ != Question::None) {
      // A time-out of 0 only looks whether input is there, so an undecided user does not hold up
      // the station's lines.
      struct pollfd p = {0, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        // The answer is a line of its own: y or yes, n or no.
        char buf[256];
        const ssize_t n = ::read(0, buf, sizeof buf);
        // End of input or a read error counts as "n": the medium is declined, and the loop does
        // not poll a closed input for ever.
        std::string a = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("n");
        while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ')) a.pop_back();
        // The cast to unsigned char is required: tolower is undefined for negative values, which
        // bytes above 127 can be where char is signed.
        for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (a == "y" || a == "yes") {
          ui_.answered();
          answer(pending_, pendingArg_, pendingWriter_);
          pending_ = Question::None;
        } else if (a == "n" || a == "no") {
          ui_.answered();
          ui_.message("Then insert another medium.");
          pending_ = Question::None;
        } else {
          ui_.message("Please answer y or n.");
        }
      }
    }
    ui_.status(model.line(t), model.job().phase, model.job().percent, sharesKey(model));
  }
}

// ---------------------------------------------------------------- commands

std::string jobResult(Ui& ui, const std::string& final, const std::string& toolError = "") {
  // Turns a refused job into a ClientError that carries the station's reason, with the image
  // tool's error in brackets when job caught one. The status line is ended only on success here,
  // as run does it for errors.
  if (!isOK(final)) {
    std::string why = "the station reports: " + finalText(final);
    if (!toolError.empty()) why += " (" + toolError + ")";
    if (finalText(final) == "can't read first writable address")
      why += " (the disc is closed: nothing more can be written on it; use a blank disc, or a CD-RW "
             "with --medium CD-RW so that it is blanked first)";
    throw ClientError{kExitJobFailed, why};
  }
  ui.end();
  return finalText(final);
}

// The name of a file or folder of the disc as the server must get it.
void checkName(const std::string& word, const std::vector<std::string>& args, const std::string& rel) {
  try {
    // The line is built only to see whether it can be, and is thrown away. The callers do this for
    // the whole tree before the session opens, so a name that cannot be sent costs no upload.
    commandLine(word, args, "the name " + rel);
  } catch (const WireError& e) {
    throw ClientError{kExitLocal, e.what()};
  }
}

// Sends the options one by one and waits for each reply, so the first one the station refuses ends
// the run before the job is started. Which words are sent depends on the kind of disc and is
// decided by discOptionCommands.
void sendDiscOptions(Station& st, const Options& o, DiscKind kind, const std::string& volumeID) {
  DiscOptions d;
  d.medium = o.medium;
  d.speed = o.speed;
  d.copies = o.copies;
  d.verify = o.verify;
  d.joliet = o.joliet;
  d.rockRidge = o.rockRidge;
  d.hfs = o.hfs;
  d.volumeID = volumeID;
  d.close = o.close;
  d.key = o.key;
  d.simulate = o.simulate;
  d.dao = o.dao;
  d.offline = o.offline;
  d.manifest = o.manifest;
  for (const CommandWords& c : discOptionCommands(d, kind)) {
    // The manifest is set apart from the other options to give its refusal a plain explanation and
    // the code kExitRefused.
    if (c.word != "setManifest") {
      st.command(c.word, c.args);
      continue;
    }
    try {
      st.command(c.word, c.args);
    } catch (const ClientError& e) {
      throw ClientError{kExitRefused, "the station makes no manifests (" + e.message + ")"};
    }
  }
  // A written CD-RW that the user accepts is overwritten: the station
  // blanks its table of contents before it writes (for a blank one that
  // costs a fast blanking). Without that the station would try to add to
  // a closed disc and fail.
  if (o.medium == "CD-RW") st.command("setBlankTOC", {});
}

// Turns the scanned files into upload items in the same order. With `placeholders`, big files are
// only announced; `dummies` then receives them under their escaped names, the form in which the
// station names them again in a 702 line of cmdImage.
void uploadTree(Station& st, const std::vector<LocalFile>& files, long long total, bool placeholders,
                std::map<std::string, LocalFile>* dummies) {
  std::vector<UploadItem> items;
  items.reserve(files.size());
  for (const LocalFile& f : files) {
    UploadItem it;
    it.path = f.path;
    it.rel = f.rel;
    it.size = f.size;
    it.mode = f.mode;
    it.mtime = f.mtime;
    it.kind = f.dir ? UploadItem::Folder : UploadItem::File;
    // The image command keeps big files here: the station sends a
    // placeholder for them and the client puts the file in its place.
    if (!f.dir && placeholders && f.size >= 256 * 1024 &&
        vd::placeholderMarker(f.size, f.rel).size() <= static_cast<size_t>(f.size)) {
      // A name that is too long for the putDummy line, or cannot be encoded in it, does not fail
      // the command: the file is uploaded in the normal way. Files under 256 KiB, or smaller than
      // their own marker text, never get here.
      bool fits = true;
      try {
        commandLine("putDummy", {f.rel, std::to_string(f.size), "100644", "9999999999", f.rel});
      } catch (const WireError&) {
        fits = false;
      }
      if (fits) {
        it.kind = UploadItem::Placeholder;
        (*dummies)[vd::escapeName(f.rel)] = f;
        // Its bytes never cross the wire: the upload's figures leave it out.
        total -= f.size;
      }
    }
    items.push_back(std::move(it));
  }
  st.upload(items, total);
}

// Everything that can be refused here is checked before the session is opened: the names, the
// sizes and the station's abilities. The order after that is fixed: upload, options, then
// burnSession, which works on what was sent before.
int cmdBurn(Station& st, Ui& ui, const Options& o) {
  const DiscKind kind = classify(o.operands);
  std::vector<LocalFile> files;
  std::vector<std::string> types;
  // Three different sums: the space needed on the disc, the space needed on the station in KB, and
  // the bytes that cross the wire.
  long long discBytes = 0, uploadKB = 0, total = 0;
  if (kind == DiscKind::Data) {
    files = scanTree(o.operands);
    if (files.empty()) throw ClientError{kExitLocal, "nothing to burn: the folder is empty"};
    for (const LocalFile& f : files) {
      checkName(f.dir ? "mkdir" : "putFileStart", {f.rel, "40755", "9999999999"}, f.rel);
      total += f.size;
    }
    discBytes = isoEstimate(files);
    uploadKB = spoolKB(files);
  } else {
    for (const std::string& p : o.operands) {
      std::vector<LocalFile> one = scanTree({p});
      files.push_back(one.at(0));
      types.push_back(kind == DiscKind::Audio ? audioType(p) : "iso");
      total += one[0].size;
      // WAV keeps its size; MP3 and Ogg grow when decoded (checked by the station).
      if (kind == DiscKind::Image || types.back() == "wav") discBytes += one[0].size;
      // Rounded up to whole KB: 1500 bytes give (1500 + 1023) / 1024 = 2. Tracks in MP3 or Ogg are
      // left out of both sums and count only in `total`.
      if (kind == DiscKind::Image || types.back() == "wav") uploadKB += (one[0].size + 1023) / 1024;
    }
  }
  const std::string why = checkJob(st.info, o, kind, discBytes, uploadKB, types);
  if (!why.empty()) throw ClientError{kExitRefused, "not uploaded: " + why};

  std::string volumeID = o.volumeID;
  // With one operand its base name becomes the volume name, cut to 32 bytes; with several there is
  // no obvious name and it stays empty. A name given by the user is not cut here.
  if (volumeID.empty() && kind == DiscKind::Data) {
    volumeID = o.operands.size() == 1 ? baseName(o.operands[0]) : std::string();
    if (volumeID.size() > 32) volumeID.resize(32);
  }
  st.openSession(o.session);
  st.model.setMedium(o.medium.empty() ? "CD-R" : o.medium);
  if (kind == DiscKind::Data) {
    std::map<std::string, LocalFile> none;
    uploadTree(st, files, total, false, &none);
  } else {
    std::vector<UploadItem> items;
    // One CD-TEXT option of any sort switches the text on for all the tracks, so tracks without a
    // title of their own get one as well.
    const bool text = kind == DiscKind::Audio && (o.cdText || !o.title.empty() || !o.performer.empty() ||
                                                  !o.trackTitles.empty() || !o.trackPerformers.empty());
    for (size_t i = 0; i < files.size(); ++i) {
      UploadItem track;
      track.kind = UploadItem::Track;
      track.path = files[i].path;
      track.size = files[i].size;
      track.trackType = types[i];
      items.push_back(track);
      if (text) {
        std::string title = i < o.trackTitles.size() ? o.trackTitles[i] : std::string();
        // The file name without its last extension stands in for a missing title: "03 Intro.wav"
        // becomes "03 Intro".
        if (title.empty()) {
          title = baseName(files[i].path);
          const size_t dot = title.rfind('.');
          if (dot != std::string::npos) title.resize(dot);
        }
        // The disc's performer fills in only for tracks past the end of the list; an empty entry
        // within the list stays empty.
        const std::string performer = i < o.trackPerformers.size() ? o.trackPerformers[i] : o.performer;
        UploadItem inf;
        inf.kind = UploadItem::Text;
        inf.path = "CD-TEXT of " + files[i].path;
        inf.text = infFile(o.title, o.performer, title, performer);
        // Directly follows its track in the list, which is how the text and the track stay
        // together in the upload.
        items.push_back(inf);
      }
    }
    st.setTrackPieces(true);
    st.upload(items, total);
  }
  ui.end();
  sendDiscOptions(st, o, kind, volumeID);
  // Gives the model the size of the job: the estimated image size for files, the plain sum of the
  // file sizes for tracks and images. 1048576 bytes make one MB.
  st.model.setJobMB(kind == DiscKind::Data ? discBytes / 1048576.0 : total / 1048576.0);
  const std::string result =
      jobResult(ui,
                st.job("burnSession", o.offline ? std::vector<std::string>{"--reserveWriterOffline"}
                                                : std::vector<std::string>{}),
                st.toolError);
  const bool loud = !o.quiet && !o.json;
  if (o.offline) {
    // The station took the job and sends nothing more on this connection.
    st.detached = true;
    // detached, set just above, keeps run from sending quit.
    report.result = "offline";
    if (loud) std::printf("The station burns the disc on its own; take it from the writer when it is ejected.\n");
  } else if (o.simulate) {
    report.result = "simulated";
    if (loud) std::printf("Simulated: nothing was written.\n");
  } else {
    // Prefers the total the model knows by the end of the job and falls back to the client's own
    // figure when there is none.
    const double mb = st.model.job().totalMB > 0 ? st.model.job().totalMB
                                                 : static_cast<double>(kind == DiscKind::Data ? discBytes : total) /
                                                       1048576.0;
    report.megabytes = mb;
    // Covers the time from the first working phase to the final reply, so making the image and a
    // verification are part of it. Without a working phase it is 0.
    report.seconds = st.writeStart < 0 ? 0 : now() - st.writeStart;
    report.writers = st.writersText();
    report.verified = o.verify;
    if (loud) {
      std::printf("Done: %s%s.\n", o.copies > 1 ? (std::to_string(o.copies) + " discs written").c_str() : "disc written",
                  o.verify ? " and verified" : "");
      std::printf("Written %s.\n", summaryLine(mb, report.seconds, report.writers, o.verify ? "verified" : "").c_str());
      if (!report.manifest.empty())
        std::printf("Manifest: SHA256SUMS with SHA-256 %s (check the disc with: vidivovad-burn check PATH)\n",
                    report.manifest.c_str());
    }
  }
  (void)result;
  return kExitOK;
}

// Fetches an image instead of burning it. The hook below writes the sectors the station sends and,
// at each placeholder, copies the local file into the image, so big files travel in neither
// direction.
int cmdImage(Station& st, Ui& ui, const Options& o) {
  std::vector<LocalFile> files = scanTree(o.operands);
  long long total = 0;
  for (const LocalFile& f : files) {
    checkName(f.dir ? "mkdir" : "putFileStart", {f.rel, "40755", "9999999999"}, f.rel);
    if (!f.dir) total += f.size;
  }
  // A negative limit means none. The comparison is in KB: a limit of 700 MB is 716800 KB.
  if (st.info.maxMB >= 0 && spoolKB(files) > st.info.maxMB * 1024)
    throw ClientError{kExitRefused, "not uploaded: the files exceed the station's limit of " +
                                        std::to_string(st.info.maxMB) + " MB per session"};
  // Opened before the session, so a path that cannot be written fails before any upload. An
  // existing file is emptied at this point.
  const int out = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw ClientError{kExitLocal, o.output + ": " + std::strerror(errno)};
  // Closes the descriptor on each way out of the function, the exceptions thrown inside the hook
  // included.
  std::unique_ptr<int, void (*)(int*)> closer(new int(out), [](int* p) { ::close(*p); delete p; });
  // A partial image is not left behind as if it were one.
  struct Partial {
    std::string path;
    bool done = false;
    ~Partial() {
      if (!done && !path.empty()) ::unlink(path.c_str());
    }
  } partial;
  struct stat outStat;
  // Only a regular file is ever removed: with an output such as /dev/null the path stays empty and
  // the destructor does nothing.
  if (::fstat(out, &outStat) == 0 && S_ISREG(outStat.st_mode)) partial.path = o.output;
  st.openSession("");
  std::map<std::string, LocalFile> dummies;
  uploadTree(st, files, total, true, &dummies);
  ui.end();
  std::string volumeID = o.volumeID.empty() ? baseName(o.operands[0]) : o.volumeID;
  if (volumeID.size() > 32) volumeID.resize(32);
  if (o.joliet) st.command("setJoliet", {});
  if (o.rockRidge) st.command("setRockRidge", {});
  if (o.hfs) st.command("setHFS", {});
  st.command("setVolumeID", {volumeID});

  // `written` counts what went into the file and `sectors` follows the station's numbering. They
  // are kept apart on purpose, because their comparison at the end shows whether something is
  // missing.
  long long written = 0, sectors = 0;
  std::vector<char> sector(2048);
  auto put = [&](const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
      // write may take less than it was given, so the rest is offered again. A return of 0 sets no
      // errno and is reported as a full disk.
      ssize_t k = ::write(out, data + done, n - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw ClientError{kExitLocal, o.output + ": " + std::strerror(k < 0 ? errno : ENOSPC)};
      done += static_cast<size_t>(k);
    }
    written += static_cast<long long>(n);
  };
  // The image cannot be much bigger than the files: a station that sends
  // without end is stopped.
  const long long estimate = isoEstimate(files);
  // Twice the estimate plus 64 MB: for an estimated 100 MB the station is stopped beyond 264 MB.
  // The constant part leaves small images enough room.
  const long long limit = 2 * estimate + (64LL << 20);
  auto hook = [&](const std::string& l) -> bool {
    if (written > limit)
      throw ClientError{kExitJobFailed, "the station sends more than " + std::to_string(limit / 1048576) +
                                            " MB for this image; stopped"};
    if (l.rfind("701 ", 0) == 0) {
      // The 2048 raw bytes follow the 701 line at once and must be taken before the next readLine,
      // which would otherwise read binary data as text.
      st.conn().readRaw(sector.data(), sector.size());
      put(sector.data(), sector.size());
      // "701 sector " is 11 characters long. N replaces the count instead of adding to it, so it
      // has to include the sectors of earlier placeholders; a skipped sector then shows up in the
      // final comparison.
      sectors = std::atoll(l.c_str() + 11);  // "701 sector N"
      st.model.receiving(written, std::max(estimate, written), now());
      return true;
    }
    if (l.rfind("702 ", 0) == 0) {
      // "702 <size> <escaped name>": the placeholder for a file we kept.
      const std::string text = l.substr(4);
      const size_t sp = text.find(' ');
      const long long size = std::atoll(text.c_str());
      const std::string name = sp == std::string::npos ? std::string() : text.substr(sp + 1);
      auto it = dummies.find(name);
      // Both the name and the size have to match a file kept back by uploadTree, so the station
      // cannot make the client copy any other local file into the image.
      if (it == dummies.end() || it->second.size != size)
        throw ClientError{kExitJobFailed, "the station announced an unknown placeholder: " + text};
      struct stat stt;
      // The station laid out the image for the announced size. A file that has grown or shrunk
      // since would shift all that follows it.
      if (::stat(it->second.path.c_str(), &stt) != 0 || stt.st_size != size)
        throw ClientError{kExitLocal, it->second.path + " changed since the upload (its size differs)"};
      const int in = ::open(it->second.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) throw ClientError{kExitLocal, it->second.path + ": " + std::strerror(errno)};
      std::vector<char> buf(1 << 20);
      long long left = size;
      while (left > 0) {
        // Never asks for more than is left, so bytes added to the file while it is being copied do
        // not get into the image.
        const ssize_t n = ::read(in, buf.data(), static_cast<size_t>(std::min<long long>(left, 1 << 20)));
        if (n <= 0) {
          ::close(in);
          throw ClientError{kExitLocal, it->second.path + " changed since the upload"};
        }
        put(buf.data(), static_cast<size_t>(n));
        left -= n;
      }
      ::close(in);
      // Files fill whole sectors. For 5000 bytes the remainder is 904, so 1144 zero bytes follow
      // and 3 sectors are counted; for 4096 bytes the outer remainder turns 2048 into 0 and
      // nothing is added.
      const long long pad = (2048 - size % 2048) % 2048;
      std::vector<char> zeros(static_cast<size_t>(pad), 0);
      if (pad) put(zeros.data(), zeros.size());
      sectors += (size + 2047) / 2048;
      st.model.receiving(written, std::max(estimate, written), now());
      return true;
    }
    return false;
  };
  const std::string result = st.job("createImage", {}, hook);
  if (!isOK(result)) throw ClientError{kExitJobFailed, "the station reports: " + finalText(result)};
  // An OK from the station is not enough: the bytes in the file have to agree with the sectors
  // announced. Only after this check is the file marked as done and kept.
  if (written != sectors * 2048)
    throw ClientError{kExitJobFailed, "the image is incomplete: " + std::to_string(written) + " bytes for " +
                                          std::to_string(sectors) + " sectors"};
  partial.done = true;
  report.megabytes = static_cast<double>(written) / 1048576.0;
  report.output = o.output;
  if (!o.quiet && !o.json) {
    const std::string size = written < 1048576 ? std::to_string((written + 1023) / 1024) + " KB"
                                               : [&] { char b[32]; std::snprintf(b, sizeof b, "%.1f MB", written / 1048576.0); return std::string(b); }();
    std::printf("Done: %s, %s (%lld sectors).\n", o.output.c_str(), size.c_str(), sectors);
  }
  return kExitOK;
}

int cmdBlank(Station& st, Ui& ui, const Options& o) {
  if (!o.medium.empty()) {
    // Only DVD types are compared with the greeting, as CD media are not listed in dvdTypes. A
    // type the station cannot write is refused before a command is sent.
    if (o.medium.rfind("DVD", 0) == 0 &&
        std::find(st.info.dvdTypes.begin(), st.info.dvdTypes.end(), o.medium) == st.info.dvdTypes.end())
      throw ClientError{kExitRefused, "the station has no " + o.medium + " writer"};
    st.command("setMedium", {o.medium});
  }
  if (o.speed > 0) st.command("setSpeed", {std::to_string(o.speed)});
  if (o.simulate) st.command("setLaserOff", {});
  st.model.setMedium(o.medium.empty() ? "rewritable medium" : o.medium);
  // Has to be set before the job starts, so that the model reads the station's lines as a blanking
  // and not as a burn.
  st.model.setBlanking(true);
  jobResult(ui, st.job("blank", {o.operands.empty() ? "fast" : o.operands[0]}));
  if (o.simulate) report.result = "simulated";
  if (!o.quiet && !o.json) std::printf(o.simulate ? "Simulated: nothing was written.\n" : "Done: the medium is blank.\n");
  return kExitOK;
}

int cmdCopy(Station& st, Ui& ui, const Options& o) {
  if (!st.info.has("copySupport")) throw ClientError{kExitRefused, "the station does not copy CDs"};
  // The sizes are 0 and the list of types is empty because a copy uploads nothing; what remains to
  // be checked are the options.
  const std::string why = checkJob(st.info, o, DiscKind::Image, 0, 0, {});
  if (!why.empty()) throw ClientError{kExitRefused, why};
  if (!o.medium.empty()) st.command("setMedium", {o.medium});
  if (o.speed > 0) st.command("setSpeed", {std::to_string(o.speed)});
  if (o.copies > 1) st.command("setCopies", {std::to_string(o.copies)});
  if (o.verify) st.command("setVerify", {});
  if (o.simulate) st.command("setLaserOff", {});
  st.model.setMedium(o.medium.empty() ? "CD-R" : o.medium);
  jobResult(ui, st.job("burnCopy", {}));
  if (o.simulate) report.result = "simulated";
  if (!o.quiet && !o.json) std::printf(o.simulate ? "Simulated: nothing was written.\n" : "Done: the CD was copied.\n");
  return kExitOK;
}

// "YYYY-MM-DD HH:MM" of a time in seconds, local time; "-" for none.
std::string dateText(long long seconds) {
  // Zero or less stands for a project without a saved time, which would otherwise print as a date
  // around 1970.
  if (seconds <= 0) return "-";
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (!::localtime_r(&t, &tm)) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

long long numberOr(const std::string& text, long long fallback) {
  // Accepts plain digits only, so "", "-5" and "12a" give the fallback. Up to 18 digits always fit
  // into a long long, whose largest value has 19, so atoll cannot overflow.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return fallback;
  return std::atoll(text.c_str());
}

// Sends no command of its own: all it prints came with the greeting or was collected by the model
// during the login.
int cmdStatus(Station& st, const Options& o) {
  std::vector<std::string> media = {"CD-R", "CD-RW"};
  for (const std::string& d : st.info.dvdTypes) media.push_back(d);
  std::vector<std::string> features;
  for (const char* f : {"audioCDSupport", "mp3", "ogg", "verify", "copySupport", "cdrdao", "overburnSupport",
                        "writeProtection", "anonymousUse", "managedAccounts", "saveImageAs"})
    if (st.info.has(f)) features.push_back(f);
  std::string speeds;
  for (const std::string& h : st.info.options)
    if (h.rfind("defaultSpeed ", 0) == 0) speeds = h.substr(13);
  const auto& writers = st.model.others();
  if (o.json) {
    std::vector<std::string> m, f, info, w;
    for (const std::string& x : media) m.push_back(jsonString(x));
    for (const std::string& x : features) f.push_back(jsonString(x));
    // Starts at 1, here and in the plain output; the first line is left out and the banner is
    // printed separately.
    for (size_t i = 1; i < st.info.info.size(); ++i) info.push_back(jsonString(st.info.info[i]));
    for (const auto& [no, ws] : writers)
      w.push_back(JsonObject().add("writer", no).add("status", ws.status).text());
    JsonObject j;
    j.add("banner", st.info.banner).raw("greeting", jsonArray(info)).raw("media", jsonArray(m));
    j.add("maxCopies", st.info.maxCopies);
    j.add("maxSpeed", st.info.maxSpeed);
    j.add("maxMBPerSession", st.info.maxMB);
    j.raw("offers", jsonArray(f)).add("defaultSpeeds", speeds).raw("writers", jsonArray(w));
    std::printf("%s\n", j.text().c_str());
    return kExitOK;
  }
  std::printf("%s at %s\n", st.info.banner.c_str(), "the station");
  for (size_t i = 1; i < st.info.info.size(); ++i) std::printf("  %s\n", st.info.info[i].c_str());
  std::string mediaText, featureText;
  for (const std::string& x : media) mediaText += (mediaText.empty() ? "" : " ") + x;
  for (const std::string& x : features) featureText += (featureText.empty() ? "" : " ") + x;
  std::printf("media:            %s\n", mediaText.c_str());
  std::printf("copies at most:   %d\n", st.info.maxCopies);
  if (st.info.maxSpeed > 0) std::printf("speed at most:    %d\n", st.info.maxSpeed);
  if (st.info.maxMB >= 0) std::printf("MB per session:   %lld\n", st.info.maxMB);
  std::printf("offers:           %s\n", featureText.empty() ? "-" : featureText.c_str());
  if (!speeds.empty()) std::printf("default speeds:   %s (data, audio, CD-RW)\n", speeds.c_str());
  for (const auto& [no, w] : writers) std::printf("writer %d:        %s\n", no, w.status.c_str());
  return kExitOK;
}

// Takes one question for the list and one more per session for its figures, so the run time grows
// with the number of sessions.
int cmdSessions(Station& st, const Options& o) {
  st.command("listSessions", {});
  std::vector<std::string> names;
  for (const std::string& n : st.lines)
    if (n.rfind("HINT ", 0) == 0) names.push_back(n.substr(5));
  struct Row {
    std::string name;
    long long files = -1, tracks = -1;
  };
  std::vector<Row> rows;
  for (const std::string& name : names) {
    Row r;
    r.name = name;
    // Uses send and not command, so a session that cannot be queried does not end the listing. Its
    // figures stay at -1, shown as "?" in the table and as -1 in JSON.
    const std::string reply = st.send("getSessionInfo", {name});
    if (isOK(reply))
      for (const std::string& l : st.lines) {
        if (l.rfind("HINT files ", 0) == 0) r.files = numberOr(l.substr(11), -1);
        if (l.rfind("HINT tracks ", 0) == 0) r.tracks = numberOr(l.substr(12), -1);
      }
    rows.push_back(r);
  }
  if (o.json) {
    std::vector<std::string> items;
    for (const Row& r : rows) items.push_back(JsonObject().add("name", r.name).add("files", r.files).add("tracks", r.tracks).text());
    std::printf("%s\n", JsonObject().raw("sessions", jsonArray(items)).text().c_str());
    return kExitOK;
  }
  if (rows.empty()) {
    if (!o.quiet) std::printf("no stored sessions\n");
    return kExitOK;
  }
  std::printf("%-32s %7s %7s\n", "NAME", "FILES", "TRACKS");
  auto num = [](long long n) { return n < 0 ? std::string("?") : std::to_string(n); };
  for (const Row& r : rows) std::printf("%-32s %7s %7s\n", r.name.c_str(), num(r.files).c_str(), num(r.tracks).c_str());
  return kExitOK;
}

// A user without projects has no folder of them on the station: its
// refusal of the listing means an empty list.
bool noProjects(const std::string& text) {
  return text.rfind("Cannot open the directory ", 0) == 0 || text == "no such project";
}

int cmdProjects(Station& st, const Options& o) {
  const std::string& what = o.operands[0];
  if (what == "list") {
    const std::string reply = st.send("listProjects", {});
    if (!isOK(reply) && !noProjects(finalText(reply))) throw ClientError{kExitJobFailed, "listProjects: " + finalText(reply)};
    struct Row {
      std::string name;
      long long files = -1, tracks = -1, kb = -1, saved = 0;
    };
    std::vector<Row> rows;
    if (isOK(reply))
      for (const std::string& l : st.lines) {
        if (l.rfind("HINT ", 0) != 0) continue;
        // Splits first and decodes afterwards, so a blank that decoding produces stays part of the
        // name.
        const std::vector<std::string> w = vd::wire::splitCommand(l.substr(5));
        if (w.empty()) continue;
        Row r;
        r.name = printable(vd::wire::decodeArgument(w[0], 5, true));
        // Each figure is optional: an answer with fewer words leaves the defaults of Row in place,
        // -1 for unknown and 0 for no date.
        if (w.size() > 1) r.files = numberOr(w[1], -1);
        if (w.size() > 2) r.tracks = numberOr(w[2], -1);
        if (w.size() > 3) r.kb = numberOr(w[3], -1);
        if (w.size() > 4) r.saved = numberOr(w[4], 0);
        rows.push_back(r);
      }
    if (o.json) {
      std::vector<std::string> items;
      for (const Row& r : rows)
        items.push_back(JsonObject().add("name", r.name).add("files", r.files).add("tracks", r.tracks)
                            .add("kilobytes", r.kb).add("saved", dateText(r.saved)).text());
      std::printf("%s\n", JsonObject().raw("projects", jsonArray(items)).text().c_str());
      return kExitOK;
    }
    if (rows.empty()) return kExitOK;
    auto num = [](long long n) { return n < 0 ? std::string("?") : std::to_string(n); };
    std::printf("%-24s %7s %7s %9s  %s\n", "NAME", "FILES", "TRACKS", "KB", "SAVED");
    for (const Row& r : rows)
      std::printf("%-24s %7s %7s %9s  %s\n", r.name.c_str(), num(r.files).c_str(), num(r.tracks).c_str(),
                  num(r.kb).c_str(), dateText(r.saved).c_str());
  } else if (what == "save") {
    // Starts a recording on the station: the add and medium commands after it become the contents
    // of the project, until the noop below.
    st.command("saveProject", {o.operands[1]});
    for (size_t i = 2; i < o.operands.size(); ++i) {
      // The project stores paths, not files, so they are made absolute; a relative one would
      // depend on the folder of this run. realpath allocates the result, which is copied and
      // freed.
      char* abs = ::realpath(o.operands[i].c_str(), nullptr);
      if (!abs) throw ClientError{kExitLocal, o.operands[i] + ": " + std::strerror(errno)};
      std::string path = abs;
      std::free(abs);
      st.command("add", {path});
    }
    if (!o.medium.empty()) st.command("medium", {o.medium});
    st.command("noop", {});  // ends the recording
    if (!o.quiet) std::printf("Saved project %s.\n", o.operands[1].c_str());
  } else {
    st.command("loadProject", {o.operands[1]});
    for (const std::string& l : st.lines)
      if (l.rfind("HINT ", 0) == 0) {
        const std::vector<std::string> w = vd::wire::splitCommand(l.substr(5));
        std::string text = w.empty() ? std::string() : w[0];
        for (size_t i = 1; i < w.size(); ++i) {
          text += ' ';
          text += vd::wire::decodeArgument(w[i], 5, true);
        }
        std::printf("%s\n", printable(text).c_str());
      }
  }
  return kExitOK;
}

int cmdPasswd(Station& st, const Options& o) {
  // Opened just to learn whether there is a terminal. readHidden would also notice, but its
  // message recommends the password file and the environment variable, which are no help for a new
  // password.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) throw ClientError{kExitUsage, "passwd asks for the new password on a terminal, and there is none"};
  ::close(tty);
  const std::string a = readHidden("New password: ");
  const std::string b = readHidden("Again: ");
  if (a != b) throw ClientError{kExitUsage, "the two passwords differ; nothing changed"};
  if (a.empty()) throw ClientError{kExitUsage, "an empty password is not taken"};
  try {
    // A trial run as in greet: the failure is reported in words of its own before anything is
    // sent, and the password does not appear in the message.
    commandLine("changePassword", {a});
  } catch (const WireError&) {
    throw ClientError{kExitUsage, "the new password cannot be sent: it holds a control character or is too long; "
                                  "nothing changed"};
  }
  st.command("changePassword", {a});
  if (!o.quiet && !o.json) std::printf("Password changed.\n");
  return kExitOK;
}

int cmdNewAccount(Station& st, const Options& o) {
  // The greeting already tells when accounts are not made by users, so the request is refused
  // without asking the station. Two operands are needed: the account name and the address for the
  // password.
  if (st.info.has("managedAccounts")) throw ClientError{kExitRefused, "the station's administrator gives the accounts"};
  st.command("newAccount", {o.operands[0], o.operands[1]});
  if (!o.quiet && !o.json)
    std::printf("Account %s made; the password goes to %s.\n", o.operands[0].c_str(), o.operands[1].c_str());
  return kExitOK;
}

}  // namespace

int run(const Options& o) {
  struct sigaction sa;
  // The zeroed flags leave out SA_RESTART, so a signal makes a blocked read return with an error.
  // The password prompt relies on this to be cancelled by Ctrl-C.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // --json implies quiet: messages and status lines would otherwise mix with the object on
  // standard output. Ignoring SIGPIPE, set above, turns a write to a closed connection into an
  // error code instead of the end of the process.
  const bool quiet = o.quiet || o.json;
  Ui ui(::isatty(1) && !o.plain && !quiet, o.verbose, quiet);
  const std::string& c = o.command;
  // Handled before a Station exists, so checking a disc needs no connection and no login.
  if (c == "check") return runCheck(o);
  const bool job = c == "burn" || c == "image" || c == "blank" || c == "copy";
  // --json: the result of a job as one object, also when it failed.
  auto result = [&](int code, const std::string& message) {
    // Job commands alone get this object; the listing commands print their own JSON.
    if (!o.json || !job) return;
    JsonObject j;
    j.add("command", c).add("exit", code);
    if (code == kExitOK) {
      j.add("result", report.result);
      if (report.megabytes >= 0) j.add("megabytes", report.megabytes);
      if (report.seconds >= 0) j.add("seconds", report.seconds);
      if (!report.writers.empty()) j.add("writers", report.writers);
      // A blanking or an image has nothing to verify, so the member is absent there and not false.
      if (c == "burn" || c == "copy") j.add("verified", report.verified);
      if (!report.manifest.empty()) j.add("manifest", report.manifest);
      if (!report.output.empty()) j.add("output", report.output);
      if (report.uploadSeconds >= 0)
        j.add("uploadMB", static_cast<double>(report.uploadBytes) / 1048576.0).add("uploadSeconds", report.uploadSeconds, 6);
    } else {
      j.add("result", code == kExitInterrupted ? "cancelled" : code == kExitLeft ? "left" : "failed");
      j.add("message", message);
    }
    std::printf("%s\n", j.text().c_str());
    std::fflush(stdout);
  };
  try {
    Station st(o, ui);
    st.greet();
    int rc = kExitOK;
    if (c == "burn") rc = cmdBurn(st, ui, o);
    else if (c == "image") rc = cmdImage(st, ui, o);
    else if (c == "blank") rc = cmdBlank(st, ui, o);
    else if (c == "copy") rc = cmdCopy(st, ui, o);
    else if (c == "status") rc = cmdStatus(st, o);
    else if (c == "sessions") rc = cmdSessions(st, o);
    else if (c == "projects") rc = cmdProjects(st, o);
    else if (c == "passwd") rc = cmdPasswd(st, o);
    else if (c == "new-account") rc = cmdNewAccount(st, o);
    // A polite goodbye whose failure is ignored: the work is already done, and a lost connection
    // at this point must not change the exit code.
    if (!st.detached) {
      try {
        st.send("quit", {});
      } catch (const ClientError&) {
      }
    }
    result(rc, "");
    return rc;
  } catch (const ClientError& e) {
    // Comes before the message, so the error does not run into a status line still on the screen.
    // The error goes to standard error, which leaves standard output to the JSON object.
    ui.end();
    // The text may quote the station's reply or a file name, so it goes through printable before
    // it reaches the terminal.
    const std::string message = printable(e.message);
    std::fprintf(stderr, "vidivovad-burn: %s\n", message.c_str());
    result(e.code, message);
    return e.code;
  }
}

}  // namespace vdc
