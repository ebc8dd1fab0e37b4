// A logged-in browser and its jobs. A browser session is a cookie: it
// logged in with the station's own `login` on an in-process protocol
// connection (ProtocolPair) that ended with the login, and it holds no
// connection while it has nothing in the store. A job opens its own
// connection (starting as the account of the login) at its first upload;
// its protocol session of the store lives on it, and the connection ends
// with the job, at logout or when the session ends. The registry maps the
// session cookie to the session, keeps every user's last jobs and ends
// sessions whose browser went away.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/Events.h"
#include "api/Json.h"
#include "api/ProtocolPair.h"
#include "client/Greeting.h"
#include "client/Progress.h"
#include "protocol/Server.h"

namespace vd::api {

// Seconds on the steady clock (the progress model's time base).
double steadyNow();
// `bytes` random bytes as lower-case hexadecimal digits (getrandom).
std::string randomHex(size_t bytes);

class Job {
 public:
  Job(std::string id, std::string kind, std::string owner, long long totalBytes);

  const std::string id, kind, owner;
  const time_t started;

  // Everything below is guarded by mutex.
  std::mutex mutex;
  std::string state = "open";  // open, burning, done, failed, closed, left
  long long files = 0, bytes = 0, totalBytes = -1;
  int tracks = 0;
  Json result;  // the done event, null before it
  vdc::ProgressModel model;
  std::string lastProgress;
  struct Question {
    int id;
    vdc::Question kind;
    std::string arg;
    int writer;
  };
  std::vector<Question> questions;
  int nextQuestion = 1;
  bool cancelSent = false;
  // The connection that holds the job's protocol session of the store;
  // null before the first upload and after the job ended.
  std::shared_ptr<ProtocolPair> pair;
  int subscribers = 0;       // event streams open now
  // detachedAt: when the last event stream went away before the job's end.
  double burnStartedAt = -1, detachedAt = -1;

  EventLog events;  // has its own lock

  // {id, kind, state, started, files, bytes, result}; takes mutex.
  Json summary();
  // Upload progress (bytes of the job so far); takes mutex.
  void uploaded(long long moreBytes);
  // A line of the running burn (the reader's thread); takes mutex.
  void burnLine(const std::string& line, bool lost);
  // Ends the job with a done event unless it has one; the caller holds mutex.
  void finishLocked(bool ok, int code, const std::string& text, const std::string& state);

 private:
  void progressLocked(double now);
};

class BrowserSession {
 public:
  // Failure of open(): the HTTP status and the station's text.
  struct Refused {
    int status;
    std::string text;
    long long retryAfter = 0;  // seconds, for 429
  };
  // Connects a protocol handler with the browser's address as its peer and
  // logs in (an empty user: anonymous, where the station allows it).
  // Throws Refused.
  static std::shared_ptr<BrowserSession> open(const std::string& user,
                                              const std::string& password,
                                              const std::string& peer);

  const std::string id;    // the cookie: 128 random bits
  const int number;        // shown to the administrator (never the cookie)
  const std::string csrf;  // 128 random bits
  const std::string user;  // "" for anonymous use
  // Whose jobs these are: the user, or this session alone for anonymous use.
  const std::string owner;
  const vdc::ServerInfo info;
  std::string peer;  // the browser's address, set by open()

  // Browser sessions one client address and one account may hold at once
  // (<= 0: no quota); open() refuses more with 503.
  static void setQuotas(int perAddress, int perUser);
  // Browser sessions at once: the setting maxBrowserSessions (<= 0: no
  // limit); open() refuses more with 503. They never take a protocol
  // client's place.

  // A new in-process protocol connection of this session, greeted and
  // already logged in as the session's account. Throws Refused.
  std::shared_ptr<ProtocolPair> connect();
  // The room the store gave the session of the job's connection at its
  // last reply, in KB; nullopt before the job's first upload.
  std::optional<long long> storeRoomKBytes();
  // Taken by every request that sends commands: one at a time per session.
  std::mutex requestMutex;
  // The open job of the protocol connection (null when none).
  std::shared_ptr<Job> job();
  void setJob(std::shared_ptr<Job> j);

  // Event streams open at once for one session: a page needs one, a page
  // reloaded may hold a second until the first is seen gone.
  static constexpr int kMaxEventStreams = 2;
  // Takes a place for an event stream; false when kMaxEventStreams are open.
  bool openEventStream();
  void closeEventStream() { eventStreams_.fetch_sub(1); }

  void touch() { lastRequest_.store(steadyNow()); }
  double lastRequest() const { return lastRequest_.load(); }
  // Ends the session: its job's connection closes (the handler sees its
  // client vanish).
  void end();
  bool ended() const;
  // Closes the connection of a job that no longer needs it (done, failed,
  // closed); true when one was closed.
  bool dropIdleConnection();

 private:
  BrowserSession(std::string user, vdc::ServerInfo info, std::shared_ptr<InProcessLink> login);
  // A connection greeted and set up as the command-line client does.
  static std::shared_ptr<ProtocolPair> dial(const std::string& peer, const std::string& user,
                                            const std::shared_ptr<InProcessLink>& login,
                                            vdc::ServerInfo* info);
  // Closes a job's connection and, unless its burn goes on, waits for
  // the handler's end.
  void closeAndWait(ProtocolPair& pair, bool burning);
  std::shared_ptr<InProcessLink> login_;
  std::mutex jobMutex_;
  std::shared_ptr<Job> job_;
  std::atomic<double> lastRequest_{0};
  std::atomic<int> eventStreams_{0};
  std::atomic<bool> ended_{false};
};

class SessionRegistry {
 public:
  static constexpr size_t kJobsKept = 20;

  void add(const std::shared_ptr<BrowserSession>& s);
  std::shared_ptr<BrowserSession> find(const std::string& cookie);
  // The live sessions, by number.
  std::vector<std::shared_ptr<BrowserSession>> all();
  // Ends and forgets the session of `number`; false when none.
  bool removeNumber(int number);
  // Ends and forgets the session.
  void remove(const std::string& cookie);
  // Keeps the job among its owner's last jobs.
  void recordJob(const std::shared_ptr<Job>& job);
  // The owner's jobs, newest first.
  std::vector<std::shared_ptr<Job>> jobsOf(const std::string& owner);
  std::shared_ptr<Job> jobOf(const std::string& owner, const std::string& id);
  // Ends sessions whose browser went away: an event stream gone for
  // `graceSeconds` (also during a burn), no request for `idleSeconds`
  // (<= 0: never) while no burn runs. Closes the connections of jobs that
  // ended.
  void reap(double now, double graceSeconds, double idleSeconds);
  // Live sessions from `peer`; live sessions of the logged-in `user`.
  int countFrom(const std::string& peer);
  int countOf(const std::string& user);
  int count();

 private:
  // Drops the job list of an anonymous session that ended.
  void forgetAnonymous(const BrowserSession& s);
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<BrowserSession>> sessions_;
  std::map<std::string, std::vector<std::shared_ptr<Job>>> jobs_;
};

SessionRegistry& sessions();

}  // namespace vd::api
