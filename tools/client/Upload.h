// The upload of a job: every command goes out with its data in one write,
// many commands are in flight at once, and the station's final replies are
// matched to them in the order they were sent. The first refusal stops the
// upload; nothing the station did not acknowledge counts as sent.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace vdc {

// What carries the commands: the station's connection, a fake in tests.
class Link {
 public:
  virtual ~Link() = default;
  // All n bytes, or a ClientError.
  virtual void write(const char* data, size_t n) = 0;
  // The next line within timeoutMs; false when none came (or a signal
  // interrupted the wait).
  virtual bool readLine(std::string* line, int timeoutMs) = 0;
};

// The commands in flight, oldest first, and what their replies said.
class Pipeline {
 public:
  struct Limits {
    size_t commands = 64;        // at most this many commands unanswered
    size_t bytes = 8 << 20;      // and at most this many bytes of them
  };
  explicit Pipeline(Limits limits) : limits_(limits) {}
  Pipeline() : Pipeline(Limits{}) {}

  // Whether a command of `wireBytes` (line and data) may go out now. A
  // command always may when nothing is in flight.
  bool room(size_t wireBytes) const;
  // A command went out: `what` names it for messages (the local file),
  // `dataBytes` is what it uploads.
  void sent(const std::string& what, long long dataBytes, size_t wireBytes);
  // A line of the station. A final reply ("OK ..." / "ERR ...") answers
  // the oldest command in flight and gives true; other lines give false.
  // A final reply with nothing in flight is a ClientError (the connection
  // is out of step).
  bool reply(const std::string& line);

  size_t inFlight() const { return flight_.size(); }
  size_t bytesInFlight() const { return wireBytes_; }
  // Data bytes of the commands the station answered with OK.
  long long acknowledged() const { return acknowledged_; }
  // The first refusal: the command's `what` and the station's text.
  bool failed() const { return failed_; }
  const std::string& failedWhat() const { return failedWhat_; }
  const std::string& failedReason() const { return failedReason_; }

 private:
  struct Sent {
    std::string what;
    long long dataBytes;
    size_t wireBytes;
  };
  Limits limits_;
  std::deque<Sent> flight_;
  size_t wireBytes_ = 0;
  long long acknowledged_ = 0;
  bool failed_ = false;
  std::string failedWhat_, failedReason_;
};

// One entry of an upload, in the order it goes to the station.
struct UploadItem {
  enum Kind { Folder, File, Placeholder, Track, Text } kind = File;
  std::string path;         // local path (read from, named in messages)
  std::string rel;          // name on the disc (Folder, File, Placeholder)
  long long size = 0;       // bytes to read from `path`
  unsigned mode = 0644;
  long long mtime = 0;
  std::string trackType;    // Track: "wav", "mp3", "ogg", "iso"
  std::string text;         // Text: the bytes of a CD-TEXT track ("inf")
};

class Uploader {
 public:
  struct Hooks {
    // Acknowledged data bytes, after each reply.
    std::function<void(long long)> progress;
    // How often the user asked to stop so far (Ctrl-C); a change stops
    // the upload, a further one while the last replies come in leaves.
    std::function<int()> interrupts;
    // Lines of the station that are no final replies (messages).
    std::function<void(const std::string&)> message;
  };
  // `replyTimeoutMs`: the longest wait for the next line while commands
  // are in flight; `pieceBytes`: the data of one command of a file.
  Uploader(Link& link, Hooks hooks, Pipeline::Limits limits = {}, int replyTimeoutMs = 120000,
           size_t pieceBytes = 1 << 20);

  // Sends all items and waits for every reply. Throws ClientError: the
  // station's refusal (exit 1, "FILE: reason"), a local read error
  // (exit 8, "FILE: strerror"), Ctrl-C (130), silence or a lost
  // connection (7).
  void run(const std::vector<UploadItem>& items);

  long long acknowledged() const { return pipe_.acknowledged(); }

 private:
  Link& link_;
  Hooks hooks_;
  Pipeline pipe_;
  int replyTimeoutMs_;
  size_t pieceBytes_;
  std::string out_;          // commands not yet written
  bool stop_ = false;        // no more commands: refused or interrupted
  int base_ = 0;             // interrupts() when the upload began

  void queue(const std::string& what, long long dataBytes, std::string&& bytes);
  void queueLine(const std::string& what, const std::string& line) { queue(what, 0, std::string(line)); }
  void queueFile(const UploadItem& item);
  void flush();
  int interrupts() const { return hooks_.interrupts ? hooks_.interrupts() : 0; }
  // Reads one line (blocking up to the time-out when `wait`); false when
  // none was there or a signal ended the wait; a time-out is an error.
  bool pump(bool wait);
  void drain();
};

}  // namespace vdc
