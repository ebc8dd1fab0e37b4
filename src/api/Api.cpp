/*
 * Serves the browser's JSON interface by turning HTTP requests into commands on a protocol
 * connection to the station. handleRequest builds a Context, dispatch checks method, origin,
 * session and token, and one handler then does the work; a failure is thrown as ApiError and
 * becomes a JSON answer in one place. Uploads open the job's connection and stream the body over
 * it in pieces, burn starts the burn asynchronously, and events reports its progress from the
 * job's event list. A job's fields are shared between request threads and the burn callback, so
 * they are used under the job's mutex, while the session's requestMutex keeps command requests one
 * at a time. installBrowserApi hooks all this into the web server and starts the thread that reaps
 * old sessions.
 */
#include "api/Api.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "api/BrowserSession.h"
#include "api/ClientAddress.h"
#include "api/PostChecks.h"
#include "api/Json.h"
#include "api/Routes.h"
#include "client/DiscOptions.h"
#include "client/Greeting.h"
#include "client/Wire.h"
#include "config/Config.h"
#include "protocol/Server.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "store/Store.h"
#include "web/HTTPResponse.h"
#include "web/Product.h"
#include "web/WebHooks.h"

namespace vd::api {

namespace {

constexpr const char* kCookieName = "vdsid";
// Limits what readJsonBody gathers in memory, 1048576 bytes. Uploads do not go through it and are
// limited by the store's room instead.
constexpr size_t kMaxJsonBody = 1 << 20;
// Pieces of an upload: as the command-line client sends them.
constexpr size_t kFilePiece = 1 << 20;
constexpr size_t kTrackPiece = 16 << 20;

// Thrown by handlers and helpers and caught in handleRequest, which answers with the status and
// the text as the "error" field. It is not an Exception, so the handlers that catch Exception let
// it pass.
struct ApiError {
  int status;
  std::string text;
  // Goes into the head as it stands, so each line in it has to bring its own CR LF, as the
  // Retry-After line of login() does.
  std::string extra = "";  // header lines of the answer
};

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

// A negative length leaves Content-Length out. The event stream uses that, since its length is
// unknown when the head goes out, and the closing of the connection then marks the end of the
// body.
std::string headText(int status, const std::string& type, long long length,
                     const std::string& extra) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n" +
                  "Server: " + kProductName + "/" + kProductVersion + "\r\n" +
                  "Content-Type: " + type + "\r\n" + "Cache-Control: no-store\r\n" +
                  safetyHeaderLines() + "Connection: close\r\n" + extra;
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  return h + "\r\n";
}

void logLine(const HTTPRequest& rq, int status) {
  VD_LOG(1, rq.peerName + " \"" + rq.method + " " + rq.uri + "\" " + std::to_string(status));
}

void sendJson(ByteSink& out, const HTTPRequest& rq, int status, const Json& body,
              const std::string& extra = "") {
  const std::string text = body.dump() + "\n";
  // Head and body go out in one write, and the log line follows it, so an answer whose write
  // throws is not logged as sent.
  out.write(headText(status, "application/json; charset=utf-8", static_cast<long long>(text.size()), extra) +
            text);
  logLine(rq, status);
}

Json object(std::initializer_list<std::pair<const std::string, Json>> items) {
  return Json(Json::Object(items));
}

// A station's refusal as an API error: the texts of the store's limits
// are 413, the rest a conflict with the job's state.
ApiError refusal(const std::string& what, const std::string& text) {
  // The station's texts are matched letter for letter, odd spelling included. "file to big" for
  // putFileStart gives 413 with "putFileStart: file to big"; a text worded otherwise falls through
  // to 409.
  const bool size = text == "session to big" || text == "out of disk space" || text == "file to big";
  return ApiError{size ? 413 : 409, what.empty() ? text : what + ": " + text};
}

// Builds a command line and reports words the protocol cannot carry as the client's mistake, 400,
// instead of letting WireError escape past handleRequest, which has no handler for it.
std::string line(const std::string& word, const std::vector<std::string>& args) {
  try {
    return vdc::commandLine(word, args, word);
  } catch (const vdc::WireError& e) {
    throw ApiError{400, e.what()};
  }
}

// ------------------------------------------------------------------ context

struct Context {
  HTTPRequest& rq;
  ByteSource& in;
  ByteSink& out;
  // The socket beneath `in` and `out`, used directly for large bodies and for noticing a closed
  // browser. A negative value means there is none: BodyReader then has just the buffered bytes,
  // and peerGone() reports the browser as present.
  int fd;
  Route route;
  // Null until dispatch() has matched the cookie, and still null in login(), which runs before
  // that.
  std::shared_ptr<BrowserSession> session;
  // The protocol connection the request's commands go to.
  std::shared_ptr<ProtocolPair> pair;
  // Filled by readJsonBody(), which has to run before the field readers below are used.
  Json body;

  Context(HTTPRequest& r, ByteSource& i, ByteSink& o, int f) : rq(r), in(i), out(o), fd(f) {}

  void readJsonBody() {
    if (rq.contentLength < 0) throw ApiError{400, "bad Content-Length"};
    // The size is checked before the reserve, so a huge Content-Length costs no memory.
    if (static_cast<size_t>(rq.contentLength) > kMaxJsonBody)
      throw ApiError{413, "the body is larger than 1 MiB"};
    std::string text;
    text.reserve(static_cast<size_t>(rq.contentLength));
    // Reads exactly Content-Length bytes through the request's own source, which hands out what it
    // had read ahead. Reading further would wait for bytes the client never announced.
    for (int i = 0; i < rq.contentLength; ++i) {
      const int c = in.read();
      if (c < 0) throw ApiError{400, "the body ended before its Content-Length"};
      text += static_cast<char>(c);
    }
    std::string why;
    std::optional<Json> j = parseJson(text, &why);
    if (!j) throw ApiError{400, "bad JSON: " + why};
    if (!j->isObject()) throw ApiError{400, "bad JSON: an object is expected"};
    body = std::move(*j);
  }

