// One client's disc under construction: a directory in the spool with its
// tracks, the uploaded file trees of its data tracks and the info file with
// its counters. Used only by the protocol handler that owns it (and read
// by its burn workers); every byte of uploaded data goes through the
// Store's write.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "store/SpoolFiles.h"
#include "store/TrackConverter.h"

namespace vd {

class Store;

// Name of the info file; its presence makes a directory a session directory.
extern const char* const kSessionInfoFileName;  // "VIDivovad.info"

struct SessionInfo {
  long long sizeInKBytes = 0;
  int files = 0;
  int tracks = 0;
};

// Parses the text of an info file: configuration-file-like lines of at most
// 1023 characters, keys compared ignoring case, values read as "%d"; a
// missing key leaves its counter at 0.
SessionInfo parseSessionInfo(const std::string& text);
// The info file of a session directory; false when it cannot be opened.
bool readSessionInfo(const std::string& dir, SessionInfo* out);
// Whether dir holds an info file (stat).
bool isSessionDirectory(const std::string& dir);
// Where the info file of dir is written before it is renamed into place.
std::string sessionInfoTemporaryPath(const std::string& dir);
// The info file's text: "sizeInKBytes=%d\n", "files=%d\n", "tracks=%d\n".
std::string formatSessionInfo(const SessionInfo& info);
bool operator==(const SessionInfo& a, const SessionInfo& b);

// The counters that the files of a session directory show: the kilobytes
// of its regular files (each rounded up; the info file not counted), the
// highest track number among its entries and the regular files below its
// data tracks. Links are never followed.
SessionInfo measureSessionDirectory(const std::string& dir);
// Removes what a killed daemon leaves in a session directory: the file or
// track being uploaded (kept under a name of its own until it is complete)
// and a half-written info file.
void removeSessionLeftovers(const std::string& dir);

class Session {
 public:
  // Size of the pieces an upload is copied in: each piece is filled from
  // the client's stream, then accounted and written by the Store at once
  // (one space check and one write per piece).
  static constexpr size_t kStreamPiece = 1 << 20;
  // Size of the pieces of zero fill of a placeholder file.
  static constexpr size_t kDummyPiece = 65536;

  // Called by the Store (createSession3) under its lock: creates the
  // directory with an empty info file, or reads the counters of an
  // existing session (never below what its files on disk show: an info
  // file may be older); a reopened session whose last track is a data
  // track goes on filling that track, as if it had never been closed (the
  // image holds the first data track only). Throws "internal error: Cannot
  // create infofile." or "internal error: Cannot read sessionInfo.".
  Session(Store& store, int connectionNumber, std::string sessionId, std::string dir);
  // Closes the session if close() was not called.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Finishes a running conversion, closes an open file, writes the info
  // file, frees the slot in the Store and, with removeSessions on, removes
  // the directory. Runs once; later calls do nothing. When the info file
  // of a session that stays cannot be written, the rest is still done and
  // then the Store's "Cannot write the session info file: ..." is thrown.
  void close();

  // --- uploads; paths are relative to the current data track ---
  // An upload grows under the name kUploadFileName in the session
  // directory and is moved to its place when it is closed (or when the
  // burn steps rewind the tracks), so that a daemon killed meanwhile
  // leaves no half-written file in the tree; a track being stored is kept
  // under kTrackUploadFileName the same way.
  static const char* const kUploadFileName;       // "VIDivovad.upload"
  static const char* const kTrackUploadFileName;  // "VIDivovad.track"

  // What the store refuses while a file or track is written (the session
  // limit "session to big", a full spool "out of disk space", a failed
  // write) never reaches a disc: the file or track goes at once, with its
  // place in the counters (files, tracks, kilobytes, the spool's
  // kilobytes), and the failure is passed on. Later data for it find no
  // open file ("no open file") or no track ("cannot store track"). A
  // client stream that ends early is no refusal: what was copied stays.
  void putFileStart(const std::string& path);
  void putFileContinue(const void* data, size_t length);
  // Throws "cannot store file" when the finished file cannot be moved to
  // its place.
  void putFileEnd(int mode, long time);
  // putFileStart, copyFromStream, putFileEnd. Consumes exactly `count`
  // bytes of the stream, whatever fails.
  void putFile(const ByteReader& stream, const std::string& path, long long count, int mode, long time);
  // Appends `count` bytes of the stream to the open file; consumes exactly
  // `count` bytes (up to the stream's end) also when it fails.
  void copyFromStream(const ByteReader& stream, long long count);
  // A placeholder file: the marker text, then zero bytes up to `size`.
  void putDummy(const std::string& marker, const std::string& path, long long size, int mode, long time);
  void mkdir(const std::string& path, long time);
  void remove(const std::string& path);
  // A symbolic link at path to a file of the server (failure not reported).
  void linkFile(const std::string& serverPath, const std::string& path);

