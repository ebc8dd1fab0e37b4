// Small kit of the benchmark client: loopback sockets, a buffered line
// reader, a protocol connection, plain HTTP requests, children started
// with an argument vector, and timing. Only 127.0.0.1 is ever a target.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A TCP connection to 127.0.0.1:port (no socket options changed: the
// kernel's delayed ACK stays on, as with real clients).
Fd connectLoopback(int port);
// A listening socket on 127.0.0.1 with a free port; the port is returned.
Fd listenLoopback(int& port);
int freePort();
void sendAll(int fd, const void* data, size_t size);
void sendAll(int fd, const std::string& s);
// A request line and its data in one system call, as a buffered client
// sends them (no small segment left behind for Nagle to hold).
void sendBoth(int fd, const std::string& head, const std::string& data);

// Buffered reading of lines and exact byte counts from one descriptor.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // One line without its '\n'; throws at the end of the stream.
  std::string line();
  // Skips exactly n bytes.
  void skip(size_t n);
  // Everything up to the end of the stream.
  std::string rest();

 private:
  bool fill();
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// A protocol connection. It opens with "ZKTP" (the handler answers at
// once) or stays silent (the handler comes after the web side's wait);
// the greeting is read unless asked otherwise.
class Protocol {
 public:
  explicit Protocol(int port, bool readGreeting = true, bool zktp = true);
  void readGreeting();
  struct Reply {
    std::vector<std::string> lines;
    std::string final;
  };
  Reply command(const std::string& line);
  Reply readReply();
  // Expects the final line exactly; the message names the command.
  void expect(const std::string& line, const std::string& final);
  void send(const std::string& s) { sendAll(fd_.get(), s); }
  void send(const std::string& head, const std::string& data) { sendBoth(fd_.get(), head, data); }
  Reader& reader() { return reader_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  Reader reader_;
};

bool isFinal(const std::string& line);

struct HttpReply {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;
  std::string header(const std::string& name) const;
};
// One request on its own connection ("Connection: close").
HttpReply http(int port, const std::string& method, const std::string& target,
               const std::string& body = "", const std::vector<std::string>& headers = {});

// A child started from an argument vector; the destructor kills and reaps it.
class Child {
 public:
  // Standard output goes to stdoutFd when given, else (like standard
  // error) to /dev/null.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr,
        const std::string& cwd = "", int stdoutFd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int wait();  // exit status (128 + signal when killed)
  void terminate(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};
// Runs to the end; returns the exit status.
int run(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr,
        const std::string& cwd = "");
// Runs to the end and returns its standard output; throws unless it exits 0.
std::string capture(const std::vector<std::string>& argv);
std::string findProgram(const std::string& name);

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}
// The q-quantile (0..1) of the samples (sorted in place).
double quantile(std::vector<double>& samples, double q);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// The "Key:" value of /proc/PID/status, in its own unit (kB for VmRSS).
long procStatus(pid_t pid, const std::string& key);
std::string makeTempDir(const std::string& parent, const std::string& prefix);
void removeTree(const std::string& path);

}  // namespace bench
