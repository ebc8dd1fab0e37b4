// The channel of one share of a handler's job to the client: the
// handler's connection, with the share's writer named by its lease (or a
// fixed index) instead of being looked up from the calling thread. On the
// handler's own thread a numbered message carries "W<index> " from
// protocol 5 on; from a Worker every message goes through the handler's
// relay marked with the index (and is dropped while the share holds no
// busy writer). Everything else is the handler's.
#pragma once

#include <string>

#include "burn/Channel.h"
#include "burn/DriveLease.h"
#include "protocol/Server.h"

namespace vd {

class ShareChannel : public Channel {
 public:
  // The writer is the one the lease holds at the time of each message;
  // a null lease, like an empty one, names none.
  explicit ShareChannel(Server& s, const DriveLease* lease = nullptr) : s_(s), lease_(lease) {}
  ShareChannel(Server& s, int writerIndex) : s_(s), fixedIndex_(writerIndex) {}

  void follow(const DriveLease* lease) { lease_ = lease; }
  // The writer the share speaks for, -1 for none.
  int writerIndex() const {
    if (!lease_) return fixedIndex_;
    return lease_->held() ? lease_->index() : -1;
  }

  void sendMessage(const std::string& name, const std::string& text) override {
    s_.sendMessageFrom(writerIndex(), name, text);
  }
  void sendNumbered(int code, const std::string& text, int logLevel = 10) override {
    s_.sendNumberedFrom(writerIndex(), code, text, logLevel);
  }
  bool sendRaw(const void* data, size_t length) override { return s_.sendRaw(data, length); }
  bool isCommandCancelled() override { return s_.isCommandCancelled(); }
  std::string numberedLine(int code, const std::string& text) const override {
    return s_.numberedLine(code, text);
  }
  void sendOK(const std::string& text) override { s_.sendOK(text); }
  int protocolVersion() const override { return s_.protocolVersion(); }
  std::string userName() const override { return s_.userName(); }
  std::string peerName() const override { return s_.peerName(); }

 private:
  Server& s_;
  const DriveLease* lease_ = nullptr;
  int fixedIndex_ = -1;
};

}  // namespace vd
