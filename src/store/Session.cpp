/*
 * Keeps the directory of one upload session: numbered tracks, the files below its data tracks and
 * an info file with the totals. The constructor makes the directory or takes up an existing one,
 * uploads then run through the putFile and storeTrack families, and close() saves the totals and
 * leaves the store. All of them share currentTrack_, which says where data goes, and the running
 * totals, which are tested against the session's limit before data is written. A refused upload is
 * removed and its kilobytes are taken back. For reading, rewindTracks and nextTrack move
 * currentTrack_ through the tracks in the order of their numbers.
 */
#include "store/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "store/Store.h"

namespace vd {

const char* const kSessionInfoFileName = "VIDivovad.info";
const char* const Session::kUploadFileName = "VIDivovad.upload";
const char* const Session::kTrackUploadFileName = "VIDivovad.track";

namespace {

constexpr size_t kInfoLineMax = 1023;  // characters of one read line

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A directory itself, not a link to one.
bool isRealDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "%d"-like reading: optional blanks and sign, then digits; false when no
// digit follows. Values out of range are clamped.
bool readNumber(const std::string& text, long long* out) {
  const char* p = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(p, &end, 10);
  if (end == p) return false;
  *out = v;
  return true;
}

int clampInt(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

// Blanks and equals signs both separate key and value, so "files = 12" gives the key "files" and
// the value "12". A line that starts with #, has no number as its value or has an unknown key
// leaves info as it was. Keys match in any case, and a later line with the same key wins.
void parseInfoLine(const std::string& line, SessionInfo* info) {
  size_t i = 0, n = line.size();
  auto isEnd = [](char c) { return c == '\n' || c == '\r'; };
  while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
  if (i < n && line[i] == '#') return;
  size_t keyStart = i;
  while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '=' && !isEnd(line[i])) i++;
  std::string key = line.substr(keyStart, i - keyStart);
  while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '=')) i++;
  size_t valueEnd = i;
  while (valueEnd < n && !isEnd(line[valueEnd])) valueEnd++;
  std::string value = line.substr(i, valueEnd - i);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (key.empty() && value.empty()) return;
  long long v;
  if (!readNumber(value, &v)) return;
  if (strcasecmp(key.c_str(), "sizeInKBytes") == 0)
    info->sizeInKBytes = v;
  else if (strcasecmp(key.c_str(), "files") == 0)
    info->files = clampInt(v);
  else if (strcasecmp(key.c_str(), "tracks") == 0)
    info->tracks = clampInt(v);
}

// The name rule of the disc tree (see discPathRefusal).
void requireDiscPath(const std::string& path) {
  if (const char* refusal = discPathRefusal(path)) throw Exception(refusal);
}

std::string infoPath(const std::string& dir) { return dir + "/" + kSessionInfoFileName; }

// The number of a track entry "trackNNN..." (any extension), 0 for others.
int trackNumberOf(const std::string& name) {
  // The size test comes before name[5] is looked at. "track007.wav" gives 7, since the reading
  // stops at the dot; "track.wav" gives 0.
  if (!startsWith(name, "track") || name.size() < 6 || name[5] < '0' || name[5] > '9') return 0;
  return clampInt(std::strtoll(name.c_str() + 5, nullptr, 10));
}

std::vector<std::string> entriesOf(const std::string& dir) {
  try {
    return listDirectory(dir);
  } catch (const FileError&) {
    // A directory that cannot be listed counts as empty, so measuring goes on with the rest.
    return {};
  }
}

// Kilobytes and regular files below path (links not followed).
void measureTree(const std::string& path, long long* kilobytes, int* files) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    *kilobytes += kilobytesOf(static_cast<long long>(st.st_size));
    (*files)++;
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : entriesOf(path)) measureTree(path + "/" + name, kilobytes, files);
}

}  // namespace

std::string formatSessionInfo(const SessionInfo& info) {
  return "sizeInKBytes=" + std::to_string(info.sizeInKBytes) + "\nfiles=" + std::to_string(info.files) +
         "\ntracks=" + std::to_string(info.tracks) + "\n";
}