  // Field readers: absent (null) gives the default, a wrong type is 400.
  std::string text(const char* name, const std::string& def = "", bool required = false) const {
    const Json& v = body[name];
    if (v.isNull()) {
      if (required) throw ApiError{400, std::string("missing field: ") + name};
      return def;
    }
    if (!v.isString()) throw ApiError{400, std::string("field ") + name + " must be a string"};
    return v.string();
  }
  bool flag(const char* name, bool def) const {
    const Json& v = body[name];
    if (v.isNull()) return def;
    if (!v.isBool()) throw ApiError{400, std::string("field ") + name + " must be true or false"};
    return v.boolean();
  }
  // Keeps three cases apart: true, false and not mentioned. burn() passes the last on as an empty
  // optional, so the disc options can tell a missing choice from a "false".
  std::optional<bool> optionalFlag(const char* name) const {
    if (body[name].isNull()) return std::nullopt;
    return flag(name, false);
  }
  // The default is returned without a range check, so it may lie outside min and max. A fraction
  // is refused because truncation changes it: 2.5 becomes 2, which differs.
  long long integer(const char* name, long long def, long long min, long long max,
                    bool required = false) const {
    const Json& v = body[name];
    if (v.isNull()) {
      if (required) throw ApiError{400, std::string("missing field: ") + name};
      return def;
    }
    if (!v.isNumber() || v.number() != static_cast<double>(static_cast<long long>(v.number())) ||
        v.number() < static_cast<double>(min) || v.number() > static_cast<double>(max))
      throw ApiError{400, std::string("field ") + name + " must be a whole number from " +
                              std::to_string(min) + " to " + std::to_string(max)};
    return static_cast<long long>(v.number());
  }

  // An absent parameter and an empty one both read as "", so callers treat "?mode=" like no mode
  // at all.
  std::string query(const char* name) const {
    auto it = route.query.find(name);
    return it == route.query.end() ? std::string() : it->second;
  }

  // Needs `pair`, which jobConnection() or connectForRequest() supplies; a handler must get its
  // connection before its first command.
  ProtocolPair::Reply call(const std::string& word, const std::vector<std::string>& args) {
    return pair->call(line(word, args));
  }
  // For commands that must succeed. When the connection was lost the text is passed on without the
  // command word, since the station did not refuse that command.
  void must(const std::string& word, const std::vector<std::string>& args) {
    ProtocolPair::Reply r = call(word, args);
    if (!r.ok) throw refusal(r.lost ? "" : word, r.text);
  }
};

// The session's current job of this ID; another session's or another
// user's job is not found.
std::shared_ptr<Job> ownJob(Context& c, bool mustBeCurrent) {
  std::shared_ptr<Job> j = sessions().jobOf(c.session->owner, c.route.jobId);
  if (!j) throw ApiError{404, "no such job"};
  // Uploads, burn, answer and cancel need the session's current job. The summary and the event
  // stream pass false and so can still read a job that a newer one has replaced.
  if (mustBeCurrent && c.session->job() != j) throw ApiError{409, "this job is no longer open"};
  return j;
}

// The job's connection: opened, with the job's protocol session of the
// store, at the job's first upload. Requests of a session come one at a
// time (requestMutex), so two cannot open one each.
std::shared_ptr<ProtocolPair> jobConnection(Context& c, const std::shared_ptr<Job>& j) {
  {
    // The lock covers the look at the existing connection and is released before connecting.
    // Connecting and newSession wait for the station, and event streams and summaries of this job
    // should not wait with them.
    std::lock_guard<std::mutex> lock(j->mutex);
    if (j->pair) {
      if (!j->pair->lost()) return j->pair;
      // A connection lost between uploads closes an open job for good: what was uploaded belonged
      // to that connection's session of the store, so a fresh connection could not carry on with
      // it.
      if (j->state == "open") j->state = "closed";
      throw ApiError{409, "the station closed the connection"};
    }
  }
  std::shared_ptr<ProtocolPair> p;
  try {
    p = c.session->connect();
  } catch (const BrowserSession::Refused& r) {
    throw ApiError{r.status, r.text};
  }
  ProtocolPair::Reply r = p->call(line("newSession", {}));
  if (!r.ok) throw refusal(r.lost ? "" : "newSession", r.text);
  std::lock_guard<std::mutex> lock(j->mutex);
  // The state is checked again because the mutex was free while connecting. If the job is no
  // longer open, the new connection is not stored in it and `p` gives it up.
  if (j->state != "open") throw ApiError{409, "the job is " + j->state};
  j->pair = p;
  return p;
}

// The connection of a job whose burn runs.
std::shared_ptr<ProtocolPair> burnConnection(const std::shared_ptr<Job>& j) {
  // Unlike jobConnection() this opens nothing: an answer or a cancel makes sense only on the
  // connection the burn was started on. It takes the job's mutex, so callers must have released
  // theirs.
  std::lock_guard<std::mutex> lock(j->mutex);
  if (!j->pair || j->pair->lost()) throw ApiError{409, "the station closed the connection"};
  return j->pair;
}

// A connection for one request that stores nothing (the projects).
void connectForRequest(Context& c) {
  try {
    c.pair = c.session->connect();
  } catch (const BrowserSession::Refused& r) {
    throw ApiError{r.status, r.text};
  }
}

// ------------------------------------------------------------------ PUT bodies

// The body of a PUT: Content-Length bytes, what the request reader had
// read ahead first, then straight from the socket.
class BodyReader {
 public:
  // Takes the read-ahead bytes out of `in`, so from here on the body must be read through this
  // object alone. Reading `in` as well would mix up the order of the bytes.
  BodyReader(ByteSource& in, int fd, long long length)
      : pending_(in.takeBuffered()), fd_(fd), left_(length) {}
  long long left() const { return left_; }
  // Fills up to n bytes; fewer only at the end of the body. False when the
  // connection ends (or times out) before.
  bool fill(char* buf, size_t n, size_t* got) {
    *got = 0;
    // Buffered bytes come first, then the socket. With 300 bytes pending and n = 1000, the first
    // round copies 300 and the next asks recv for 700. The loop is needed even with MSG_WAITALL,
    // as a signal can make recv return early.
    while (*got < n) {
      if (pos_ < pending_.size()) {
        const size_t k = std::min(n - *got, pending_.size() - pos_);
        std::copy(pending_.data() + pos_, pending_.data() + pos_ + k, buf + *got);
        pos_ += k;
        *got += k;
        continue;
      }
      if (fd_ < 0) return false;
      const ssize_t k = ::recv(fd_, buf + *got, n - *got, MSG_WAITALL);
      if (k < 0 && errno == EINTR) continue;
      // Zero is an orderly close and a negative value an error or a timeout; either way the body
      // is short.
      if (k <= 0) return false;
      *got += static_cast<size_t>(k);
    }
    // Counted only when the whole fill succeeded. The caller must not ask for more than left(), or
    // the read would run past the body; streamBody() limits each request to it.
    left_ -= static_cast<long long>(*got);
    return true;
  }

