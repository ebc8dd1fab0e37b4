/*
 * Runs the browser's logins, its jobs and the registry that holds both. open() dials an in-process
 * connection, checks the account on it and closes it; the link kept from that login lets connect()
 * dial again without the password. Lines of a burn enter Job::burnLine, which feeds the progress
 * model and appends progress, message, question and done events. Job fields, the session's job
 * pointer and the registry maps have separate mutexes. reap() locks a job while it holds the
 * registry's mutex, so code that holds a job's mutex must not call the registry. Closing a
 * connection can wait, so it happens outside these locks.
 */
#include "api/BrowserSession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sys/random.h>

#include "client/Wire.h"
#include "config/Config.h"
#include "protocol/Accounts.h"
#include "protocol/ServerPro.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "web/WebHooks.h"

namespace vd::api {

// The zero point is arbitrary, so only differences mean anything; Job::started uses the wall clock
// instead.
double steadyNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The text is twice as long as `bytes`: 16 bytes give 32 digits. getrandom may deliver fewer bytes
// than asked, so the loop continues at `got` until the buffer is full.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(&raw[got], bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception("no random numbers");
    got += static_cast<size_t>(n);
  }
  std::string out;
  char b[3];
  // The element type must stay unsigned: a negative char would be sign-extended and print more
  // than the two digits that fit into `b`.
  for (unsigned char c : raw) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// ------------------------------------------------------------------ job

Job::Job(std::string i, std::string k, std::string o, long long total)
    : id(std::move(i)), kind(std::move(k)), owner(std::move(o)), started(::time(nullptr)),
      totalBytes(total) {}

// Must not be called with the mutex held, since it locks it itself. `result` stays null until
// finishLocked has run.
Json Job::summary() {
  std::lock_guard<std::mutex> lock(mutex);
  Json::Object o;
  o["id"] = id;
  o["kind"] = kind;
  o["state"] = state;
  o["started"] = static_cast<long long>(started);
  o["files"] = files;
  o["tracks"] = tracks;
  o["bytes"] = bytes;
  o["result"] = result;
  return Json(std::move(o));
}

// The caller holds mutex. The dumped text is compared with the last one sent, so a line that
// changes nothing visible adds no event.
void Job::progressLocked(double now) {
  Json p = progressJson(model, now);
  std::string text = p.dump();
  if (text == lastProgress) return;
  lastProgress = text;
  events.append("progress", p);
}

// `moreBytes` is an increment, while the model gets the sum: calls with 100 and then 50 report
// 150.
void Job::uploaded(long long moreBytes) {
  std::lock_guard<std::mutex> lock(mutex);
  bytes += moreBytes;
  const double now = steadyNow();
  model.uploading(bytes, totalBytes, now);
  progressLocked(now);
}

void Job::finishLocked(bool ok, int code, const std::string& text, const std::string& newState) {
  // The first result wins: a connection lost after the final OK leaves the job "done" and adds no
  // second done event.
  if (!result.isNull()) return;
  Json::Object d;
  d["ok"] = ok;
  d["code"] = code;
  d["text"] = text;
  result = Json(std::move(d));
  state = newState;
  questions.clear();
  events.append("done", result);
}

namespace {
// The blank is part of the test: "OK" and "OK text" end the burn, "OKAY" does not.
bool isFinalLine(const std::string& l) {
  return l == "OK" || l == "ERR" || l.rfind("OK ", 0) == 0 || l.rfind("ERR ", 0) == 0;
}
// A null model counts as not waiting, so a question whose writer has no share is dropped.
bool waiting(const vdc::ProgressModel* m) {
  return m && (m->job().phase == vdc::Phase::WaitMedium || m->job().phase == vdc::Phase::Checking);
}
}  // namespace

