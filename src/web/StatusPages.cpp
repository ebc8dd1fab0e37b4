/*
 * Builds the table rows and the about page of the status pages and runs the status port, which
 * answers requests with a redirect to the main port. The table functions read settings, writer
 * records, history and web hooks on each call and return HTML with i18n elements.
 * startStatusServices loads the history and then starts a StatusServer thread, whose run method
 * enters runStatusServer. That loop binds through listenOn, accepts one connection at a time,
 * answers it with serveStatusRequest and closes it before accepting the next.
 */
#include "web/StatusPages.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/Config.h"
#include "config/Reload.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"
#include "status/History.h"
#include "status/WriterStatus.h"
#include "web/ByteIO.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Product.h"
#include "web/WebHooks.h"

namespace vd {

namespace {
const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const kCellEnd = "</td>";
// Does not escape: callers pass markup, so text from the configuration has to go through
// htmlEscape first.
std::string cell(const std::string& text) { return kCellStart + text + kCellEnd; }
}  // namespace

// Returns rows without the table element around them. A missing handler hook counts as 0
// connections, while missing store figures are shown as a question mark.
std::string connectionsTable(const Config& config) {
  int handlers = webHooks().handlerCount ? webHooks().handlerCount() : 0;
  std::optional<StoreFigures> store;
  if (webHooks().storeFigures) store = webHooks().storeFigures();
  int maxConnections = config.getActiveInt("maxOpenConnections");
  int maxSessions = config.getActiveInt("maxOpenSessions");
  return "<tr>\n" + cell("<i18n>Connections</i18n>") + cell(std::to_string(handlers)) +
         cell(std::to_string(maxConnections)) + "</tr><tr>\n" + cell("<i18n>Projects</i18n>") +
         cell(store ? std::to_string(store->openSessions) : "?") +
         cell(std::to_string(maxSessions)) + "</tr>\n";
}

std::string historyTable(const Config& config) {
  int length = config.getActiveInt("historyLength");
  bool ask = config.getActiveBoolean("askForProjectInfo");
  return history().table(length, ask);
}

std::string statisticsTable() { return history().statisticsTable(); }

std::string storeTable(const Config& config) {
  std::optional<StoreFigures> store;
  if (webHooks().storeFigures) store = webHooks().storeFigures();
  auto figure = [&](long long v) { return store ? std::to_string(v) : std::string("?"); };
  // The test of store is needed here as well as in figure: arguments are evaluated before the
  // call, so an empty optional would otherwise be dereferenced. The divisions drop the remainder,
  // so 1535 KB are shown as 1 MB.
  return "<tr>" + cell(figure(store ? store->sessionsTotal : 0) + " <i18n>projects</i18n>") +
         cell(std::to_string(config.maxMBytesPerSession.load()) +
              " <i18n>MB</i18n> <i18n>per project</i18n>") +
         "</tr><tr>" + cell(figure(store ? store->sizeInKBytes / 1024 : 0) + " <i18n>MB</i18n>") +
         cell(figure(store ? store->maxSizeInKBytes / 1024 : 0) + " <i18n>MB</i18n>") +
         "</tr>\n";
}

std::string writersTable(const Config& config) {
  // Indexed by the activity number, so the order of the entries must match the values 0 to 7 of
  // the activity constants.
  static const char* const kActivityText[] = {
      "<i18n>free</i18n>",
      "<i18n>reserved</i18n>",
      "<i18n>blanking CD-RW</i18n> (cdrecord)",
      "<i18n>creating image</i18n> (mkisofs)",
      "<i18n>writing</i18n> (cdrecord)",
      "<i18n>fixating</i18n> (cdrecord)",
      "<i18n>verifying</i18n>",
      "<i18n>reading</i18n>",
  };
  std::string t;
  bool showUsers = config.getActiveBoolean("showUsers");
  std::vector<WriterEntry> writers;
  {
    // the reload rebuilds the table under the registry lock
    std::shared_lock<std::shared_mutex> lock(config.registryLock());
    // The count is limited on both sides before it serves as the end of the range; a negative one
    // gives an empty table.
    int n = config.writerCount;
    if (n > kMaxWriters) n = kMaxWriters;
    writers.assign(config.writers.begin(), config.writers.begin() + (n < 0 ? 0 : n));
  }
  for (int i = 0; i < static_cast<int>(writers.size()); ++i) {
    // The entry comes from the local copy, but the status record below is live and can change
    // while the row is built.
    const WriterEntry& w = writers[i];
    WriterStatus& s = writerStatus(i);
    // Loaded once, so that the branch taken and the text chosen agree even if the drive moves on
    // meanwhile.
    int activity = s.activity.load();
    t += "<tr>" + cell(std::to_string(i + 1)) + cell(htmlEscape(w.description)) +
         cell(htmlEscape(w.writerType)) + kCellStart;
    // Each branch starts inside the open activity cell, closes it and opens the next one, which is
    // closed after the branches. A new branch must do the same or the row breaks.
    if (activity == kFree) {
      t += std::string(kActivityText[0]) + kCellEnd + kCellStart + "&nbsp;";
    } else if (activity == kReserved) {
      t += kActivityText[1];
      if (showUsers) {
        std::string holder = webHooks().holderText ? webHooks().holderText(i) : "";
        t += " <i18n>by</i18n> " + htmlEscape(holder);
      }
      // A reservation past its deadline shows 00:00:00 until the activity changes; 3725 seconds
      // left show 01:02:05.
      long left = s.reservedUntil.load() - static_cast<long>(time(nullptr));
      if (left < 0) left = 0;
      char b[64];
      snprintf(b, sizeof b, "%02ld:%02ld:%02ld", left / 3600, (left / 60) % 60, left % 60);
      t += std::string(kCellEnd) + kCellStart + b;
    } else {
      // The range test protects the array. An unlisted activity leaves its cell empty, but the
      // percentage is still shown.
      if (activity >= 2 && activity <= 7) t += kActivityText[activity];
      t += std::string(kCellEnd) + kCellStart + "&nbsp;" + std::to_string(s.percentDone.load()) +
           "%";
    }
    t += std::string(kCellEnd) + "</tr>";
  }
  return t;
}

std::string aboutPage(const Config& config) {
  std::string cdrecord, growisofs, mpg123, ogg123, sox, mkisofs;
  {
    // The strings are copied under the lock, and the page is built from the copies after its
    // release.
    std::shared_lock<std::shared_mutex> lock(config.registryLock());
    cdrecord = config.cdrecordVersion;
    growisofs = config.growisofsVersion;
    mpg123 = config.mpg123Version;
    ogg123 = config.ogg123Version;
    sox = config.soxVersion;
    mkisofs = config.mkisofsVersion;
  }
  // The name and number the tools printed where their output was
  // recognised: "ogg123 1.4.2", and "mkisofs (genisoimage 1.1.11)" for a
  // program that stands in under another name.
  auto named = [](const char* tool, std::string& text) {
    std::string v = namedToolVersion(tool);
    // An empty configured text stays empty, so a recognised name cannot bring back the row of a
    // tool that is to be left out.
    if (v.empty() || text.empty()) return;
    // The space added to the tool name makes it match as a whole word: "sox" does not match a text
    // starting with "soxi".
    text = startsWith(v, std::string(tool) + " ") ? v : std::string(tool) + " (" + v + ")";
  };
  named("cdrecord", cdrecord);
  named("growisofs", growisofs);
  named("mpg123", mpg123);
  named("ogg123", ogg123);
  named("sox", sox);
  named("mkisofs", mkisofs);
  // The text is escaped, the address is not; callers pass literals for it.
  auto row = [](const std::string& text, const char* home) {
    return std::string("<tr><td><a href=\"") + home + "\">" + htmlEscape(text) +
           "</a></td></tr>\n";
  };
  std::string p = std::string("<html>\n<head>\n<title>") + kProductName +
                  " - <i18n>About</i18n></title>\n</head>\n\n<body>\n";
  p += std::string("<center><h1>") + kProductName + " " + kProductVersion + "</h1></center>\n";
  p += "<table class=\"about\" cellpadding=\"4\">\n<tr><th><i18n>Translation</i18n></th></tr>\n"
       "<tr><td><i18n>Translator(s)</i18n></td></tr>\n</table>\n<br>\n";
  p += std::string("<table class=\"about\" cellpadding=\"4\">\n<tr><th><i18n>The local</i18n> ") +
       kProductName + " <i18n>uses</i18n>\n</th></tr>\n";
  // The rows for cdrecord and mkisofs are written in any case, the other four only when their text
  // is not empty.
  p += row(cdrecord, "http://cdrtools.sourceforge.net/");
  if (!growisofs.empty()) p += row(growisofs, "http://fy.chalmers.se/~appro/linux/DVD+RW/");
  if (!mpg123.empty()) p += row(mpg123, "https://www.mpg123.de/");
  if (!ogg123.empty()) p += row(ogg123, "https://xiph.org/vorbis/");
  if (!sox.empty()) p += row(sox, "https://sox.sourceforge.net/");
  p += row(mkisofs, "http://cdrtools.sourceforge.net/");
  p += "</table>\n</body>\n</html>\n";
  return p;
}

// ------------------------------------------------------------------ status port

void serveStatusRequest(int fd, const Config& config) {
  // The caller closes the descriptor after the return, in the error case too.
  FdByteSource in(fd);
  FdSink out(fd);
  HTTPRequest request(in);
  // The path of the request is not carried over; the browser is sent to the root of the port set
  // by portNo.
  auto r = redirectResponse("http://" + request.host + ":" +
                            std::to_string(config.getActiveInt("portNo")));
  r->send(out);
}

namespace {

// Returns a listening IPv4 socket that the caller has to close. On a failed bind or listen it is
// closed here before the throw.
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw Exception("socket() failed");
  int one = 1;
  // Lets a restarted server bind while old connections are still in TIME_WAIT. A failure is merely
  // logged, as the bind may succeed without it.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
    VD_LOG(1, "SO_REUSEADDR activated");
  } else {
    // Saved at once, since building the log message may change errno.
    int e = errno;
    VD_LOG(1, "set SO_REUSEADDR: errno = " + std::to_string(e) + " <" + strerror(e) + ">");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Bind is tried up to 600 times with a second between attempts, so a port still in use delays
  // the failure by about ten minutes.
  int attempts = 0;
  while (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (++attempts >= 600) {
      ::close(fd);
      throw Exception("cannot bind socket to port " + std::to_string(port));
    }
    sleep(1);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    throw Exception("listen() failed");
  }
  return fd;
}

void closeConnection(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  // brief linger so the browser gets the whole answer
  timeval tv{1, 0};
  // Bounds each read below to one second, replacing the longer timeout set after accept.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The data is thrown away. Closing a socket with unread input can make TCP reset the connection,
  // and the peer could lose the end of the answer.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// Keeps a reference to the configuration, which therefore has to outlive the thread.
class StatusServer : public Thread {
 public:
  StatusServer(int port, const Config& config) : port_(port), config_(config) {}
  void run() override {
    try {
      // Returns by exception only, so a failed bind or accept ends up in the log line below and
      // ends the thread's work.
      runStatusServer(port_, config_);
    } catch (const Exception& e) {
      VD_LOG(1, "Exception: " + e.message());
    }
  }

 private:
  int port_;
  const Config& config_;
};

}  // namespace

void runStatusServer(int port, const Config& config) {
  VD_TRACE("StatusServer", "started");
  int listenFd = listenOn(port);
  for (int requestNo = 1;; ++requestNo) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) {
      // These two errors concern a single call or connection, so the loop goes on. Any other error
      // closes the listening socket and ends the server.
      if (errno == EINTR || errno == ECONNABORTED) {
        // Undoes the increment of the loop, so the numbers in the trace count accepted connections
        // only.
        --requestNo;
        continue;
      }
      ::close(listenFd);
      throw Exception("accept() failed on port " + std::to_string(port));
    }
    VD_TRACE("StatusServer", "Status-Request %d accepted", requestNo);
    try {
      // a silent peer must not hold the port for ever
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serveStatusRequest(fd, config);
      closeConnection(fd);
      VD_TRACE("StatusServer", "Status-Request %d terminated", requestNo);
    } catch (const Exception& e) {
      // An error in one request closes that connection, and the loop goes on with the next.
      closeConnection(fd);
      VD_TRACE("StatusServer", "Exception: %s", e.message().c_str());
    }
  }
}

void startStatusServices(const Config& config) {
  // Comes before the thread start, so the history is loaded before the status port opens.
  loadHistory(config);
  // A port number of 0 switches the status port off; the history is loaded either way.
  if (config.statusPortNo != 0) Thread::start(new StatusServer(config.statusPortNo, config));
}

}  // namespace vd