 private:
  std::string pending_;
  size_t pos_ = 0;
  int fd_;
  long long left_;
};

long long putLength(const HTTPRequest& rq) {
  // Without a length known beforehand neither the room check nor the piece sizes could be worked
  // out, so a chunked body is refused before anything else is looked at.
  if (rq.header("Transfer-Encoding")) throw ApiError{411, "a Content-Length is required (no chunked bodies)"};
  const std::string* v = rq.header("Content-Length");
  if (!v) throw ApiError{411, "a Content-Length is required"};
  long long n = 0;
  // Digits only, so a sign or a blank is refused, and at most 15 of them: the largest value,
  // 999999999999999, fits a long long and atoll cannot overflow.
  if (v->empty() || v->size() > 15 || v->find_first_not_of("0123456789") != std::string::npos)
    throw ApiError{400, "bad Content-Length"};
  n = std::atoll(v->c_str());
  return n;
}

// Refuses a body that cannot fit into the room the store gives the job's
// session before any of it is sent (the store would refuse it part-way).
// The pieces are whole kilobytes but the last, so the body takes what one
// upload of its length takes.
void checkRoom(Context& c, long long length) {
  static_assert(kFilePiece % 1024 == 0 && kTrackPiece % 1024 == 0, "pieces of whole kilobytes");
  // An empty optional means the room is not known. The upload then goes ahead, and a refusal by
  // the store shows up in streamBody().
  const std::optional<long long> room = c.session->storeRoomKBytes();
  if (room && kilobytesOf(length) > *room) throw ApiError{413, "session to big"};
}

// Streams the body to the station in pieces: `first` is the command line
// of the first piece, `next` that of the others (both given the piece's
// size). Returns the bytes sent; throws ApiError for a short body or a
// refusal (after calling `abort`).
long long streamBody(Context& c, const std::shared_ptr<Job>& job, size_t pieceSize,
                     const std::function<std::string(size_t, bool)>& pieceLine,
                     const std::function<void()>& abort) {
  BodyReader body(c.in, c.fd, putLength(c.rq));
  // A client that waits for leave to send (curl's large uploads) gets it
  // once the request has passed every check.
  const std::string* expect = c.rq.header("Expect");
  // The interim answer is written before the first read, because such a client holds its body back
  // until it comes. The final answer follows later on the same connection.
  if (expect && strcasecmp(expect->c_str(), "100-continue") == 0)
    c.out.write("HTTP/1.1 100 Continue\r\n\r\n");
  // The buffer is no larger than the body: 10 bytes for a 10-byte file, a full piece for a long
  // one, and 1 for an empty body so that it is never empty itself.
  std::vector<char> buf(static_cast<size_t>(std::min<long long>(static_cast<long long>(pieceSize),
                                                                std::max<long long>(body.left(), 1))));
  long long sent = 0;
  bool first = true;
  // `first` makes an empty body send one piece of size 0, so that the station still gets its
  // command; the want == 0 test then ends the loop. A file of 2.5 MiB in pieces of 1 MiB goes out
  // as 1048576, 1048576 and 524288 bytes.
  while (body.left() > 0 || first) {
    const size_t want = static_cast<size_t>(std::min<long long>(body.left(), static_cast<long long>(buf.size())));
    size_t got = 0;
    if (!body.fill(buf.data(), want, &got)) {
      // The caller's clean-up runs before the throw, while the handler's job and connection are
      // still at hand.
      abort();
      throw ApiError{400, "the body ended before its Content-Length"};
    }
    if (got == 0 && !first) break;
    ProtocolPair::Reply r = c.pair->callWithData(pieceLine(got, first), buf.data(), got);
    if (!r.ok) {
      abort();
      throw refusal("", r.text);
    }
    first = false;
    sent += static_cast<long long>(got);
    // Counted after the station took the piece, so refused bytes do not show in the job's progress
    // or in the size burn() reads from it.
    job->uploaded(static_cast<long long>(got));
    if (want == 0) break;
  }
  return sent;
}

// State and kind are read together under the job's mutex, which is released on return. What keeps
// another upload or burn of this session from slipping in afterwards is the requestMutex held by
// dispatch().
void requireOpen(const std::shared_ptr<Job>& j, const char* kind) {
  std::lock_guard<std::mutex> lock(j->mutex);
  if (j->state != "open") throw ApiError{409, "the job is " + j->state};
  if (j->kind != kind) throw ApiError{409, "this is a job of kind " + j->kind};
}

// The one name rule of the store, and what the protocol cannot carry.
std::string discPath(const std::string& raw) {
  if (raw.empty()) throw ApiError{400, "no file name"};
  if (raw[0] == '/') throw ApiError{400, "file name must be relative: " + raw};
  // The bytes are compared as unsigned, so those of UTF-8 letters, 128 and up, pass. As signed
  // characters they would be negative and count as below 32.
  for (unsigned char ch : raw)
    if (ch < 32 || ch == 127) throw ApiError{400, "file name contains a control character"};
  if (const char* refusal = discPathRefusal(raw)) throw ApiError{400, refusal};
  return raw;
}

void putFile(Context& c) {
  std::shared_ptr<Job> j = ownJob(c, true);
  requireOpen(j, "data");
  // One trailing '/' asks for a folder; the name before it obeys the rule.
  std::string path = c.route.path;
  // "photos/" becomes a mkdir of "photos". Just one slash is taken off, so "photos//" reaches
  // discPath() as "photos/" and is judged there.
  const bool folder = !path.empty() && path.back() == '/';
  if (folder) path.pop_back();
  path = discPath(path);
  const std::string mode = c.query("mode").empty() ? "644" : c.query("mode");
  const std::string mtime = c.query("mtime").empty() ? std::to_string(::time(nullptr)) : c.query("mtime");
  if (mode.find_first_not_of("01234567") != std::string::npos || mode.size() > 6)
    throw ApiError{400, "mode must be octal digits"};
  if (mtime.find_first_not_of("0123456789") != std::string::npos || mtime.size() > 12)
    throw ApiError{400, "mtime must be seconds"};
  if (folder) {
    if (putLength(c.rq) != 0) throw ApiError{400, "a folder has no content"};
    c.pair = jobConnection(c, j);
    // Only a five-digit mode starting with 4, such as 40700, is used as given. Another one,
    // including the default 644, becomes 40755, since a plain file mode would not describe a
    // folder.
    c.must("mkdir", {path, mode[0] == '4' && mode.size() == 5 ? mode : "40755", mtime});
    sendJson(c.out, c.rq, 201, object({{"path", path + "/"}, {"bytes", 0}}));
    return;
  }
  c.pair = jobConnection(c, j);
  // Comes after the connection, whose newSession creates the session the room belongs to, and
  // before putFileStart, so a body that is too large leaves no begun file behind.
  checkRoom(c, putLength(c.rq));
  c.must("putFileStart", {path});
  auto abort = [&] {
    // The begun file is ended first and then removed. Both go through call() and not must(), so a
    // failure here does not hide the error that led to the abort.
    c.call("putFileEnd", {mode, mtime});
    c.call("remove", {path});
  };
  const long long sent = streamBody(
      c, j, kFilePiece, [](size_t n, bool) { return "putFileContinue " + std::to_string(n) + "\n"; },
      abort);
  c.must("putFileEnd", {mode, mtime});
  {
    std::lock_guard<std::mutex> lock(j->mutex);
    // Raised only once the file is complete. Folders returned earlier and are not counted, so a
    // job holding nothing but folders is still empty to burn().
    ++j->files;
  }
  sendJson(c.out, c.rq, 201, object({{"path", path}, {"bytes", sent}}));
}

void putTrack(Context& c, bool image) {
  std::shared_ptr<Job> j = ownJob(c, true);
  requireOpen(j, image ? "image" : "audio");
  std::string type = image ? "iso" : c.query("type");
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!image && type != "wav" && type != "mp3" && type != "ogg")
    throw ApiError{400, "type must be wav, mp3 or ogg"};
  int number = 1;
  {
    std::lock_guard<std::mutex> lock(j->mutex);
    // An image counts as the job's one track, so a second upload finds tracks at 1 and is refused.
    if (image && j->tracks > 0) throw ApiError{409, "the image is already there"};
    if (!image) {
      const std::string& n = c.route.path;
      if (n.find_first_not_of("0123456789") != std::string::npos || n.size() > 3)
        throw ApiError{400, "the track number must be a number"};
      number = std::atoi(n.c_str());
      // Tracks must arrive in order, without gaps or repeats: with two tracks present only number
      // 3 is accepted. An empty number reads as 0 and therefore fails here too.
      if (number != j->tracks + 1)
        throw ApiError{409, "track " + std::to_string(j->tracks + 1) + " comes next"};
    }
  }
  // Called just for its checks: a missing or bad length is refused before a connection is opened.
  putLength(c.rq);
  c.pair = jobConnection(c, j);
  // Decoded MP3 and Ogg grow: the store checks those as they come.
  if (type == "wav" || type == "iso") checkRoom(c, putLength(c.rq));
  // A track cannot be taken back: an upload that fails ends the job.
  auto abort = [&] {
    // finishLocked() is called with the job's mutex held. The job is then no longer open, so
    // requireOpen() refuses further uploads.
    std::lock_guard<std::mutex> lock(j->mutex);
    j->finishLocked(false, 1, "an upload did not arrive whole; start a new job", "failed");
  };
  const long long sent = streamBody(
      c, j, kTrackPiece,
      [&](size_t n, bool first) {
        // The first piece names the format and later ones continue it. A WAV of 40 MiB gives
        // "putTrack wav 16777216", "putTrack continue 16777216" and "putTrack continue 8388608".
        return line("putTrack", {first ? type : std::string("continue"), std::to_string(n)});
      },
      abort);
  const std::string title = c.query("title"), performer = c.query("performer");
  const std::string album = c.query("album"), albumPerformer = c.query("albumPerformer");
  if (!image && (!title.empty() || !performer.empty() || !album.empty() || !albumPerformer.empty())) {
    // The titles follow the sound as a small extra piece of type "inf", and only if at least one
    // of the four texts was given.
    const std::string inf = vdc::infFile(album, albumPerformer, title, performer);
    ProtocolPair::Reply r = c.pair->callWithData(
        line("putTrack", {"inf", std::to_string(inf.size())}), inf.data(), inf.size());
    if (!r.ok) throw refusal("CD-TEXT", r.text);
  }
  {
    std::lock_guard<std::mutex> lock(j->mutex);
    ++j->tracks;
  }
  if (image) sendJson(c.out, c.rq, 201, object({{"bytes", sent}}));
  else sendJson(c.out, c.rq, 201, object({{"track", number}, {"bytes", sent}}));
}