bool operator==(const SessionInfo& a, const SessionInfo& b) {
  return a.sizeInKBytes == b.sizeInKBytes && a.files == b.files && a.tracks == b.tracks;
}

// The track total is the highest number found and not a count: track001 and track003.iso give 3.
// The size takes in every entry except the info file, so leftovers of an upload must be gone
// before this runs.
SessionInfo measureSessionDirectory(const std::string& dir) {
  SessionInfo info;
  for (const std::string& name : entriesOf(dir)) {
    if (name == kSessionInfoFileName) continue;
    std::string path = dir + "/" + name;
    int number = trackNumberOf(name);
    info.tracks = std::max(info.tracks, number);
    long long kilobytes = 0;
    int files = 0;
    measureTree(path, &kilobytes, &files);
    info.sizeInKBytes += kilobytes;
    // The files of a data track are the uploaded ones; a track file is not.
    if (number > 0 && isRealDirectory(path)) info.files += files;
  }
  return info;
}

void removeSessionLeftovers(const std::string& dir) {
  for (const char* name : {Session::kUploadFileName, Session::kTrackUploadFileName})
    removeTree(dir + "/" + name);
  removeTree(sessionInfoTemporaryPath(dir));
}

std::string sessionInfoTemporaryPath(const std::string& dir) { return infoPath(dir) + ".new"; }

// A line longer than the limit is cut, and each piece is parsed as a line of its own. In
// "files=2\ntracks=1\n" the first line feed is at 7, so the first piece is the 8 characters from 0
// and the next one starts at 8. Each piece holds at least one character, so the loop ends.
SessionInfo parseSessionInfo(const std::string& text) {
  SessionInfo info;
  size_t pos = 0;
  while (pos < text.size()) {
    // One read of at most 1023 characters, ending after a line feed.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    end = std::min(end, pos + kInfoLineMax);
    parseInfoLine(text.substr(pos, end - pos), &info);
    pos = end;
  }
  return info;
}

// On false, out is left untouched. An empty or unknown text is no failure; it yields a SessionInfo
// with its initial values.
bool readSessionInfo(const std::string& dir, SessionInfo* out) {
  std::string text;
  try {
    // An info file is three short lines; anything far beyond is not read.
    text = readWholeFile(infoPath(dir), 1u << 20);
  } catch (const FileError& e) {
    // A directory in its place opens and reads as empty.
    if (e.error() != EISDIR) return false;
  }
  *out = parseSessionInfo(text);
  return true;
}

// The presence of the info file is what makes a directory a session; its content is not looked at.
bool isSessionDirectory(const std::string& dir) {
  struct stat st;
  return ::stat(infoPath(dir).c_str(), &st) == 0;
}

// Reads and drops up to count bytes, so that the stream stands behind the announced data when the
// caller reports its error. The end of the stream or a read error stops it early. For a count of 0
// or less nothing is read; the lower clamp only keeps the buffer from having a zero or negative
// size.
void discardStream(const ByteReader& stream, long long count) {
  std::vector<char> buffer(static_cast<size_t>(std::clamp<long long>(count, 1, 64 * 1024)));
  while (count > 0) {
    ssize_t n = stream(buffer.data(), static_cast<size_t>(std::min<long long>(count, buffer.size())));
    if (n <= 0) return;
    count -= n;
  }
}

// --- construction and closing ---

