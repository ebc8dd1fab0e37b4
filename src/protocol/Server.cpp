/*
 * Serves one client connection from greeting to close: run() sends the greeting, then
 * readCommand() takes one line at a time until quit_ is set, and execute() and preamble() decode
 * it, check it and call its handler. Each accepted line raises openCommands_, and finalReply()
 * lowers it again when the closing OK or ERR line goes out. Output gathers in pendingReplies_ on
 * the handler's own thread and leaves through writeToClient(); messages from other threads pass
 * through the relay and are sent by the own thread. Live handlers, counters and the pending reload
 * are process-wide, each guarded by its own mutex.
 */
#include "protocol/Server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "protocol/Accounts.h"
#include "protocol/Commands.h"
#include "protocol/ServerPro.h"
#include "protocol/Services.h"
#include "protocol/Worker.h"
#include "runtime/Version.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"
#include "runtime/SocketIO.h"
#include "status/WriterStatus.h"
#include "store/Session.h"

namespace vd {

// ------------------------------------------------------------ wire format

namespace wire {

namespace {

// Appends one decoded character: with utf8 set as a UTF-8 sequence of one to three bytes,
// otherwise as a single byte, with '_' for a code above 255. Codes come from two or four hex
// digits, so they stay within 0xFFFF and three bytes are enough.
void appendCode(std::string* out, unsigned code, bool utf8) {
  // Control characters (line feeds above all) never enter a decoded
  // argument: they would forge lines in the statistics files and put line
  // ends into file and directory names.
  if (code < 32 || code == 127) {
    *out += '_';
  } else if (code < 128) {
    *out += static_cast<char>(code);
  } else if (utf8) {
    // Two bytes up to 0x7FF, three above: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    if (code <= 0x7FF) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  } else if (code <= 255) {
    *out += static_cast<char>(code);
  } else {
    *out += '_';
  }
}

}  // namespace

// Undoes the client's quoting of one word. Up to protocol 3 a backslash quotes the next character;
// later versions use %XX and %uXXXX. A malformed escape yields '_' and decoding goes on, so bad
// input never fails the command here.
std::string decodeArgument(const std::string& word, int protocolVersion, bool utf8) {
  std::string out;
  const size_t n = word.size();
  if (protocolVersion <= 3) {
    for (size_t i = 0; i < n; ++i) {
      if (word[i] != '\\') {
        out += word[i];
      } else if (i + 1 < n) {
        // The character after the backslash stands for itself, except that '_' gives a blank:
        // a\_b\\c becomes "a b\c". A backslash at the very end of the word is dropped.
        ++i;
        out += word[i] == '_' ? ' ' : word[i];
      }
    }
    return out;
  }
  size_t i = 0;
  while (i < n) {
    if (word[i] != '%') {
      out += word[i++];
      continue;
    }
    if (i + 1 >= n) break;  // a lone '%' at the end ends the word
    if (word[i + 1] == 'u') {
      if (i + 2 >= n) break;  // "%u" at the end
      unsigned code = 0;
      // With '%' at i, the last of the four digits is at i + 5, so the word must reach at least i
      // + 6.
      bool ok = i + 6 <= n;
      for (size_t k = 0; ok && k < 4; ++k) {
        int v = hexDigitValue(word[i + 2 + k]);
        if (v < 0) ok = false;
        else code = code * 16 + static_cast<unsigned>(v);
      }
      if (ok) {
        appendCode(&out, code, utf8);
        i += 6;
      } else {
        out += '_';
        // Skips "%u" and one more character; what follows is read as plain text, so "%u12" at the
        // end of a word gives "_2". The check above guarantees that i + 2 is inside the word, so i
        // cannot pass n.
        i += 3;
      }
      continue;
    }
    int hi = hexDigitValue(word[i + 1]);
    // A missing second digit counts as an invalid one, which keeps the index inside the word.
    int lo = i + 2 < n ? hexDigitValue(word[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      out += '_';
      // Only '%' and the one character after it are given up: "%4z" becomes "_z".
      i += 2;
      continue;
    }
    appendCode(&out, static_cast<unsigned>(hi * 16 + lo), utf8);
    i += 3;
  }
  return out;
}

std::string cutLine(const std::string& raw) {
  // The length 3 is needed because the set begins with a NUL, which would otherwise end the
  // literal at once. The line buffer is padded with NULs, so this also strips the padding.
  size_t end = raw.find_first_of(std::string("\0\n\r", 3));
  return end == std::string::npos ? raw : raw.substr(0, end);
}

bool hasControlCharacters(const std::string& line) {
  // The unsigned type matters: with a signed char, the bytes of non-ASCII text would be negative
  // and count as control characters. A tab is below 32 and is refused too.
  for (unsigned char c : line)
    if (c < 32) return true;
  return false;
}

// Splits at runs of blanks, so no word is empty, and stops after six words; anything further on
// the line is not in the result. A blank or empty line gives an empty vector.
std::vector<std::string> splitCommand(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size() && words.size() < 6) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Makes sure one reply stays one line: at most 8190 bytes, cut at the first line feed. Callers may
// therefore pass text that still ends in '\n', as greet() does with the lines of the greeting
// file.
std::string lineText(const std::string& text) {
  std::string out = text.size() > 8190 ? text.substr(0, 8190) : text;
  size_t nl = out.find('\n');
  if (nl != std::string::npos) out.resize(nl);
  return out;
}

}  // namespace wire

// ------------------------------------------------------------ process-wide

namespace {

// Guards the four values that follow. The in-process handlers are also part of handlerCountValue,
// so greet() subtracts them to get the number of real clients.
std::mutex handlerMutex;
int handlerCountValue = 0;
int inProcessCountValue = 0;
int connectionCounter = 1;
bool reloadPendingFlag = false;

// Guards the set below. A handler found in the set cannot be destroyed while this mutex is held,
// because its destructor must take it first. Code holding it also takes a handler's userMutex_, so
// the two must never be locked the other way round.
std::mutex liveMutex;
std::set<const Server*> liveHandlers;

// The saved unknown command lines form one ring of kLineStrFiles files
// across daemon starts: the first save in a directory looks at the files
// already there, keeps the newest of each index, and goes on after the
// newest one; a save at index K replaces whatever an earlier process left
// at K. So the directory never holds more than kLineStrFiles of them.
constexpr int kLineStrFiles = 1000;

// The index of a saved-line file name "pid<digits>.<three digits>", or -1.
int lineStrIndex(const std::string& name) {
  // The shortest valid name has 3 + 1 + 1 + 3 = 8 characters. In "pid0042.017" the dot is at 11 -
  // 4 = 7 and the result is 17.
  if (name.size() < 8 || name.compare(0, 3, "pid") != 0) return -1;
  const size_t dot = name.size() - 4;
  if (name[dot] != '.' || dot < 4) return -1;
  for (size_t i = 3; i < name.size(); ++i)
    if (i != dot && (name[i] < '0' || name[i] > '9')) return -1;
  return std::stoi(name.substr(dot + 1));
}

// Valid only for the directory named in dir; saveLineStr() scans again when the log directory is
// another one.
struct LineStrRing {
  std::string dir;                             // the directory scanned last
  int next = 0;                                // index of the next save
  std::vector<std::string> older;              // per index: an earlier process's file
};

std::mutex lineStrMutex;
LineStrRing lineStrRing;

// Reads the files of `dir` into the ring (the caller holds lineStrMutex).
void scanLineStrDirectory(LineStrRing& ring, const std::string& dir) {
  ring.dir = dir;
  ring.next = 0;
  // The ring is reset before the directory is read, so a directory that cannot be listed leaves an
  // empty ring that starts at index 0.
  ring.older.assign(kLineStrFiles, std::string());
  std::vector<struct timespec> times(kLineStrFiles, {0, 0});
  std::vector<std::string> names;
  try {
    names = listDirectory(dir);
  } catch (const FileError&) {
    return;
  }
  auto later = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  struct timespec newest = {0, 0};
  bool any = false;
  for (const std::string& name : names) {
    const int k = lineStrIndex(name);
    struct stat st;
    // Names of another form and anything that is not a regular file are left alone; lstat keeps a
    // symbolic link from passing as the file it points to.
    if (k < 0 || ::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string& kept = ring.older[static_cast<size_t>(k)];
    // On equal times the file seen first stays, since only a strictly later one replaces it.
    if (!kept.empty() && !later(st.st_mtim, times[static_cast<size_t>(k)])) {
      ::unlink((dir + "/" + name).c_str());  // an older file of the same index
      continue;
    }
    if (!kept.empty()) ::unlink((dir + "/" + kept).c_str());
    kept = name;
    times[static_cast<size_t>(k)] = st.st_mtim;
    if (!any || later(st.st_mtim, newest)) {
      newest = st.st_mtim;
      // The next save follows the newest file and wraps: after index 999 comes 0.
      ring.next = (k + 1) % kLineStrFiles;
      any = true;
    }
  }
}

// The result is cut at 8191 characters. The caller starts and ends the va_list, which must not be
// read again after this call.
std::string vformat(const char* fmt, va_list ap) {
  char buf[8192];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

// Uses localtime_r because handlers on several threads call it at once. The format must expand to
// fewer than 64 bytes, otherwise strftime leaves the buffer undefined.
std::string localStamp(time_t t, const char* fmt) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

bool equalsIgnoreCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Makes the directories of a path (all but the last component), mode 0700.
void makeParents(const std::string& path) {
  try {
    makeParentDirs(path, 0700);
  } catch (const FileError&) {
    // The file's own open then fails and says so.
  }
}

}  // namespace

std::string formatTimeStamp(time_t t) { return localStamp(t, "%Y%m%d %H:%M:%S"); }

// Never destroyed: detached handler threads may still end while the
// process exits.
std::function<void(Server&)>& Server::connectionRecordHook() {
  static auto* hook = new std::function<void(Server&)>;
  return *hook;
}
std::function<void(Server&)>& Server::releaseSessionHook() {
  static auto* hook = new std::function<void(Server&)>;
  return *hook;
}

// ------------------------------------------------------------ life cycle

Server::Server(const Connection& c, Config& config)
    : config_(config),
      fd_(c.fd), ownsFd_(c.ownsFd), input_(c.fd, c.pending), inProcess_(c.inProcess),
      lineBuffer_(1024, '\0') {
  startTime_ = ::time(nullptr);
  VD_LOG(2, "Server::Server started " + formatTimeStamp(startTime_));
  {
    // Counting, the identity of the constructing thread and the connection number are settled
    // under one lock, so no two handlers draw the same number at the same moment.
    std::lock_guard<std::mutex> lock(handlerMutex);
    ++handlerCountValue;
    if (inProcess_) ++inProcessCountValue;
    threadId_ = std::this_thread::get_id();
    threadNumber_ = Thread::currentNumber();
    connectionNumber_ = connectionCounter;
    // Goes back to 1 after the largest 32-bit value instead of overflowing, so the numbers stay
    // positive.
    connectionCounter = connectionCounter == 2147483647 ? 1 : connectionCounter + 1;
  }
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  int port = 0;
  // The name given by the caller is only a fallback: if the socket has an IPv4 peer, its address
  // replaces it below. For other sockets the given name stays and the logged port is 0.
  if (!c.peerName.empty()) peerName_ = c.peerName;
  if (::getpeername(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 &&
      addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) peerName_ = text;
    port = ntohs(in->sin_port);
  }
  VD_LOGF(2, "peerName <%s> port = %d", peerName_.c_str(), port);
  int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    VD_LOG(1, std::string("setsockopt SO_KEEPALIVE: ") + std::strerror(errno));
  // Replies are written whole (see ReplyBatch); without this a line right
  // after another would wait for the client's delayed acknowledgement.
  // Fails harmlessly on a connection that is no TCP socket.
  setNoDelay(fd_);
  if (c.skipToLineEnd) input_.skipToLineEnd();
  // Registration comes last: from here on other threads may read peerName_ through the set, and
  // nothing in this constructor changes it any more.
  std::lock_guard<std::mutex> lock(liveMutex);
  liveHandlers.insert(this);
}

std::string Server::holderText(int index) {
  if (index < 0 || index >= kMaxWriters) return "";
  const Server* holder = writerStatus(index).holder.load();
  std::lock_guard<std::mutex> lock(liveMutex);
  // The holder pointer may outlive its handler, so it is only compared with the live set before it
  // is used. Finding it there under liveMutex keeps the handler alive while the text is built.
  if (!holder || !liveHandlers.count(holder)) return "";
  return holder->userName() + "@" + holder->peerName();
}

// Counts a handler that asks about its own address as well, which is why greet() compares with >
// and not >=. In-process handlers are left out.
int Server::handlersFrom(const std::string& peer) {
  std::lock_guard<std::mutex> lock(liveMutex);
  int n = 0;
  for (const Server* s : liveHandlers)
    if (!s->inProcess_ && s->peerName() == peer) ++n;
  return n;
}

// Leaves out the asking handler, so setLogin() compares with >=: with a maximum of 3 and three
// others logged in, the fourth login is refused.
int Server::otherHandlersOf(const std::string& user) const {
  std::lock_guard<std::mutex> lock(liveMutex);
  int n = 0;
  for (const Server* s : liveHandlers)
    if (s != this && !s->inProcess_ && s->loggedInAs(user)) ++n;
  return n;
}

// Includes in-process handlers, in the order of the set's pointers, which means nothing.
// clientConnections() gives real clients only, sorted by number.
std::vector<std::string> Server::connectionTexts() {
  std::vector<std::string> texts;
  std::lock_guard<std::mutex> lock(liveMutex);
  for (const Server* s : liveHandlers) texts.push_back(s->userName() + "@" + s->peerName());
  return texts;
}

Server::~Server() {
  {
    // Leaving the set comes before closing the descriptor: endClientConnection() uses fd_ under
    // this mutex and could otherwise shut down a descriptor number that already belongs to another
    // connection.
    std::lock_guard<std::mutex> lock(liveMutex);
    liveHandlers.erase(this);
  }
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Both hooks run while the session member is still set; it is released only after them.
  // Exceptions are caught here because one leaving a destructor would end the process.
  try {
    if (connectionRecordHook()) connectionRecordHook()(*this);
  } catch (const Exception& e) {
    VD_LOG(1, "Server::~Server: " + e.message());
  } catch (const std::exception& e) {
    VD_LOG(1, std::string("Server::~Server: ") + e.what());
  }
  try {
    if (releaseSessionHook()) releaseSessionHook()(*this);
  } catch (const std::exception& e) {
    VD_LOG(1, std::string("Server::~Server: ") + e.what());
  }
  session.reset();
  closeListFile();
  bool pending;
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    --handlerCountValue;
    if (inProcess_) --inProcessCountValue;
    // Only read here: requestReload() locks handlerMutex itself, so it must be called after this
    // lock is gone. While other handlers remain it merely sets the flag again, and the last
    // handler to leave runs the reload.
    pending = reloadPendingFlag;
  }
  if (pending) {
    try {
      requestReload();
    } catch (const std::exception& e) {
      VD_LOG(1, std::string("Server::~Server: ") + e.what());
    }
  }
  VD_LOG(2, "Server::~Server terminated " + formatTimeStamp(::time(nullptr)));
}

// The two counters describe the open list file and are reset with it, so the next file starts with
// the full allowance that preamble() checks.
void Server::closeListFile() {
  listFile.reset();
  listEntries_ = 0;
  listBytes_ = 0;
}

int Server::handlerCount() {
  std::lock_guard<std::mutex> lock(handlerMutex);
  return handlerCountValue;
}

int Server::inProcessCount() {
  std::lock_guard<std::mutex> lock(handlerMutex);
  return inProcessCountValue;
}

std::vector<std::pair<int, std::string>> Server::clientConnections() {
  std::vector<std::pair<int, std::string>> out;
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    for (const Server* s : liveHandlers)
      if (!s->inProcess_) out.emplace_back(s->connectionNumber_, s->userName() + "@" + s->peerName());
  }
  // Pairs compare by their first member, so this sorts by connection number. It works on the copy,
  // after the lock is released.
  std::sort(out.begin(), out.end());
  return out;
}

bool Server::endClientConnection(int number) {
  // Held until the shutdown is done, so the handler can neither be destroyed nor close its
  // descriptor in between.
  std::lock_guard<std::mutex> lock(liveMutex);
  for (const Server* s : liveHandlers) {
    if (s->inProcess_ || s->connectionNumber_ != number || s->fd_ < 0) continue;
    // The handler's next read sees the client gone; the descriptor stays
    // the handler's to close.
    ::shutdown(s->fd_, SHUT_RDWR);
    VD_LOG(1, "connection " + std::to_string(number) + " of " + s->userName() + "@" + s->peerName() +
                  " ended by the administrator");
    return true;
  }
  return false;
}

bool Server::reloadPending() {
  std::lock_guard<std::mutex> lock(handlerMutex);
  return reloadPendingFlag;
}

// Reloads at once if no handler exists, otherwise leaves a note for the destructor of the last
// one.
void Server::requestReload() {
  std::lock_guard<std::mutex> lock(handlerMutex);
  if (handlerCountValue > 0) {
    reloadPendingFlag = true;
    return;
  }
  // Runs with handlerMutex held, so no new handler gets past its constructor during the reload.
  // The reload handler must not call anything here that locks this mutex, such as handlerCount(),
  // or it would deadlock. If it throws, the flag keeps its value.
  services::runReloadHandler();
  reloadPendingFlag = false;
}

std::string Server::userName() const {
  // Other threads ask for the name through the live set, so it is copied under the lock.
  std::lock_guard<std::mutex> lock(userMutex_);
  return user_;
}

bool Server::loggedInAs(const std::string& user) const {
  std::lock_guard<std::mutex> lock(userMutex_);
  return loggedIn_ && user_ == user;
}

void Server::setLogin(const std::string& id, const std::string& key) {
  // Counting and logging in are one step, so that logins of one account at
  // the same moment cannot pass the quota together.
  static std::mutex quotaMutex;
  std::lock_guard<std::mutex> quota(quotaMutex);
  // Zero or a negative value means no maximum. The exception below is thrown before anything is
  // changed, so a refused login leaves the previous state.
  const int perUser = config_.getActiveInt("maxConnectionsPerUser");
  if (perUser > 0 && otherHandlersOf(id) >= perUser)
    throw Exception(std::to_string(perUser) + " connections of " + id +
                    " (the maximum) are already open");
  {
    // Locked only after otherHandlersOf() has returned: that takes liveMutex and then the
    // userMutex_ of other handlers, and holding this one first would reverse the order.
    std::lock_guard<std::mutex> lock(userMutex_);
    user_ = id;
    key_ = key;
    loggedIn_ = true;
  }
  // Leaves the login in the shared in-process state, from which greet() logs in the later
  // connections of the same browser session.
  if (inProcess_) {
    std::lock_guard<std::mutex> lock(inProcess_->mutex);
    inProcess_->loggedIn = true;
    inProcess_->id = id;
    inProcess_->key = key;
  }
}

void Server::setAnonymousName(const std::string& name) {
  std::lock_guard<std::mutex> lock(userMutex_);
  // The name of a logged-in account is never replaced by an anonymous one.
  if (!loggedIn_) user_ = name;
}

// ------------------------------------------------------------ sending

namespace {
// Both times are atomics because they can be set while handlers on other threads read them. An
// idle time of zero or less turns the idle limit off.
std::atomic<int> sendTimeoutMillisValue{60 * 1000};
std::atomic<int> idleTimeoutMillisValue{-1};
}  // namespace

void Server::setSendTimeoutMillis(int millis) { sendTimeoutMillisValue.store(millis); }
void Server::setIdleTimeoutMillis(int millis) { idleTimeoutMillisValue.store(millis); }

bool Server::writeToClient(const char* data, size_t length) {
  // After one failed write nothing is tried again, so a stalled client costs a single send timeout
  // and not one per line.
  if (fd_ < 0 || sendFailed_) return false;
  WriteOutcome r = writeAll(fd_, data, length, sendTimeoutMillisValue.load(), "Server::send");
  if (r == WriteOutcome::done) return true;
  // A client that stops reading (or has gone) gets nothing more; its reads
  // end as well, so whatever waits for it (an upload, a medium, the next
  // command) lets go of its session and its writer.
  sendFailed_ = true;
  if (r == WriteOutcome::timeout) VD_LOG(2, "Server: the client accepts no data, closing");
  ::shutdown(fd_, SHUT_RDWR);
  return false;
}

void Server::sendLine(const std::string& text) {
  // pendingReplies_ and batchDepth_ are touched by the handler's own thread only and so need no
  // lock. A line from another thread, or outside a batch, is written directly.
  if (isOwnThread() && batchDepth_ > 0) {
    pendingReplies_ += wire::lineText(text);
    pendingReplies_ += '\n';
    // A long listing goes out in pieces instead of growing in memory until the batch ends.
    if (pendingReplies_.size() >= kBatchBytes) flushReplies();
    return;
  }
  std::string out = wire::lineText(text) + "\n";
  writeToClient(out.data(), out.size());
}

void Server::flushReplies() {
  if (!isOwnThread() || pendingReplies_.empty()) return;
  std::string out;
  // The member is emptied before the write, so lines whose write fails are not sent a second time.
  out.swap(pendingReplies_);
  writeToClient(out.data(), out.size());
}

// Batches nest: only the outermost one writes at its end. Within greet()'s batch, the one in
// sendMessageFrom() moves the depth from 1 to 2 and back, and the lines leave when it reaches 0.
// On another thread a batch does nothing, and counted_ remembers that for the destructor.
Server::ReplyBatch::ReplyBatch(Server& s) : s_(s), counted_(s.isOwnThread()) {
  if (counted_) ++s_.batchDepth_;
}

Server::ReplyBatch::~ReplyBatch() {
  if (!counted_) return;
  if (--s_.batchDepth_ == 0) s_.flushReplies();
}

// Names the commands whose reply readCommand() gathers as a whole. A command that reports progress
// over a long time does not belong here, because its lines would be held back until the batch
// fills or is flushed.
bool Server::repliesAtOnce(const std::string& word) {
  static const char* const words[] = {"getSessionInfo", "list",         "listProjects", "listSessions",
                                      "loadProject",    "newSession",   "openSession",  "stat"};
  for (const char* w : words)
    if (equalsIgnoreCase(word, w)) return true;
  return false;
}

void Server::finalReply(const char* prefix, const std::string& text) {
  int open = openCommands_.load();
  // Takes one open command off the count, but never below zero. A failed exchange loads the
  // current value into open, so the zero check is repeated with it. A second final reply for the
  // same command is therefore only logged, and the client's count of replies stays right.
  do {
    if (open <= 0) {
      VD_LOGF(3, "error: openCommands = %d", open);
      return;
    }
  } while (!openCommands_.compare_exchange_weak(open, open - 1));
  // An offline job still uses up its open command above; only the line itself is withheld.
  if (offline()) return;
  if (inProcess_ && session) {
    const long long room = session->roomInKBytes();
    // The shared state is updated before the reply is sent, so whoever reads the reply finds the
    // session and its room already current.
    std::lock_guard<std::mutex> lock(inProcess_->mutex);
    inProcess_->hasSession = true;
    inProcess_->roomKBytes = room;
  }
  sendLine(prefix + text);
  flushReplies();  // the reply's end
}

void Server::sendOK(const std::string& text) { finalReply("OK ", text); }
void Server::sendERR(const std::string& text) { finalReply("ERR ", text); }

void Server::sendERRf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  sendERR(text);
}

void Server::setRelay(std::shared_ptr<MessageRelay> relay) {
  std::lock_guard<std::mutex> g(relayMutex_);
  relay_ = std::move(relay);
}

bool Server::relayActive() const {
  std::lock_guard<std::mutex> g(relayMutex_);
  return relay_ != nullptr;
}

void Server::relayFromWorker(int writerIndex, const std::string& nameOrCode, const std::string& text) {
  // Clients below protocol 5 get nothing of what other threads report here.
  if (options_.protocolVersion < 5) return;
  std::shared_ptr<MessageRelay> relay;
  {
    std::lock_guard<std::mutex> g(relayMutex_);
    // The copied pointer keeps the relay alive during the push, even if setRelay() replaces it
    // meanwhile, and the push itself runs without relayMutex_.
    relay = relay_;
  }
  if (!relay) return;
  // Only a share that holds a busy writer can say which writer speaks; its
  // queue hints before that mean nothing to the client.
  const WriterStatus* held = findByIndex(writerIndex);
  if (!held || held->activity.load() == kFree) return;
  relay->push(relayedMessage(nameOrCode, writerIndex, text));
}

void Server::sendRelayed() {
  if (!isOwnThread()) return;
  std::shared_ptr<MessageRelay> relay;
  {
    std::lock_guard<std::mutex> g(relayMutex_);
    relay = relay_;
  }
  if (!relay) return;
  // The lines are taken before the offline check, so an offline job discards them instead of
  // letting them pile up in the relay.
  std::vector<std::string> lines = relay->take();
  if (offline()) return;
  ReplyBatch batch(*this);
  for (const std::string& l : lines) sendLine(l);
}

void Server::sendMessage(const std::string& name, const std::string& text) {
  sendMessageFrom(-1, name, text);
}

void Server::sendMessageFrom(int writerIndex, const std::string& name, const std::string& text) {
  if (offline()) return;
  if (name == "CDRECORD" && !showCdrecord_) return;
  if (name == "MKISOFS" && !showMkisofs_) return;
  // writerIndex matters only on this path: another thread hands its message to the relay and never
  // writes to the socket here.
  if (!isOwnThread()) {
    relayFromWorker(writerIndex, name, text);
    return;
  }
  ReplyBatch batch(*this);  // the Workers' lines and this one in one write
  // Waiting Worker lines go first, so the client sees them ahead of the message that came after
  // them.
  sendRelayed();
  sendLine(name + " " + text);
}

void Server::sendMessagef(const char* name, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  sendMessage(name, text);
}

void Server::sendNumbered(int code, const std::string& text, int logLevel) {
  sendNumberedFrom(-1, code, text, logLevel);
}

void Server::sendNumberedFrom(int writerIndex, int code, const std::string& text, int logLevel) {
  // Logged even when the job is offline or the line is dropped later; a level of 10 or more means
  // no log entry.
  if (logLevel < 10) VD_LOG(logLevel, std::to_string(code) + " " + text);
  if (offline()) return;
  if (!isOwnThread()) {
    relayFromWorker(writerIndex, std::to_string(code), text);
    return;
  }
  ReplyBatch batch(*this);  // the Workers' lines and this one in one write
  sendRelayed();
  std::string prefix;
  if (options_.protocolVersion >= 5) {
    const WriterStatus* held = findByIndex(writerIndex);
    // Names the speaking writer only if this handler holds it and it is busy: code 120 from writer
    // 2 becomes "120 W2 text", in all other cases "120 text".
    if (held && held->activity.load() != kFree) prefix = "W" + std::to_string(writerIndex) + " ";
  }
  sendLine(std::to_string(code) + " " + prefix + text);
}

bool Server::sendRaw(const void* data, size_t length) {
  if (isOwnThread() && !pendingReplies_.empty()) {
    // Gathered lines must reach the client before the raw block. If both fit into kBatchBytes they
    // share one write; a larger block is written after a flush, without being copied.
    if (pendingReplies_.size() + length <= kBatchBytes) {
      // The gathered lines and a small block in one write.
      pendingReplies_.append(static_cast<const char*>(data), length);
      std::string out;
      out.swap(pendingReplies_);
      return writeToClient(out.data(), out.size());
    }
    flushReplies();
  }
  return writeToClient(static_cast<const char*>(data), length);
}

// ------------------------------------------------------------ greeting

void Server::clientOptions() {
  // On/off options are announced only when they are on; the client learns of a disabled one by the
  // missing hint. copySupport also needs a reader to have been found.
  auto hint = [this](const std::string& t) { sendMessage("HINT", t); };
  if (config_.getActiveBoolean("anonymousUse")) hint("anonymousUse");
  if (config_.getActiveBoolean("askForProjectInfo")) hint("askForProjectInfo");
  if (config_.getActiveBoolean("audioCDSupport")) hint("audioCDSupport");
  if (config_.getActiveBoolean("cdrdao")) hint("cdrdao");
  if (config_.getActiveBoolean("copySupport") && config_.copyReaderFound.load()) hint("copySupport");
  sendMessagef("HINT", "defaultSpeed %d %d %d", config_.getActiveInt("defaultSpeed"),
               config_.getActiveInt("defaultSpeedAudio"), config_.getActiveInt("defaultSpeedCD-RW"));
  if (config_.getActiveBoolean("PAM")) hint("managedAccounts");
  if (config_.maxCopies > 1) hint("maxCopies " + std::to_string(config_.maxCopies));
  hint("maxSpeed " + std::to_string(config_.maxSpeed));
  hint("maxMBTransferPerProject " + std::to_string(config_.getActiveInt("maxMBytesPerSession")));
  if (config_.getActiveBoolean("MP3decoding")) hint("mp3");
  if (config_.getActiveBoolean("oggDecoding")) hint("ogg");
  if (config_.getActiveBoolean("overburnSupport")) hint("overburnSupport");
  if (config_.getActiveBoolean("verify")) hint("verify");
}

void Server::greet() {
  ReplyBatch batch(*this);
  sendMessage("INFO", std::string(kProgramName) + kProgramSuffix + " " + kVersion);
  clientOptions();
  if (StdioFile f(config_.greetingFile, "r"); f) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, f.get())) {
      size_t len = std::strlen(buf);
      if (len == 0) continue;
      // A piece without a line feed is sent only if it fills the buffer with 1023 characters,
      // being part of a longer line. A shorter one can only be the end of the file and is left
      // out.
      if (buf[len - 1] != '\n' && len < sizeof buf - 1) break;  // unterminated last line
      sendMessage("INFO", buf);
    }
  }
  // The greeting counts as a command, because finalReply() sends nothing unless one is open.
  ++openCommands_;
  if (config_.errorLevel() >= 100) {
    char host[4097] = {0};
    ::gethostname(host, 4096);
    sendERRf("Server Configuration Error - see http://%s:%d/ for details", host,
             config_.getActiveInt("portNo"));
    quit_ = true;
    return;
  }
  // The constructor has already counted this handler in both numbers, so the checks below use >:
  // with a limit of 10 the tenth client is served and the eleventh refused. In-process connections
  // are not subject to either limit.
  const int limit = config_.getActiveInt("maxOpenConnections");
  const int perAddress = config_.getActiveInt("maxConnectionsPerAddress");
  if (inProcess_) {
    // A browser session's later connection starts as the account that
    // logged in on its first one.
    std::string id, key;
    {
      // The login is copied and the lock released first, because setLogin() locks the same mutex
      // again.
      std::lock_guard<std::mutex> lock(inProcess_->mutex);
      if (inProcess_->loggedIn) {
        id = inProcess_->id;
        key = inProcess_->key;
      }
    }
    if (!id.empty()) setLogin(id, key);
    sendOK("connected");
  } else if (handlerCount() - inProcessCount() > limit) {
    sendERRf("%d users (the maximum) are already connected", limit);
    quit_ = true;
  } else if (perAddress > 0 && handlersFrom(peerName_) > perAddress) {
    // One address leaves room for the others.
    sendERRf("%d connections from %s (the maximum) are already open", perAddress,
             peerName_.c_str());
    quit_ = true;
  } else {
    sendOK("connected");
  }
}

