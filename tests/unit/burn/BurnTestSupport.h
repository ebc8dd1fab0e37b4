// Test support for the tool drivers: a channel that records what a driver
// sends, and the lines of a captured tool output split by the real line
// reader.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "burn/Channel.h"
#include "proc/LineReader.h"

namespace vd::test {

class RecordingChannel : public Channel {
 public:
  struct Message {
    std::string name;  // "HINT", "CDRECORD", ... or the numbered code as text
    std::string text;
  };

  void sendMessage(const std::string& name, const std::string& text) override {
    messages.push_back({name, text});
  }
  void sendNumbered(int code, const std::string& text, int) override {
    messages.push_back({std::to_string(code), text});
  }
  bool sendRaw(const void* data, size_t length) override {
    raw.append(static_cast<const char*>(data), length);
    ++rawWrites;
    return !peerGone;
  }
  void sendOK(const std::string& text) override { okReplies.push_back(text); }
  bool isCommandCancelled() override { return cancelAfter >= 0 && ++polls > cancelAfter; }
  int protocolVersion() const override { return 5; }
  std::string userName() const override { return "alice"; }
  std::string peerName() const override { return "127.0.0.1"; }

  std::vector<std::string> texts(const std::string& name) const {
    std::vector<std::string> out;
    for (const Message& m : messages)
      if (m.name == name) out.push_back(m.text);
    return out;
  }
  bool has(const std::string& name, const std::string& text) const {
    for (const Message& m : messages)
      if (m.name == name && m.text == text) return true;
    return false;
  }

  std::vector<Message> messages;
  std::string raw;
  int rawWrites = 0;
  bool peerGone = false;
  std::vector<std::string> okReplies;
  int cancelAfter = -1;
  int polls = 0;
};

inline std::string fixture(const std::string& name) {
  return std::string(VD_SOURCE_DIR) + "/tests/unit/burn/fixtures/" + name;
}

// The lines of a captured output file as the daemon's line reader splits
// them (LF, CR and BS end lines).
inline std::vector<std::string> fixtureLines(const std::string& name) {
  std::vector<std::string> lines;
  int fd = open(fixture(name).c_str(), O_RDONLY);
  if (fd < 0) return lines;
  LineReader reader(fd);
  while (const char* line = reader.readLine(0)) lines.emplace_back(line);
  close(fd);
  return lines;
}

}  // namespace vd::test
