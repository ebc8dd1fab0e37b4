/*
 * Carries out the client's protocol commands against the handler's state: its open session, its
 * job options and its list file. A handler takes the parsed words, checks them, acts through the
 * session, the store or a BurnJob, and answers with hints followed by an OK; a refusal is thrown
 * as an Exception. Options set by one command stay in the handler until a reset or the next opened
 * session, and a burn reads them. Upload commands are followed by raw bytes on the same
 * connection, so a refusal there must first consume the announced data.
 */
#include "protocol/CommandSet.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "burn/AudioToWAV.h"
#include "burn/BurnContext.h"
#include "burn/MediumIdentity.h"
#include "burn/Mkisofs.h"
#include "config/Config.h"
#include "protocol/BurnJob.h"
#include "protocol/Server.h"
#include "protocol/ServerPro.h"
#include "protocol/Services.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "store/SpoolFiles.h"
#include "store/Session.h"
#include "store/Store.h"
#include "store/TrackConverter.h"

namespace vd {

// ------------------------------------------------------------ helpers

std::string escapeName(const std::string& name) {
  // Well-formed two- and three-byte UTF-8 sequences are joined into one code before escaping; a
  // byte that starts none is escaped on its own. Examples: a blank gives "%20", "%" gives "%25",
  // the bytes C3 A4 give "%E4" and E4 B8 AD give "%u4E2D". The result holds no blanks or control
  // characters, so a name stays one field of a reply line.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  const size_t n = name.size();
  auto byte = [&](size_t i) { return static_cast<unsigned char>(name[i]); };
  // The bounds test comes first, so a sequence cut off at the end of the name is never read past
  // its last byte.
  auto cont = [&](size_t i) { return i < n && byte(i) >= 0x80 && byte(i) <= 0xBF; };
  for (size_t i = 0; i < n;) {
    unsigned code = byte(i);
    size_t used = 1;
    if (code >= 0xC2 && code <= 0xDF && cont(i + 1)) {
      code = ((code & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      used = 2;
    } else if (code >= 0xE1 && code <= 0xEF && i + 1 < n && byte(i + 1) >= 0xA0 &&
               byte(i + 1) <= 0xBF && cont(i + 2)) {
      code = ((code & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      used = 3;
    }
    i += used;
    // "%" itself is escaped, or a literal "%20" in a name could not be told from an escaped blank.
    if (code >= 33 && code <= 126 && code != '%') {
      out += static_cast<char>(code);
    } else if (code <= 255) {
      out += '%';
      out += kHex[(code >> 4) & 15];
      out += kHex[code & 15];
    } else {
      out += "%u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
    }
  }
  return out;
}

// For paths on the server's side, below the export or projects directory; names that go onto the
// disc pass requireDiscPathRule instead.
void requirePathRule(const std::string& path) {
  if (!isSafeRelativePath(path)) throw Exception("file name contains /../");
}

// discPathRefusal returns null for an acceptable path, otherwise the text that the client gets as
// the error.
void requireDiscPathRule(const std::string& path) {
  if (const char* refusal = discPathRefusal(path)) throw Exception(refusal);
}

bool parseByteCount(const std::string& text, long long* count) {
  // Eighteen digits are at most 999999999999999999, which fits a signed 64-bit number, so the loop
  // below cannot overflow. Signs, blanks and an empty text are refused, and *count is left
  // untouched then.
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *count = v;
  return true;
}

// The text stored in a placeholder file: size 2048 and the name "a b" give "///... 2048 a%20b *".
// Escaping can make it much longer than the name, which cmdPutDummy has to allow for.
std::string placeholderMarker(long long size, const std::string& name) {
  return "///... " + std::to_string(size) + " " + escapeName(name) + " *";
}

namespace {

// Numbers as the C library reads them ("%o", "%d"): leading blanks and a
// sign, then digits as far as they go.
long parseNumber(const std::string& text, int base) { return std::strtol(text.c_str(), nullptr, base); }

// Stricter than parseNumber: the whole text must be a number, so "4x" is refused where parseNumber
// reads 4. errno is cleared first because strtol sets it on overflow but does not reset it on
// success.
bool parseDecimal(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

// Follows symbolic links, so a link to a directory counts as a directory and a dangling link as a
// failure.
bool statPath(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

// Sorted, so that listings and checksums come in the same order each time. An unreadable directory
// gives an empty list with *ok false; the caller decides whether that is an error (cmdList) or
// counts as nothing (treeSize).
std::vector<std::string> directoryEntries(const std::string& dir, bool* ok) {
  std::vector<std::string> names;
  try {
    names = listDirectory(dir);
    *ok = true;
  } catch (const FileError&) {
    *ok = false;
    return names;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Does no checking of its own: `relative` must have passed requirePathRule, or it could lead out
// of the export directory.
std::string exportPath(const Config& config, const std::string& relative) {
  return stripTrailingSlashes(config.getActiveValue("exportDir") + "/" + relative);
}

// The reference is borrowed from s.session; don't use it after closeAndDropSession.
Session& requireSession(Server& s) {
  if (!s.session) throw Exception("no open session");
  return *s.session;
}

// Callers hold the returned shared pointer for the length of their call, which keeps the store
// alive meanwhile.
std::shared_ptr<Store> requireStore() {
  auto store = services::store();
  if (!store) throw Exception("Cannot get session directory.");
  return store;
}

// Upload data go through the same buffered input as the command lines, since part of them may
// already have been read ahead with the line. The reader keeps a reference to the handler and must
// not outlive it.
ByteReader clientReader(Server& s) {
  return [&s](void* buffer, size_t size) -> ssize_t {
    return static_cast<ssize_t>(s.input().read(buffer, size));
  };
}

// Drops the announced data of a refused upload, then refuses it.
[[noreturn]] void skipAndThrow(Server& s, long long count, const std::string& message) {
  // Without this, the bytes the client sends after its line would be read as the next commands.
  if (count > 0) s.input().skip(static_cast<size_t>(count));
  throw Exception(message);
}

// The owner text of the handler's sessions.
std::string sessionOwner(Server& s) { return s.loggedIn() ? s.userName() : ":" + s.userName(); }

// For ends where a failed close must not hide another result: errors are logged, not thrown, so
// the catch blocks of the burn commands can still rethrow the original failure. cmdCloseSession
// reports them instead.
void closeAndDropSession(Server& s) {
  if (!s.session) return;
  // Taken out of the handler before closing, so that s.session is already empty if close() throws.
  std::shared_ptr<Session> session = std::move(s.session);
  s.session.reset();
  try {
    session->close();
  } catch (const std::exception& e) {
    VD_LOG(1, std::string("Server::closeSession: ") + e.what());
  }
}

void releaseRegisteredSession(Server& s) {
  if (s.sessionId.empty()) return;
  const std::string id = s.sessionId;
  // Cleared before the removal, so a removal that fails is logged once and not tried again.
  s.sessionId.clear();
  if (auto store = services::store()) {
    try {
      store->removeSession(id);
    } catch (const std::exception& e) {
      VD_LOG(3, std::string("Server::releaseSession: ") + e.what());
    }
  }
}

// Closes the handler's present session before it asks the store for the new one; if the store
// refuses, the handler is left without a session and its options stay as they were.
void openOrCreate(Server& s, const CommandArgs& a, bool fresh) {
  if (a.argc() > 1) throw Exception("error in command");
  const bool named = a.argc() == 1;
  char number[16];
  std::snprintf(number, sizeof number, "%04d", s.connectionNumber());
  std::string name = named ? a.arg(1) : std::string(number);
  // An anonymous client's chosen name is not used for the session: connection 7 gets "0007"
  // whatever it asked for. The chosen name still becomes the volume ID below.
  if (!s.loggedIn()) name = number;
  const std::string owner = sessionOwner(s);
  closeAndDropSession(s);
  auto store = requireStore();
  HandlerClient client(s);
  Store::Asker asker;
  if (s.loggedIn()) asker.account = s.userName();
  asker.address = s.peerName();
  std::shared_ptr<Session> session = store->createSession(client, owner, name, fresh, asker);
  s.session = session;
  // An earlier session registered in sessionId is removed from the store before the id is
  // replaced, unless the store has just handed out that same session again.
  if (!s.sessionId.empty() && s.sessionId != session->sessionId()) releaseRegisteredSession(s);
  // Registers a session that ends with the handler: the release hook removes it from the store. A
  // logged-in user's named session is not entered here.
  if (!s.loggedIn() || !named) s.sessionId = session->sessionId();
  if (!fresh) {
    s.sendMessagef("HINT", "files %d", session->files());
    s.sendMessagef("HINT", "tracks %d", session->tracks());
  }
  // Options must be set after the session is opened, because they return to their defaults here;
  // the volume ID follows the reset for the same reason.
  s.options().reset();
  if (named) s.options().volumeID = JobOptions::cutKey(a.arg(1));
  setSessionStartTime(s, ::time(nullptr));
  s.sendOK("");
}

// Copies the tracks through the session's own read position, so it rewinds before the loop and
// again afterwards, leaving the next reader at the first track.
BurnSession burnSessionOf(Session& session) {
  BurnSession b;
  b.dir = session.dir();
  for (auto t = session.rewindTracks(); t; t = session.nextTrack()) b.tracks.push_back(*t);
  session.rewindTracks();
  return b;
}

// The audio converters of the sessions' tracks, installed on first use
// when the start-up has not installed them.
void ensureAudioConverters() {
  if (!trackConverterFactory()) installAudioConverters();
}

// The files a handler leaves behind when it ends.
struct HandlerHooks {
  // Runs during static initialization, through the object below, and fills only hooks that are
  // still empty, so one installed earlier stays in place.
  HandlerHooks() {
    if (!Server::connectionRecordHook())
      Server::connectionRecordHook() = [](Server& s) {
        std::lock_guard<std::mutex> g(statisticsLock());
        writeConnectionRecord(s);
      };
    if (!Server::releaseSessionHook())
      Server::releaseSessionHook() = [](Server& s) {
        // The session is closed before its entry is removed from the store, and the start time
        // kept for the handler is forgotten last.
        closeAndDropSession(s);
        releaseRegisteredSession(s);
        forgetHandler(s);
      };
  }
};
const HandlerHooks installHandlerHooks;

}  // namespace

// The ending is taken from `name`, the data from `path`. Only all-lower or all-upper endings
// count, so "a.Mp3" gives no text. A file whose header cannot be read gives an empty text too, so
// one damaged track doesn't break off a listing.
std::string playingTimeText(const std::string& path, const std::string& name) {
  try {
    if (endsWith(name, ".mp3") || endsWith(name, ".MP3"))
      return " MP3 " + std::to_string(playingTime(readMP3Info(path)));
    if (endsWith(name, ".ogg") || endsWith(name, ".OGG"))
      return " OGG " + std::to_string(playingTime(readOggInfo(path)));
    if (endsWith(name, ".wav") || endsWith(name, ".WAV"))
      return " WAV " + std::to_string(playingTime(readWAVInfo(path)));
  } catch (const std::exception&) {
  }
  return "";
}

// Gives for example "f 2048 a%20b", with the playing time behind it for audio files. An entry that
// cannot be examined is still listed, as a file of size 0.
std::string listEntryLine(const std::string& dir, const std::string& name) {
  const std::string path = pathJoin(dir, name);
  struct stat st;
  const bool ok = statPath(path, &st);
  const bool directory = ok && S_ISDIR(st.st_mode);
  const long long size = ok ? static_cast<long long>(st.st_size) : 0;
  std::string line = std::string(directory ? "d" : "f") + " " + std::to_string(size) + " " + escapeName(name);
  if (!directory) line += playingTimeText(path, name);
  return line;
}

// The depth limit is what ends a loop of directory links, as stat follows them. Directories are
// not counted as files, and unreadable ones add nothing.
TreeSize treeSize(const std::string& dir, int maxDepth) {
  TreeSize total;
  if (maxDepth <= 0) return total;
  bool ok = false;
  for (const std::string& name : directoryEntries(dir, &ok)) {
    const std::string path = pathJoin(dir, name);
    struct stat st;
    if (!statPath(path, &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      TreeSize sub = treeSize(path, maxDepth - 1);
      total.files += sub.files;
      total.kilobytes += sub.kilobytes;
    } else {
      total.files += 1;
      // Rounded up for each file: 1 byte and 1024 bytes count as 1 KB, 1025 bytes as 2, an empty
      // file as 0.
      total.kilobytes += (static_cast<long long>(st.st_size) + 1023) / 1024;
    }
  }
  return total;
}

std::string statLine(const std::string& path) {
  struct stat st;
  if (!statPath(path, &st)) throw Exception("does not exist");
  const bool directory = S_ISDIR(st.st_mode);
  std::string line = std::string(directory ? "d" : "f") + " " + std::to_string(static_cast<long long>(st.st_size));
  if (directory) {
    TreeSize t = treeSize(path);
    // Two numbers in one word: 3 files with 42 KB give "31000000042". Adding 1000000000 keeps the
    // leading zeros of the kilobytes, so the last ten digits, less 1000000000, are the kilobytes
    // and the digits before them the file count. This holds up to 8999999999 KB.
    line += " treeSizeKB " + std::to_string(t.files) + std::to_string(1000000000LL + t.kilobytes);
  } else {
    size_t slash = path.rfind('/');
    line += playingTimeText(path, slash == std::string::npos ? path : path.substr(slash + 1));
  }
  return line;
}

// Reads in blocks of 64 KB, so memory use doesn't depend on the file size. `progress` may be
// empty; otherwise it gets the kilobytes of each block, rounded up, not a running total.
std::string md5OfFile(const std::string& path, const std::function<void(long long)>& progress) {
  StdioFile file(path, "rb");
  if (!file) throw Exception("Cannot read " + path + " on the server");
  FILE* f = file.get();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1)
    throw Exception("Cannot read " + path + " on the server");
  std::vector<unsigned char> block(65536);
  size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) {
    EVP_DigestUpdate(md.get(), block.data(), n);
    if (progress) progress(static_cast<long long>((n + 1023) / 1024));
  }
  // fread returns 0 at the end and on an error alike; without this test a file read halfway would
  // get a digest that looks valid.
  if (std::ferror(f)) throw Exception("Cannot read " + path + " on the server");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

namespace {

// A directory on the way down, to stop at a link back to it.
struct DirectoryId {
  dev_t dev;
  ino_t ino;
};

// `path` is the place on the server, `name` the matching path on the disc; both grow together on
// the way down. Each file gives progress messages numbered 711 and then its digest with number
// 710.
void sendMD5SumsBelow(Server& s, const std::string& path, const std::string& name, int depth,
                      std::vector<DirectoryId>& above) {
  std::string shown = name;
  if (!shown.empty() && shown[0] == '/') shown.erase(0, 1);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Like the tree size: at most kMD5Depth directory levels, and never
    // into a directory that is already on the way down (a link loop).
    if (depth <= 0) {
      VD_LOG(3, "sendMD5Sums(): " + path + ": too many directory levels, not listed");
      return;
    }
    // `above` holds only the directories between the start and here, so a directory reached by two
    // separate links is listed twice, while a link back to a parent stops.
    for (const DirectoryId& d : above)
      if (d.dev == st.st_dev && d.ino == st.st_ino) {
        VD_LOG(3, "sendMD5Sums(): " + path + ": directory loop, not listed");
        return;
      }
    bool ok = false;
    std::vector<std::string> entries = directoryEntries(path, &ok);
    // Ends the whole listing with an error, although sums of earlier files may already have been
    // sent.
    if (!ok) throw Exception("Cannot read the directory " + path + " on the server");
    above.push_back({st.st_dev, st.st_ino});
    for (const std::string& e : entries)
      sendMD5SumsBelow(s, path + "/" + e, name + "/" + e, depth - 1, above);
    // Must match the push above, or a sibling that links to this directory would be taken for a
    // loop. After an exception the list is not used again, since sendMD5Sums makes a new one for
    // each call.
    above.pop_back();
    return;
  }
  long long counter = 0;
  const std::string digest = md5OfFile(path, [&](long long kb) {
    counter += kb;
    // Collects the 64 KB blocks, so that a message goes out about once per megabyte: sixteen full
    // blocks make "1024 KB".
    if (counter > 1023) {
      s.sendNumbered(711, std::to_string(counter) + " KB");
      counter = 0;
    }
  });
  // The rest is sent even when it is 0, so the 711 messages of a file add up to its full size in
  // rounded blocks.
  s.sendNumbered(711, std::to_string(counter) + " KB");
  VD_LOG(5, digest + "  " + shown);
  s.sendNumbered(710, digest + "  " + escapeName(shown));
}

}  // namespace

void sendMD5Sums(Server& s, const std::string& path, const std::string& name) {
  std::vector<DirectoryId> above;
  sendMD5SumsBelow(s, path, name, kMD5Depth, above);
}

// ------------------------------------------------------------ sessions

void cmdNewSession(Server& s, const CommandArgs& a) { openOrCreate(s, a, true); }
void cmdOpenSession(Server& s, const CommandArgs& a) { openOrCreate(s, a, false); }

void cmdCloseSession(Server& s, const CommandArgs&) {
  // Dropped in every case; a close that could not save the session's
  // counters is the client's error reply, not an OK.
  if (std::shared_ptr<Session> session = std::move(s.session)) {
    s.session.reset();
    session->close();
  }
  s.sendOK("");
}

// Looks the session up without opening it. Names are searched under the owner text, in which an
// anonymous "bob" is ":bob" and so differs from the account "bob".
void cmdGetSessionInfo(Server& s, const CommandArgs& a) {
  if (a.argc() != 1) throw Exception("in command " + a.word());
  SessionCounters c = requireStore()->getSessionInfo(sessionOwner(s), a.arg(1));
  s.sendMessagef("HINT", "files %d", c.files);
  s.sendMessagef("HINT", "tracks %d", c.tracks);
  s.sendOK("");
}

void cmdListSessions(Server& s, const CommandArgs&) {
  for (const std::string& name : requireStore()->listSessions(sessionOwner(s), 100))
    s.sendMessage("HINT", name);
  s.sendOK("");
}

// ------------------------------------------------------------ uploads

void cmdMkdir(Server& s, const CommandArgs& a) {
  Session& session = requireSession(s);
  requireDiscPathRule(a.arg(1));
  (void)parseNumber(a.arg(2), 8);  // directories are made with mode 0700
  session.mkdir(a.arg(1), parseNumber(a.arg(3), 10));
  s.sendOK("directory created");
}

void cmdRemove(Server& s, const CommandArgs& a) {
  Session& session = requireSession(s);
  requireDiscPathRule(a.arg(1));
  session.remove(a.arg(1));
  s.sendOK("file removed");
}

// The comparison with local files of a handler that has one.
LocalLink* localLinkOf(Server& s) {
  // Null for a handler that is not a ServerPro; the putFile commands then write straight to the
  // session.
  auto* pro = dynamic_cast<ServerPro*>(&s);
  return pro ? &pro->localLink() : nullptr;
}

// First step of an upload in pieces: one start, then putFileContinue for each piece, then
// putFileEnd with mode and time. All three must choose between local link and session in the same
// way, or a file would be started in one and ended in the other.
void cmdPutFileStart(Server& s, const CommandArgs& a) {
  Session& session = requireSession(s);
  requireDiscPathRule(a.arg(1));
  if (LocalLink* local = localLinkOf(s))
    local->putFileStart(session, a.arg(1), a.argc() >= 2 ? a.arg(2) : std::string(), s.peerName());
  else
    session.putFileStart(a.arg(1));
  s.sendOK("file created");
}

void cmdPutFileContinue(Server& s, const CommandArgs& a) {
  long long count = 0;
  // Nothing can be skipped here, since without a valid count the amount of data that follows is
  // unknown.
  if (!parseByteCount(a.arg(1), &count)) throw Exception("error in command");
  // Data follow the line even when the line has more words than it should.
  if (a.argc() != 1) skipAndThrow(s, count, "error in command");
  // Counted before the session check, so data that are then dropped for want of a session are
  // included in the handler's uploaded bytes.
  s.uploadedBytes += static_cast<unsigned long long>(count);
  // requireSession would throw without consuming the data, so the test is made by hand here and in
  // the other upload commands.
  if (!s.session) skipAndThrow(s, count, "no open session");
  if (LocalLink* local = localLinkOf(s)) {
    s.sendOK(local->putFileContinue(*s.session, clientReader(s), count));
    return;
  }
  s.session->copyFromStream(clientReader(s), count);
  s.sendOK("file continued");
}

void cmdPutFileEnd(Server& s, const CommandArgs& a) {
  Session& session = requireSession(s);
  // The mode is read as octal, so "644" becomes 420, while the time is decimal.
  const int mode = static_cast<int>(parseNumber(a.arg(1), 8));
  const long time = parseNumber(a.arg(2), 10);
  if (LocalLink* local = localLinkOf(s))
    local->putFileEnd(session, mode, time);
  else
    session.putFileEnd(mode, time);
  s.sendOK("file closed");
}

// A whole file in one command. The count is parsed first because each later refusal has to drop
// exactly that many bytes.
void cmdPutFile(Server& s, const CommandArgs& a) {
  long long count = 0;
  if (!parseByteCount(a.arg(2), &count)) throw Exception("error in command");
  if (a.argc() != 4) skipAndThrow(s, count, "error in command");
  s.uploadedBytes += static_cast<unsigned long long>(count);
  if (!s.session) skipAndThrow(s, count, "no open session");
  if (const char* refusal = discPathRefusal(a.arg(1))) skipAndThrow(s, count, refusal);
  s.session->putFile(clientReader(s), a.arg(1), count, static_cast<int>(parseNumber(a.arg(3), 8)),
                     parseNumber(a.arg(4), 10));
  s.sendOK("file stored");
}

void cmdPutTrack(Server& s, const CommandArgs& a) {
  long long count = 0;
  if (!parseByteCount(a.arg(2), &count)) throw Exception("error in command");
  if (a.argc() != 2) skipAndThrow(s, count, "error in command");
  if (!s.session) skipAndThrow(s, count, "no open session");
  ensureAudioConverters();
  const std::string& type = a.arg(1);
  const bool wav = strcasecmp(type.c_str(), "wav") == 0;
  const bool mp3 = strcasecmp(type.c_str(), "mp3") == 0;
  const bool ogg = strcasecmp(type.c_str(), "ogg") == 0;
  // Refusals inside this block are plain throws; the catch below turns them into one that drops
  // the data first. storeTrack stays outside, because it consumes the data itself and skipping the
  // full count after it would eat following commands.
  try {
    if ((wav || mp3 || ogg) && !s.config().getActiveBoolean("audioCDSupport"))
      throw Exception("no audio CD support");
    if (mp3 && !s.config().getActiveBoolean("MP3decoding")) throw Exception("no MP3 decoding");
    if (ogg && !s.config().getActiveBoolean("oggDecoding")) throw Exception("no ogg decoding");
    // "continue" adds data to the track begun last, so a long track can come in several commands;
    // another type starts a new track.
    if (type != "continue") {
      s.session->newTrack(type, false);
      if (type == "inf") s.options().trackInfoFiles = true;
    }
  } catch (const Exception& e) {
    skipAndThrow(s, count, e.message());
  }
  s.session->storeTrack(clientReader(s), count);
  s.sendOK("file stored");
}

void cmdPutDummy(Server& s, const CommandArgs& a) {
  Session& session = requireSession(s);
  requireDiscPathRule(a.arg(1));
  long long size = 0;
  const std::string& name = a.arg(5);
  // A cheap first test on the unescaped name: "abc" needs a size of at least 23. It doesn't allow
  // for escaping: ten blanks with size 30 pass here, but their marker has 7 + 2 + 1 + 30 + 2 = 42
  // characters and is refused below.
  if (!parseByteCount(a.arg(2), &size) || name.size() > 1024 ||
      size < static_cast<long long>(name.size()) + 20)
    throw Exception("error in command");
  const std::string marker = placeholderMarker(size, name);
  // The marker must fit into the placeholder, or the file would grow past
  // the size the client will put in its place.
  if (size < static_cast<long long>(marker.size())) throw Exception("error in command");
  session.putDummy(marker, a.arg(1), size, static_cast<int>(parseNumber(a.arg(3), 8)),
                   parseNumber(a.arg(4), 10));
  s.sendOK("dummy created");
}

void cmdLinkFile(Server& s, const CommandArgs& a) {
  Session& session = requireSession(s);
  requirePathRule(a.arg(1));
  requireDiscPathRule(a.arg(2));
  std::string serverPath = exportPath(s.config(), a.arg(1));
  if (!pathExists(serverPath)) {
    size_t slash = serverPath.rfind('/');
    const std::string last = slash == std::string::npos ? serverPath : serverPath.substr(slash + 1);
    // Only this one file has substitutes when the active export directory lacks it: first the
    // default export directory, then the default program directory. Other missing files are
    // refused at once.
    if (last != "MD5Verify.jar") throw Exception("The file " + a.arg(1) + " does not exist on the server");
    serverPath = stripTrailingSlashes(s.config().getDefaultValue("exportDir") + "/" + a.arg(1));
    if (!pathExists(serverPath)) {
      serverPath = pathJoin(s.config().getDefaultValue("binDir"), "MD5Verify.jar");
      if (!pathExists(serverPath))
        throw Exception("The file " + serverPath + " does not exist on the server");
    }
  }
  session.linkFile(serverPath, a.arg(2));
  // The link already exists at this point, so an error while reading for the sums is reported
  // although the file stays in the session.
  if (a.argc() == 3 && strcasecmp(a.arg(3).c_str(), "md5") == 0) sendMD5Sums(s, serverPath, a.arg(2));
  s.sendOK("file linked");
}

void cmdLinkTrack(Server& s, const CommandArgs& a) {
  Session& session = requireSession(s);
  requirePathRule(a.arg(1));
  const std::string serverPath = exportPath(s.config(), a.arg(1));
  if (!pathExists(serverPath)) throw Exception("Track " + a.arg(1) + " does not exist on the server");
  // Before linkTrack, so that a converter factory is installed by the time the session deals with
  // the track.
  ensureAudioConverters();
  session.linkTrack(serverPath, a.arg(2));
  s.sendOK("track linked");
}

// ------------------------------------------------------------ burns

void cmdBurnSession(Server& s, const CommandArgs& a) {
  // Called only for its check; the job works on the handler's session itself.
  requireSession(s);
  JobOptions& o = s.options();
  // The words are searched in the whole line, so they count at any position, and both settings
  // stay in the handler's options for this burn.
  if (a.line.find("multi") != std::string::npos) o.closeCD = false;
  if (a.line.find("offline") != std::string::npos) o.burnOffline = true;
  if (a.argc() == 1 && a.arg(1) == "--reserveWriterOffline") {
    s.sendOK("reserving and burning offline");
    s.setOffline();
    // The option word is spelled with a capital "O", which the search for "offline" above doesn't
    // find, so the flag is set here. The client gets its OK before the handler goes offline.
    o.burnOffline = true;
  }
  // The job sends the final reply, so none follows here. The session is used up by the burn
  // whether it succeeds or fails.
  try {
    BurnJob job(s);
    job.burnSession();
  } catch (...) {
    closeAndDropSession(s);
    throw;
  }
  closeAndDropSession(s);
}

// Needs no open session. Both the setting and a reader that was found are required.
void cmdBurnCopy(Server& s, const CommandArgs&) {
  if (!s.config().getActiveBoolean("copySupport") || !s.config().copyReaderFound.load())
    throw Exception("not supported");
  BurnJob job(s);
  job.burnCopy();
}

void cmdBlank(Server& s, const CommandArgs& a) {
  // An argument at the end of the line counts as followed by a blank.
  const std::string line = a.line + " ";
  // Stays "help" unless a whole word matches: "blank fast" chooses "fast", "blank faster" doesn't.
  // If several words are given, "all" wins over "fast" and "fast" over "session".
  std::string mode = "help";
  if (line.find(" all ") != std::string::npos)
    mode = "all";
  else if (line.find(" fast ") != std::string::npos)
    mode = "fast";
  else if (line.find(" session ") != std::string::npos)
    mode = "session";
  BurnJob job(s);
  job.blank(mode);
}

void cmdCreateImage(Server& s, const CommandArgs&) {
  Session& session = requireSession(s);
  try {
    // `ctx` keeps a pointer to this local copy, so `b` must stay alive until createISOImage has
    // returned.
    BurnSession b = burnSessionOf(session);
    BurnContext ctx(s, s.options());
    ctx.session = &b;
    ctx.userName = s.userName();
    ctx.runLogPath = [&s]() { return s.runLogPath(); };
    createISOImage(ctx);
  } catch (...) {
    closeAndDropSession(s);
    throw;
  }
  closeAndDropSession(s);
}

// ------------------------------------------------------------ options

void cmdResetOptions(Server& s, const CommandArgs&) {
  s.options().reset();
  s.sendOK("");
}

// Serves many commands with one table from command word to option field. These commands can only
// switch a flag on; resetOptions or a newly opened session brings the defaults back. A new flag
// command needs a row here.
void cmdSetFlag(Server& s, const CommandArgs& a) {
  JobOptions& o = s.options();
  struct Flag {
    const char* word;
    bool JobOptions::*field;
  };
  static const Flag kFlags[] = {
      {"setBlankTOC", &JobOptions::blankTOC},       {"setBurnOffline", &JobOptions::burnOffline},
      {"setCloseCD", &JobOptions::closeCD},         {"setDAO", &JobOptions::DAO},
      {"setDVDVideo", &JobOptions::DVDVideo},       {"setFormat", &JobOptions::format},
      {"setHFS", &JobOptions::HFS},                 {"setHideContents", &JobOptions::hideContents},
      {"setJoliet", &JobOptions::joliet},           {"setLaserOff", &JobOptions::laserOff},
      {"setRejectEmptyCD", &JobOptions::rejectEmptyCD},
      {"setRejectWithoutUserID", &JobOptions::rejectWithoutUserID},
      {"setRockRidge", &JobOptions::rockRidge},
  };
  for (const Flag& f : kFlags) {
    if (strcasecmp(f.word, a.word().c_str()) == 0) {
      o.*f.field = true;
      s.sendOK("");
      return;
    }
  }
  throw Exception("unknown command");
}

void cmdSetShowCdrecord(Server& s, const CommandArgs&) {
  s.setShowCdrecord(true);
  s.sendOK("");
}

void cmdSetShowMkisofs(Server& s, const CommandArgs&) {
  s.setShowMkisofs(true);
  s.sendOK("");
}

// Undoes the accept key of an earlier setAcceptKey but leaves the write protection key that it set
// as well.
void cmdSetWaitForEmptyCD(Server& s, const CommandArgs&) {
  s.options().acceptKey.clear();
  s.options().rejectWithoutUserID = true;
  s.sendOK("");
}

// Where the station doesn't support overburning, the option is turned off and the client still
// gets OK, unlike setVerify, which refuses.
void cmdSetOverburn(Server& s, const CommandArgs&) {
  s.options().overburn = s.config().getActiveBoolean("overburnSupport");
  s.sendOK("");
}

void cmdSetVerify(Server& s, const CommandArgs&) {
  if (!s.config().getActiveBoolean("verify")) throw Exception("not supported");
  s.options().verify = true;
  s.sendOK("");
}

// Both 1 and 0 are explicit choices that override the station's setting. Without an argument the
// command means "on".
void cmdSetManifest(Server& s, const CommandArgs& a) {
  const std::string& value = a.arg(1);
  if (a.argc() == 0 || strcasecmp(value.c_str(), "on") == 0)
    s.options().manifest = 1;
  else if (strcasecmp(value.c_str(), "off") == 0)
    s.options().manifest = 0;
  else
    throw Exception("setManifest [on | off]");
  s.sendOK("");
}

void cmdSetCopies(Server& s, const CommandArgs& a) {
  long n = 0;
  // A number outside 1 to maxCopies is refused, not cut to the limit, so the client never gets
  // fewer copies than it asked for without an error.
  if (a.argc() != 1 || !parseDecimal(a.arg(1), &n) || n < 1 || n > s.config().maxCopies)
    throw Exception("missing or invalid argument");
  s.options().copies = static_cast<int>(n);
  s.sendOK("");
}

void cmdSetSpeed(Server& s, const CommandArgs& a) {
  long n = 0;
  // The range test comes before the cast to int below, which would otherwise change a large value.
  if (a.argc() != 1 || !parseDecimal(a.arg(1), &n) || n < -2147483647L || n > 2147483647L)
    throw Exception("missing or invalid argument");
  // Too high a speed is lowered without an error: with a maxSpeed of 16, a request for 52 becomes
  // 16. Zero and negative values pass unchanged.
  s.options().speed = static_cast<int>(std::min<long>(n, s.config().maxSpeed));
  s.sendOK("");
}

void cmdSetMedium(Server& s, const CommandArgs& a) {
  if (a.argc() != 1)
    throw Exception(std::string("setMedium [CD-R | CD-RW") + " | DVD-RW | DVD-R | DVD+RW | DVD+R]");
  const std::string& type = a.arg(1);
  // The two CD types are accepted without asking; for others the option is changed only if
  // checkMediumSupport returns without throwing.
  if (type != "CD-R" && type != "CD-RW") s.checkMediumSupport(type);
  s.options().medium = type;
  s.sendOK("");
}

void cmdSetAcceptKey(Server& s, const CommandArgs& a) {
  if (a.argc() != 1) throw Exception("setAcceptKey <key>");
  const std::string key = JobOptions::cutKey(a.arg(1));
  // Sets both keys, so the order of commands matters: setAcceptKey A followed by
  // setWriteProtection B accepts A and writes B, while the reverse order leaves A in both.
  s.options().acceptKey = key;
  s.options().writeProtectionKey = key;
  s.sendOK("");
}

void cmdSetWriteProtection(Server& s, const CommandArgs& a) {
  if (a.argc() != 1) throw Exception("setWriteProtection <key>");
  s.options().writeProtectionKey = JobOptions::cutKey(a.arg(1));
  s.sendOK("");
}

void cmdSetVolumeID(Server& s, const CommandArgs& a) {
  if (a.argc() != 1) throw Exception("setVolumeID <ID>");
  // Replaces the volume ID that opening a named session took from the session name.
  s.options().volumeID = JobOptions::cutKey(a.arg(1));
  s.sendOK("");
}

void cmdSetBootImage(Server& s, const CommandArgs& a) {
  if (a.argc() != 1) throw Exception("setBootImage <filename>");
  requireDiscPathRule(a.arg(1));
  std::string file = a.arg(1);
  // Makes the path relative to the disc root: "/boot/a.img" becomes "boot/a.img". When there is
  // nothing but slashes, find_first_not_of returns npos and the whole text is erased.
  file.erase(0, file.find_first_not_of('/') == std::string::npos ? file.size() : file.find_first_not_of('/'));
  s.options().bootImage = file;
  s.sendOK("");
}

void cmdSetProjectInfo(Server& s, const CommandArgs& a) {
  if (a.argc() != 4) throw Exception("setProjectInfo <from> <to> <label> <contents>");
  JobOptions& o = s.options();
  o.projectFrom = a.arg(1);
  o.projectTo = a.arg(2);
  o.projectLabel = a.arg(3);
  o.projectContents = a.arg(4);
  s.sendOK("");
}

void cmdSetWriter(Server& s, const CommandArgs& a) {
  s.options().writer = a.arg(1);
  s.sendOK("");
}

// ------------------------------------------------------------ information

void cmdList(Server& s, const CommandArgs& a) {
  requirePathRule(a.arg(1));
  const std::string dir = exportPath(s.config(), a.arg(1));
  bool ok = false;
  std::vector<std::string> entries = directoryEntries(dir, &ok);
  // Tested before the first hint, so the client gets either an error alone or the full list.
  if (!ok) throw Exception("not a directory");
  for (const std::string& name : entries) s.sendMessage("HINT", listEntryLine(dir, name));
  s.sendOK("list done");
}

void cmdStat(Server& s, const CommandArgs& a) {
  requirePathRule(a.arg(1));
  s.sendMessage("HINT", statLine(exportPath(s.config(), a.arg(1))));
  s.sendOK("");
}

namespace {

// The user's directory of saved project lists; the user name is one path
// component.
std::string projectsDirOf(Server& s) {
  return pathJoin(s.config().getActiveValue("projectsDir"), safeFileName(s.userName()));
}

// A project list inside the user's directory; the name may hold
// subdirectories but never leaves it.
std::string projectPath(Server& s, const std::string& name) {
  requirePathRule(name);
  std::string relative = name;
  // With only slashes, or nothing at all, the search returns npos and min cuts it to the length,
  // so `relative` becomes empty. That is refused next, as the path would name the projects
  // directory itself.
  relative.erase(0, std::min(relative.find_first_not_of('/'), relative.size()));
  if (relative.empty()) throw Exception("file name contains /../");
  std::string path = projectsDirOf(s) + "/" + relative;
  // Saving and loading both build their path here, so a name that is cut is cut the same way each
  // time and finds its file again.
  if (path.size() > 1023) path.resize(1023);
  return path;
}

// A project file or folder that cannot be opened: the client learns no
// more than that (the station's paths are none of its business); the log
// keeps the path and the reason.
[[noreturn]] void noSuchProject(const char* where, const std::string& path, int error) {
  VD_LOGF(3, "%s: Cannot open %s: %s", where, path.c_str(), errorText(error).c_str());
  throw Exception("no such project");
}

}  // namespace

void cmdListProjects(Server& s, const CommandArgs&) {
  // Projects are saved by logged-in users only; an anonymous client whose
  // chosen name happens to match a user's would otherwise see that user's
  // projects.
  if (!s.loggedIn()) {
    s.sendOK("");
    return;
  }
  const std::string dir = projectsDirOf(s);
  std::vector<std::string> entries;
  try {
    // Called directly and not through directoryEntries, because the log entry needs the error
    // number that the FileError carries.
    entries = listDirectory(dir);
  } catch (const FileError& e) {
    noSuchProject("Server::listProjects", dir, e.error());
  }
  std::sort(entries.begin(), entries.end());
  auto store = services::store();
  for (const std::string& name : entries) {
    // The counters belong to the stored session with the project's name; they stay at their
    // initial values if there is no store.
    SessionCounters c;
    if (store) c = store->getSessionInfo(sessionOwner(s), name);
    struct stat st;
    const long mtime = statPath(pathJoin(dir, name), &st) ? static_cast<long>(st.st_mtime) : 0;
    char buf[64];
    // Four integers of at most 11 characters, each after a blank, take 48 characters and the end
    // mark, so 64 is enough.
    std::snprintf(buf, sizeof buf, " %d %d %d %d", c.files, c.tracks, static_cast<int>(c.sizeInKBytes),
                  static_cast<int>(mtime));
    s.sendMessage("HINT", escapeName(name) + buf);
  }
  s.sendOK("");
}

void cmdSaveProject(Server& s, const CommandArgs& a) {
  if (!s.loggedIn()) throw Exception("Not logged in.");
  // A handler has one list file at a time, so one still open from an earlier saveProject is closed
  // first.
  s.closeListFile();
  const std::string path = projectPath(s, a.arg(1));
  try {
    // The project name may contain subdirectories, and the user's own directory may not exist
    // before the first save.
    makeDirectories(parentPath(path));
  } catch (const FileError& e) {
    noSuchProject("Server::saveProject", e.path(), e.error());
  }
  StdioFile f(path, "w");
  if (!f) noSuchProject("Server::saveProject", path, errno);
  // The file, emptied by mode "w", stays open in the handler after the reply; the next saveProject
  // or loadProject closes it.
  s.listFile = std::move(f);
  VD_LOGF(3, "project %s started", path.c_str());
  s.sendOK("");
}

void cmdLoadProject(Server& s, const CommandArgs& a) {
  if (!s.loggedIn()) throw Exception("Not logged in.");
  // A list still being saved is closed before reading, or its last lines might still sit in the
  // write buffer when the same project is loaded.
  s.closeListFile();
  const std::string path = projectPath(s, a.arg(1));
  StdioFile file(path, "r");
  if (!file) noSuchProject("Server::loadProject", path, errno);
  // A line longer than 1023 characters goes out as several hints. fgets keeps the line end in the
  // buffer, so sendMessage receives it as part of the text.
  char buf[1024];
  while (std::fgets(buf, sizeof buf, file.get())) s.sendMessage("HINT", buf);
  s.sendOK("");
}

}  // namespace vd