// ------------------------------------------------------------------ burn

void burn(Context& c) {
  std::shared_ptr<Job> j = ownJob(c, true);
  c.readJsonBody();
  vdc::DiscOptions o;
  o.medium = c.text("medium");
  o.copies = static_cast<int>(c.integer("copies", 1, 1, 99));
  o.verify = c.flag("verify", false);
  o.volumeID = c.text("volume");
  if (o.volumeID.size() > 32) throw ApiError{400, "the volume name has more than 32 characters"};
  o.joliet = c.flag("joliet", true);
  o.rockRidge = c.flag("rockRidge", true);
  o.close = c.optionalFlag("close");
  o.manifest = c.optionalFlag("manifest");
  o.speed = static_cast<int>(c.integer("speed", 0, 0, 1000));
  o.simulate = c.flag("simulate", false);
  // An empty medium is passed on as not chosen, without this check. The DVD types come from what
  // the station reported for this session; the two CD types are accepted without asking it.
  if (!o.medium.empty()) {
    bool offered = o.medium == "CD-R" || o.medium == "CD-RW";
    for (const std::string& d : c.session->info.dvdTypes) offered = offered || d == o.medium;
    if (!offered) throw ApiError{400, "the station does not write " + o.medium};
  }
  if (o.copies > c.session->info.maxCopies)
    throw ApiError{400, "the station writes at most " + std::to_string(c.session->info.maxCopies) +
                            " copies"};
  vdc::DiscKind kind;
  {
    // Checks and the choice of the kind share one lock. It ends before jobConnection(), which
    // locks the same mutex and would otherwise block on itself.
    std::lock_guard<std::mutex> lock(j->mutex);
    if (j->state != "open") throw ApiError{409, "the job is " + j->state};
    const bool empty = j->kind == "data" ? j->files == 0 : j->tracks == 0;
    if (empty) throw ApiError{409, "nothing to burn: nothing was uploaded"};
    kind = j->kind == "data" ? vdc::DiscKind::Data
                             : j->kind == "audio" ? vdc::DiscKind::Audio : vdc::DiscKind::Image;
  }
  c.pair = jobConnection(c, j);
  // The options are sent while the job is still "open", so a refused one leaves it open, and the
  // client can correct the request and burn again.
  for (const vdc::CommandWords& w : vdc::discOptionCommands(o, kind)) c.must(w.word, w.args);
  {
    std::lock_guard<std::mutex> lock(j->mutex);
    // Set before the burn starts, so that its first line already finds a burning job and later
    // requests meet the "a burn is running" check.
    j->state = "burning";
    j->burnStartedAt = steadyNow();
    j->model.setMedium(o.medium.empty() ? "CD-R" : o.medium);
    // Bytes to units of 1048576: 734003200 bytes give 700.
    j->model.setJobMB(static_cast<double>(j->bytes) / 1048576.0);
  }
  // The job owns the connection that receives this callback. A shared_ptr in it would close a ring
  // and keep both alive; the weak one lets lines that arrive after the job's end be dropped.
  std::weak_ptr<Job> weak = j;
  c.pair->startAsync("burnSession\n", [weak](const std::string& l, bool lost) {
    if (std::shared_ptr<Job> job = weak.lock()) job->burnLine(l, lost);
  });
  // 202 and not 200, because the burn has only been started; its outcome reaches the browser
  // through the job's events.
  sendJson(c.out, c.rq, 202, object({}));
}