void Server::run() {
  try {
    greet();
  } catch (const Exception& e) {
    VD_LOG(1, "exception: " + e.message());
    // If greet() failed before it opened its command, no final line is owed and the connection
    // simply ends.
    if (openCommands_ > 0) sendERR(e.message());
    quit_ = true;
  }
  while (!quit_) readCommand();
}

// ------------------------------------------------------------ command loop

bool Server::readLineIntoBuffer() {
  // Clearing the whole buffer removes the rest of a longer earlier line; cutLine() then finds the
  // end of the text at the first NUL.
  std::fill(lineBuffer_.begin(), lineBuffer_.end(), '\0');
  std::string raw;
  // The limit passed here is what keeps the copy below within the buffer. False means that the
  // input has ended or failed.
  if (!input_.readLine(&raw, lineBuffer_.size())) return false;
  std::copy(raw.begin(), raw.end(), lineBuffer_.begin());
  return true;
}

bool Server::idleTimedOut() {
  const int millis = idleTimeoutMillisValue.load();
  if (millis <= 0) return false;
  const long long since = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - lastActivity_)
                              .count();
  // Waits only for what is left of the idle time: with a limit of 600000 ms and the last activity
  // 540000 ms ago, at most 60000 ms. A noop without a session does not renew lastActivity_, so a
  // client sending nothing else is still closed when the time is up.
  if (since < millis && input_.ready(static_cast<int>(millis - since))) return false;
  VD_LOGF(2, "Server: no command for %d seconds, closing", millis / 1000);
  return true;
}

