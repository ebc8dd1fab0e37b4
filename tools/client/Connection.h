// One protocol connection to a station: connect, the ZKTP opening, lines
// out, lines and raw bytes in. Every failure is a ClientError with the exit
// code it means.
#pragma once

#include <string>
#include <vector>

#include "client/Greeting.h"
#include "client/Wire.h"

namespace vdc {

// Exit codes (documented in --help, the man page and docs/client.md).
enum Exit {
  kExitOK = 0, kExitJobFailed = 1, kExitUsage = 2, kExitRefused = 3, kExitLogin = 4,
  kExitNoConnection = 5, kExitServerRefused = 6, kExitLost = 7, kExitLocal = 8,
  kExitInterrupted = 130
};

struct ClientError {
  int code;
  std::string message;
};


class Connection {
 public:
  // Connects and opens with "ZKTP"; throws ClientError(kExitNoConnection).
  Connection(const std::string& host, int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& line);           // a whole line, "\n" included
  void sendData(const char* data, size_t n);
  // The next line; false when none came within timeoutMs (or a signal
  // interrupted the wait). Throws ClientError(kExitLost) at the end.
  bool readLine(std::string* line, int timeoutMs);
  // Exactly n raw bytes.
  void readRaw(char* out, size_t n);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  LineSplitter in_;
  bool fill(int timeoutMs);
};

// A final reply: "OK text" or "ERR text".
bool isFinal(const std::string& line);
bool isOK(const std::string& line);
std::string finalText(const std::string& line);

}  // namespace vdc