// Handles a lost connection first, then a final line, and feeds the rest to the model. The first
// two end the job and return early; finishLocked drops the open questions.
void Job::burnLine(const std::string& line, bool lost) {
  std::lock_guard<std::mutex> lock(mutex);
  const double now = steadyNow();
  if (lost) {
    finishLocked(false, 7, "the connection to the station ended; the station goes on as for a vanished client",
                 "left");
    return;
  }
  if (isFinalLine(line)) {
    const bool ok = line.rfind("OK", 0) == 0;
    // Cuts the word and its blank: "OK ready" gives "ready". The length test keeps a bare "OK"
    // from substr(3), which would throw beyond its two characters.
    const std::string text = line.size() > (ok ? 3u : 4u) ? line.substr(ok ? 3 : 4) : "";
    // The model is finished before progressLocked, so the last progress event shows the end state
    // and comes before the done event.
    if (ok) model.finish(now);
    progressLocked(now);
    // A failure gets code 130 if a cancel was sent before and 1 otherwise; success is 0 even after
    // a cancel.
    finishLocked(ok, ok ? 0 : (cancelSent ? 130 : 1), text, ok ? "done" : "failed");
    return;
  }
  const vdc::Event ev = model.feed(line, now);
  if (ev.kind == vdc::Event::Message) {
    Json::Object m;
    m["text"] = ev.text;
    events.append("message", Json(std::move(m)));
  } else if (ev.kind == vdc::Event::Ask) {
    // The station asks again at every look at the same medium: once.
    bool known = false;
    // Kind and writer together identify a question, so two writers may ask the same thing side by
    // side.
    for (const Question& q : questions) known = known || (q.kind == ev.question && q.writer == ev.writer);
    if (!known) {
      // Ids count up from 1 and are not reused within a job, so a late answer cannot match a newer
      // question.
      Question q{nextQuestion++, ev.question, ev.answerArg, ev.writer};
      questions.push_back(q);
      Json::Object o;
      o["id"] = q.id;
      o["kind"] = questionKind(q.kind);
      o["text"] = ev.text;
      o["answers"] = Json::Array{Json("yes"), Json("no")};
      o["writer"] = q.writer;
      events.append("question", Json(std::move(o)));
    }
  }
  // A question is over once its writer no longer waits for the medium.
  for (size_t i = 0; i < questions.size();) {
    const int w = questions[i].writer;
    // A negative writer stands for the job as a whole and is checked against the main model,
    // others against their own share.
    const vdc::ProgressModel* m = w < 0 ? &model : model.share(w);
    // After an erase the next question moves to index i, so i advances only when nothing was
    // erased.
    if (!waiting(m)) questions.erase(questions.begin() + static_cast<long>(i));
    else ++i;
  }
  progressLocked(now);
}

// ------------------------------------------------------------------ session

namespace {
// Numbers start at 1 and stay unique while the process runs, also with several logins at once.
int nextNumber() {
  static std::atomic<int> counter{0};
  return ++counter;
}
}  // namespace

// Members are initialised in the order of their declaration, so `id` and `user` must stay declared
// before `owner`, which is built from them. The id in an anonymous owner keeps the job lists of
// anonymous sessions apart.
BrowserSession::BrowserSession(std::string u, vdc::ServerInfo i, std::shared_ptr<InProcessLink> l)
    : id(randomHex(16)), number(nextNumber()), csrf(randomHex(16)), user(std::move(u)),
      owner(user.empty() ? "anonymous " + id : user), info(std::move(i)), login_(std::move(l)) {
  // lastRequest_ starts at 0; without this, reap() could take a new session for one long idle.
  touch();
}

namespace {
std::atomic<int> browserSessionsPerAddress{4};
std::atomic<int> browserSessionsPerUser{3};

// A protocol handler of the daemon's own kind on the far end of a pair.
ProtocolHandoff inProcessHandler(const std::shared_ptr<InProcessLink>& login) {
  // The lambda holds its own reference to the link, so the link outlives the session if the
  // handler runs longer.
  return [login](int fd, const std::string& peer, const std::string&) {
    Connection c;
    c.fd = fd;
    c.peerName = peer;
    c.ownsFd = false;
    c.inProcess = login;
    ServerPro handler(c, config);
    handler.run();
  };
}
}  // namespace

// open() reads both values once at its start, so a login under way keeps the old quotas.
void BrowserSession::setQuotas(int perAddress, int perUser) {
  browserSessionsPerAddress.store(perAddress);
  browserSessionsPerUser.store(perUser);
}

