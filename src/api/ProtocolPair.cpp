/*
 * Runs a protocol handler on one end of a socket pair and speaks to it as a client on the other.
 * Commands are written in the caller's thread, while a detached reader thread splits what comes
 * back into lines and either collects them into the pending reply or passes them to the sink. Both
 * threads meet in the shared State, whose mutex guards the reply, the sink and the lost flag. The
 * greeting has to be fetched before the first command, or that command would take it for its own
 * reply.
 */
#include "api/ProtocolPair.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client/Wire.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Thread.h"

namespace vd::api {

// Owned jointly by the ProtocolPair and the reader thread; the descriptor is closed only when the
// last of them lets go, so its number cannot be reused under a running recv.
struct ProtocolPair::State {
  int fd = -1;  // this end
  std::mutex mutex;
  std::condition_variable changed;
  bool lost = false;
  bool replyReady = false;
  Reply reply;
  LineSink sink;       // set while an asynchronous command runs
  std::mutex writeMutex;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  bool writeAll(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(writeMutex);
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a vanished handler into an error return instead of a SIGPIPE
      // that could end the process. A short send just continues with the rest.
      const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      data += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  static bool isFinal(const std::string& l) {
    return l == "OK" || l == "ERR" || l.rfind("OK ", 0) == 0 || l.rfind("ERR ", 0) == 0;
  }

  void onLine(const std::string& line) {
    LineSink deliver;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (sink) {
        // The sink is copied and called after the lock is released, so it may use methods that
        // take this mutex. It is cleared before the final line is delivered, so asyncRunning() is
        // already false by then. It runs in the reader thread and must not wait there for a reply,
        // which only this thread could bring.
        deliver = sink;
        if (isFinal(line)) sink = nullptr;
      } else if (isFinal(line)) {
        reply.ok = line.rfind("OK", 0) == 0;
        // "OK 12" gives "12", "ERR no disc" gives "no disc", and a bare "OK" or "ERR" gives an
        // empty text.
        reply.text = line.size() > 3 && reply.ok ? line.substr(3) : line.size() > 4 ? line.substr(4) : "";
        replyReady = true;
      } else {
        reply.lines.push_back(line);
      }
    }
    if (deliver) deliver(line, false);
    else changed.notify_all();
  }

  void onEnd() {
    LineSink deliver;
    {
      std::lock_guard<std::mutex> lock(mutex);
      lost = true;
      // A sink is still set only if no final line came, so it hears either the final reply or the
      // loss, not both.
      deliver = std::move(sink);
      sink = nullptr;
    }
    changed.notify_all();
    if (deliver) deliver("", true);
  }

  void readLoop() {
    vdc::LineSplitter in;
    std::vector<char> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.feed(buf.data(), static_cast<size_t>(n));
      std::string line;
      while (in.next(&line)) onLine(line);
    }
    onEnd();
  }
};

ProtocolPair::ProtocolPair(const ProtocolHandoff& handler, const std::string& peerName)
    : st_(std::make_shared<State>()) {
  if (!handler) throw Exception("no protocol handler");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw Exception(std::string("cannot make a socket pair: ") + std::strerror(errno));
  st_->fd = fds[0];
  const int far = fds[1];
  // Room for a whole upload piece in the pair, so that writing it does not
  // wait for the handler to read each part of it.
  const int room = 4 << 20;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  // A thread of the daemon's own kind: the handler's writers are found by
  // the thread's number.
  class HandlerThread : public Thread {
   public:
    HandlerThread(ProtocolHandoff h, int fd, std::string peer)
        : h_(std::move(h)), fd_(fd), peer_(std::move(peer)) {}
    // Closing the far end is what makes the reader's recv return 0 and marks the connection lost.
    ~HandlerThread() override { ::close(fd_); }
    void run() override {
      try {
        h_(fd_, peer_, "");
      } catch (const std::exception& e) {
        VD_LOG(1, std::string("browser session: ") + e.what());
      }
    }

   private:
    ProtocolHandoff h_;
    int fd_;
    std::string peer_;
  };
  if (Thread::start(new HandlerThread(handler, far, peerName)) != 0) {
    ::shutdown(st_->fd, SHUT_RDWR);
    throw Exception("cannot start the protocol handler");
  }
  // The thread captures the State, not this, because it can outlive the ProtocolPair; a sink may
  // therefore still be called after the destructor has returned.
  std::shared_ptr<State> st = st_;
  try {
    std::thread([st] { st->readLoop(); }).detach();
  } catch (...) {
    ::shutdown(st_->fd, SHUT_RDWR);
    throw Exception("cannot start the protocol reader");
  }
}

ProtocolPair::~ProtocolPair() { close(); }

void ProtocolPair::close() {
  // Only shuts down, which wakes the reader out of recv; repeated calls do no harm.
  if (st_->fd >= 0) ::shutdown(st_->fd, SHUT_RDWR);
}

bool ProtocolPair::lost() const {
  std::lock_guard<std::mutex> lock(st_->mutex);
  return st_->lost;
}

bool ProtocolPair::waitLost(int millis) {
  std::unique_lock<std::mutex> lock(st_->mutex);
  return st_->changed.wait_for(lock, std::chrono::milliseconds(millis), [&] { return st_->lost; });
}

bool ProtocolPair::asyncRunning() const {
  std::lock_guard<std::mutex> lock(st_->mutex);
  return static_cast<bool>(st_->sink);
}

ProtocolPair::Reply ProtocolPair::waitReply() {
  std::unique_lock<std::mutex> lock(st_->mutex);
  st_->changed.wait(lock, [&] { return st_->replyReady || st_->lost; });
  Reply r = std::move(st_->reply);
  // A complete reply wins even if the connection has ended since. Otherwise the lines collected so
  // far are kept and the reply is marked lost.
  if (!st_->replyReady) {
    r.ok = false;
    r.lost = true;
    r.text = "the station closed the connection";
  }
  st_->reply = Reply();
  st_->replyReady = false;
  return r;
}

ProtocolPair::Reply ProtocolPair::greeting() {
  std::lock_guard<std::mutex> lock(callMutex_);
  return waitReply();
}

ProtocolPair::Reply ProtocolPair::call(const std::string& line) {
  return callWithData(line, nullptr, 0);
}

ProtocolPair::Reply ProtocolPair::callWithData(const std::string& line, const char* data, size_t n) {
  std::lock_guard<std::mutex> lock(callMutex_);
  if (asyncRunning()) {
    Reply r;
    r.text = "a burn is running";
    return r;
  }
  if (!st_->writeAll(line.data(), line.size()) || (n > 0 && !st_->writeAll(data, n))) {
    // The reader sees the end too; its reply (if any came) is dropped.
    close();
  }
  return waitReply();
}

bool ProtocolPair::startAsync(const std::string& line, LineSink sink) {
  std::lock_guard<std::mutex> lock(callMutex_);
  {
    std::lock_guard<std::mutex> l(st_->mutex);
    if (st_->lost || st_->sink) return false;
    // Set before the line is written, so that a quick first answer cannot land in the collected
    // reply.
    st_->sink = std::move(sink);
  }
  // A failed write ends the connection; the sink hears of it from the reader.
  if (!st_->writeAll(line.data(), line.size())) close();
  return true;
}

bool ProtocolPair::writeLine(const std::string& line) {
  if (lost()) return false;
  return st_->writeAll(line.data(), line.size());
}

}  // namespace vd::api