void Server::readCommand() {
  // A wait or a cancel check has already read this line and left it in lineBuffer_, so it is
  // handled now without touching the socket.
  if (lineAlreadyRead_) {
    lineAlreadyRead_ = false;
  } else if (idleTimedOut()) {
    quit_ = true;
    return;
  } else if (!readLineIntoBuffer()) {
    VD_LOG(3, "fgets(..., inStream) == NULL");
    quit_ = true;
    return;
  }
  line_ = wire::cutLine(lineBuffer_);
  if (wire::hasControlCharacters(line_)) {
    // The refused line is counted as a command so that its ERR goes out; execute(), which normally
    // does this, is not reached.
    ++openCommands_;
    sendERR("command contains control-characters");
    quit_ = true;
    return;
  }
  // A reply built at once (with its ERR line after an exception) leaves
  // in one write.
  std::optional<ReplyBatch> batch;
  const std::vector<std::string> first = wire::splitCommand(line_);
  if (!first.empty() && repliesAtOnce(first[0])) batch.emplace(*this);
  // A command counts as activity at its start and its end (a burn may take
  // longer than the idle time); a noop only while a session is open.
  const bool active = !first.empty() && !equalsIgnoreCase(first[0], "noop");
  struct Activity {
    Server& s;
    bool on;
    void mark() {
      if (on || s.session) s.lastActivity_ = std::chrono::steady_clock::now();
    }
    ~Activity() { mark(); }
  } activity{*this, active};
  activity.mark();
  try {
    execute();
  } catch (const Exception& e) {
    // Sent only if the command is still open. An exception thrown after the handler's OK ends up
    // in the log alone.
    sendERR(e.message());
    VD_LOG(1, "exception: " + e.message());
  } catch (const std::exception& e) {
    sendERR(e.what());
    VD_LOG(1, std::string("exception: ") + e.what());
  } catch (const char* text) {
    sendERR(text);
    VD_LOG(1, std::string("msg: ") + text);
  }
}