// Returns a connection ready for commands or throws Refused: 503 when the station fails or
// declines, 400 when a command line cannot be formed. `info` may be null when the greeting's
// content is not needed.
std::shared_ptr<ProtocolPair> BrowserSession::dial(const std::string& peer, const std::string& user,
                                                   const std::shared_ptr<InProcessLink>& login,
                                                   vdc::ServerInfo* info) {
  std::shared_ptr<ProtocolPair> pair;
  try {
    pair = std::make_shared<ProtocolPair>(inProcessHandler(login), peer);
  } catch (const Exception& e) {
    throw Refused{503, e.message()};
  }
  ProtocolPair::Reply g = pair->greeting();
  if (!g.ok) throw Refused{503, g.text};
  if (info) *info = vdc::parseGreeting(g.lines);
  // These go out in this order, and the first refusal ends the dial. No password is sent here;
  // open() sends `login` afterwards.
  for (const auto& [word, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"setProtocol", {"5"}},
           {"system", {"Browser", "web"}},
           {"user", {"noID", user.empty() ? std::string("browser") : user}}}) {
    std::string line;
    try {
      line = vdc::commandLine(word, args, word);
    } catch (const vdc::WireError& e) {
      throw Refused{400, e.what()};
    }
    ProtocolPair::Reply r = pair->call(line);
    if (!r.ok) throw Refused{503, word + ": " + r.text};
  }
  return pair;
}

// The check matters because a request may still hold the session after it was ended and removed.
std::shared_ptr<ProtocolPair> BrowserSession::connect() {
  if (ended()) throw Refused{401, "not logged in"};
  return dial(peer, user, login_, nullptr);
}

std::optional<long long> BrowserSession::storeRoomKBytes() {
  std::lock_guard<std::mutex> lock(login_->mutex);
  // nullopt means that there is no store session, which differs from a room of 0 KB.
  if (!login_->hasSession) return std::nullopt;
  return login_->roomKBytes;
}

// Checks the total and the address quota before dialling, then the account, then the user's quota.
// The returned session is not yet registered: the caller must add it to the registry, and only
// then do the counts include it.
std::shared_ptr<BrowserSession> BrowserSession::open(const std::string& user,
                                                     const std::string& password,
                                                     const std::string& peer) {
  const int perAddress = browserSessionsPerAddress.load(), perUser = browserSessionsPerUser.load();
  // Stays 0, meaning no limit, when the setting cannot be read.
  int limit = 0;
  try {
    limit = config.getActiveInt("maxBrowserSessions");
  } catch (const Exception& e) {
    VD_LOG(1, e.message());
  }
  if (limit > 0 && sessions().count() >= limit)
    throw Refused{503, std::to_string(limit) + " browser sessions (the maximum) are open"};
  // The new session is not counted yet, hence >=: with a quota of 4 the fifth is refused.
  if (perAddress > 0 && sessions().countFrom(peer) >= perAddress)
    throw Refused{503, std::to_string(perAddress) + " browser sessions (the maximum) are open for " + peer};
  auto login = std::make_shared<InProcessLink>();
  vdc::ServerInfo info;
  // The login's own connection ends with this function: a session that
  // stores nothing holds no connection.
  std::shared_ptr<ProtocolPair> pair = dial(peer, user, login, &info);
  if (user.empty()) {
    // No login is sent for an empty user; the station's greeting alone decides.
    if (!info.has("anonymousUse")) throw Refused{401, "Anonymous use is not permitted."};
  } else {
    std::string line;
    try {
      line = vdc::commandLine("login", {user, password}, "login");
    } catch (const vdc::WireError& e) {
      throw Refused{400, e.what()};
    }
    ProtocolPair::Reply r = pair->call(line);
    // Too many attempts at once is no wrong login: the browser may come
    // back after the time the station names.
    if (!r.ok && !r.lost)
      if (std::optional<long long> wait = LoginThrottle::busySeconds(r.text))
        throw Refused{429, r.text, *wait};
    // A lost connection says nothing about the password, so it is 503 and not 401.
    if (!r.ok) throw Refused{r.lost ? 503 : 401, r.text};
    // Counted only after the password: nobody fills another's quota, and a
    // wrong password learns nothing of it.
    if (perUser > 0 && sessions().countOf(user) >= perUser)
      throw Refused{503, std::to_string(perUser) + " browser sessions (the maximum) are open for " + user};
  }
  pair->close();
  // The constructor is private, which rules out make_shared.
  auto session = std::shared_ptr<BrowserSession>(new BrowserSession(user, std::move(info), std::move(login)));
  session->peer = peer;
  return session;
}

