/*
 * Supplies the plumbing the benchmark steps share: loopback TCP, buffered reading, the line
 * protocol, one-shot HTTP requests, child processes and small file and statistics helpers. Failing
 * system calls mostly turn into a Failure carrying the errno text, and Fd and Child release what
 * they hold as it unwinds. A request goes out through sendAll or sendBoth and its answer comes
 * back through a Reader, which may already hold bytes beyond the line it returns, so one
 * connection must be read through one Reader.
 */
#include "Support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// Reads errno when called, so it has to follow the failing system call before anything else can
// overwrite it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Assigning an Fd to itself must not close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd connectLoopback(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw Failure(errnoText("socket"));
  sockaddr_in a = loopback(port);
  while (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINTR) throw Failure(errnoText("connect to port " + std::to_string(port)));
  }
  return s;
}

Fd listenLoopback(int& port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw Failure(errnoText("socket"));
  int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 lets the kernel choose; getsockname below then overwrites a with the address really
  // bound.
  sockaddr_in a = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw Failure(errnoText("bind"));
  // From here on clients can connect before anyone calls accept, because the kernel completes the
  // handshake into the backlog.
  if (::listen(s.get(), 1024) != 0) throw Failure(errnoText("listen"));
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

int freePort() {
  int port = 0;
  // The returned listener is a temporary and closes at the end of this statement, which leaves the
  // port free for the caller to bind but does not reserve it.
  listenLoopback(port);
  return port;
}

void sendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL makes a closed peer an
    // EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure(errnoText("send"));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void sendAll(int fd, const std::string& s) { sendAll(fd, s.data(), s.size()); }

void sendBoth(int fd, const std::string& head, const std::string& data) {
  iovec v[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(data.data()), data.size()}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  ssize_t n;
  while ((n = ::sendmsg(fd, &m, MSG_NOSIGNAL)) < 0) {
    if (errno != EINTR) throw Failure(errnoText("send"));
  }
  size_t sent = static_cast<size_t>(n);
  // sendmsg may stop anywhere. With a 24-byte head, 10 bytes sent leave 14 of the head and all the
  // data to send; 1000 bytes sent leave the data from offset 976.
  if (sent < head.size()) {
    sendAll(fd, head.data() + sent, head.size() - sent);
    sent = head.size();
  }
  sent -= head.size();
  if (sent < data.size()) sendAll(fd, data.data() + sent, data.size() - sent);
}

bool Reader::fill() {
  // Consumed bytes are dropped cheaply when nothing is left unread; otherwise only once more than
  // 1 MiB has been consumed, so the unread tail is seldom moved. Both cases shift offsets, so
  // callers must compute positions in buf_ again after a fill.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(errnoText("read"));
    if (n == 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::string Reader::line() {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string l = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return l;
    }
    if (!fill()) throw Failure("connection ended");
  }
}

void Reader::skip(size_t n) {
  // Example: skipping 2048 bytes with 500 buffered uses those up, leaves n at 1548 and reads on.
  // With pos_ at the end, fill can empty the buffer, so skipped data does not pile up.
  while (buf_.size() - pos_ < n) {
    n -= buf_.size() - pos_;
    pos_ = buf_.size();
    if (!fill()) throw Failure("connection ended inside data");
  }
  pos_ += n;
}

std::string Reader::rest() {
  // Returns only when the peer closes its end, so a connection that is kept alive would block
  // here.
  while (fill()) {
  }
  std::string r = buf_.substr(pos_);
  pos_ = buf_.size();
  return r;
}

bool isFinal(const std::string& line) {
  // The space after the word matters: "OKAY" is an ordinary line, "OK" and "OK connected" end a
  // reply.
  return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0 || line == "OK" || line == "ERR";
}

Protocol::Protocol(int port, bool greeting, bool zktp) : fd_(connectLoopback(port)), reader_(fd_.get()) {
  if (zktp) sendAll(fd_.get(), "ZKTP\n");
  if (greeting) readGreeting();
}

void Protocol::readGreeting() {
  Reply r = readReply();
  if (r.final != "OK connected") throw Failure("greeting ended with: " + r.final);
}

Protocol::Reply Protocol::readReply() {
  Reply r;
  for (;;) {
    std::string l = reader_.line();
    if (isFinal(l)) {
      r.final = l;
      return r;
    }
    r.lines.push_back(std::move(l));
  }
}

Protocol::Reply Protocol::command(const std::string& line) {
  sendAll(fd_.get(), line + "\n");
  return readReply();
}

void Protocol::expect(const std::string& line, const std::string& final) {
  Reply r = command(line);
  if (r.final != final) throw Failure(line + ": " + r.final);
}

std::string HttpReply::header(const std::string& name) const {
  std::istringstream in(head);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // The colon must follow the name directly, so asking for "Set" does not match "Set-Cookie".
    // The first match wins, and a missing header looks the same as an empty one.
    if (l.size() > name.size() && l[name.size()] == ':' &&
        strncasecmp(l.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = l.find_first_not_of(' ', name.size() + 1);
      return v == std::string::npos ? "" : l.substr(v);
    }
  }
  return "";
}

HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body,
               const std::vector<std::string>& headers) {
  Fd s = connectLoopback(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  sendAll(s.get(), req);
  Reader r(s.get());
  std::string all = r.rest();
  HttpReply reply;
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
    throw Failure(method + " " + target + ": no HTTP reply");
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9.
  reply.status = std::atoi(all.c_str() + 9);
  return reply;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>* env, const std::string& cwd,
             int stdoutFd) {
  // The pointer arrays are built before the fork, so the child allocates nothing between fork and
  // exec. They borrow the caller's strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // With an environment given, execve is used and argv[0] must be a path; without one the child
  // inherits ours and execvp searches PATH.
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_ = ::fork();
  if (pid_ < 0) throw Failure(errnoText("fork"));
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copy, so a pipe end opened with O_CLOEXEC lives on in the
    // child as descriptor 1 alone.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
    ::dup2(null, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (env)
      ::execve(args[0], args.data(), envp.data());
    else
      ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int Child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw Failure(errnoText("waitpid"));
  }
  // Marks the child as reaped, so that terminate and the destructor cannot signal a process that
  // got the same number later. A second wait would ask for any child, so call it once.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::terminate(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>* env, const std::string& cwd) {
  Child c(argv, env, cwd);
  return c.wait();
}

std::string capture(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Failure(errnoText("pipe"));
  Fd rd(p[0]), wr(p[1]);
  Child c(argv, nullptr, "", wr.get());
  // The parent's copy of the write end has to go, or the read below would never see the end of the
  // stream.
  wr = Fd();
  // Reading comes before waiting: a child that fills the pipe would otherwise block while we wait
  // for it.
  std::string out = Reader(rd.get()).rest();
  if (c.wait() != 0) throw Failure(argv[0] + " failed");
  return out;
}

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = getenv("PATH");
  std::string dirs = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  std::string d;
  while (std::getline(in, d, ':')) {
    std::string p = d + "/" + name;
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

double quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) throw Failure("no samples");
  std::sort(samples.begin(), samples.end());
  // Rounds to the nearest rank: 2000 samples at q 0.99 give 1979.51, hence index 1979.
  size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw Failure("cannot write " + path);
}

long procStatus(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string l;
  while (std::getline(in, l)) {
    // atol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" yields 5120.
    if (l.rfind(key + ":", 0) == 0) return std::atol(l.c_str() + key.size() + 1);
  }
  throw Failure("no " + key + " in /proc/" + std::to_string(pid) + "/status");
}

std::string makeTempDir(const std::string& parent, const std::string& prefix) {
  std::string t = parent + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so t holds the final name afterwards; the directory has
  // mode 0700.
  if (!::mkdtemp(t.data())) throw Failure(errnoText("mkdtemp " + t));
  return t;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error code overload reports errors instead of throwing them, and they are dropped here, so
  // a failed removal does not end a step.
  std::filesystem::remove_all(path, ec);
}

}  // namespace bench