  // --- tracks ---
  // Starts the next track entry of the type (ignoring case): "dir" data
  // track, "image"/"iso" .iso, "wav"/"mp3"/"ogg" .wav (converted unless
  // noConversion), "inf" the info file of the current audio track.
  void newTrack(const std::string& type, bool noConversion);
  // Appends `count` bytes of the stream to the current track (through the
  // running conversion, if any); consumes exactly `count` bytes.
  void storeTrack(const ByteReader& stream, long long count);
  // A file of the server as a new track (a link when it needs no
  // conversion). Throws "Cannot open track <path> on the server".
  void linkTrack(const std::string& serverPath, const std::string& type);
  void closeAudioTrack();
  // The path of the first track, or none. A file still open for upload
  // is put in its place first, so that what was sent is burned.
  std::optional<std::string> rewindTracks();
  // The path of the next track, or none (the state then stays).
  std::optional<std::string> nextTrack();

  // --- state ---
  int connectionNumber() const { return connectionNumber_; }
  const std::string& sessionId() const { return sessionId_; }
  const std::string& dir() const { return dir_; }
  int files() const { return files_; }
  int tracks() const { return tracks_; }
  long long sizeInKBytes() const { return sizeInKBytes_; }
  // Kilobytes the session may still take (its limit minus what it holds;
  // an upload of n bytes takes kilobytesOf(n)).
  long long roomInKBytes() const { return sessionLimitKBytes() - sizeInKBytes_; }
  int links() const { return links_; }
  const std::string& currentTrack() const { return currentTrack_; }  // "" = none
  int currentTrackNo() const { return currentTrackNo_; }
  const std::string& currentFile() const { return currentFile_; }
  bool hasOpenFile() const { return uploadFile_.valid(); }
  bool isConverting() const { return converter_ != nullptr; }

 private:
  void ensureDataTrack();
  void checkForLinks(const std::string& path);
  // Whether path is a directory and no link, from verifiedDirectories_ or
  // by lstat (then remembered).
  bool isVerifiedDirectory(const std::string& path);
  // makeDirectories(dir) unless dir is known; false when it could not be
  // made.
  bool makeDataDirectories(const std::string& dir);
  // removeTree inside the data tracks; forgets the verified directories.
  void removeDataTree(const std::string& path);
  std::string dataPath(const std::string& path);  // safety check + join
  // Moves the open file from its upload name to its place; false when
  // that failed (logged). The file stays open.
  bool placeUpload();
  // Closes the open file and places it; false when the move failed.
  bool closeUploadFile();
  // Checks the session limit, counts (also in *item, the kilobytes of the
  // file or track written) and writes through the Store. Every failure is
  // a refusal of the store's.
  void copyTo(int fd, const void* data, size_t length, const char* noFdMessage, long long* item);
  // copyTo into the open upload; a refusal drops the upload.
  void copy(const void* data, size_t length);
  // Copies a counted stream into fd in pieces of kStreamPiece; `remaining`
  // tracks what is unread. At an early end of the stream the bytes read so
  // far are written and false is returned; what it throws are refusals.
  bool copy2(const ByteReader& stream, int fd, long long& remaining, long long* item);
  // Removes the open upload that the store refused and takes it out of
  // the counters (nothing when no file is open).
  void dropRefusedUpload();
  // The same for the current track, held aside while it is stored; a
  // running conversion ends with it.
  void dropRefusedTrack(MovedAside& aside);
  // Takes kilobytes back from the session and the spool.
  void forgetKBytes(long long kilobytes);
  void writeInfo();
  long long sessionLimitKBytes() const;

  Store& store_;
  int connectionNumber_;
  std::string sessionId_;
  std::string dir_;
  FileDescriptor uploadFile_;
  std::unique_ptr<MovedAside> uploadAside_;  // the open file under kUploadFileName
  std::string currentFile_;
  std::string currentTrack_;
  int currentTrackNo_ = 0;
  int files_ = 0;
  int tracks_ = 0;
  long long sizeInKBytes_ = 0;
  long long uploadKBytes_ = 0;  // accounted for the open upload
  long long trackKBytes_ = 0;   // accounted for the current track
  int links_ = 0;
  std::unique_ptr<TrackConverter> converter_;
  bool closed_ = false;
  // Directories of the tracks that this session has seen by lstat to be
  // directories and not links. Only this session changes its tree while it
  // is active (one Session per ID), so they stay so until it removes
  // something: a file after the first in a directory then costs no lookup
  // of its parents.
  std::unordered_set<std::string> verifiedDirectories_;
};

// Reads and drops up to `count` bytes of the stream (pieces of up to
// 64 KiB, stopping at its end).
void discardStream(const ByteReader& stream, long long count);

}  // namespace vd