// jobMutex_ guards only the pointer; the job's fields need the job's own mutex. The returned
// reference keeps the job alive if setJob replaces it.
std::shared_ptr<Job> BrowserSession::job() {
  std::lock_guard<std::mutex> lock(jobMutex_);
  return job_;
}

void BrowserSession::setJob(std::shared_ptr<Job> j) {
  std::lock_guard<std::mutex> lock(jobMutex_);
  job_ = std::move(j);
}

// A failed exchange reloads `open`, so the limit is tested again before the next try and two
// threads cannot both take the last place. Each true needs one closeEventStream().
bool BrowserSession::openEventStream() {
  int open = eventStreams_.load();
  do {
    if (open >= kMaxEventStreams) return false;
  } while (!eventStreams_.compare_exchange_weak(open, open + 1));
  return true;
}

// ended_ is set first so that connect() refuses from then on. The pair is taken out under the
// job's mutex but closed after its release, because closing may wait. A second call finds no pair
// and closes nothing.
void BrowserSession::end() {
  ended_.store(true);
  if (std::shared_ptr<Job> j = job()) {
    std::shared_ptr<ProtocolPair> pair;
    bool burning = false;
    {
      std::lock_guard<std::mutex> lock(j->mutex);
      // Only an open job becomes closed; done and failed keep their outcome, and a burning job
      // stays burning here.
      if (j->state == "open") j->state = "closed";
      burning = j->state == "burning";
      pair = j->pair;
      j->pair = nullptr;
    }
    if (pair) closeAndWait(*pair, burning);
  }
}

void BrowserSession::closeAndWait(ProtocolPair& pair, bool burning) {
  pair.close();
  // A burn goes on as for a vanished client; otherwise the handler ends at
  // once, and its store session with it: what comes next finds the slot free.
  if (!burning && !pair.waitLost(5000)) VD_LOG(2, "browser session of " + owner + ": the station is slow to close");
}

bool BrowserSession::ended() const { return ended_.load(); }

// reap() calls this for the sessions it keeps. An open job counts as ended once its connection is
// lost; otherwise open and burning jobs keep theirs.
bool BrowserSession::dropIdleConnection() {
  std::shared_ptr<Job> j = job();
  if (!j) return false;
  std::shared_ptr<ProtocolPair> pair;
  {
    std::lock_guard<std::mutex> lock(j->mutex);
    if (!j->pair) return false;
    // A connection the station ended takes the job with it.
    if (j->state == "open" && j->pair->lost()) j->state = "closed";
    if (j->state == "open" || j->state == "burning") return false;
    pair = j->pair;
    // Whoever clears the pointer under the lock is the one that closes, so end() running at the
    // same time does not close it again.
    j->pair = nullptr;
  }
  closeAndWait(*pair, false);
  return true;
}

// ------------------------------------------------------------------ registry

void SessionRegistry::add(const std::shared_ptr<BrowserSession>& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[s->id] = s;
}

// Sessions that ended but are still in the map do not count against the quota; count() and
// countOf() follow the same rule.
int SessionRegistry::countFrom(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& [id, s] : sessions_)
    if (!s->ended() && s->peer == peer) ++n;
  return n;
}

int SessionRegistry::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& [id, s] : sessions_)
    if (!s->ended()) ++n;
  return n;
}

int SessionRegistry::countOf(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& [id, s] : sessions_)
    if (!s->ended() && s->user == user) ++n;
  return n;
}

std::shared_ptr<BrowserSession> SessionRegistry::find(const std::string& cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(cookie);
  // An ended session is treated like an unknown cookie, even before it leaves the map.
  if (it == sessions_.end() || it->second->ended()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<BrowserSession>> SessionRegistry::all() {
  std::vector<std::shared_ptr<BrowserSession>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, s] : sessions_)
      if (!s->ended()) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->number < b->number; });
  return out;
}