void answer(Context& c) {
  std::shared_ptr<Job> j = ownJob(c, true);
  c.readJsonBody();
  const long long id = c.integer("id", 0, 1, 1000000000, true);
  const std::string a = c.text("answer", "", true);
  if (a != "yes" && a != "no") throw ApiError{400, "answer must be yes or no"};
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(j->mutex);
    auto it = std::find_if(j->questions.begin(), j->questions.end(),
                           [&](const Job::Question& q) { return q.id == id; });
    if (it == j->questions.end()) throw ApiError{409, "no open question " + std::to_string(id)};
    if (a == "yes") reply = vdc::answerLine(it->kind, it->arg, it->writer);
    // Removed under the same lock that found it, so of two answers to one question the second gets
    // 409. A "no" sends nothing to the station and merely closes the question.
    j->questions.erase(it);
  }
  if (!reply.empty() && !burnConnection(j)->writeLine(reply))
    throw ApiError{409, "the station closed the connection"};
  sendJson(c.out, c.rq, 200, object({}));
}

void cancel(Context& c) {
  std::shared_ptr<Job> j = ownJob(c, true);
  {
    std::lock_guard<std::mutex> lock(j->mutex);
    if (j->state != "burning") throw ApiError{409, "the job is " + j->state};
    // Set before the line goes out, so it is already in place when the station's reaction to the
    // cancel arrives.
    j->cancelSent = true;
  }
  if (!burnConnection(j)->writeLine("cancel\n")) throw ApiError{409, "the station closed the connection"};
  sendJson(c.out, c.rq, 202, object({}));
}

// ------------------------------------------------------------------ events

