// One in-process protocol connection: a socket pair whose far end runs the
// daemon's own protocol handler (the web hooks' ProtocolHandoff, with the
// browser's address as its peer) in a thread of its own, while this side
// writes command lines and data and reads what the handler sends. Every
// command of a browser session goes through here, so that login, uploads
// and burns are the protocol's own code.
//
// Threads: a reader thread per pair takes every line. While an
// asynchronous command runs (burnSession), its lines go to the caller's
// sink in that thread; otherwise they are collected for the caller of
// call(). Any thread may call the methods; calls are taken one at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/WebHooks.h"

namespace vd::api {

class ProtocolPair {
 public:
  struct Reply {
    bool ok = false;
    bool lost = false;                // the connection ended before the reply
    std::string text;                 // of the final reply ("OK text" / "ERR text")
    std::vector<std::string> lines;   // the lines before it
  };
  // Gets every line of an asynchronous command, the final reply included;
  // lost is true (and line empty) when the connection ends before it.
  using LineSink = std::function<void(const std::string& line, bool lost)>;

  // Starts the handler. Throws Exception("no protocol handler") when none
  // is installed, or when no socket pair can be made.
  ProtocolPair(const ProtocolHandoff& handler, const std::string& peerName);
  ~ProtocolPair();
  ProtocolPair(const ProtocolPair&) = delete;
  ProtocolPair& operator=(const ProtocolPair&) = delete;

  // The greeting: its INFO/HINT lines and its final reply.
  Reply greeting();
  // Sends a whole command line ("word args\n") and waits for its reply.
  Reply call(const std::string& line);
  // The same with `n` bytes of data after the line (putFileContinue, putTrack).
  Reply callWithData(const std::string& line, const char* data, size_t n);
  // Sends the line of a long command and returns at once; its lines go to
  // `sink`. False when the connection is lost or a command is running.
  bool startAsync(const std::string& line, LineSink sink);
  bool asyncRunning() const;
  // A line written while an asynchronous command runs (answers, cancel).
  bool writeLine(const std::string& line);
  // Closes this end: the handler sees its client vanish.
  void close();
  bool lost() const;
  // Waits until the handler has ended (its end of the pair closed) or
  // `millis` have passed; true when it has.
  bool waitLost(int millis);

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::mutex callMutex_;  // one command at a time
  Reply waitReply();
};

}  // namespace vd::api
