// What the tool drivers need of the protocol handler that runs them: the
// send operations of the wire format and the cancel test. The handler
// (protocol/Server) implements it; tests implement it with a recorder.
#pragma once

#include <cstddef>
#include <string>

namespace vd {

class Channel {
 public:
  virtual ~Channel() = default;

  // Named message: NAME + " " + text ("INFO", "HINT", "CDRECORD", "MKISOFS",
  // "ZODuvirud"). Dropped when offline; CDRECORD/MKISOFS lines only when the
  // client asked for them.
  virtual void sendMessage(const std::string& name, const std::string& text) = 0;
  // Numbered message: code + " " + text (with the "W<n> " writer prefix
  // where the protocol asks for it); logged at logLevel when below 10.
  virtual void sendNumbered(int code, const std::string& text, int logLevel = 10) = 0;
  // Raw bytes after a numbered message (image transfer). Returns false when
  // the peer is gone.
  virtual bool sendRaw(const void* data, size_t length) = 0;
  // Looks at what the client sent meanwhile; true when the running command
  // was cancelled.
  virtual bool isCommandCancelled() = 0;

  // The exact wire line of a numbered message (with its line end), so that
  // a bulk sender can join several messages and their raw data into one
  // sendRaw call while the bytes on the wire stay the same. The handler
  // overrides it when it adds the writer prefix.
  virtual std::string numberedLine(int code, const std::string& text) const {
    return std::to_string(code) + " " + text + "\n";
  }
  // The final reply "OK " + text of the running command (image transfer).
  virtual void sendOK(const std::string& text) { (void)text; }

  virtual int protocolVersion() const = 0;
  virtual std::string userName() const = 0;
  virtual std::string peerName() const = 0;
};

}  // namespace vd