Session::Session(Store& store, int connectionNumber, std::string sessionId, std::string dir)
    : store_(store),
      connectionNumber_(connectionNumber),
      sessionId_(std::move(sessionId)),
      dir_(stripTrailingSlashes(std::move(dir))) {
  if (!pathExists(dir_)) {
    makeDirectories(dir_);
    // The empty info file is made at once, because isSessionDirectory and a later reopening both
    // depend on it.
    int fd = ::open(infoPath(dir_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Exception("internal error: Cannot create infofile.");
    ::close(fd);
  } else {
    SessionInfo info;
    if (!readSessionInfo(dir_, &info)) throw Exception("internal error: Cannot read sessionInfo.");
    // Must come before the measuring below, which would add the size of a leftover to the session.
    removeSessionLeftovers(dir_);
    // Never below what is on disk (an info file that could not be
    // written): a new track must not take the number of an old one, and
    // the session's limit counts every file it holds.
    SessionInfo onDisk = measureSessionDirectory(dir_);
    files_ = std::max(info.files, onDisk.files);
    tracks_ = std::max(info.tracks, onDisk.tracks);
    sizeInKBytes_ = std::max(info.sizeInKBytes, onDisk.sizeInKBytes);
    VD_LOGF(3, "read previous session: files=%d, tracks=%d, size_KB=%lld", files_, tracks_, sizeInKBytes_);
    char name[32];
    // Uploads go on in the last track only when it is a data track. With tracks_ at 3 the name is
    // "track003"; an image or WAV track has an extension and does not match. currentTrack_ then
    // stays unset, and the next upload starts a new track through ensureDataTrack.
    std::snprintf(name, sizeof name, "track%03d", tracks_);
    if (tracks_ > 0 && isRealDirectory(dir_ + "/" + name)) {
      currentTrack_ = dir_ + "/" + name;
      currentTrackNo_ = tracks_;
    }
  }
}

// close() can rethrow a failed info write, and an exception that leaves a destructor ends the
// process, so it is logged here instead.
Session::~Session() {
  try {
    close();
  } catch (const std::exception& e) {
    VD_LOG(1, std::string("Session::~Session: ") + e.what());
  } catch (...) {
    VD_LOG(1, "Session::~Session: unknown exception");
  }
}

void Session::close() {
  if (closed_) return;
  // Set before the work, so that after a close() that threw, the call in the destructor does
  // nothing.
  closed_ = true;
  if (converter_) {
    try {
      // Comes before writeInfo, because the last converted blocks still raise sizeInKBytes_.
      closeAudioTrack();
    } catch (const std::exception& e) {
      VD_LOG(1, std::string("Session::close: ") + e.what());
    }
  }
  closeUploadFile();
  // The failure is held back so that the session still leaves the store and, if so configured, its
  // directory is removed. It is rethrown only when the directory stays.
  std::exception_ptr infoFailure;
  try {
    writeInfo();
  } catch (...) {
    infoFailure = std::current_exception();
  }
  store_.unregister(this);
  if (store_.config().removeSessions) {
    store_.removeSession(sessionId_);
    return;  // the counters went with the directory
  }
  if (infoFailure) std::rethrow_exception(infoFailure);
}

void Session::writeInfo() {
  SessionInfo info;
  info.sizeInKBytes = sizeInKBytes_;
  info.files = files_;
  info.tracks = tracks_;
  store_.saveSessionInfo(dir_, info);
}

// Also true when nothing is aside, because no upload is open or because it is written in place.
// uploadAside_ is kept, so rewindTracks can call this without ending the upload.
bool Session::placeUpload() {
  if (!uploadAside_ || uploadAside_->restore()) return true;
  VD_LOG(1, "Session: cannot move the upload to " + currentFile_ + ": " + std::strerror(errno));
  return false;
}

// The descriptor is closed before the file gets its name. Both members are empty afterwards even
// when the placing failed, so the next upload starts afresh; the result tells whether the file is
// in its place.
bool Session::closeUploadFile() {
  uploadFile_.reset();
  bool placed = placeUpload();
  uploadAside_.reset();
  return placed;
}

long long Session::sessionLimitKBytes() const {
  // Loaded at each call, so a changed setting applies to a running session. 700 MB give 716800 KB;
  // the cast comes first so that the product is formed in long long.
  return static_cast<long long>(store_.config().maxMBytesPerSession.load()) * 1024;
}

// --- paths ---

std::string Session::dataPath(const std::string& path) {
  // Builds on currentTrack_, so ensureDataTrack has to run first: it may switch to a new track.
  requireDiscPath(path);
  return pathJoin(currentTrack_, path);
}

// Remembers the paths that were found to be real directories, which saves an lstat for each
// component of every upload. Only successes are kept. The set holds true only as long as whatever
// deletes inside a data track goes through removeDataTree, which empties it.
bool Session::isVerifiedDirectory(const std::string& path) {
  if (verifiedDirectories_.count(path) > 0) return true;
  if (!isRealDirectory(path)) return false;
  verifiedDirectories_.insert(path);
  return true;
}

// A directory made here is not entered in the cache; checkForLinks enters it once it has looked at
// it.
bool Session::makeDataDirectories(const std::string& dir) {
  if (verifiedDirectories_.count(dir) > 0) return true;
  try {
    makeDirectories(dir, 0700);
    return true;
  } catch (const FileError&) {
    return false;  // stops at the first failure
  }
}

void Session::removeDataTree(const std::string& path) {
  // Whatever goes may have been a directory of the cache, or held some.
  verifiedDirectories_.clear();
  removeTree(path);
}

void Session::ensureDataTrack() {
  // A track that is a link (linkTrack) is never a data track: uploads must
  // not pass through it into a directory of the server.
  if (isVerifiedDirectory(currentTrack_)) return;
  // "dir" is none of the types newTrack knows, so the track gets no extension and no converter.
  newTrack("dir", true);
}

// Throws when a component of path below the data track is a link, since a write would pass through
// it to a place outside the session. For "docs/a.txt" it looks at "docs" and, once linkFile has
// been called, at "a.txt" too. Empty parts, as in "docs//a.txt", are dropped.
void Session::checkForLinks(const std::string& path) {
  if (!isVerifiedDirectory(currentTrack_)) return;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::string prefix = currentTrack_;
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix += "/" + parts[i];
    // Directory components are always checked (a reopened session may hold
    // links of an earlier connection); the last one only after linkFile.
    bool last = i + 1 == parts.size();
    if (last && links_ == 0) break;
    if (verifiedDirectories_.count(prefix) > 0) continue;
    struct stat st;
    // A component that does not exist cannot be a link; the caller makes it later if it needs it.
    if (::lstat(prefix.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) throw Exception("file name contains link");
    if (S_ISDIR(st.st_mode)) verifiedDirectories_.insert(prefix);
  }
}

// --- uploads ---

void Session::putFileStart(const std::string& path) {
  // A session has one upload descriptor and one upload name, so an upload still open is ended and
  // put in its place first.
  closeUploadFile();
  requireDiscPath(path);
  // The order counts: this may change currentTrack_, and both the link check and dataPath build on
  // it.
  ensureDataTrack();
  checkForLinks(path);
  currentFile_ = dataPath(path);
  // The file grows under the upload name and is renamed to its place when
  // complete. A place that cannot be had fails here: its directory must be
  // there, and the name must be one the directory can look up. Whatever is
  // at the name already goes now.
  struct stat st;
  bool taken = false, placeable = makeDataDirectories(parentPath(currentFile_));
  if (placeable) {
    taken = ::lstat(currentFile_.c_str(), &st) == 0;
    // ENOENT means that the name is free. Another error, such as a name that is too long, would
    // also make the later rename fail, so it is reported before any data is taken.
    placeable = taken || errno == ENOENT;
  }
  if (!placeable) {
    VD_LOG(3, "Session::putFileStart: fopen");
    throw Exception("cannot open file");
  }
  if (taken) removeDataTree(currentFile_);
  const std::string aside = dir_ + "/" + kUploadFileName;
  // O_NOFOLLOW makes the open fail on a link at that name instead of writing to the link's target.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(aside.c_str(), flags, 0600);
  if (fd < 0 && errno != ENOENT) {
    removeTree(aside);  // a directory or a link left by a killed daemon
    fd = ::open(aside.c_str(), flags, 0600);
  }
  if (fd >= 0) {
    uploadAside_ = MovedAside::alreadyAside(currentFile_, aside);
  } else {
    // uploadAside_ stays empty on this path. That is how placeUpload knows there is nothing to
    // move, and how dropRefusedUpload knows to delete currentFile_ itself.
    VD_LOG(3, std::string("Session::putFileStart: written in place: ") + std::strerror(errno));
    fd = ::open(currentFile_.c_str(), flags, 0600);
    if (fd < 0) {
      VD_LOG(3, "Session::putFileStart: fopen");
      throw Exception("cannot open file");
    }
  }
  uploadFile_.reset(fd);
  uploadKBytes_ = 0;
  // Counted when the upload starts; dropRefusedUpload takes it back if the data is refused.
  files_++;
}

void Session::putFileContinue(const void* data, size_t length) {
  if (!uploadFile_.valid()) {
    VD_LOG(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  copy(data, length);
}

// Does nothing without an open file, so it can follow an upload that was already dropped. A
// negative mode leaves both the mode and the times of the file alone.
void Session::putFileEnd(int mode, long time) {
  if (!uploadFile_.valid()) return;
  if (mode >= 0) {
    ::fchmod(uploadFile_.get(), static_cast<mode_t>(mode));
    // On the descriptor: no lookup of the path, and nothing writes after.
    setFileTimes(uploadFile_.get(), time);
  }
  bool placed = closeUploadFile();
  if (!placed) throw Exception("cannot store file");
}

void Session::putFile(const ByteReader& stream, const std::string& path, long long count, int mode, long time) {
  try {
    putFileStart(path);
  } catch (...) {
    // The client's data is still unread at this point and has to be taken off the stream before
    // the error goes up.
    discardStream(stream, count);
    throw;
  }
  try {
    copyFromStream(stream, count);
  } catch (...) {
    // After a refusal the upload is already dropped and this call does nothing. After a stream
    // that ended early the file is still open, and the part that arrived is put in its place.
    putFileEnd(mode, time);
    throw;
  }
  putFileEnd(mode, time);
}

void Session::copyFromStream(const ByteReader& stream, long long count) {
  if (!uploadFile_.valid()) {
    discardStream(stream, count);
    VD_LOG(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  long long remaining = count;
  bool complete = false;
  try {
    // copy2 lowers remaining with each piece it has read, so after an exception the handler drops
    // only the bytes that are still in the stream.
    complete = copy2(stream, uploadFile_.get(), remaining, &uploadKBytes_);
  } catch (...) {
    dropRefusedUpload();
    discardStream(stream, remaining);
    throw;
  }
  if (!complete) throw Exception("unexpected end of inStream");
}

// Sizes are rounded up for each call: 1 byte counts as 1 KB, 1025 bytes as 2. The limit is tested
// before anything changes. The totals rise before the write, and *item collects the same amount,
// so that the drop functions can take back what a failed write had already counted.
void Session::copyTo(int fd, const void* data, size_t length, const char* noFdMessage, long long* item) {
  long long kilobytes = (static_cast<long long>(length) + 1023) / 1024;
  if (sessionLimitKBytes() < sizeInKBytes_ + kilobytes) throw Exception("session to big");
  if (fd < 0) throw Exception(noFdMessage);
  sizeInKBytes_ += kilobytes;
  *item += kilobytes;
  store_.write(data, length, fd);
}

void Session::copy(const void* data, size_t length) {
  try {
    copyTo(uploadFile_.get(), data, length, "Session::copy: fd == -1", &uploadKBytes_);
  } catch (...) {
    dropRefusedUpload();
    throw;
  }
}

void Session::forgetKBytes(long long kilobytes) {
  if (kilobytes <= 0) return;
  // The session and the store count the same kilobytes, so both have to give them back; the
  // session's total stops at 0.
  sizeInKBytes_ = std::max(0LL, sizeInKBytes_ - kilobytes);
  store_.forgetKBytes(kilobytes);
}

// The open descriptor marks an upload that is not dropped yet, so a second call does nothing. Once
// it is closed, putFileContinue answers with "no open file".
void Session::dropRefusedUpload() {
  if (!uploadFile_.valid()) return;
  uploadFile_.reset();
  if (uploadAside_) {
    uploadAside_->discard();
    uploadAside_.reset();
  } else {
    removeDataTree(currentFile_);  // it was written in place
  }
  files_ = std::max(0, files_ - 1);
  forgetKBytes(uploadKBytes_);
  uploadKBytes_ = 0;
  VD_LOG(3, "Session: refused upload removed: " + currentFile_);
}

void Session::dropRefusedTrack(MovedAside& aside) {
  // Without a converter no later call tries to finish this track through closeAudioTrack.
  converter_.reset();
  aside.discard();
  // A track counted by its own newTrack (not the info file of an audio
  // track) gives its number back, so that the tracks stay without a gap.
  if (currentTrackNo_ == tracks_ && tracks_ > 0 && !endsWith(currentTrack_, ".inf")) {
    // When track003.iso is refused, both numbers go from 3 to 2 and the next newTrack makes
    // track003 again. nextTrack would stop at a gap.
    tracks_--;
    currentTrackNo_--;
  }
  forgetKBytes(trackKBytes_);
  trackKBytes_ = 0;
  VD_LOG(3, "Session: refused track removed: " + currentTrack_);
  // With no current track, storeTrack throws and a file upload starts a new data track.
  currentTrack_.clear();
}

bool Session::copy2(const ByteReader& stream, int fd, long long& remaining, long long* item) {
  // Tests the whole announced size, so data that is too large is refused before the first byte is
  // read.
  if (sessionLimitKBytes() < sizeInKBytes_ + (remaining + 1023) / 1024) throw Exception("session to big");
  if (fd < 0) throw Exception("Session::copy2: fd == -1");
  // A small file needs no piece of full size.
  std::vector<char> buffer(static_cast<size_t>(std::clamp<long long>(remaining, 1, kStreamPiece)));
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<long long>(remaining, buffer.size()));
    size_t have = 0;
    bool ended = false;
    // A stream may return less than asked for. The piece is filled first, so counting and writing
    // do not depend on how the data arrives: when 1000 bytes are wanted, ten reads of 100 make one
    // piece.
    while (have < want) {
      ssize_t n = stream(buffer.data() + have, want - have);
      if (n <= 0) {
        ended = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    // What came before the stream ended is still written and counted; false then tells the caller
    // that data is missing.
    if (have > 0) {
      remaining -= static_cast<long long>(have);
      const long long kilobytes = kilobytesOf(static_cast<long long>(have));
      sizeInKBytes_ += kilobytes;
      *item += kilobytes;
      store_.write(buffer.data(), have, fd);
    }
    if (ended) return false;
  }
  return true;
}

// Writes the marker and fills up with zeros: a marker of 20 bytes and a size of 100 give 80 zeros.
// A marker longer than size is written whole. Every piece goes through copy(), so a dummy counts
// against the limit like an uploaded file.
void Session::putDummy(const std::string& marker, const std::string& path, long long size, int mode, long time) {
  putFileStart(path);
  try {
    copy(marker.data(), marker.size());
    long long written = static_cast<long long>(marker.size());
    if (written < size) {
      std::vector<char> zeros(static_cast<size_t>(std::min<long long>(size - written, kDummyPiece)), 0);
      while (written < size) {
        size_t n = static_cast<size_t>(std::min<long long>(size - written, zeros.size()));
        copy(zeros.data(), n);
        written += static_cast<long long>(n);
      }
    }
  } catch (...) {
    putFileEnd(mode, time);
    throw;
  }
  putFileEnd(mode, time);
}

void Session::mkdir(const std::string& path, long time) {
  requireDiscPath(path);
  ensureDataTrack();
  checkForLinks(path);
  std::string p = dataPath(path);
  makeDataDirectories(p);  // failures not reported
  setFileTimes(p, time);
}

void Session::remove(const std::string& path) {
  requireDiscPath(path);
  ensureDataTrack();
  checkForLinks(path);
  std::string p = dataPath(path);
  makeDataDirectories(parentPath(p));
  removeDataTree(p);
}

void Session::linkFile(const std::string& serverPath, const std::string& path) {
  requireDiscPath(path);
  ensureDataTrack();
  checkForLinks(path);
  std::string p = dataPath(path);
  makeDataDirectories(parentPath(p));
  if (::symlink(serverPath.c_str(), p.c_str()) != 0) {
    // not reported
  }
  // From now on checkForLinks also looks at the last component of a path, which may be the link
  // made here.
  links_++;
}

// --- tracks ---

void Session::newTrack(const std::string& type, bool noConversion) {
  // A running conversion still has to write its last blocks and header to currentTrack_, which
  // changes below.
  if (converter_) closeAudioTrack();
  std::string t = lower(type);
  std::string extension;
  if (t == "inf") {
    if (!currentTrack_.empty()) {
      std::string last = currentTrack_.substr(currentTrack_.rfind('/') + 1);
      if (last.size() > 3) {
        // The info file belongs to the current track and takes no number of its own: track002.wav
        // leads to track002.inf.
        currentTrack_ = dir_ + "/" + last.substr(0, last.size() - 4) + ".inf";
        trackKBytes_ = 0;
        return;
      }
    }
  } else if (t == "image" || t == "iso") {
    extension = ".iso";
  } else if (t == "wav" || t == "mp3" || t == "ogg") {
    extension = ".wav";
    if (!noConversion) {
      auto factory = trackConverterFactory();
      // Thrown before tracks_ is raised, so a failed call uses up no number.
      if (!factory) throw Exception("no audio conversion available");
      converter_ = factory->create(t);
    }
  }
  tracks_++;
  trackKBytes_ = 0;
  char name[64];
  // At least three digits: track 7 of type wav becomes track007.wav.
  std::snprintf(name, sizeof name, "track%03d%s", tracks_, extension.c_str());
  currentTrack_ = dir_ + "/" + name;
  currentTrackNo_ = tracks_;
}

void Session::storeTrack(const ByteReader& stream, long long count) {
  FileDescriptor fd;
  // Opened for appending, so a further call adds to the track instead of overwriting it. Without a
  // current track fd stays invalid, and the call ends in the error below.
  if (!currentTrack_.empty())
    fd.reset(::open(currentTrack_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    discardStream(stream, count);
    throw Exception("cannot store track");
  }
  // fd belongs to the file and not to its name, so a rename of the track does not disturb the
  // writes below.
  MovedAside aside(currentTrack_, dir_ + "/" + kTrackUploadFileName);
  if (converter_) {
    converter_->setInput(stream);
    converter_->addInput(count);
    // The converter pulls the client's bytes through stream by itself and hands back converted
    // blocks until it returns 0. What it still holds after that is fetched by closeAudioTrack.
    for (;;) {
      const char* data = nullptr;
      size_t n = converter_->nextBlock(&data);
      if (n == 0) break;
      try {
        copyTo(fd.get(), data, n, "Session::copy: fd == -1", &trackKBytes_);
      } catch (...) {
        // The converter still has to take the rest of the client's bytes.
        while (converter_->nextBlock(&data) > 0) {
        }
        fd.reset();
        dropRefusedTrack(aside);
        throw;
      }
    }
  } else {
    long long remaining = count;
    bool complete = false;
    try {
      complete = copy2(stream, fd.get(), remaining, &trackKBytes_);
    } catch (...) {
      fd.reset();
      dropRefusedTrack(aside);
      discardStream(stream, remaining);
      throw;
    }
    if (!complete) throw Exception("unexpected end of inStream");
  }
}

void Session::closeAudioTrack() {
  VD_TRACE("audioToWAV", "Session::closeAudioTrack()");
  if (!converter_) {
    VD_LOG(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  // Moved out of the member first, so the session has no converter left whatever happens below.
  std::unique_ptr<TrackConverter> converter = std::move(converter_);
  converter->endInput();
  // Opened without O_APPEND, unlike in storeTrack, because with that flag each write would land at
  // the end and a WAV header belongs at the start. The seek puts the last blocks behind those
  // already stored.
  FileDescriptor fd(::open(currentTrack_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) ::lseek(fd.get(), 0, SEEK_END);
  try {
    for (;;) {
      const char* data = nullptr;
      size_t n = converter->nextBlock(&data);
      if (n == 0) break;
      // The converter is emptied even when the track could not be opened; the blocks are then
      // dropped.
      if (fd.valid()) copyTo(fd.get(), data, n, "Session::copy: fd == -1", &trackKBytes_);
    }
  } catch (const std::exception& e) {
    // Logged and not passed on, so the header is still written for the part that was stored.
    VD_LOG(3, std::string("Session::closeAudioTrack: ") + e.what());
  }
  if (fd.valid()) converter->writeHeader(fd.get());
  fd.reset();
  converter.reset();
  VD_TRACE("audioToWAV", "Session::closeAudioTrack() end");
}

void Session::linkTrack(const std::string& serverPath, const std::string& type) {
  std::string t = lower(type);
  bool cdFormat = false;
  if (t == "wav") {
    auto factory = trackConverterFactory();
    cdFormat = factory && factory->isCdFormatWav(serverPath);
  }
  // A WAV file is linked only when the factory recognises it as CD format. With no factory
  // cdFormat stays false, and newTrack below throws because it cannot convert. Types other than
  // wav, mp3 and ogg are linked as they are.
  bool convert = t == "mp3" || t == "ogg" || (t == "wav" && !cdFormat);
  if (!convert) {
    newTrack(type, true);
    if (::symlink(serverPath.c_str(), currentTrack_.c_str()) != 0) {
      // not reported
    }
    return;
  }
  // Opened before newTrack, so a file that cannot be read uses up no track number.
  FileDescriptor in(::open(serverPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) throw Exception("Cannot open track " + serverPath + " on the server");
  newTrack(type, false);
  struct stat st;
  long long size = ::fstat(in.get(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  int fd = in.get();
  storeTrack([fd](void* buffer, size_t n) { return ::read(fd, buffer, n); }, size);
}

// Finishes the conversion and puts the upload in its place, so that the walk meets both under
// their final names. With currentTrackNo_ at 0, nextTrack looks for track 1.
std::optional<std::string> Session::rewindTracks() {
  if (converter_) closeAudioTrack();
  placeUpload();
  currentTrackNo_ = 0;
  return nextTrack();
}

// Lists the directory anew at each call and looks for the number after currentTrackNo_. The walk
// ends at the first gap: with track001 and track003 it stops after track 1.
std::optional<std::string> Session::nextTrack() {
  std::vector<std::string> names;
  try {
    names = listDirectory(dir_);
  } catch (const FileError&) {
    return std::nullopt;
  }
  std::string match;
  for (const std::string& name : names) {
    // An info file has the same number as its track and must not be taken for it.
    if (endsWith(name, ".inf") || !startsWith(name, "track")) continue;
    const char* digits = name.c_str() + 5;
    if (*digits < '0' || *digits > '9') continue;
    long long number = std::strtoll(digits, nullptr, 10);
    if (number == currentTrackNo_ + 1) {
      match = name;
      break;
    }
  }
  if (match.empty()) return std::nullopt;
  std::string path = dir_ + "/" + match;
  struct stat st;
  // stat follows links, so a linked track counts as long as its target exists; a link that leads
  // nowhere ends the walk.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Path and number change together and only on success, so a call after the end looks for the
  // same number again.
  currentTrack_ = path;
  currentTrackNo_++;
  return path;
}

}  // namespace vd
