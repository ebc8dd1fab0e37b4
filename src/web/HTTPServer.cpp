/*
 * Answers one HTTP request on a connection and, for pages, fills templates from the live
 * configuration. runHTTPServer builds an HTTPServer for the request, and run reads the head and
 * picks a path by URI and method: API hook, monitoring, page, ZKTP handoff or form post. Page
 * requests and accepted posts end in serve, which resolves the file, loads the variant for the
 * visitor's language, passes it through fillTemplate, sends it and logs it. Posts leave their
 * outcome in savedHtml_ or endedHtml_ for fillTemplate to insert. Requests share the status page
 * counter, the editor mutex and a one-slot mailbox that carries the query of a .jnlp address into
 * the descriptor.
 */
#include "web/HTTPServer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config/Config.h"
#include "config/Editor.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "status/History.h"
#include "web/Product.h"
#include "web/JobsView.h"
#include "web/Monitoring.h"
#include "web/StatusPages.h"

namespace vd {

namespace {

// Raised by fillTemplate each time it fills /status.html, so the first such page shows 1.
std::atomic<int> gStatusPageCount{0};
// Serialises the configuration posts, whose entered values and notes sit in the shared Config, and
// the password check of the connections page.
std::mutex gEditorMutex;



// Turns a FileError into false so that callers can try one candidate after another. On failure
// *text keeps its old content, because the assignment happens after the read has succeeded.
bool readWholeFile(const std::string& path, std::string* text) {
  try {
    *text = vd::readWholeFile(path);
    return true;
  } catch (const FileError&) {
    return false;  // missing, unreadable or a directory
  }
}

// path with "_" + suffix inserted before the extension of its last
// component (at the end when it has none).
std::string variantName(const std::string& path, const std::string& suffix) {
  // With suffix "de", "/www/status.html" becomes "/www/status_de.html".
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + "_" + suffix;
  return path.substr(0, dot) + "_" + suffix + path.substr(dot);
}

std::string twoDigits(int n) {
  char b[16];
  snprintf(b, sizeof b, "%02d", n);
  return b;
}

// "dir" with exactly one trailing "/".
std::string withOneSlash(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // An empty dir, or one made of slashes alone, gives "/".
  return dir + "/";
}

}  // namespace

int statusPageCount() { return gStatusPageCount.load(); }

// ------------------------------------------------------------------ helpers

std::string pageRoot(const std::string& httpDir, const std::string& host) {
  // The host becomes one component of a path, so a name with a slash, "." and ".." are refused. A
  // host without a directory of its own gets the common httpDir.
  if (!host.empty() && host.find('/') == std::string::npos && host != "." && host != ".." &&
      isDirectory(httpDir + "/" + host))
    return httpDir + "/" + host;
  return httpDir;
}

// Tries the variants in the visitor's order of preference. The file without a suffix stands for
// plain English, so for "en, de" page.html is taken before page_de.html is tried; after the loop
// it serves as the fallback for any language.
std::string loadLocalized(const std::string& path, const AcceptLanguage& prefs) {
  std::string text;
  for (const auto& p : prefs.languages) {
    if (readWholeFile(variantName(path, p.suffix()), &text)) return text;
    if (p.language == "en" && !p.hasCountry() && readWholeFile(path, &text)) return text;
  }
  if (readWholeFile(path, &text)) return text;
  // fillTemplate loads its fragments this way too, so a missing head, header, footer or menu file
  // fails the whole page that asks for it, not just the fragment.
  throw Exception("Cannot open " + path);
}

// Finds "key = value" in a message table by searching for the key text and then checking what
// stands around it. *value is written only on success.
bool lookupMessage(const std::string& table, const std::string& key, std::string* value) {
  if (key.empty()) return false;
  size_t at = 0;
  while ((at = table.find(key, at)) != std::string::npos) {
    // The key must start a line and be followed by blanks and "=". So "Name" is not found inside a
    // value, nor in the line "Name of disc = x", where an "o" follows the blank.
    if (at == 0 || table[at - 1] == '\n') {
      size_t i = at + key.size();
      while (i < table.size() && (table[i] == ' ' || table[i] == '\t')) ++i;
      if (i < table.size() && table[i] == '=') {
        ++i;
        while (i < table.size() && (table[i] == ' ' || table[i] == '\t')) ++i;
        std::string v;
        for (;;) {
          size_t nl = table.find('\n', i);
          size_t end = nl == std::string::npos ? table.size() : nl;
          // A backslash at the line end joins the next line: the backslash and the newline are
          // dropped, while leading blanks of the next line are kept. "one\" followed by "two"
          // gives "onetwo".
          if (nl != std::string::npos && end > i && table[end - 1] == '\\') {
            v.append(table, i, end - 1 - i);
            i = nl + 1;
            // an empty continuation line ends the value
            if (i >= table.size() || table[i] == '\n') break;
            continue;
          }
          v.append(table, i, end - i);
          break;
        }
        *value = v;
        return true;
      }
    }
    at += 1;
  }
  return false;
}

// Replaces each <i18n>key</i18n> by its translation. Tables are collected in order of preference
// with the general "messages" table last, and a key that no table knows stays on the page as its
// own text.
std::string translate(std::string page, const AcceptLanguage& prefs, const std::string& httpDir) {
  std::vector<std::string> tables;
  for (const auto& p : prefs.languages) {
    std::string name = "messages_" + p.suffix();
    std::string text;
    if (readWholeFile(httpDir + "/" + name, &text)) tables.push_back(std::move(text));
    // Languages ranked behind plain English are not consulted, whether or not a messages_en file
    // exists; the general table still follows.
    if (name == "messages_en") break;
  }
  {
    std::string text;
    if (readWholeFile(httpDir + "/messages", &text)) tables.push_back(std::move(text));
  }
  size_t from = 0;
  // Each round handles one pair of tags, and the bound limits a page to 1000 of them.
  for (int n = 0; n < 1000; ++n) {
    size_t open = page.find("<i18n>", from);
    if (open == std::string::npos) break;
    // The opening tag (6 characters) goes first, so the key then starts at open itself. The
    // closing tag (7 characters) is searched for in the shortened text, which leaves the key
    // between open and close.
    page.erase(open, 6);
    size_t close = page.find("</i18n>", open);
    if (close == std::string::npos) break;
    page.erase(close, 7);
    std::string key = page.substr(open, close - open);
    std::string value;
    bool found = false;
    for (const auto& t : tables)
      if ((found = lookupMessage(t, key, &value))) break;
    if (found) {
      page.replace(open, key.size(), value);
      // Continues behind the inserted value, so a tag inside a translation is not translated
      // again.
      from = open + value.size();
    } else {
      from = close;
    }
  }
  return page;
}

// Replaces each occurrence and returns their number. The search goes on behind the inserted text,
// so the text may contain the marker itself, as fillTemplate does when it replaces "<head>" by a
// longer text beginning with "<head>".
int replace(std::string& page, const std::string& marker, const std::string& text) {
  // An empty marker would match at each position and the loop would not end.
  if (marker.empty()) return 0;
  int count = 0;
  size_t at = 0;
  while ((at = page.find(marker, at)) != std::string::npos) {
    page.replace(at, marker.size(), text);
    at += text.size();
    ++count;
    VD_TRACE("HTTPServer::replace", "%zu", page.size());
  }
  return count;
}

std::string dateText(time_t t) {
  // 0 stands for now. directoryListing relies on this for entries whose stat fails.
  if (t == 0) t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char b[64];
  snprintf(b, sizeof b, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

// Turns a URL-encoded form into one "name=value" line per field: "a=1&b=x+y" becomes "a=1", a
// newline and "b=x y".
std::string decodeForm(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t n = body.size();
  for (size_t i = 0; i < n; ++i) {
    char c = body[i];
    if (c == '&') {
      out += '\n';
    } else if (c == '+') {
      // A "%" with fewer than two characters behind it is copied as it stands.
      out += ' ';
    } else if (c == '%' && i + 2 < n) {
      int h = hex(body[i + 1]), l = hex(body[i + 2]);
      int v = (h < 0 || l < 0) ? -1 : h * 16 + l;
      // Escapes that are not hexadecimal, or that stand for a byte of 0x80 and above, become "_".
      // So "%41" gives "A", while the two UTF-8 bytes in "%C3%B6" give "__".
      out += (v < 0 || v >= 0x80) ? '_' : static_cast<char>(v);
      i += 2;
    } else if (c == '\r') {
      // CR and CR LF both become one newline. The character after the CR is consumed here: an LF
      // is dropped, another character is copied without decoding.
      out += '\n';
      if (i + 1 < n) {
        if (body[i + 1] != '\n') out += body[i + 1];
        ++i;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// ------------------------------------------------------------------ mailbox

namespace jnlp {
namespace {
// Guards the single mailbox slot: gText, the peer it is meant for and the time it was filled. An
// empty gText means that the slot is free.
std::mutex gMailboxMutex;
std::string gText, gPeer;
time_t gSet = 0;
// An empty function means the system clock; a caller may pass its own.
time_t nowOf(const std::function<time_t()>& now) { return now ? now() : time(nullptr); }
}  // namespace

// Moves the query of a ".jnlp?" address into the mailbox and cuts it off the uri; other addresses
// are left alone. "/a.jnlp?x&y" becomes "/a.jnlp", with one argument element for x and one for y.
// The call can block for several seconds while the slot is taken.
void store(const std::string& peer, std::string& uri, std::function<time_t()> now) {
  size_t q = uri.find(".jnlp?");
  if (q == std::string::npos) return;
  std::string query = uri.substr(q + 6);
  uri.erase(q + 5);
  std::unique_lock<std::mutex> lock(gMailboxMutex);
  // insert does not empty the slot, so an earlier text goes by clear() or by age: after more than
  // 10 seconds it is dropped here. The count of waits ends the loop even when the supplied clock
  // stands still.
  for (int waited = 0; !gText.empty(); ++waited) {
    if (nowOf(now) - gSet > 10 || waited > 12) {
      gText.clear();
      break;
    }
    // The mutex is released for the sleep, so that insert and clear can work meanwhile.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lock.lock();
  }
  size_t start = 0;
  // An empty query still yields one empty argument, and a trailing "&" adds one more.
  for (;;) {
    size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // Markup in a query item must not change the descriptor.
    gText += "<argument>" + htmlEscape(item) + "</argument>\n\t\t";
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  gPeer = peer;
  gSet = nowOf(now);
}

// Puts the stored arguments before the first argument element of the descriptor, if they came from
// the same peer less than 20 seconds ago. A page without such an element is unchanged.
void insert(const std::string& peer, std::string& page, std::function<time_t()> now) {
  std::lock_guard<std::mutex> lock(gMailboxMutex);
  if (gText.empty() || gPeer != peer || nowOf(now) - gSet >= 20) return;
  size_t at = page.find("<argument>");
  if (at == std::string::npos) return;
  page.insert(at, gText);
  VD_LOG(1, "Insert args: " + gText);
}

void clear() {
  std::lock_guard<std::mutex> lock(gMailboxMutex);
  gText.clear();
  gPeer.clear();
  gSet = 0;
}
}  // namespace jnlp

// ------------------------------------------------------------------ server

HTTPServer::HTTPServer(Config& config, ByteSource& in, ByteSink& out, int fd,
                       std::string peerName, ProtocolHandoff handoff)
    : config_(config),
      in_(in),
      out_(out),
      fd_(fd),
      peer_(std::move(peerName)),
      handoff_(std::move(handoff)) {}

void runHTTPServer(Config& config, ByteSource& in, int fd, const std::string& peerName,
                   ProtocolHandoff handoff) {
  FdSink out(fd);
  runHTTPServer(config, in, out, fd, peerName, std::move(handoff));
}

void runHTTPServer(Config& config, ByteSource& in, ByteSink& out, int fd,
                   const std::string& peerName, ProtocolHandoff handoff) {
  // The object lives for one request, so savedHtml_ and endedHtml_ cannot reach another visitor's
  // page.
  HTTPServer server(config, in, out, fd, peerName, std::move(handoff));
  server.run();
}

namespace {

// The entered values and their notes live in the shared Config. Left there, they would show up in
// the next form that is opened.
void resetEditorState(Config& config) {
  Config::WriteGuard guard(config);
  for (int i = 0; i < config.itemCount(); ++i) {
    config.item(i).resetEditorValue();
    config.item(i).note.clear();
  }
}

// The built-in answer when the web directory itself cannot be read (a
// directory the daemon's user may not search, or none at all): the path
// and the system's reason, on the page and in the log, instead of a bare
// 404 for every page. Null when the directory can be read.
std::unique_ptr<HTTPResponse> unreadableWebDirectoryResponse(const Config& config) {
  std::string dir = config.getActiveValue("httpDir");
  // AT_EACCESS tests with the effective user, the one files are opened with. Read and search
  // permission are both required; errno is turned into text right after, before another call can
  // change it.
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | X_OK, AT_EACCESS) == 0) return nullptr;
  std::string reason = systemReason(errno);
  VD_LOG(1, "HTTPServer: the web directory " + dir + " cannot be read: " + reason);
  auto r = std::make_unique<HTTPResponse>();
  r->setStatus(500);
  r->setBody("<html>\n<head><title>Internal Server Error</title></head>\n"
             "<body><h1>Error 500: Internal Server Error</h1>\n<p>The web directory " +
                 htmlEscape(dir) + " cannot be read: " + htmlEscape(reason) +
                 "</p></body>\n</html>\n",
             "text/html");
  return r;
}

// The download checks of the client pages.
void clientDownloadChecks(std::string& uri, const std::string& httpDir) {
  // Remembered before uri may change, so the plug-in check below still applies after the switch to
  // swing.html.
  bool netscape = uri == "/Pelorin/4netscape.html";
  if (netscape && !fileExists(httpDir + "/Pelorin/4netscape/swing.jar"))
    uri = "/Pelorin/4netscape/swing.html";
  if (netscape || endsWith(uri, "/4MJR.html") || endsWith(uri, "/4pluginIE.html") ||
      endsWith(uri, "/4pluginRSA.html")) {
    // A six-character version loses its last character, and the marker file may then carry no
    // letter or one from a to z. For "1.2.3b", both version-1.2.3 and version-1.2.3c would count.
    std::string v = kProductVersion;
    if (v.size() == 6) v = v.substr(0, 5);
    std::string base = httpDir + "/Pelorin/4pluginRSA/";
    bool marker = fileExists(base + "version-" + v);
    for (char c = 'a'; !marker && c <= 'z'; ++c) marker = fileExists(base + "version-" + v + c);
    // Both the archive and a marker are required. Otherwise the info page wins, even over the
    // swing.html chosen above.
    if (!fileExists(base + "Pelorin.jar") || !marker) uri = "/Pelorin/4pluginRSA/info.html";
  }
}

}  // namespace

// Sends before logging, because the response counts its bytes while it is being sent.
void HTTPServer::respond(const HTTPRequest& request, HTTPResponse& response) {
  response.send(out_);
  accessLogLine(peer_, request, response);
}

void HTTPServer::run() {
  VD_LOG(6, "HTTPServer::run() start " + std::to_string(fd_));
  // The request reads its head from in_ while it is constructed, which is why the time limit can
  // be tested right afterwards.
  HTTPRequest request(in_);
  request.peerName = peer_;
  if (in_.timedOut()) {
    VD_LOG(3, "HTTPServer: no request from " + peer_ + " within the time limit: 408");
    respond(request, *requestTimeoutResponse());
    return;
  }
  // The hook gets the input and the output and gives the whole answer itself; nothing more is sent
  // here.
  if (webHooks().apiHandler && startsWith(request.uri, "/api/")) {
    // Uploads take their time; the JSON bodies of the other requests must
    // arrive by the deadline like the head.
    if (request.isMethod("PUT")) in_.liftDeadline();
    webHooks().apiHandler(request, in_, out_, fd_);
    return;
  }
  bool get = request.isMethod("GET"), head = request.isMethod("HEAD"),
       post = request.isMethod("POST");
  if (get || head || post) {
    VD_LOG(6, peer_ + " <" + request.method + "> <" + request.uri + "> <" + request.protocol +
                     ">");
    // These three methods can lead to files, so ".." is refused wherever it stands, even in a name
    // such as "a..b". The answer is the ordinary not-found response.
    if (request.uri.find("..") != std::string::npos || !startsWith(request.uri, "/")) {
      respond(request, *notFoundResponse());
      VD_LOG(6, "HTTPServer::run() end");
      return;
    }
  }
  if ((get || head) && serveMonitoring(config_, request, out_, peer_)) {
    VD_LOG(6, "HTTPServer::run() end");
    return;
  }
  if (get || head) {
    if (endsWith(request.uri, ".html"))
      clientDownloadChecks(request.uri, config_.getActiveValue("httpDir"));
    // "/" becomes "/index.html", which serve turns into the status page when no such file exists.
    if (endsWith(request.uri, "/")) request.uri += "index.html";
    try {
      errno = 0;  // a failure below tells whether the server lacks resources
      serve(request, false, false);
      VD_LOG(6, "HTTPServer::run() OK");
    } catch (const std::exception&) {
      // Saved first, since the calls below may overwrite errno. Lack of resources is reported
      // first, then an unreadable web directory, and what remains counts as not found.
      const int error = errno;
      std::unique_ptr<HTTPResponse> r = outOfResources(error)
                                            ? serviceUnavailableResponse()
                                            : unreadableWebDirectoryResponse(config_);
      if (!r) r = notFoundResponse();
      respond(request, *r);
    }
  } else if (request.isMethod("ZKTP")) {
    // The rest of the opening line belongs to nobody; what follows it is
    // the client's first command.
    std::string pending = in_.takeBuffered();
    // in_ may have read past the opening line. Those bytes can no longer be read from the
    // descriptor, so they are passed to the handler as pending. Without a line end, a rest of
    // blanks is dropped and other text is kept.
    size_t eol = pending.find('\n');
    if (eol != std::string::npos)
      pending.erase(0, eol + 1);
    else if (!pending.empty() && pending.find_first_not_of(" \t\r") == std::string::npos)
      pending.clear();
    // The handler given to this server goes before the global hook; with neither, the client gets
    // the not-implemented answer.
    ProtocolHandoff h = handoff_ ? handoff_ : webHooks().protocolHandler;
    if (h) {
      h(fd_, peer_, pending);
      VD_LOG(5, "~ServerPro()");
    } else {
      respond(request, *notImplementedResponse());
    }
    return;
  } else if (post && request.uri == "/connections.html") {
    endConnectionPost(request);
  } else if (post && startsWith(request.uri, "/config/")) {
    VD_LOG(2, "POST " + request.uri);
    // Taken before the body is read and held until the page has been served, so the page shows the
    // values and notes of this post and not those of another one.
    std::unique_lock<std::mutex> lock(gEditorMutex);
    try {
      // Checked before reserve, where a negative length would turn into a huge size_t.
      if (request.contentLength < 0 || request.contentLength > kMaxFormBytes)
        throw Exception("form too large");
      std::string body;
      body.reserve(static_cast<size_t>(request.contentLength));
      for (int i = 0; i < request.contentLength; ++i) {
        int c = in_.read();
        // A form cut short is given up as a whole; none of its fields reach the configuration.
        if (c < 0) throw Exception("form data ended early");
        body += static_cast<char>(c);
      }
      std::string text = decodeForm(body);
      bool applied = false, error = false;
      int status = 200;
      try {
        EditorSaveReport report;
        handleEditorPost(text, config_, &report);
        applied = true;
        // Saving the support page while the message is a mere warning (level below 100) clears it
        // and requests no reload.
        if (request.uri.find("/support.html") != std::string::npos && config_.errorLevel() < 100) {
          config_.clearError();
        } else {
          // The typed password is copied out before the reload hook runs and set again afterwards.
          // The inner block gives the registry guard back first, so the hooks are not called while
          // it is held.
          std::string entered;
          {
            Config::WriteGuard guard(config_);
            entered = valueText(config_.item(config_.getItemIndex("password")).editorValue);
          }
          if (webHooks().requestReload) webHooks().requestReload();
          // Open client connections hold the reload back until they end.
          int held = webHooks().handlerCount ? webHooks().handlerCount() : 0;
          std::vector<std::string> holders =
              held > 0 && webHooks().connectionTexts ? webHooks().connectionTexts()
                                                     : std::vector<std::string>();
          // Kept for the "<!-- saved -->" marker, which fillTemplate fills when applied is true.
          savedHtml_ = saveReportHtml(report, held, holders);
          Config::WriteGuard guard(config_);
          config_.item(config_.getItemIndex("password")).setEditorText(entered);
        }
      } catch (const Exception& e) {
        VD_LOG(5, "HTTPServer::run(): " + e.message());
        // Values that were fine but could not be saved: the page comes
        // again with the failure in its note, as a failure of the server.
        if (editorSaveFailed(e.message())) status = 500;
        // /support.html lies outside /config/, so the error flag is what makes fillTemplate run
        // its configuration steps for it.
        if (request.uri.find("/support.html") != std::string::npos) {
          request.uri = "/support.html";
          error = true;
        }
      }
      // Must come before the reset, because the form is filled from the editor values that the
      // reset discards.
      serve(request, applied, error, status);
      resetEditorState(config_);
    } catch (const std::exception&) {
      resetEditorState(config_);
      // Released before answering, so that a slow client does not hold up other posts.
      lock.unlock();
      respond(request, *notImplementedResponse());
    }
  } else {
    respond(request, *notImplementedResponse());
  }
  VD_LOG(6, "HTTPServer::run() end");
}

// Reads the form, checks the password, asks the hook to end the connection, and shows the page
// again with the outcome in endedHtml_ and in the status.
void HTTPServer::endConnectionPost(HTTPRequest& request) {
  std::string body;
  try {
    if (request.contentLength < 0 || request.contentLength > kMaxFormBytes)
      throw Exception("form too large");
    body.reserve(static_cast<size_t>(request.contentLength));
    for (int i = 0; i < request.contentLength; ++i) {
      const int c = in_.read();
      if (c < 0) throw Exception("form data ended early");
      body += static_cast<char>(c);
    }
  } catch (const std::exception&) {
    respond(request, *notImplementedResponse());
    return;
  }
  std::string key, entered;
  const std::string form = decodeForm(body);
  // Goes through the decoded lines. A repeated field takes its last value, and lines without "="
  // are skipped. The value starts after the first "=", so it may contain more of them.
  for (size_t start = 0; start < form.size();) {
    size_t stop = form.find('\n', start);
    if (stop == std::string::npos) stop = form.size();
    const std::string line = form.substr(start, stop - start);
    start = stop + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Compares the whole name before the "=", so "ending=1" does not count as "end".
    if (line.compare(0, eq, "end") == 0) key = line.substr(eq + 1);
    if (line.compare(0, eq, "password") == 0) entered = line.substr(eq + 1);
  }
  int status = 200;
  {
    // One check at a time, as the editor's.
    std::lock_guard<std::mutex> lock(gEditorMutex);
    const std::string stored = config_.readPassword();
    // With an empty stored password, or this one particular value, nothing that is entered is
    // accepted: a real password must have been set first.
    if (stored == "pickanew" || stored.empty() || !editorPasswordMatches(entered, stored)) {
      endedHtml_ = "<p><font color=\"#FF0000\"><i18n>Invalid password</i18n></font></p>\n";
      status = 403;
    } else if (webHooks().endConnection && webHooks().endConnection(key)) {
      VD_LOG(1, peer_ + " ended " + key + " from the connections page");
      endedHtml_ = "<p><i18n>Ended</i18n>: " + htmlEscape(key) + "</p>\n";
    } else {
      endedHtml_ = "<p><i18n>No such connection</i18n>: " + htmlEscape(key) + "</p>\n";
      status = 404;
    }
  }
  // The mutex has been given back by now; building and sending the page do not need it.
  serve(request, false, false, status);
}

// "60" gives 60 if the maximum allows it. In "-5" the sign counts as -3 and is raised to 0, then
// the 5 gives 5. Empty text gives 0, and fillTemplate then adds no refresh tag.
int refreshInterval(const std::string& digits) {
  // Every character counts as a digit (c - '0'), as the page's own links
  // expect; the value is kept within 0..kMaxRefreshInterval at every step,
  // so no text can overflow it.
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kMaxRefreshInterval) value = kMaxRefreshInterval;
    if (value < 0) value = 0;
  }
  return static_cast<int>(value);
}

void HTTPServer::serve(HTTPRequest& request, bool applied, bool error, int status) {
  int interval = 0;
  if (startsWith(request.uri, "/status.html?interval=")) {
    // The query is cut off because the tests that follow compare the uri with "/status.html"
    // exactly.
    interval = refreshInterval(request.uri.substr(request.uri.find('=') + 1));
    request.uri = "/status.html";
  }
  // Must run before the path is built: it removes the query from a .jnlp address, and the file is
  // looked up by its bare name.
  jnlp::store(peer_, request.uri);

  std::string httpDir = config_.getActiveValue("httpDir");
  std::string root = pageRoot(httpDir, request.host);
  std::string path = stripTrailingSlashes(root + "/" + request.uri);
  // A directory changes the path but not the uri, while the fallback from /index.html changes
  // both, so that fillTemplate treats the page as the status page and fills its tables.
  if (isDirectory(path)) {
    path += "/index.html";
  } else if (!fileExists(path) && request.uri == "/index.html") {
    request.uri = "/status.html";
    path = root + "/status.html";
  }

  // The page is loaded and filled in full before the first byte goes out. A failure up to then
  // reaches the caller as an exception, and an error response can still be sent.
  HTTPResponse response;
  if (status != 200) response.setStatus(status);
  // Pages and .jnlp descriptors are templates; other files are streamed unchanged.
  bool html = endsWith(path, ".html") || endsWith(path, ".htm");
  bool jnlpFile = endsWith(path, ".jnlp");
  if (html || jnlpFile) {
    std::string page = loadLocalized(path, request.acceptLanguage);
    page = fillTemplate(std::move(page), request, path, interval, applied, error);
    response.setBody(page, jnlpFile ? "application/x-java-jnlp-file" : "text/html");
  } else {
    response.setFile(path, config_.mimeTypesText());
  }
  // The page is built for HEAD as well, so the header describes the same body that GET would send.
  if (request.isMethod("HEAD"))
    response.sendHeader(out_);
  else
    response.send(out_);
  accessLogLine(peer_, request, response);
}

namespace {

// Escapes character by character, so the ampersand of "&#64;" is not escaped a second time: "a@b"
// becomes "a&#64;b".
std::string editorHtml(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '@')
      out += "&#64;";
    else
      out += htmlEscape(std::string(1, c));
  }
  return out;
}

// Editor values for "@key@" pairs. The caller holds the registry.
void replaceEditorValues(std::string& page, const Config& config) {
  // Keys too long for the pair scan below (growisofsSimulationPath,
  // dvd+rw-formatSimulationPath) are filled in by name first.
  for (int i = 0; i < config.itemCount(); ++i) {
    const ConfigItem& it = config.item(i);
    // The pair scan takes signs less than 24 apart, which means keys of at most 22 characters.
    // growisofsSimulationPath has 23 and would be passed over there.
    if (it.name.size() >= 23 && strcasecmp(it.name.c_str(), "password") != 0)
      replace(page, "@" + it.name + "@", editorHtml(valueText(it.editorValue)));
  }
  size_t pos = 0;
  for (;;) {
    size_t a = page.find('@', pos);
    if (a == std::string::npos) break;
    size_t b = page.find('@', a + 1);
    if (b == std::string::npos) break;
    if (b - a < 24) {
      std::string key = page.substr(a + 1, b - a - 1);
      int index = key.empty() ? -1 : config.findItem(key);
      if (index >= 0) {
        // The password field is never filled in: the secret does not
        // travel back to the browser.
        // Escaped for HTML; "@" too, so that placeholders inside a value
        // (the logo URL's @SERVER@) reach the form as they are and a save
        // keeps them.
        std::string text = strcasecmp(key.c_str(), "password") == 0
                               ? std::string()
                               : editorHtml(valueText(config.item(index).editorValue));
        page.replace(a, b - a + 1, text);
        // Resumes behind the inserted value, so its text is not scanned.
        pos = a + text.size();
        continue;
      }
      // Keys that are no registry item may still name a plain setting of the file.
      if (std::optional<std::string> plain = plainSettingText(config, key)) {
        std::string text = editorHtml(*plain);
        page.replace(a, b - a + 1, text);
        pos = a + text.size();
        continue;
      }
      VD_TRACE("HTTPServer::serve", "replace error: %s does not exist", key.c_str());
    }
    pos = b + 1;
  }
}

// "<!-- key -->" checkboxes and "<!-- keyError -->" notes.
void replaceCheckboxesAndNotes(std::string& page, const Config& config) {
  size_t pos = 0;
  for (;;) {
    size_t a = page.find("<!-- ", pos);
    if (a == std::string::npos) break;
    size_t c = page.find(" -->", a + 5);
    if (c == std::string::npos) break;
    // Names of up to 24 characters qualify. For a longer comment the scan moves just past its
    // opening, because the end found may belong to a later comment.
    if (c - a >= 30) {
      pos = a + 5;
      continue;
    }
    std::string name = page.substr(a + 5, c - a - 5);
    int index = config.findItem(name);
    std::string text;
    bool matched = false;
    if (index >= 0 && std::holds_alternative<bool>(config.item(index).editorValue)) {
      bool checked = std::get<bool>(config.item(index).editorValue);
      // This box shows the state of mkisofsWithUTF8 rather than its own editor value.
      if (strcasecmp(name.c_str(), "useUTF8") == 0) {
        checked = config.mkisofsWithUTF8;
        VD_LOG(5, std::string("mkisofsWithUTF8=") + (checked ? "1" : "0"));
      }
      // Browsers send nothing for an unticked box, so the hidden field supplies "off". A ticked
      // box sends both, with "on" last.
      text = "<input type=\"hidden\" name=\"" + name + "\" value=\"off\">" +
             "<input type=\"checkbox\" name=\"" + name + "\" value=\"on\"" +
             (checked ? " checked=\"checked\"" : "") + "> " + name;
      matched = true;
    } else if (std::optional<std::string> plain =
                   index < 0 ? plainSettingText(config, name) : std::nullopt;
               plain && (*plain == "true" || *plain == "false")) {
      // A plain on/off setting of the file (removeSessions), shown as a
      // registry checkbox is.
      text = "<input type=\"hidden\" name=\"" + name + "\" value=\"off\">" +
             "<input type=\"checkbox\" name=\"" + name + "\" value=\"on\"" +
             (*plain == "true" ? " checked=\"checked\"" : "") + "> " + name;
      matched = true;
    } else if (endsWith(name, "Error") && name.size() > 5) {
      // Cuts off the five letters of "Error": "portNoError" shows the note of portNo. An empty
      // note simply removes the marker.
      int k = config.findItem(name.substr(0, name.size() - 5));
      if (k >= 0) {
        text = config.item(k).note;
        matched = true;
      }
    }
    if (matched) {
      page.replace(a, c + 4 - a, text);
      pos = a + text.size();
    } else {
      pos = c + 4;
    }
  }
}

// Returns an empty string when the directory cannot be opened, and the caller then leaves its
// marker alone.
std::string directoryListing(const std::string& uri, const std::string& dir) {
  DirectoryStream d(dir);
  if (!d.valid()) return "";
  std::string list = "<h1>Directory " + htmlEscape(uri.substr(0, uri.rfind('/') + 1)) +
                     "</h1>\n<table>\n" +
                     "<tr><th><i18n>Name</i18n></th><th><i18n>Date</i18n></th>"
                     "<th><i18n>Size</i18n></th></tr>\n";
  while (dirent* e = d.next()) {
    std::string name = e->d_name;
    struct stat st;
    // stat follows links, so a link to nowhere fails here. Such an entry is still listed, with
    // size 0 and the current time as its date.
    bool ok = ::stat((dir + "/" + name).c_str(), &st) == 0;
    std::string shown = htmlEscape(name + ((ok && S_ISDIR(st.st_mode)) ? "/" : ""));
    list += "<tr><td><a href=\"" + shown + "\">" + shown + "</a></td><td align=\"right\">" +
            dateText(ok ? st.st_mtime : 0) + "</td><td align=\"right\">" +
            std::to_string(ok ? static_cast<long long>(st.st_size) : 0) + "</td></tr>\n";
  }
  return list + "</table>\n";
}

// Builds the banner for the current configuration message, or nothing when there is none. Levels
// from 100 up count as errors and get the red table, lower ones as warnings.
std::string errorTable(const std::string& uri, const Config& config) {
  std::string message = config.errorMessage();
  if (message.empty()) return "";
  bool isError = config.errorLevel() >= 100;
  std::string help = config.errorHelp();
  std::string link;
  // The error pages themselves carry no "Solve" link. Elsewhere it leads to the help text if that
  // is a path or an http address, and otherwise to the general help page.
  if (!startsWith(uri, "/config/error")) {
    std::string target = (startsWith(help, "/") || startsWith(help, "http://"))
                             ? help
                             : std::string("/config/error/help.html");
    link = "&nbsp;&nbsp;<a href=\"" + target + "\"><i18n>Solve</i18n>...</a>";
  }
  return std::string("<table bgcolor=") + (isError ? "\"#FF8080\"" : "\"#FFFF80\"") +
         " cellspacing=5 width=\"100%\">\n<tr><td><b><i18n>Server Configuration " +
         (isError ? "Error" : "Warning") + "</i18n></b></td></tr>\n<tr><td>" + message + link +
         "</td></tr>\n</table>\n<br>\n";
}

}  // namespace

// The order of the steps matters. Tables and fragments go in first, the general placeholders they
// may contain are filled next, and translation follows once the tagged texts are in place.
std::string HTTPServer::fillTemplate(std::string page, HTTPRequest& request,
                                     const std::string& path, int interval, bool applied,
                                     bool error) {
  const std::string& uri = request.uri;
  std::string httpDir = config_.getActiveValue("httpDir");
  std::string root = pageRoot(httpDir, request.host);
  const AcceptLanguage& prefs = request.acceptLanguage;

  // Replaces the loaded text entirely, yet about.html must exist as a file, because serve loads it
  // first.
  if (uri == "/about.html") page = aboutPage(config_);
  if (uri == "/status.html") {
    // While the configuration is in error, each view of the status page asks for a reload again.
    if (config_.errorLevel() >= 100 && webHooks().requestReload) webHooks().requestReload();
    replace(page, "@STATUSNO@", std::to_string(++gStatusPageCount));
    replace(page, "<!-- connects -->", connectionsTable(config_));
    replace(page, "<!-- sessions -->", historyTable(config_));
    replace(page, "<!-- statistics -->", statisticsTable());
    replace(page, "<!-- store -->", storeTable(config_));
    replace(page, "<!-- writers -->", writersTable(config_));
  }
  // The marker is looked for first, so the status is not collected for a page that does not show
  // it.
  if (uri == "/connections.html" && page.find("<!-- connections -->") != std::string::npos)
    replace(page, "<!-- connections -->", endedHtml_ + connectionsHtml(collectStatus(config_), true));
  if ((uri == "/status.html" || uri == "/jobs.html") && page.find("<!-- jobs -->") != std::string::npos)
    replace(page, "<!-- jobs -->", jobsViewHtml(collectStatus(config_)));
  if (uri == "/config.html" && page.find("<!-- config -->") != std::string::npos)
    replace(page, "<!-- config -->", configSummaryPage(config_));
  // The two pages made by code get the language of their translation.
  if (uri == "/about.html" || uri == "/config.html")
    replace(page, "<html>\n", "<html lang=\"<i18n>lang</i18n>\">\n");

  if (startsWith(uri, "/config/") || error) {
    // Works on a copy of the help text, in which square brackets mark a passage to be set in a
    // grey box.
    std::string help = config_.errorHelp();
    replace(help, "[", "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
    replace(help, "]", "\n</tr></td></table>\n");
    // Who holds a pending reload back, and where to end them.
    if (config_.errorMessage() == "Reload config pending") {
      const std::string holders = reloadHoldersText(collectStatus(config_));
      if (!holders.empty())
        help += "<p><i18n>Held by</i18n>: " + holders +
                ". <a href=\"/connections.html\"><i18n>End a connection or a browser session</i18n>...</a></p>";
    }
    if (!help.empty()) replace(page, "<!-- firstErrorHelp -->", help);
    if (page.find("<!-- menu -->") != std::string::npos) {
      std::string menu = loadLocalized(root + "/config/menu", prefs);
      if (!menu.empty()) replace(page, "<!-- menu -->", menu);
    }
    if (applied && page.find("<!-- log -->") != std::string::npos)
      replace(page, "<!-- log -->", htmlEscape(log.takeWebText()));
    if (page.find("<!-- writeBox -->") != std::string::npos) {
      std::string box = loadLocalized(root + "/config/writeBox", prefs);
      if (!box.empty()) replace(page, "<!-- writeBox -->", box);
    }
    replace(page, "<!-- saved -->", applied ? savedHtml_ : std::string());
    if (page.find("<!-- writers -->") != std::string::npos) {
      // Each speed select is named after its item, for screen readers.
      std::string rows = writerSpeedRows(config_);
      // The opening text is 14 characters long, so the name starts at at + 14. The label goes in
      // before the ">", behind the name, and the search then resumes one character further on.
      for (size_t at = rows.find("<select name=\""); at != std::string::npos;
           at = rows.find("<select name=\"", at + 1)) {
        size_t nameStart = at + 14, nameEnd = rows.find('"', nameStart);
        size_t close = rows.find('>', nameStart);
        if (nameEnd == std::string::npos || close == std::string::npos) break;
        rows.insert(close, " aria-label=\"" + rows.substr(nameStart, nameEnd - nameStart) + "\"");
      }
      replace(page, "<!-- writers -->", rows);
    }
    // Both functions below need the registry held. They run after the menu and the write box are
    // in, so placeholders in those fragments are filled too; the guard ends with this block.
    Config::WriteGuard guard(config_);
    replace(page, "@GROUP@", config_.groupName);
    replace(page, "@USER@", config_.userName);
    replaceEditorValues(page, config_);
    replaceCheckboxesAndNotes(page, config_);
  }

  // Lists the directory that holds the page file itself.
  if (page.find("<!-- directory -->") != std::string::npos) {
    std::string list = directoryListing(uri, parentPath(path));
    if (!list.empty()) replace(page, "<!-- directory -->", list);
  }

  if (page.find("<head>") != std::string::npos) {
    std::string head = loadLocalized(root + "/head", prefs);
    if (!head.empty()) replace(page, "<head>", head);
    if (interval > 0) {
      std::string n = std::to_string(interval);
      // Finds its place only if the head fragment has kept a "<head>" of its own. @SERVER@ and
      // @PORT@ are filled further down.
      replace(page, "<head>",
              "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                  "; url=http://@SERVER@:@PORT@/status.html?interval=" + n + "\">");
    }
  }
  // Comes after the head fragment, so a style sheet link in that fragment is changed as well.
  replace(page, "href=\"/default.css\"", "href=\"" + config_.getActiveValue("CSSFile") + "\"");

  if (page.find("<body>") != std::string::npos) {
    std::string header = loadLocalized(root + "/header", prefs);
    // The error banner goes in together with the header; with an empty header file "<body>" stays
    // as it is and no banner appears.
    if (!header.empty()) replace(page, "<body>", header + errorTable(uri, config_));
    std::string footer = loadLocalized(root + "/footer", prefs);
    if (!footer.empty()) replace(page, "</body>", footer);
  }

  replace(page, "@AUTHOR@", kAuthorName);
  replace(page, "@AUTHORHOME@", kAuthorHome);
  if (page.find("@CONFIGDIR@") != std::string::npos) {
    std::string configDir;
    {
      // A shared lock is enough for copying the value, and it is released before the page is
      // changed.
      std::shared_lock<std::shared_mutex> lock(config_.registryLock());
      configDir = config_.configDir;
    }
    // The slash is part of the marker, so the result has exactly one, however the directory was
    // written.
    replace(page, "@CONFIGDIR@/", withOneSlash(configDir));
  }
  if (page.find("@HTTPDIR@") != std::string::npos)
    replace(page, "@HTTPDIR@/", withOneSlash(httpDir));
  std::string logo = config_.getActiveValue("logoURL");
  if (!logo.empty())
    replace(page, "<!-- logo -->", "<img align=\"right\" src=\"" + logo + "\" alt=\"Logo\">");
  if (page.find("@LANGUAGE@") != std::string::npos) {
    replace(page, "@LANGUAGE@", request.acceptLanguage.chooseLanguage(httpDir));
    replace(page, "@COUNTRY@", request.acceptLanguage.country);
  }
  if (page.find("@LOCALES@") != std::string::npos) {
    std::string locales;
    for (const auto& p : prefs.languages) {
      if (!locales.empty()) locales += ", ";
      locales += p.suffix();
    }
    replace(page, "@LOCALES@", locales);
  }
  // The host name comes from the request and is therefore escaped; without one the marker stays in
  // the page.
  if (!request.host.empty()) replace(page, "@SERVER@", htmlEscape(request.host));
  replace(page, "@PORT@", std::to_string(config_.getActiveInt("portNo")));
  replace(page, "@PRODUCT@", kProductName);
  replace(page, "@PROJECTHOME@", kProductHome);
  replace(page, "@StringBufferExisting@", "0");
  replace(page, "@StringBufferNo@", "0");
  replace(page, "@VERSION@", kProductVersion);
  // Runs after the tables, header, footer and banner are in, since these bring tags of their own.
  if (page.find("<i18n>") != std::string::npos) page = translate(std::move(page), prefs, httpDir);
  // One clock reading serves both date and time, so they cannot disagree around midnight. Year and
  // month are filled only on a page that also has the day tag.
  if (page.find("<dd/>") != std::string::npos || page.find("<time/>") != std::string::npos) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    if (page.find("<dd/>") != std::string::npos) {
      replace(page, "<yyyy/>", std::to_string(tm.tm_year + 1900));
      replace(page, "<mm/>", twoDigits(tm.tm_mon + 1));
      replace(page, "<dd/>", twoDigits(tm.tm_mday));
    }
    if (page.find("<time/>") != std::string::npos)
      replace(page, "<time/>",
              twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec));
  }
  // In a page that mentions utf-8, the single Latin-1 byte for "ö" is replaced by its two UTF-8
  // bytes. The byte F6 does not occur in valid UTF-8, so correct text is not changed.
  if (page.find("utf-8") != std::string::npos) replace(page, "\xF6", "\xC3\xB6");
  // Comes last, so that the arguments sent by the client go through neither the placeholders nor
  // the translation.
  if (endsWith(path, ".jnlp")) jnlp::insert(peer_, page);
  return page;
}

}  // namespace vd