// True when the browser closed its end of the connection.
bool peerGone(int fd) {
  if (fd < 0) return false;
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  // A timeout of 0 makes this a look without waiting, so it can run in every round of the event
  // loop.
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char b;
  // MSG_PEEK leaves the byte in the socket. A result of 0 means the other end closed in order;
  // waiting data or EAGAIN means it is still there.
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void events(Context& c) {
  std::shared_ptr<Job> j = ownJob(c, false);
  long after = 0;
  const std::string* last = c.rq.header("Last-Event-ID");
  // A browser that reconnects sends Last-Event-ID, which goes before the "after" of the address. A
  // value that is not a plain number starts the stream at 0, so the events still held are sent
  // again.
  const std::string from = last ? *last : c.query("after");
  if (!from.empty() && from.find_first_not_of("0123456789") == std::string::npos && from.size() < 12)
    after = std::atol(from.c_str());
  if (!c.session->openEventStream())
    throw ApiError{429, "this session has " + std::to_string(BrowserSession::kMaxEventStreams) +
                            " event streams open already"};
  // Gives the session's stream slot back on each way out, including a write that throws. Without
  // it failed streams would use up the limit.
  struct Stream {
    std::shared_ptr<BrowserSession> s;
    ~Stream() { s->closeEventStream(); }
  } stream{c.session};
  {
    std::lock_guard<std::mutex> lock(j->mutex);
    ++j->subscribers;
  }
  // A stream that ends with its job's end leaves nothing to watch: only a
  // page that went away before counts as gone.
  struct Detach {
    std::shared_ptr<Job> j;
    bool finished = false;
    ~Detach() {
      std::lock_guard<std::mutex> lock(j->mutex);
      --j->subscribers;
      if (!finished) j->detachedAt = steadyNow();
    }
  } detach{j};
  // The "retry" field has the browser wait 2000 ms before it reconnects, and the X-Accel-Buffering
  // header asks a proxy in between to pass events on at once instead of collecting them.
  c.out.write(headText(200, "text/event-stream; charset=utf-8", -1, "X-Accel-Buffering: no\r\n") +
              "retry: 2000\n\n");
  logLine(c.rq, 200);
  double quietSince = steadyNow();
  try {
    for (;;) {
      bool finished = false;
      std::vector<EventEntry> got = j->events.since(after, 1000, &finished);
      std::string text;
      for (const EventEntry& e : got) {
        text += sseText(e);
        // The next round asks for entries after this number, so an entry is not sent twice on one
        // stream.
        after = e.seq;
      }
      const double now = steadyNow();
      // A line starting with a colon is a comment that the browser's event reader skips. Sending
      // one after 15 quiet seconds keeps idle connections open and makes a dead one show up as a
      // failed write.
      if (text.empty() && now - quietSince >= 15) text = ": keep-alive\n\n";
      if (!text.empty()) {
        c.out.write(text);
        quietSince = now;
      }
      // Noted only after the last text was written. If that write throws, the page counts as gone
      // and Detach records the time.
      if (finished) detach.finished = true;
      if (finished || peerGone(c.fd)) break;
      // An open stream counts as activity, so a page that only watches a long burn does not let
      // its session go idle.
      c.session->touch();
    }
  } catch (const Exception&) {
    // the browser stopped reading
  }
}

// ------------------------------------------------------------------ the rest

// The proxies whose forwarding headers are believed.
std::vector<std::string> trustedProxies() {
  try {
    return parseAddressList(config.getActiveValue("trustedProxies"));
  } catch (const Exception&) {
    // A list that cannot be read counts as no proxies at all, so a bad setting does not stop
    // logins.
    return {};
  }
}

void login(Context& c) {
  c.readJsonBody();
  const std::string user = c.text("user", "", true);
  const std::string password = c.text("password");
  // The browser's own address is the protocol connection's peer: the
  // login delay, the history and the status pages go by it.
  const std::string client = clientAddress(c.rq, c.rq.peerName, trustedProxies());
  std::shared_ptr<BrowserSession> s;
  try {
    s = BrowserSession::open(user, password, client);
  } catch (const BrowserSession::Refused& r) {
    // Retry-After is sent only for a refusal that names a waiting time.
    throw ApiError{r.status, r.text,
                   r.retryAfter > 0 ? "Retry-After: " + std::to_string(r.retryAfter) + "\r\n" : ""};
  }
  sessions().add(s);
  VD_LOG(2, "browser session of " + s->owner + " from " + client +
                (client == c.rq.peerName ? "" : " (through " + c.rq.peerName + ")"));
  // The session ID travels in an HttpOnly cookie that page scripts cannot read, while the CSRF
  // token is given to the page, which must return it in X-CSRF-Token with each POST and PUT.
  sendJson(c.out, c.rq, 200, object({{"user", s->user}, {"csrf", s->csrf}}),
           std::string("Set-Cookie: ") + kCookieName + "=" + s->id +
               "; HttpOnly; SameSite=Strict; Path=/\r\n");
}

Json sessionJson(BrowserSession& s) {
  Json::Array media;
  std::vector<std::string> types = {"CD-R", "CD-RW"};
  types.insert(types.end(), s.info.dvdTypes.begin(), s.info.dvdTypes.end());
  for (const std::string& type : types) {
    Json::Object m;
    m["type"] = type;
    m["bytes"] = vdc::capacityBytes(type);
    media.emplace_back(std::move(m));
  }
  Json::Array features;
  // Only options of a single word are features; those with a blank carry values and are left out.
  for (const std::string& o : s.info.options)
    if (o.find(' ') == std::string::npos) features.emplace_back(o);
  Json::Object limits;
  limits["media"] = std::move(media);
  limits["audioBytes"] = vdc::kCDAudioBytes;
  limits["sessionMB"] = s.info.maxMB;
  limits["maxCopies"] = s.info.maxCopies;
  limits["maxSpeed"] = s.info.maxSpeed;
  Json::Object o;
  o["user"] = s.user;
  o["csrf"] = s.csrf;
  o["limits"] = std::move(limits);
  o["features"] = std::move(features);
  return Json(std::move(o));
}

void newJob(Context& c) {
  c.readJsonBody();
  const std::string kind = c.text("kind", "", true);
  if (kind != "data" && kind != "audio" && kind != "image")
    throw ApiError{400, "kind must be data, audio or image"};
  // -1 stands for a total the client did not state; the upper bound is 2 to the power of 50.
  const long long total = c.integer("totalBytes", -1, -1, 1LL << 50);
  if (kind == "audio" && !c.session->info.has("audioCDSupport"))
    throw ApiError{409, "the station burns no audio CDs"};
  if (std::shared_ptr<Job> old = c.session->job()) {
    std::shared_ptr<ProtocolPair> pair;
    {
      std::lock_guard<std::mutex> lock(old->mutex);
      // dispatch() leaves this route out of its own check for a running burn, so it has to be made
      // here before the old job is closed.
      if (old->state == "burning") throw ApiError{409, "a burn is running"};
      if (old->state == "open") old->state = "closed";
      // The connection is taken out under the lock but closed after it, because waitLost() may
      // block and event streams need the old job's mutex in the meantime.
      pair = std::move(old->pair);
      old->pair = nullptr;
    }
    // Its protocol session of the store ends with its connection, before
    // the new job may take one.
    if (pair) {
      pair->close();
      pair->waitLost(5000);
    }
  }
  // The store's session comes with the first upload.
  auto j = std::make_shared<Job>(randomHex(8), kind, c.session->owner, total);
  c.session->setJob(j);
  sessions().recordJob(j);
  sendJson(c.out, c.rq, 201, object({{"id", j->id}}));
}

void listJobs(Context& c) {
  Json::Array list;
  for (const std::shared_ptr<Job>& j : sessions().jobsOf(c.session->owner)) list.push_back(j->summary());
  sendJson(c.out, c.rq, 200, object({{"jobs", list}}));
}

void listProjects(Context& c) {
  connectForRequest(c);
  ProtocolPair::Reply r = c.call("listProjects", {});
  // A user who never saved a project has no project folder yet: that is an
  // empty list.
  if (!r.ok && r.text == "no such project") {
    sendJson(c.out, c.rq, 200, object({{"projects", Json::Array{}}}));
    return;
  }
  if (!r.ok) throw refusal("listProjects", r.text);
  // "HINT name files tracks KB mtime", the name in its escaped form.
  Json::Array names;
  for (const std::string& l : r.lines) {
    if (l.rfind("HINT ", 0) != 0) continue;
    // Split first and decode afterwards: in "HINT My%20Disc 3 0 120 0" the first word is
    // "My%20Disc" and becomes "My Disc". Decoded first, the blank would cut the name in two.
    const std::vector<std::string> w = wire::splitCommand(l.substr(5));
    if (!w.empty()) names.push_back(wire::decodeArgument(w[0], 5, true));
  }
  sendJson(c.out, c.rq, 200, object({{"projects", names}}));
}

void loadProject(Context& c) {
  c.readJsonBody();
  const std::string name = c.text("name", "", true);
  if (name.empty()) throw ApiError{400, "missing field: name"};
  connectForRequest(c);
  ProtocolPair::Reply r = c.call("loadProject", {name});
  if (!r.ok) throw ApiError{404, r.text};
  Json::Array lines;
  for (const std::string& l : r.lines) {
    if (l.rfind("HINT ", 0) != 0) continue;
    const std::vector<std::string> w = wire::splitCommand(l.substr(5));
    // The first word stays as received; the others are decoded one by one and joined with single
    // blanks.
    std::string text = w.empty() ? std::string() : w[0];
    for (size_t i = 1; i < w.size(); ++i) {
      text += ' ';
      text += wire::decodeArgument(w[i], 5, true);
    }
    lines.push_back(text);
  }
  sendJson(c.out, c.rq, 200, object({{"name", name}, {"lines", lines}}));
}

// The requests that must carry the CSRF token. GET requests are let through on the cookie alone,
// so no GET route may change anything.
bool stateChanging(const HTTPRequest& rq) { return rq.isMethod("POST") || rq.isMethod("PUT"); }

// The order of the checks matters: route and method first, then the origin, which also covers
// login, then session and token. Routes that must work during a burn or stay open for long are
// served before the requestMutex is taken; behind it they would wait for a running upload, or
// block the session's other requests.
void dispatch(Context& c) {
  const Route::Kind k = c.route.kind;
  if (k == Route::None) throw ApiError{404, "no such endpoint"};
  if (c.route.badEncoding) throw ApiError{400, "bad percent code in the target"};
  const bool methodOk = k == Route::Jobs ? (c.rq.isMethod("GET") || c.rq.isMethod("POST"))
                                         : c.rq.isMethod(methodOf(k));
  if (!methodOk) throw ApiError{405, "method not allowed here"};
  // No page of another origin gets a POST through, login included: a
  // form's text/plain body may well be JSON.
  if (c.rq.isMethod("POST"))
    if (std::optional<Refusal> r = postRefusal(c.rq)) throw ApiError{r->status, r->text};
  if (k == Route::Login) {
    login(c);
    return;
  }
  const std::string* cookie = c.rq.header("Cookie");
  c.session = sessions().find(cookie ? cookieValue(*cookie, kCookieName) : std::string());
  if (!c.session) throw ApiError{401, "not logged in"};
  if (stateChanging(c.rq)) {
    const std::string* token = c.rq.header("X-CSRF-Token");
    if (!token || !sameSecret(*token, c.session->csrf)) throw ApiError{403, "CSRF token missing or wrong"};
  }
  c.session->touch();
  if (k == Route::Logout) {
    sessions().remove(c.session->id);
    sendJson(c.out, c.rq, 200, object({}),
             std::string("Set-Cookie: ") + kCookieName + "=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/\r\n");
    return;
  }
  if (k == Route::Session) {
    sendJson(c.out, c.rq, 200, sessionJson(*c.session));
    return;
  }
  if (k == Route::JobEvents) {
    events(c);
    return;
  }
  if (k == Route::Job) {
    sendJson(c.out, c.rq, 200, ownJob(c, false)->summary());
    return;
  }
  if (k == Route::Jobs && c.rq.isMethod("GET")) {
    listJobs(c);
    return;
  }
  // Answers and cancel go straight onto the connection while a burn runs.
  if (k == Route::JobAnswer) {
    answer(c);
    return;
  }
  if (k == Route::JobCancel) {
    cancel(c);
    return;
  }
  // Commands: one request at a time per session.
  std::lock_guard<std::mutex> lock(c.session->requestMutex);
  if (std::shared_ptr<Job> current = c.session->job(); current && k != Route::Jobs) {
    // Released at the end of this block, before the handlers below lock the same mutex themselves.
    std::lock_guard<std::mutex> jl(current->mutex);
    if (current->state == "burning") throw ApiError{409, "a burn is running"};
  }
  switch (k) {
    case Route::Jobs: newJob(c); break;
    case Route::JobFile: putFile(c); break;
    case Route::JobTrack: putTrack(c, false); break;
    case Route::JobImage: putTrack(c, true); break;
    case Route::JobBurn: burn(c); break;
    case Route::Projects: listProjects(c); break;
    case Route::ProjectLoad: loadProject(c); break;
    default: throw ApiError{404, "no such endpoint"};
  }
}

// A variable that is unset, not a number, zero or negative gives the default.
double envSeconds(const char* name, double def) {
  if (const char* v = std::getenv(name)) {
    const double d = std::atof(v);
    if (d > 0) return d;
  }
  return def;
}

}  // namespace

