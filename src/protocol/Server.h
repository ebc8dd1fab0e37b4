// The protocol handler: serves one client connection from its greeting to
// its end, in the connection's own thread. It owns the wire format of
// everything sent to the client (final replies, named and numbered
// messages) and the command loop; the commands themselves are entries of
// the command table (protocol/Commands.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burn/Channel.h"
#include "burn/JobOptions.h"
#include "protocol/ClientInput.h"
#include "runtime/Files.h"
#include "store/Queue.h"

namespace vd {

class Config;
class MessageRelay;
class Session;

// Wire-format helpers (pure functions of their input).
namespace wire {
// Decodes one argument word for the given protocol version; `utf8` is the
// configuration's mkisofsWithUTF8 flag.
std::string decodeArgument(const std::string& word, int protocolVersion, bool utf8);
// Cuts a received line at its first NUL, LF or CR.
std::string cutLine(const std::string& raw);
// True when a byte below 32 remains in a cut line.
bool hasControlCharacters(const std::string& line);
// The command word and at most five arguments, split at blanks.
std::vector<std::string> splitCommand(const std::string& line);
// An outgoing text: cut to 8191 bytes, then at its first line feed.
std::string lineText(const std::string& text);
}  // namespace wire

// What a browser session shares with the in-process connections it opens
// one after another (never reachable from outside the process). The first
// one logs in with the protocol's own `login` and leaves the account's ID
// and key here; each later one starts logged in as that account. Before
// every final reply a handler with a store session leaves the room the
// store gives that session, so that the browser side can refuse an upload
// that cannot fit before any of it is sent.
struct InProcessLink {
  std::mutex mutex;
  bool loggedIn = false;
  std::string id, key;
  bool hasSession = false;
  long long roomKBytes = 0;  // the session's limit minus what it holds
};

// How a connection reaches the handler.
struct Connection {
  int fd = -1;
  // Bytes the web side already read ahead from the connection.
  std::string pending;
  // The handler closes fd when it ends (false: the caller's socket does).
  bool ownsFd = true;
  // Drop the rest of the first line (after an opening word such as ZKTP).
  bool skipToLineEnd = false;
  // The client's address where fd has none of its own (the socket pair of
  // a browser session); a TCP peer's own address wins.
  std::string peerName;
  // A browser session's connection inside the process (null: a client
  // program's). Such handlers hold no place of maxOpenConnections nor of
  // the per-address and per-account connection quotas: browser sessions
  // have limits of their own.
  std::shared_ptr<InProcessLink> inProcess;
};

// Limits of one recorded project list (saveProject): a client cannot fill
// the projects directory. Lines beyond either limit are refused with
// kProjectListFull and not recorded; the recording stays open, so that the
// client's further project lines are refused too instead of being run as
// commands.
constexpr int kProjectListMaxEntries = 10000;
constexpr long long kProjectListMaxBytes = 4LL * 1024 * 1024;  // with the line ends
inline constexpr const char* kProjectListFull =
    "project list full (at most 10000 lines and 4 MiB)";

class Server : public Channel, public QueueClient {
 public:
  // The handler works on `config` (the registry and the plain settings),
  // which outlives it.
  Server(const Connection& connection, Config& config);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Greets, then reads commands until quit is set.
  void run();
  // Reads and executes one command.
  void readCommand();

