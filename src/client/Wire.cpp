/*
 * Turns arguments into escaped command lines and cuts received bytes back into lines.
 * commandLine() passes each argument through encodeArgument() and then checks the finished length.
 * LineSplitter appends input to one buffer and moves start_ forward over what was consumed; next()
 * and takeRaw() share that offset, so they must be called in stream order.
 */
#include "client/Wire.h"

#include <cstdio>
#include <cstring>

namespace vdc {

std::string encodeArgument(const std::string& text) {
  // Byte by byte: a station whose image tool takes no UTF-8 (the usual
  // case) stores each %XX as that byte, so a local UTF-8 name arrives with
  // the very same bytes.
  std::string out;
  char buf[8];
  for (unsigned char c : text) {
    if (c < 32 || c == 127)
      throw WireError("contains a control character, which the server cannot store: " + text);
    if (c >= 33 && c <= 126 && c != '%') {
      out += static_cast<char>(c);
    } else {
      // A space becomes %20 and '%' becomes %25, so a space inside an argument never looks like a
      // separator.
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

std::string commandLine(const std::string& word, const std::vector<std::string>& args,
                        const std::string& what) {
  std::string line = word;
  for (const std::string& a : args) {
    line += ' ';
    line += encodeArgument(a);
  }
  line += '\n';
  if (line.size() > kMaxLineBytes)
    throw WireError((what.empty() ? std::string("a command") : what) + " is too long for the server (" +
                    std::to_string(line.size()) + " bytes on the wire, at most " +
                    std::to_string(kMaxLineBytes) + ")");
  return line;
}

void LineSplitter::feed(const char* data, size_t n) { buffer_.append(data, n); }

void LineSplitter::compact() {
  // Consumed bytes are erased only when they exceed 64 KB and half the buffer; erasing after every
  // line would move the remainder each time.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

bool LineSplitter::next(std::string* line) {
  const size_t nl = buffer_.find('\n', start_);
  if (nl == std::string::npos) return false;
  size_t end = nl;
  // The test against start_ keeps an empty line from looking at the byte before it.
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  line->assign(buffer_, start_, end - start_);
  start_ = nl + 1;
  compact();
  return true;
}

size_t LineSplitter::takeRaw(char* out, size_t n) {
  const size_t have = buffer_.size() - start_;
  const size_t k = have < n ? have : n;
  std::memcpy(out, buffer_.data() + start_, k);
  start_ += k;
  compact();
  return k;
}

}  // namespace vdc