std::string cookieValue(const std::string& header, const std::string& name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    start = end + 1;
    const size_t b = item.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    item.erase(0, b);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    // The character after the name must be '=', so "vdsidx=1" does not match "vdsid"; the length
    // test makes sure that character exists. For "a=1; vdsid=abc" the second item matches and
    // gives "abc". The first match wins.
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
      return item.substr(name.size() + 1);
  }
  return "";
}

bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not tell how much of the beginning was right.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void handleRequest(HTTPRequest& request, ByteSource& in, ByteSink& out, int fd) {
  Context c(request, in, out, fd);
  // Stands outside the try block: a target that cannot be decoded is marked in the route, and
  // dispatch() answers it with 400.
  c.route = parseRoute(request.uri);
  try {
    dispatch(c);
  } catch (const ApiError& e) {
    sendJson(out, request, e.status, object({{"error", e.text}}), e.extra);
  } catch (const Exception& e) {
    // The browser is gone (a write timed out) or the station failed.
    VD_LOG(2, "browser API: " + e.message());
    // If the browser is gone, this second write throws as well. There is nobody left to tell, so
    // it is swallowed and does not reach the caller.
    try {
      sendJson(out, request, 500, object({{"error", e.message()}}));
    } catch (const Exception&) {
    }
  }
}

