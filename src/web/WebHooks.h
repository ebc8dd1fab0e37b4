// What the web side needs from the layers above it (the protocol handler
// and the daemon), installed once by the daemon before it accepts
// connections. Unset hooks degrade gracefully (see each one).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vd {

class ByteSink;
class ByteSource;
class HTTPRequest;

// The figures of the spool store shown on the status page.
struct StoreFigures {
  long long openSessions = 0;
  long long sessionsTotal = 0;
  long long sizeInKBytes = 0;
  long long maxSizeInKBytes = 0;
};

// Runs a client protocol session on a connection whose first word was
// ZKTP: the descriptor, the peer's name and the bytes the web side had
// already read past the ZKTP line. Returns when the session ends.
using ProtocolHandoff =
    std::function<void(int fd, const std::string& peerName, const std::string& pending)>;

// Serves one request whose target starts with "/api/" (the browser API,
// a layer above web): its head is parsed, its body (if any) is next in
// `in`, which reads the connection of `fd`. Sends the whole response.
using ApiHandler =
    std::function<void(HTTPRequest& request, ByteSource& in, ByteSink& out, int fd)>;

// A client connection or a browser session the administrator may end.
struct LiveConnection {
  std::string key;  // "c<number>": a client's connection, "b<number>": a browser session
  std::string who;  // "user@peer"
  bool browser = false;
  std::string state;  // of a browser session's job ("" without one)
  // It holds a pending reload back (a client; a browser session whose job
  // has its connection).
  bool holdsReload = true;
};

struct WebHooks {
  // Default hand-over when the caller of the server gives none. Unset:
  // the connection gets 501.
  ProtocolHandoff protocolHandler;
  // The browser API. Unset: "/api/" targets are looked up as pages.
  ApiHandler apiHandler;
  // Reload the configuration now or when the last client is gone. Unset:
  // nothing happens.
  std::function<void()> requestReload;
  // Protocol handlers alive. Unset: 0.
  std::function<int()> handlerCount;
  // "user@peer" of every protocol handler alive (they hold a pending
  // reload). Unset: the editor only counts them.
  std::function<std::vector<std::string>()> connectionTexts;
  // "user@peer" of the handler that holds writer `index`; empty when
  // unknown.
  std::function<std::string(int index)> holderText;
  // The client connections and browser sessions alive. Unset: none shown.
  std::function<std::vector<LiveConnection>()> liveConnections;
  // Ends the connection or browser session of a key of liveConnections;
  // false when it is gone. Unset: nothing can be ended.
  std::function<bool(const std::string& key)> endConnection;
  // The store's figures; nullopt when there is no store (shown as "?").
  std::function<std::optional<StoreFigures>()> storeFigures;
};

// The process-wide hooks. Set them before the first connection; they are
// read without a lock afterwards.
WebHooks& webHooks();

}  // namespace vd
