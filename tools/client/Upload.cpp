/*
 * Sends a list of items to the station without waiting for each reply. run turns the items into
 * commands, queue holds a command back until the Pipeline's window has room, and out_ gathers
 * small ones into larger writes. Replies come in through pump and are matched in order to the
 * commands in flight. A refusal or an interrupt sets stop_, after which nothing new is queued;
 * drain then collects the outstanding replies before run reports the outcome.
 */
#include "Upload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Connection.h"
#include "client/Wire.h"

namespace vdc {

namespace {

// Whatever is queued goes out once it reaches this size (or before a wait).
constexpr size_t kFlushBytes = 256 * 1024;

std::string octal(unsigned mode) {
  char b[16];
  std::snprintf(b, sizeof b, "%o", mode);
  return b;
}

// A name that commandLine refuses becomes a ClientError with kExitLocal, which run handles like an
// unreadable file: it drains, then rethrows.
std::string line(const std::string& word, const std::vector<std::string>& args, const std::string& what) {
  try {
    return commandLine(word, args, "the name " + what);
  } catch (const WireError& e) {
    throw ClientError{kExitLocal, e.what()};
  }
}

// A local file opened for reading, closed however the upload ends.
class Source {
 public:
  explicit Source(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // A throw here leaves no object behind, so the destructor only ever sees an open descriptor.
    if (fd_ < 0) throw ClientError{kExitLocal, path + ": " + std::strerror(errno)};
  }
  ~Source() { ::close(fd_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  // Appends exactly n bytes of the file to `out`.
  void read(std::string* out, size_t n) {
    const size_t at = out->size();
    out->resize(at + n);
    size_t got = 0;
    while (got < n) {
      const ssize_t k = ::read(fd_, &(*out)[at + got], n - got);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw ClientError{kExitLocal, path_ + ": " + std::strerror(errno)};
      // The command in front of the data has already named n bytes, so a shorter file cannot be
      // sent. The throw comes before the half-filled string is queued, so no broken command goes
      // out.
      if (k == 0) throw ClientError{kExitLocal, path_ + ": the file became shorter while it was read"};
      got += static_cast<size_t>(k);
    }
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

bool Pipeline::room(size_t wireBytes) const {
  // With nothing in flight a command goes out whatever its size; one larger than limits_.bytes
  // would otherwise never find room.
  if (flight_.empty()) return true;
  return flight_.size() < limits_.commands && wireBytes_ + wireBytes <= limits_.bytes;
}

void Pipeline::sent(const std::string& what, long long dataBytes, size_t wireBytes) {
  flight_.push_back({what, dataBytes, wireBytes});
  wireBytes_ += wireBytes;
}

// Replies are matched by order alone: a final line answers the oldest command in flight. A line
// that is not final returns false and changes nothing. Of several failures the first is kept for
// the report.
bool Pipeline::reply(const std::string& l) {
  if (!isFinal(l)) return false;
  if (flight_.empty())
    throw ClientError{kExitLost, "the station answered a command that was never sent: " + l};
  const Sent s = flight_.front();
  flight_.pop_front();
  wireBytes_ -= s.wireBytes;
  if (isOK(l)) {
    acknowledged_ += s.dataBytes;
  } else if (!failed_) {
    failed_ = true;
    failedWhat_ = s.what;
    failedReason_ = finalText(l);
  }
  return true;
}

Uploader::Uploader(Link& link, Hooks hooks, Pipeline::Limits limits, int replyTimeoutMs, size_t pieceBytes)
    : link_(link), hooks_(std::move(hooks)), pipe_(limits), replyTimeoutMs_(replyTimeoutMs),
      pieceBytes_(pieceBytes) {}

void Uploader::flush() {
  if (out_.empty()) return;
  link_.write(out_.data(), out_.size());
  out_.clear();
}

bool Uploader::pump(bool wait) {
  std::string l;
  // readLine returns false for a time-out and for a signal alike; a changed count tells an
  // interrupt from a silent station.
  const int before = interrupts();
  if (!link_.readLine(&l, wait ? replyTimeoutMs_ : 0)) {
    if (wait && interrupts() == before)
      throw ClientError{kExitLost, "the station did not answer for " + std::to_string(replyTimeoutMs_ / 1000) +
                                       " s during the upload"};
    return false;
  }
  if (pipe_.reply(l)) {
    if (hooks_.progress) hooks_.progress(pipe_.acknowledged());
    if (pipe_.failed()) stop_ = true;
  } else if (hooks_.message) {
    hooks_.message(l);
  }
  return true;
}

void Uploader::queue(const std::string& what, long long dataBytes, std::string&& bytes) {
  // Make room: what is queued goes out, then replies are taken until the
  // window has space for this command.
  while (!pipe_.room(bytes.size()) && !stop_) {
    // The station cannot answer a command still sitting in out_, so waiting without this flush
    // could end in a time-out.
    flush();
    if (interrupts() != base_) {
      stop_ = true;
      break;
    }
    if (pump(true))
      while (pipe_.inFlight() > 0 && pump(false)) {
      }
  }
  // A stopped upload drops the command before it is booked, so drain waits for no reply to it.
  if (stop_) return;
  // Booked before the bytes go out, so that a reply read afterwards finds its entry.
  pipe_.sent(what, dataBytes, bytes.size());
  // A large command skips the copy into out_, but only when out_ is empty; otherwise it would
  // overtake what is queued.
  if (out_.empty() && bytes.size() >= kFlushBytes) {
    link_.write(bytes.data(), bytes.size());
  } else {
    out_ += bytes;
    if (out_.size() >= kFlushBytes) flush();
  }
  // Take what has come back already, without waiting.
  while (pipe_.inFlight() > 0 && pump(false)) {
  }
}

void Uploader::queueFile(const UploadItem& f) {
  Source src(f.path);
  const std::string mode = octal(f.mode), mtime = std::to_string(f.mtime);
  // Example with pieces of 1000 bytes: a file of 1000 goes as a single putFile with its data, one
  // of 2500 as putFileStart, pieces of 1000, 1000 and 500, and putFileEnd.
  if (f.size <= static_cast<long long>(pieceBytes_)) {
    std::string bytes = line("putFile", {f.rel, std::to_string(f.size), mode, mtime}, f.rel);
    src.read(&bytes, static_cast<size_t>(f.size));
    queue(f.path, f.size, std::move(bytes));
    return;
  }
  queueLine(f.path, line("putFileStart", {f.rel}, f.rel));
  long long left = f.size;
  while (left > 0 && !stop_) {
    const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(pieceBytes_)));
    std::string bytes = "putFileContinue " + std::to_string(n) + "\n";
    src.read(&bytes, n);
    queue(f.path, static_cast<long long>(n), std::move(bytes));
    left -= static_cast<long long>(n);
  }
  queueLine(f.path, line("putFileEnd", {mode, mtime}, f.rel));
}

void Uploader::drain() {
  flush();
  const int seen = interrupts();
  // A further Ctrl-C while the last replies come in leaves at once.
  while (pipe_.inFlight() > 0)
    if (!pump(true) && interrupts() != seen) break;
}

void Uploader::run(const std::vector<UploadItem>& items) {
  base_ = interrupts();
  try {
    for (const UploadItem& it : items) {
      if (stop_) break;
      if (interrupts() != base_) {
        stop_ = true;
        break;
      }
      switch (it.kind) {
        case UploadItem::Folder:
          queueLine(it.path, line("mkdir", {it.rel, octal(it.mode), std::to_string(it.mtime)}, it.rel));
          break;
        case UploadItem::File:
          queueFile(it);
          break;
        case UploadItem::Placeholder:
          queueLine(it.path, line("putDummy", {it.rel, std::to_string(it.size), octal(it.mode),
                                               std::to_string(it.mtime), it.rel}, it.rel));
          break;
        case UploadItem::Track: {
          Source src(it.path);
          long long left = it.size;
          bool first = true;
          // The body runs at least once, so an empty track still sends its type with a count of 0.
          do {
            const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(pieceBytes_)));
            std::string bytes = "putTrack " + (first ? encodeArgument(it.trackType) : std::string("continue")) +
                                " " + std::to_string(n) + "\n";
            src.read(&bytes, n);
            queue(it.path, static_cast<long long>(n), std::move(bytes));
            left -= static_cast<long long>(n);
            first = false;
          } while (left > 0 && !stop_);
          break;
        }
        case UploadItem::Text:
          queue(it.path, 0, "putTrack inf " + std::to_string(it.text.size()) + "\n" + it.text);
          break;
      }
    }
  } catch (const ClientError& e) {
    // A local failure: what went out still gets its replies, so that the
    // connection stays in step for the commands after the upload.
    if (e.code != kExitLost) {
      // Errors while draining are swallowed so that the caller gets the original one.
      try {
        drain();
      } catch (const ClientError&) {
      }
    }
    throw;
  }
  drain();
  // A refusal is reported ahead of an interrupt when both occurred.
  if (pipe_.failed()) throw ClientError{kExitJobFailed, pipe_.failedWhat() + ": " + pipe_.failedReason()};
  if (interrupts() != base_)
    throw ClientError{kExitInterrupted, "cancelled during the upload; nothing was burned"};
}

}  // namespace vdc