void Server::execute() {
  // From here the command owes the client one OK or ERR, which also covers exceptions thrown by
  // the checks in preamble().
  ++openCommands_;
  preamble();
}

void Server::preamble() {
  // The line is split before the arguments are decoded, so a quoted blank such as %20 stays inside
  // its argument. The command word itself is not decoded.
  words_ = wire::splitCommand(line_);
  const bool utf8 = config_.mkisofsWithUTF8;
  for (size_t i = 1; i < words_.size(); ++i)
    words_[i] = wire::decodeArgument(words_[i], options_.protocolVersion, utf8);
  const std::string word = words_.empty() ? std::string() : words_[0];

  const bool isLogin = equalsIgnoreCase(word, "login");
  const bool isChange = equalsIgnoreCase(word, "changePassword");
  if (isLogin || isChange) {
    // The password stays clear for the command itself (a salted hash can
    // only be checked against the stored entry); it is never logged.
    std::string text = word;
    if (isLogin) text += " " + (words_.size() > 1 ? words_[1] : std::string());
    VD_LOG(2, text + " xxxx");
    // The clear password is not kept in the line buffer.
    std::fill(lineBuffer_.begin(), lineBuffer_.end(), '\0');
  } else {
    const bool upload = strncasecmp(word.c_str(), "putFile", 7) == 0 || equalsIgnoreCase(word, "mkdir");
    VD_LOG(upload ? 4 : 3, "command: <" + line_ + ">");
  }

  // Without a login and with anonymous use switched off, only the commands listed here pass. This
  // comes before recording and lookup, so an empty or unknown command gets the same answer.
  if (!loggedIn_ && !config_.getActiveBoolean("anonymousUse")) {
    static const char* const allowed[] = {"client", "login", "newAccount", "setProtocol",
                                          "system", "user", "vm"};
    bool ok = false;
    for (const char* a : allowed) ok = ok || equalsIgnoreCase(word, a);
    if (!ok) throw Exception("Anonymous use is not permitted.");
  }

  // While a project list is open, these commands are written to it and answered with OK instead of
  // being executed. Any other command except "list" closes it and then runs normally.
  if (listFile) {
    static const char* const recorded[] = {"add", "boot", "medium", "mkdir", "mv", "rm", "type"};
    bool record = false;
    for (const char* r : recorded) record = record || equalsIgnoreCase(word, r);
    if (record) {
      // The added 1 is the line feed: "rm a" counts as 5 bytes. The check comes before the write,
      // so the file never passes its limits.
      const long long bytes = static_cast<long long>(line_.size()) + 1;
      if (listEntries_ >= kProjectListMaxEntries || listBytes_ + bytes > kProjectListMaxBytes)
        throw Exception(kProjectListFull);
      // The line is stored as received, with its arguments still encoded. The flush makes it
      // visible at once to whoever opens the file.
      std::fprintf(listFile.get(), "%s\n", line_.c_str());
      std::fflush(listFile.get());
      ++listEntries_;
      listBytes_ += bytes;
      sendOK("");
      return;
    }
    if (!equalsIgnoreCase(word, "list")) closeListFile();
  }

  if (words_.empty()) throw Exception("empty command");

  const CommandEntry* entry = findCommand(word);
  if (!entry) {
    saveLineStr();
    throw Exception("unknown command");
  }
  CommandArgs args{words_, line_};
  // A negative minArgs in the table turns the count check off for that command.
  if (entry->minArgs >= 0 && (args.argc() < entry->minArgs || args.argc() > entry->maxArgs))
    throw Exception("error in command");
  entry->handler(*this, args);
}

