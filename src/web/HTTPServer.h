// The page server: answers the one request of a browser connection from
// the web directory, fills the templates (markers, editor values,
// languages, translations), handles the editor's form posts and hands a
// connection that opens with ZKTP to a client protocol session.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "web/ByteIO.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/WebHooks.h"

namespace vd {

class Config;

class HTTPServer {
 public:
  // Largest form body an editor POST may announce.
  static constexpr int kMaxFormBytes = 1 << 20;

  // `in` and `out` belong to the connection of `fd`; `handoff` runs a
  // protocol session for ZKTP (the process-wide hook when empty). The
  // pages and the editor work on `config`, which outlives the server.
  HTTPServer(Config& config, ByteSource& in, ByteSink& out, int fd, std::string peerName,
             ProtocolHandoff handoff = nullptr);

  // The whole handling of the connection; returns when the response is
  // sent. An unparsable request throws (nothing is sent then).
  void run();
  // Resolves the target, sends the page with the given status and writes
  // the access-log line. Throws when a page, an include or a registry key
  // is missing.
  void serve(HTTPRequest& request, bool applied, bool error, int status = 200);
  // The page text after every template step (for the request's target).
  std::string fillTemplate(std::string page, HTTPRequest& request, const std::string& path,
                           int interval, bool applied, bool error);

 private:
  // Sends a ready-made response (an error page) and writes its access-log
  // line.
  void respond(const HTTPRequest& request, HTTPResponse& response);

  Config& config_;
  ByteSource& in_;
  ByteSink& out_;
  int fd_;
  std::string peer_;
  ProtocolHandoff handoff_;
  std::string savedHtml_;  // the confirmation of an editor save, for "<!-- saved -->"
  std::string endedHtml_;  // the answer to an end button of /connections.html
  // Ends the connection or browser session that a form of
  // /connections.html names, given the editor password.
  void endConnectionPost(HTTPRequest& request);
};

// Entry for the connection thread: serves the connection of `fd`, reading
// through `in` and writing straight to fd.
void runHTTPServer(Config& config, ByteSource& in, int fd, const std::string& peerName,
                   ProtocolHandoff handoff = nullptr);
// The same, writing through the connection's own writer.
void runHTTPServer(Config& config, ByteSource& in, ByteSink& out, int fd,
                   const std::string& peerName, ProtocolHandoff handoff = nullptr);

// The refresh interval of "/status.html?interval=" + digits, in seconds:
// each character taken as a digit, bounded to 0..kMaxRefreshInterval.
constexpr int kMaxRefreshInterval = 86400;
int refreshInterval(const std::string& digits);

// httpDir, or httpDir/host when that directory exists and host is a plain
// name (no "/", not "." or "..").
std::string pageRoot(const std::string& httpDir, const std::string& host);
// The page in the best language variant the request prefers; throws
// "Cannot open " + path.
std::string loadLocalized(const std::string& path, const AcceptLanguage& prefs);
// Replaces the <i18n> keys from the messages files in httpDir.
std::string translate(std::string page, const AcceptLanguage& prefs, const std::string& httpDir);
// The value of `key` in one messages table, with continuation lines.
bool lookupMessage(const std::string& table, const std::string& key, std::string* value);
// Replaces every occurrence; returns how many.
int replace(std::string& page, const std::string& marker, const std::string& text);
// "YYYYMMDD hh:mm:ss" local time; 0 means now.
std::string dateText(time_t t);
// The posted form body as field lines.
std::string decodeForm(const std::string& body);

// The argument mailbox of Web Start descriptors. `now` is a seam for tests.
namespace jnlp {
// Cuts a query after ".jnlp?" off `uri` and stores its items for `peer`
// (waits while a younger mailbox of up to 10 s is still there).
void store(const std::string& peer, std::string& uri, std::function<time_t()> now = nullptr);
// Inserts the arguments into the descriptor when they belong to `peer` and
// are younger than 20 s.
void insert(const std::string& peer, std::string& page, std::function<time_t()> now = nullptr);
void clear();
}  // namespace jnlp

// Status pages served so far.
int statusPageCount();

}  // namespace vd