  // ---- sending (the one place that knows the wire format) ----
  // Final replies: "OK " / "ERR " + text; exactly one per command.
  void sendOK(const std::string& text = "");
  void sendERR(const std::string& text);
  void sendERRf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Named message NAME + " " + text (INFO, HINT, CDRECORD, MKISOFS, ZODuvirud).
  void sendMessage(const std::string& name, const std::string& text) override;
  void sendMessagef(const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Numbered message code + " " + text; logged when logLevel < 10.
  void sendNumbered(int code, const std::string& text, int logLevel = 10) override;
  // The same for a share of a job that holds writer `writerIndex` (-1:
  // none; see ShareChannel): a numbered message gets "W<i> " in front for
  // protocol 5 and up while that writer is busy; from a Worker's thread
  // both go through the relay, marked with the index.
  void sendMessageFrom(int writerIndex, const std::string& name, const std::string& text);
  void sendNumberedFrom(int writerIndex, int code, const std::string& text, int logLevel = 10);
  void sendCode(int code, const std::string& text, int logLevel = 10) { sendNumbered(code, text, logLevel); }
  bool sendRaw(const void* data, size_t length) override;

  // While one is alive in the handler's own thread, the lines it sends are
  // gathered and leave together in one write (identical bytes): at the
  // final reply, before raw data, before every wait for the client, when
  // they reach kBatchBytes, and at the latest when the outermost batch
  // ends. Only for work that sends its lines in one go: a line of a long
  // step (a tool's progress) must not wait in a batch. Other threads'
  // lines are written at once as before.
  class ReplyBatch {
   public:
    explicit ReplyBatch(Server& s);
    ~ReplyBatch();
    ReplyBatch(const ReplyBatch&) = delete;
    ReplyBatch& operator=(const ReplyBatch&) = delete;

   private:
    Server& s_;
    bool counted_;
  };
  static constexpr size_t kBatchBytes = 64 * 1024;
  // Writes the gathered lines now (the handler's own thread; else nothing).
  void flushReplies();
  // Commands whose reply is built at once and so leaves in one write:
  // their handlers run inside a ReplyBatch.
  static bool repliesAtOnce(const std::string& commandWord);
  // While a burn job's Workers run (protocol 5 and up): the relay that
  // takes the named and numbered messages they send, as "NAME W<i> text" /
  // "code W<i> text" for their own writer i; null otherwise. Set and
  // cleared by the handler's thread around the Workers' lives.
  void setRelay(std::shared_ptr<MessageRelay> relay);
  // Sends what the Workers left for the client, oldest first (the
  // handler's thread only; dropped while offline). Also done before every
  // named or numbered message of the handler's own thread.
  void sendRelayed();
  // A relay is set: Workers of this handler's job report through it.
  bool relayActive() const;

  // ---- waits ----
  // During a wait: applies accepted answers (setAccept..., setBurnOffline,
  // W<n> forwarding); true when the wait must end.
  bool filterCancel(bool lineReady) override;
  bool isCommandCancelled() override;
  // True when the client sent something within `millis` (the line-ready
  // flag of filterCancel).
  bool clientReady(int millis) {
    flushReplies();
    return input_.ready(millis);
  }

  // ---- diagnosis and files ----
  void saveLineStr();
  // Next per-run tool output file: logDir/user/YYYYMMDDhhmmss.NNN
  std::string runLogPath();

  // Time limits of every handler: how long one write may take until the
  // client has accepted all of it (60 s; then the connection is given up), and how long
  // the command loop waits for the next command (below 1: for ever).
  static void setSendTimeoutMillis(int millis);
  static void setIdleTimeoutMillis(int millis);

  // Reloads now, or when the last handler ends.
  static void requestReload();
  static int handlerCount();
  // Handlers of browser sessions among them.
  static int inProcessCount();
  // "user@peer" of every handler alive.
  static std::vector<std::string> connectionTexts();
  static bool reloadPending();
  // Connection number and "user@peer" of every client program's handler
  // alive (browser sessions' handlers are not listed), by number.
  static std::vector<std::pair<int, std::string>> clientConnections();
  // Ends the connection of a client program's handler as if the client
  // had vanished; false when there is no such handler.
  static bool endClientConnection(int number);
  // "user@peer" of the live handler that holds writer `index`, "" when
  // none (safe against a handler that ends meanwhile).
  static std::string holderText(int index);

  // ---- state used by the commands ----
  Config& config() const { return config_; }
  int protocolVersion() const override { return options_.protocolVersion; }
  std::string userName() const override;
  std::string peerName() const override { return peerName_; }
  bool loggedIn() const { return loggedIn_; }
  // After a successful login: the user name is the ID, the key the hash.
  void setLogin(const std::string& id, const std::string& key);
  // The handler's user name while nobody is logged in (command `user`).
  void setAnonymousName(const std::string& name);
  const std::string& key() const { return key_; }

  JobOptions& options() { return options_; }
  const JobOptions& options() const { return options_; }
  ClientInput& input() { return input_; }
  int fd() const { return fd_; }
  int connectionNumber() const override { return connectionNumber_; }
  time_t startTime() const { return startTime_; }
  bool isOwnThread() const { return std::this_thread::get_id() == threadId_; }

  bool offline() const { return offline_.load(); }
  // The waits' view (QueueClient).
  bool isOffline() const override { return offline(); }
  void sendWriterStatusReport() override { writerStatusReport(); }
  bool inputReady(int seconds) override { return clientReady(seconds * 1000); }
  void setOffline() { offline_.store(true); }
  void setQuit() { quit_ = true; }
  bool quit() const { return quit_; }
  void setShowCdrecord(bool on) { showCdrecord_ = on; }
  void setShowMkisofs(bool on) { showMkisofs_ = on; }
  // A command that owes no final reply takes its count back (cancel, ...).
  void dropOpenCommand() { if (openCommands_ > 0) --openCommands_; }
  int openCommands() const { return openCommands_.load(); }

  // Client information (commands system, user, ...).
  std::string systemName = "unknown", systemVersion = "unknown", clientVM = "unknown",
              clientUserID = "unknown", clientUserName = "unknown";
  bool clientUserIDSet = false;
  // Bytes announced by uploads (the "connects" record).
  std::atomic<unsigned long long> uploadedBytes{0};

  // Open session and its registered ID (the store's), owned here.
  std::shared_ptr<Session> session;
  std::string sessionId;
  // The project list being recorded, or null.
  StdioFile listFile;
  // Ends the recording; the next list starts with empty counts.
  void closeListFile();

  // The current raw command line (up to 1023 bytes) and its words after
  // decoding (word 0 = command word).
  const std::string& line() const { return line_; }
  const std::vector<std::string>& words() const { return words_; }

  // ---- hooks filled in by the parts that own the work ----
  // Run at destruction: the "connects" record, the release of the session.
  // Made on first use, so that start-up code of any file may fill them in.
  static std::function<void(Server&)>& connectionRecordHook();
  static std::function<void(Server&)>& releaseSessionHook();

  // ---- virtual operations of the handler family ----
  virtual void checkMediumSupport(const std::string& /*medium*/) {}
  // The options report of the greeting (HINT lines).
  virtual void clientOptions();
  // Called once per wait step (writer status report of derived handlers);
  // `heldWriter`: the writer the waiting share holds (-1: none).
  virtual void writerStatusReport(int heldWriter = -1) { (void)heldWriter; }
  // Closes the tray of writer `index` after an accepted answer.
  virtual void loadWriter(int /*index*/) {}

 protected:
  void greet();
  void execute();
  // One line: written at once, or gathered while a ReplyBatch is open.
  void sendLine(const std::string& text);
  void finalReply(const char* prefix, const std::string& text);

 private:
  Config& config_;
  int fd_;
  bool ownsFd_;
  ClientInput input_;
  std::thread::id threadId_;
  int threadNumber_ = 0;
  std::shared_ptr<InProcessLink> inProcess_;
  int connectionNumber_ = 0;
  time_t startTime_ = 0;
  std::string peerName_ = "unknown";
  std::string lineBuffer_;  // 1024 bytes, zeroed before every read
  std::string line_;
  std::vector<std::string> words_;
  std::atomic<int> openCommands_{0};
  std::atomic<bool> offline_{false};
  bool lineAlreadyRead_ = false;
  bool quit_ = false;
  bool loggedIn_ = false;
  std::string user_ = "unknown";
  std::string key_ = "unknown";
  mutable std::mutex userMutex_;
  // Atomic: a Worker thread reads them when it relays a tool line.
  std::atomic<bool> showCdrecord_{false}, showMkisofs_{false};
  JobOptions options_;
  int runCounter_ = 0;
  int listEntries_ = 0;       // lines in listFile
  long long listBytes_ = 0;   // bytes in listFile

  bool readLineIntoBuffer();
  void preamble();
  // All of data within the send time-out; false (and the connection given
  // up) when the client does not take it.
  bool writeToClient(const char* data, size_t length);
  // True when no command arrived within the idle time-out. The time runs
  // from the last activity: any command but noop, and noop too while a
  // session is open; a bare noop loop keeps no connection alive.
  bool idleTimedOut();
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
  // Handlers alive from `peer` (this one included); logged-in handlers of
  // `user` other than this one.
  static int handlersFrom(const std::string& peer);
  int otherHandlersOf(const std::string& user) const;
  // Whether this handler is logged in as `user` (any thread).
  bool loggedInAs(const std::string& user) const;
  std::atomic<bool> sendFailed_{false};
  // Lines gathered by open ReplyBatches (the handler's own thread only).
  std::string pendingReplies_;
  int batchDepth_ = 0;
  mutable std::mutex relayMutex_;
  std::shared_ptr<MessageRelay> relay_;
  // A Worker's message into the relay (see setRelay).
  void relayFromWorker(int writerIndex, const std::string& nameOrCode, const std::string& text);
};

// "YYYYMMDD hh:mm:ss" of a time, local.
std::string formatTimeStamp(time_t t);

}  // namespace vd