// ------------------------------------------------------------ waits

bool Server::filterCancel(bool lineReady) {
  // Tells a waiting job whether to go on: false continues the wait, true ends it. A command
  // forwarded to the held writer is taken first; otherwise a line is read from the client, but
  // only on the handler's own thread and when lineReady says there is one.
  int index = -1;
  WriterStatus* held = findByThreadOrNull(&index);
  std::string text;
  bool fromClient = false;
  if (held && held->hasForwardedCommand()) {
    text = held->takeForwardedCommand();
  } else {
    if (!lineReady || !isOwnThread()) return false;
    // A client that has gone ends the wait.
    if (!readLineIntoBuffer()) return true;
    // The line is marked as the next command for now; each branch that uses it up takes the mark
    // away again.
    lineAlreadyRead_ = true;
    fromClient = true;
    text = wire::cutLine(lineBuffer_);
  }
  // The text is a cut line (no line feed left), split at blanks and tabs.
  std::vector<std::string> words = splitWords(text);
  if (!words.empty() && words[0].size() > 1 && words[0][0] == 'W') {
    // Whatever follows the W must be a number: parseInteger's Exception
    // ends the wait. Only another writer's index forwards the line; this
    // handler's own writer or any other number just drops the word.
    const int n = parseInteger(words[0].substr(1));
    // The line is forwarded whole, with its W word. "W2 setAcceptEmptyCD" read by the thread
    // holding writer 0 is stored for writer 2, whose own wait finds 2 equal to its index, drops
    // the word and applies the answer.
    if (n >= 0 && n < kMaxWriters && n != index) {
      // Only the writers of this handler's own job take its answers; a line
      // for a writer that another user holds is dropped.
      Server* holder = writerStatus(n).holder.load();
      bool ours = holder == this && writerStatus(n).activity.load() != kFree;
      if (ours) writerStatus(n).setForwardedCommand(text);
      else VD_LOGF(3, "Server::filterCancel: W%d is not ours, line dropped", n);
      if (fromClient) lineAlreadyRead_ = false;
      return false;
    }
    // What remains is treated like an answer without an address.
    words.erase(words.begin());
  }
  // The answers a wait takes without ending: each changes the job's
  // options; all but setBurnOffline then let a held writer take the disc
  // again. Any other line ends the wait.
  struct AcceptedAnswer {
    const char* word;  // in any case
    // The name that goes into the log; both forms of setAcceptKey appear under one.
    const char* logged;
    bool logsKey;
    bool reloadsWriter;
    // held is null when the calling thread has no writer, so an entry must check it before use.
    void (*apply)(Server& s, const std::vector<std::string>& words, const WriterStatus* held);
  };
  static const AcceptedAnswer kAnswers[] = {
      {"setBurnOffline", "setBurnOffline", false, false,
       [](Server& s, const std::vector<std::string>&, const WriterStatus*) {
         s.setOffline();
         s.options_.burnOffline = true;
       }},
      {"setAcceptEmptyCD", "setAcceptEmptyCD", false, true,
       [](Server& s, const std::vector<std::string>&, const WriterStatus*) {
         s.options_.rejectEmptyCD = false;
       }},
      {"setAcceptKey", "setAcceptKey2", true, true,
       [](Server& s, const std::vector<std::string>& w, const WriterStatus*) {
         // An answer without a key selects "default".
         s.options_.acceptKey = JobOptions::cutKey(w.size() > 1 ? w[1] : "default");
       }},
      {"setAcceptKey2", "setAcceptKey2", true, true,
       [](Server& s, const std::vector<std::string>& w, const WriterStatus*) {
         s.options_.acceptKey = JobOptions::cutKey(w.size() > 1 ? w[1] : "default");
       }},
      {"setAcceptMedium", "setAcceptMedium", false, true,
       [](Server& s, const std::vector<std::string>&, const WriterStatus* held) {
         // Accepts the medium now in the held writer by making its type the job's wish. Without a
         // writer the option stays as it is, though the answer is still used up.
         if (held) s.options_.medium = held->mediumType();
       }},
      {"setAcceptWithoutUserID", "setAcceptWithoutUserID", false, true,
       [](Server& s, const std::vector<std::string>&, const WriterStatus*) {
         s.options_.rejectWithoutUserID = false;
       }},
  };
  const std::string word = words.empty() ? std::string() : words[0];
  for (const AcceptedAnswer& a : kAnswers) {
    if (!equalsIgnoreCase(word, a.word)) continue;
    a.apply(*this, words, held);
    // The answer has been applied, so readCommand() must not run it again as a command.
    if (fromClient) lineAlreadyRead_ = false;
    if (a.logsKey)
      VD_LOG(3, std::string("Server::filterCancel: ") + a.logged + " <" + options_.acceptKey + ">");
    else
      VD_LOG(3, std::string("Server::filterCancel: ") + a.logged);
    if (a.reloadsWriter && held) loadWriter(index);
    return false;
  }
  // A client line that gets here keeps its mark, so readCommand() executes it once the job has
  // ended. An empty line matches no answer and ends the wait too.
  return true;
}

