// One protocol connection to a station: connect, the ZKTP opening, lines
// out, lines and raw bytes in. Every failure is a ClientError with the exit
// code it means.
#pragma once

#include <string>
#include <vector>

#include "Upload.h"
#include "client/Greeting.h"
#include "client/Wire.h"

namespace vdc {

// Exit codes (documented in --help, the man page and docs/client.md).
enum Exit {
  kExitOK = 0, kExitJobFailed = 1, kExitUsage = 2, kExitRefused = 3, kExitLogin = 4,
  kExitNoConnection = 5, kExitServerRefused = 6, kExitLost = 7, kExitLocal = 8,
  kExitLeft = 9, kExitInterrupted = 130
};

struct ClientError {
  int code;
  std::string message;
};


// Limits against a station that misbehaves (or anyone in between, the
// protocol being plain text). The station's own lines are at most 8 KiB.
constexpr size_t kMaxReplyLine = 64 * 1024;        // one line
// The longest silence of the station while the client waits for an answer,
// for a write to make progress or for the next bytes of an image (--timeout).
constexpr int kDefaultTimeoutSeconds = 120;
constexpr size_t kMaxReplyLines = 100000;          // lines before one final reply
constexpr size_t kMaxReplyBytes = 16 << 20;        // and their bytes

// A station text made safe to print: control bytes (the escapes of a
// terminal among them) and bytes that are no UTF-8 become "?", a tab a
// blank. Valid UTF-8 stays as it is.
std::string printable(const std::string& text);

class Connection : public Link {
 public:
  // Connects and opens with "ZKTP"; throws ClientError(kExitNoConnection).
  Connection(const std::string& host, int port, int timeoutSeconds = kDefaultTimeoutSeconds);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& line);           // a whole line, "\n" included
  // All n bytes; a write that makes no progress for timeoutMs(), or a
  // Ctrl-C during such a wait, ends the connection (ClientError(kExitLost)).
  void sendData(const char* data, size_t n);
  void write(const char* data, size_t n) override { sendData(data, n); }
  // The next line (through printable()); false when none came within
  // timeoutMs (or a signal interrupted the wait). Throws
  // ClientError(kExitLost) at the end and for a line longer than
  // kMaxReplyLine.
  bool readLine(std::string* line, int timeoutMs) override;
  // Exactly n raw bytes; nothing for timeoutMs() is ClientError(kExitLost),
  // a signal ClientError(kExitInterrupted).
  void readRaw(char* out, size_t n);
  int fd() const { return fd_; }
  int timeoutMs() const { return timeoutMs_; }

 private:
  int fd_ = -1;
  int timeoutMs_;
  LineSplitter in_;
  bool fill(int timeoutMs);
};

// A final reply: "OK text" or "ERR text".
bool isFinal(const std::string& line);
bool isOK(const std::string& line);
std::string finalText(const std::string& line);

}  // namespace vdc