bool SessionRegistry::removeNumber(int number) {
  // Works on the copy from all(), because remove() takes mutex_ itself and would deadlock if it
  // were held here.
  for (const std::shared_ptr<BrowserSession>& s : all())
    if (s->number == number) {
      remove(s->id);
      return true;
    }
  return false;
}

void SessionRegistry::remove(const std::string& cookie) {
  std::shared_ptr<BrowserSession> s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(cookie);
    if (it == sessions_.end()) return;
    s = it->second;
    // Erased first, so no new request finds the session while end() waits for the handler without
    // the lock.
    sessions_.erase(it);
  }
  forgetAnonymous(*s);
  s->end();
}

// Must be called without mutex_. A named user's jobs stay, so the next login still finds them.
void SessionRegistry::forgetAnonymous(const BrowserSession& s) {
  // Nobody else can ever ask for the jobs of an anonymous session.
  if (!s.user.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.erase(s.owner);
}

void SessionRegistry::recordJob(const std::shared_ptr<Job>& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Job>>& list = jobs_[job->owner];
  list.insert(list.begin(), job);
  // The newest job is at the front, so the 21st pushes out the oldest; a job still referenced
  // elsewhere lives on.
  if (list.size() > kJobsKept) list.resize(kJobsKept);
}

std::vector<std::shared_ptr<Job>> SessionRegistry::jobsOf(const std::string& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // find() rather than [] keeps a mere query from creating an empty list.
  auto it = jobs_.find(owner);
  return it == jobs_.end() ? std::vector<std::shared_ptr<Job>>() : it->second;
}

// Searches only the owner's own list, so the id of another owner's job gives null.
std::shared_ptr<Job> SessionRegistry::jobOf(const std::string& owner, const std::string& id) {
  for (const std::shared_ptr<Job>& j : jobsOf(owner))
    if (j->id == id) return j;
  return nullptr;
}

// Decides under mutex_ which sessions end, and closes connections only after releasing it, so a
// slow handler does not hold up other requests.
void SessionRegistry::reap(double now, double graceSeconds, double idleSeconds) {
  std::vector<std::shared_ptr<BrowserSession>> gone, idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      BrowserSession& s = *it->second;
      bool end = s.ended();
      std::shared_ptr<Job> j = s.job();
      bool burning = false, watched = false;
      double since = -1, detached = -1;
      if (j) {
        std::lock_guard<std::mutex> jl(j->mutex);
        burning = j->state == "burning";
        watched = j->subscribers > 0;
        // The grace period runs from the later of the two times. With a burn started at 100, a
        // page gone at 130 and 30 seconds of grace, the session ends after 160; a page gone at 90
        // counts from 100.
        since = std::max(j->burnStartedAt, j->detachedAt);
        // Stays -1 for a job that no stream has left, so only the idle rule applies to it outside
        // a burn. A recent request also holds off the page-away rule.
        detached = j->detachedAt;
      }
      if (burning && !watched && since >= 0 && now - since > graceSeconds) {
        VD_LOG(2, "browser session of " + s.owner + ": the page went away during the burn");
        end = true;
      }
      // A page that watched its job and went away leaves nothing behind.
      if (!burning && !watched && detached >= 0 && now - detached > graceSeconds &&
          now - s.lastRequest() > graceSeconds) {
        VD_LOG(2, "browser session of " + s.owner + ": the page went away");
        end = true;
      }
      // Without a job both flags are false, so this is the only time limit for a session that has
      // stored nothing.
      if (!burning && !watched && idleSeconds > 0 && now - s.lastRequest() > idleSeconds) {
        VD_LOG(2, "browser session of " + s.owner + ": idle time-out");
        end = true;
      }
      if (end) {
        gone.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        idle.push_back(it->second);
        ++it;
      }
    }
  }
  for (const auto& s : idle) s->dropIdleConnection();
  for (const auto& s : gone) {
    // Runs before end() and takes mutex_ again, which is free by now.
    forgetAnonymous(*s);
    s->end();
  }
}

SessionRegistry& sessions() {
  // Created at first use and not destroyed, so threads still running at exit can go on using it.
  static SessionRegistry* r = new SessionRegistry();
  return *r;
}

}  // namespace vd::api