bool Server::isCommandCancelled() {
  // A line read ahead earlier still waits for its turn: reading another one
  // now would lose it.
  if (lineAlreadyRead_) return false;
  if (!isOwnThread()) return false;
  // Gathered lines go out before the check, so the client is up to date when it decides whether to
  // cancel.
  flushReplies();
  if (!input_.ready(0)) return false;
  if (!readLineIntoBuffer()) return false;
  std::string text = wire::cutLine(lineBuffer_);
  // A text of up to six characters must be the whole word, while a longer one only has to begin
  // with it: "cancel now" counts as a cancel. A recognised cancel is used up and not run as a
  // command.
  if (text.size() <= 6) {
    VD_LOG(5, "* isCommandCancelled: <" + text + ">");
    if (equalsIgnoreCase(text, "cancel")) return true;
  } else if (strncasecmp(text.c_str(), "cancel", 6) == 0) {
    return true;
  }
  // Any other line is kept for readCommand(); until that takes it, this method reads nothing more.
  lineAlreadyRead_ = true;
  return false;
}

// ------------------------------------------------------------ files

void Server::saveLineStr() {
  const std::string dir = config_.getActiveValue("logDir") + "/lineStr";
  // Held for the whole save, because the ring is shared by all handlers and each index must be
  // given out only once.
  std::lock_guard<std::mutex> lock(lineStrMutex);
  // The trailing slash makes dir itself count as a parent, so it is created along with the
  // directories above it.
  makeParents(dir + "/");
  if (lineStrRing.dir != dir) scanLineStrDirectory(lineStrRing, dir);
  const int number = lineStrRing.next;
  // Advances before the file is opened, so a failed save skips its index and the next one does not
  // repeat it.
  lineStrRing.next = (number + 1) % kLineStrFiles;
  char name[64];
  std::snprintf(name, sizeof name, "pid%04d.%03d", static_cast<int>(::getpid()), number);
  std::string& older = lineStrRing.older[static_cast<size_t>(number)];
  // Removes the file an earlier process left at this index. If it bears the very same name,
  // O_TRUNC below overwrites it instead, as it does with this process's own files once the ring
  // has gone round.
  if (!older.empty() && older != name) ::unlink((dir + "/" + older).c_str());
  older.clear();
  const std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    VD_LOG(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  // Writes the whole buffer, so every saved file is 1024 bytes long: the line followed by its NUL
  // padding.
  ssize_t n = ::write(fd, lineBuffer_.data(), lineBuffer_.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(lineBuffer_.size())) VD_LOG(3, "saveLineStr(): n != sizeof lineStr");
}

std::string Server::runLogPath() {
  // Each call gives a new path, so a caller must keep the result and not ask twice for the same
  // run. The number starts at 001 and is joined to the connection's start time. The directory is
  // not created here.
  ++runCounter_;
  char number[16];
  std::snprintf(number, sizeof number, "%03d", runCounter_);
  return config_.getActiveValue("logDir") + "/" + safeFileName(userName()) + "/" +
         localStamp(startTime_, "%Y%m%d%H%M%S") + "." + number;
}

}  // namespace vd
