// Local file linking: a client on the server machine itself (peer
// 127.0.0.1) names, beside a file's path in the session, the file's path on
// the server. The upload is then compared with that local file instead of
// being stored; when the whole upload turned out to be the whole local
// file, the session gets a symbolic link to it. On the first difference
// the upload becomes a normal one: what was received so far (equal to the
// local file's start) and the rest are stored.
//
// Owned by one protocol handler and used only by its thread.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "store/TrackConverter.h"  // ByteReader

namespace vd {

class Session;

class LocalLink {
 public:
  // Size of the compare buffer: uploaded bytes are read and compared in
  // pieces of this size.
  static constexpr size_t kCompareLimit = 1048576;

  LocalLink() = default;
  ~LocalLink();
  LocalLink(const LocalLink&) = delete;
  LocalLink& operator=(const LocalLink&) = delete;

  // Starts an upload. Compare mode is tried only for a non-empty local
  // path from the peer "127.0.0.1", and only for a regular file that any
  // local user could read (readable by others, every directory above it
  // searchable by others); otherwise the session's putFileStart runs.
  void putFileStart(Session& session, const std::string& sessionPath,
                    const std::string& localPath, const std::string& peerName);

  // Takes `count` bytes of the stream (always exactly that many, whatever
  // fails) and returns the reply text: "file linked" when the upload so
  // far is the whole local file, else "file continued". Throws
  // "unexpected end of inStream" when the stream ends inside a compared
  // piece (the upload stays in compare mode).
  std::string putFileContinue(Session& session, const ByteReader& stream, long long count);

  // Ends the upload: in compare mode the link is made when the local file
  // has no bytes beyond the upload, else everything is stored as a normal
  // upload and closed with mode and time.
  void putFileEnd(Session& session, int mode, long time);

  bool comparing() const { return localFd_ >= 0; }
  bool linked() const { return linked_; }
  long long compared() const { return compared_; }

  // The real path of a local file that may be offered to comparison (see
  // putFileStart), "" when it is none; with `expected`
  // also "" unless it is that file (device and inode).
  static std::string publicRealPath(const std::string& path, const struct stat* expected);

 private:
  void closeLocal();
  bool localEndsAt(long long offset) const;
  // Stores the compared bytes (read back from the local file, to which
  // they are equal) and `pending` bytes of `data` as a normal upload.
  void storeReceived(Session& session, const char* data, size_t pending);
  // Links the compared file by its real path; false (nothing done) when
  // it is no longer the file that was opened or no longer public.
  bool link(Session& session);
  // The open local file is still the one opened, with its size and time.
  bool unchanged() const;

  std::string localPath_;
  std::string realPath_;
  struct stat opened_ {};
  int localFd_ = -1;
  std::string sessionPath_;
  std::unique_ptr<char[]> buffer_;  // the uploaded piece, then the local one
  long long compared_ = 0;
  bool linked_ = false;
};

}  // namespace vd