// To be called once at start-up: it sets the hooks, and each call would start another reaper
// thread that runs as long as the process.
void installBrowserApi() {
  webHooks().apiHandler = handleRequest;
  // The administrator's list of what is connected, and its end button.
  webHooks().liveConnections = [] {
    // A key is a letter and a number (built by appending: GCC 12 takes
    // "c" + std::to_string(n) for an overlapping copy).
    auto keyOf = [](char kind, int number) {
      std::string key(1, kind);
      key += std::to_string(number);
      return key;
    };
    std::vector<LiveConnection> out;
    for (const auto& [number, who] : Server::clientConnections())
      out.push_back(LiveConnection{keyOf('c', number), who, false, "", true});
    for (const std::shared_ptr<BrowserSession>& s : sessions().all()) {
      std::string state;
      bool connected = false;
      if (std::shared_ptr<Job> j = s->job()) {
        // Each job is locked only while its state is copied, so the list is not one single moment
        // across all sessions.
        std::lock_guard<std::mutex> lock(j->mutex);
        state = j->state;
        connected = j->pair != nullptr;
      }
      out.push_back(LiveConnection{keyOf('b', s->number),
                                   (s->user.empty() ? std::string("anonymous") : s->user) + "@" + s->peer,
                                   true, state, connected});
    }
    return out;
  };
  webHooks().endConnection = [](const std::string& key) {
    // One letter and up to nine digits, so the number is at most 999999999 and fits an int. "b7"
    // names browser session 7, "c12" protocol connection 12, matching the keys built above.
    if (key.size() < 2 || key.size() > 10 || key.find_first_not_of("0123456789", 1) != std::string::npos)
      return false;
    const int number = std::atoi(key.c_str() + 1);
    if (key[0] == 'c') return Server::endClientConnection(number);
    if (key[0] != 'b') return false;
    const bool ended = sessions().removeNumber(number);
    if (ended) VD_LOGF(1, "browser session %d ended by the administrator", number);
    return ended;
  };
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Used when the settings cannot be read. If the first look-up throws, the second is skipped
      // and both keep these values. Reading them every round lets a changed setting take effect
      // within about a second.
      double idle = 0, grace = 60;
      try {
        idle = config.getActiveInt("idleTimeout");
        grace = config.getActiveInt("browserGraceSeconds");
      } catch (const Exception&) {
      }
      // The environment (tests) may shorten the grace time.
      sessions().reap(steadyNow(), envSeconds("VIDivovadBrowserGrace", grace), idle);
    }
  }).detach();
}

}  // namespace vd::api
